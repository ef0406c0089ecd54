"""The local pairing page's latency against nginx serving the same bytes.

Starts the agent (no key, a pairing server that does not answer, in a
pseudo-terminal so that it pairs interactively and serves its page), fetches
the main page once, hands exactly those bytes to a private nginx on a free
loopback port, then times GET requests, each on a new connection as the
page closes every one, alternating blocks of 100 between the two. Prints
p50 and p99 per round with the 1-minute load average, the medians over the
rounds, and a verdict: MET when the page's p50 and p99 are each at most
2x nginx's.

Both peers are ended by this program; everything lives in --tmp.
"""
import argparse
import fcntl
import os
import pty
import re
import select
import signal
import socket
import statistics
import struct
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripts"))
from verdict import verdict  # noqa: E402

TARGET_RATIO = 2.0
URL_LINE = re.compile(rb"  (http://127\.6\.6\.6:(\d+)/([0-9a-f]{32})/)\r?\n")


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_agent(binary, tmp):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TOLVEX_") and k.lower() not in ("http_proxy", "https_proxy")}
    env.update(HOME=os.path.join(tmp, "home"), TERM="xterm")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    pid, fd = pty.fork()
    if pid == 0:
        # Wide enough that the address is printed on one line.
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 250, 0, 0))
        os.execve(binary, [binary, "-state", os.path.join(tmp, "page-agent.json")], env)
    output = b""
    deadline = time.monotonic() + 30
    while True:
        found = URL_LINE.search(output)
        if found:
            return pid, fd, found
        left = deadline - time.monotonic()
        if left <= 0:
            os.kill(pid, signal.SIGKILL)
            sys.exit(f"the agent showed no page address:\n{output.decode(errors='replace')}")
        if select.select([fd], [], [], left)[0]:
            try:
                output += os.read(fd, 65536)
            except OSError:
                sys.exit(f"the agent ended:\n{output.decode(errors='replace')}")


def fetch(host, port, path, host_header):
    """(seconds, response bytes) of one GET on a fresh connection."""
    request = f"GET {path} HTTP/1.1\r\nHost: {host_header}\r\nConnection: close\r\n\r\n".encode()
    began = time.perf_counter()
    with socket.create_connection((host, port), timeout=10) as s:
        s.sendall(request)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    return time.perf_counter() - began, b"".join(chunks)


def start_nginx(tmp, body):
    root = os.path.join(tmp, "nginx")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "index.html"), "wb") as f:
        f.write(body)
    port = free_port()
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""user root;
worker_processes 1;
daemon off;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {root}/body;
  proxy_temp_path {root}/proxy;
  fastcgi_temp_path {root}/fastcgi;
  uwsgi_temp_path {root}/uwsgi;
  scgi_temp_path {root}/scgi;
  keepalive_timeout 0;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    location / {{ default_type "text/html; charset=utf-8"; add_header Cache-Control no-store; }}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", root], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        try:
            fetch("127.0.0.1", port, "/", f"127.0.0.1:{port}")
            return proc, port
        except OSError:
            assert time.monotonic() < deadline, "nginx did not start"
            time.sleep(0.05)


def percentile(samples, q):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--tmp", required=True)
    parser.add_argument("--requests", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    agent_pid, agent_fd, found = start_agent(args.agent, args.tmp)
    nginx = None
    try:
        port = int(found.group(2))
        path = f"/{found.group(3).decode()}/"
        page_host = f"127.6.6.6:{port}"
        _, first = fetch("127.6.6.6", port, path, page_host)
        head, _, body = first.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK"), head
        nginx, nginx_port = start_nginx(args.tmp, body)
        _, check = fetch("127.0.0.1", nginx_port, "/", f"127.0.0.1:{nginx_port}")
        assert check.partition(b"\r\n\r\n")[2] == body, "nginx serves other bytes"
        print(f"page body {len(body)} bytes; {args.requests} requests per side per round, "
              f"new connection each; target: page p50 and p99 each <= {TARGET_RATIO:.0f}x nginx")
        print(f"{'round':>5} {'side':>6} {'p50 ms':>8} {'p99 ms':>8} {'load1':>6}")
        rows = {"page": ([], []), "nginx": ([], [])}
        sides = {"page": ("127.6.6.6", port, path, page_host),
                 "nginx": ("127.0.0.1", nginx_port, "/", f"127.0.0.1:{nginx_port}")}
        for n in range(1, args.rounds + 1):
            samples = {"page": [], "nginx": []}
            for block in range(0, args.requests, 100):
                for side in ("page", "nginx"):
                    for _ in range(min(100, args.requests - block)):
                        seconds, data = fetch(*sides[side])
                        assert data.endswith(body), f"{side} answered something else"
                        samples[side].append(seconds)
            for side in ("page", "nginx"):
                p50, p99 = percentile(samples[side], 0.50) * 1e3, percentile(samples[side], 0.99) * 1e3
                rows[side][0].append(p50)
                rows[side][1].append(p99)
                print(f"{n:>5} {side:>6} {p50:>8.3f} {p99:>8.3f} {loadavg():>6}")
        med = {side: (statistics.median(r[0]), statistics.median(r[1])) for side, r in rows.items()}
        r50 = med["page"][0] / med["nginx"][0]
        r99 = med["page"][1] / med["nginx"][1]
        print(f"median page p50 {med['page'][0]:.3f} ms, p99 {med['page'][1]:.3f} ms; "
              f"nginx p50 {med['nginx'][0]:.3f} ms, p99 {med['nginx'][1]:.3f} ms; load1 {loadavg()}")
        met = r50 <= TARGET_RATIO and r99 <= TARGET_RATIO
        print(f"ratio page/nginx: p50 {r50:.2f}x, p99 {r99:.2f}x -> {'MET' if met else 'MISSED'}")
        verdict("local page p50 / nginx", f"{med['page'][0]:.3f} ms", f"{med['nginx'][0]:.3f} ms", f"{r50:.2f}",
                f"<= {TARGET_RATIO}", r50 <= TARGET_RATIO)
        verdict("local page p99 / nginx", f"{med['page'][1]:.3f} ms", f"{med['nginx'][1]:.3f} ms", f"{r99:.2f}",
                f"<= {TARGET_RATIO}", r99 <= TARGET_RATIO)
        return 0 if met else 1
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait(timeout=10)
        os.kill(agent_pid, signal.SIGTERM)
        for _ in range(100):
            if os.waitpid(agent_pid, os.WNOHANG)[0]:
                break
            time.sleep(0.1)
        else:
            os.kill(agent_pid, signal.SIGKILL)
            os.waitpid(agent_pid, 0)
        os.close(agent_fd)


if __name__ == "__main__":
    sys.exit(main())
