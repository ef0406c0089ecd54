#!/usr/bin/python3
"""The measuring side of bench/update_bench.sh. One nginx on a free loopback
port serves /download/ and hands the agent's WebSocket to a dev server.
Each round starts a fresh copy of the agent, whose hello is answered with
an offer of the new version; the round's figure is the time from that
answer to the new version's own hello (download, checks, trial run,
switch, start, connect). Beside it, in the same round, the reference:
`curl -o f URL && sha256sum f` of the same file from the same nginx.
Prints a row per round with the load average, the medians, their ratio
and a verdict; exits 1 when the ratio is above --max-ratio."""
import argparse
import hashlib
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "devserver"))

from tolvexdev.server import DevServer  # noqa: E402
from verdict import verdict  # noqa: E402  (bench/scripts is the script's own directory)

ASSET = "tolvex-agent-linux-amd64"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def load() -> str:
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def start_nginx(directory: str, upstream: int) -> tuple[subprocess.Popen, int]:
    for d in ("www/download", "tmp", "logs"):
        os.makedirs(os.path.join(directory, d), exist_ok=True)
    port = free_port()
    temp = "".join(f"  {k}_temp_path {directory}/tmp/{k};\n" for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    conf = f"""daemon off;
user root;
worker_processes 1;
pid {directory}/nginx.pid;
error_log {directory}/logs/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
{temp}  default_type application/octet-stream;
  map $http_upgrade $connection_upgrade {{ default upgrade; '' close; }}
  server {{
    listen 127.0.0.1:{port};
    location /download/ {{ root {directory}/www; }}
    location / {{
      proxy_pass http://127.0.0.1:{upstream};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_set_header Host $http_host;
      proxy_buffering off;
      proxy_read_timeout 1h;
    }}
  }}
}}
"""
    with open(os.path.join(directory, "nginx.conf"), "w") as f:
        f.write(conf)
    proc = subprocess.Popen(["nginx", "-p", directory, "-c", os.path.join(directory, "nginx.conf")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("nginx did not start")


class Hellos:
    """Answers hello: an offer to the old version, nothing to the new one;
    remembers when each answer went out."""

    def __init__(self, old_sha: str, new_sha: str, size: int):
        self.old_sha, self.new_sha, self.size = old_sha, new_sha, size
        self.lock = threading.Condition()
        self.offered_at = None
        self.new_hello_at = None

    def reset(self):
        with self.lock:
            self.offered_at = self.new_hello_at = None

    def __call__(self, msg):
        params = msg.params if isinstance(msg.params, dict) else {}
        result = {"server_version": "bench"}
        now = time.monotonic()
        with self.lock:
            if params.get("sha256") == self.old_sha and self.offered_at is None:
                result["update"] = {"file": ASSET, "sha256": self.new_sha, "size": self.size}
                self.offered_at = now
            elif params.get("sha256") == self.new_sha and self.new_hello_at is None:
                self.new_hello_at = now
            self.lock.notify_all()
        return {"result": result}

    def wait_new(self, timeout: float) -> float:
        with self.lock:
            if not self.lock.wait_for(lambda: self.new_hello_at is not None, timeout):
                raise RuntimeError("the new version did not say hello")
            return self.new_hello_at - self.offered_at


def sha_file(path: str) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True, help="the built agent (also offered as the new version)")
    p.add_argument("--key", required=True)
    p.add_argument("--tmp", required=True)
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--max-ratio", type=float, default=1.5)
    a = p.parse_args()

    nginx_dir = os.path.join(a.tmp, "nginx")
    new_file = os.path.join(nginx_dir, "www", "download", ASSET)
    with DevServer([a.key], host="127.0.0.1", port=0) as server:
        nginx, port = start_nginx(nginx_dir, server.port)
        try:
            # The running copy carries a signed marker naming nginx; the new
            # version is the build as it is, so the two files differ.
            signed = os.path.join(a.tmp, "signed-agent")
            subprocess.run([sys.executable, os.path.join(ROOT, "tools", "sign-marker"), "sign", "--key",
                            os.path.join(ROOT, "tests", "data", "marker-test-key.pem"), "--server",
                            f"ws://127.0.0.1:{port}/ws/agent", a.agent, signed],
                           check=True, stdout=subprocess.DEVNULL)
            shutil.copyfile(a.agent, new_file)
            size = os.path.getsize(new_file)
            hellos = Hellos(sha_file(signed), sha_file(new_file), size)
            server.set_hello_answer(script=hellos)
            url = f"http://127.0.0.1:{port}/download/{ASSET}"
            print(f"new version {size} bytes; offer to the new version's hello vs curl -o f URL && sha256sum f")
            print(f"{'round':>5} {'agent ms':>10} {'curl+sha ms':>12} {'load':>6}")
            agent_ms, ref_ms = [], []
            for n in range(1, a.rounds + 1):
                agent_ms.append(one_update(a, signed, hellos, n) * 1000)
                out = os.path.join(a.tmp, "f")
                start = time.monotonic()
                subprocess.run(["bash", "-c", 'curl -s -o "$1" "$2" && sha256sum "$1" >/dev/null', "_", out, url],
                               check=True)
                ref_ms.append((time.monotonic() - start) * 1000)
                os.unlink(out)
                print(f"{n:>5} {agent_ms[-1]:>10.1f} {ref_ms[-1]:>12.1f} {load():>6}", flush=True)
        finally:
            nginx.terminate()
            nginx.wait(10)
    agent_med, ref_med = statistics.median(agent_ms), statistics.median(ref_ms)
    ratio = agent_med / ref_med
    print(f"median: agent {agent_med:.1f} ms, curl+sha256sum {ref_med:.1f} ms, ratio {ratio:.2f} "
          f"(load average now {load()})")
    met = verdict("self-update / (curl && sha256sum)", f"{agent_med:.1f} ms", f"{ref_med:.1f} ms",
                  f"{ratio:.2f}", f"<= {a.max_ratio}", ratio <= a.max_ratio)
    print(f"verdict: {'MET' if met else 'MISSED'} (target: at most {a.max_ratio}x curl -o f URL && sha256sum f)")
    return 0 if met else 1


def one_update(a, signed: str, hellos: Hellos, n: int) -> float:
    directory = os.path.join(a.tmp, f"round{n}")
    os.makedirs(os.path.join(directory, "home"), mode=0o700)
    program = os.path.join(directory, "program", "tolvex-agent")
    os.makedirs(os.path.dirname(program), mode=0o700)
    shutil.copy2(signed, program)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TOLVEX_") and k.lower() not in ("https_proxy", "http_proxy")}
    env["HOME"] = os.path.join(directory, "home")
    hellos.reset()
    with open(os.path.join(directory, "agent.out"), "wb") as out:
        agent = subprocess.Popen([program, "-key", a.key, "-y", "-state", os.path.join(directory, "agent.json")],
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env)
        try:
            return hellos.wait_new(120)
        finally:
            # The same process runs the new version now.
            agent.send_signal(signal.SIGTERM)
            try:
                agent.wait(15)
            except subprocess.TimeoutExpired:
                agent.kill()
                agent.wait()


if __name__ == "__main__":
    sys.exit(main())
