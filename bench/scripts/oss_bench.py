#!/usr/bin/python3
"""oss.get and oss.put of a large object through a connected agent, against
references to the same local nginx, in one run.

- http: the agent against curl (`curl -o FILE` then an fsync of the file and
  its directory, as the agent syncs a finished download before its rename;
  `curl -T FILE` for the upload). Verdict: agent >= 0.7 x curl, both ways.
- https: the agent against bare mbedTLS (http_get_bench's `bare` GET and
  `bare-put` PUT from the page cache: the ceiling the TLS library allows
  here). curl (OpenSSL) is shown for context. Verdict: agent >= 0.8 x bare,
  both ways. Every download does what oss.get must do with a whole object:
  the agent, curl and bare mbedTLS all write the file into the same
  directory and sync it (file, then directory) before it counts as done;
  bare mbedTLS also writes it under a part name and renames it, as the agent
  does. The sync time of curl and bare is printed apart (it is inside their
  figures, as it is inside the agent's).
- The agent's resident size, sampled every 20 ms during each of its
  transfers, minus the size before it. Verdict: below 16 MiB every time.

The agent runs in a private mount namespace with a throw-away test CA bound
over the system bundle and a test /etc/hosts naming nginx; the dev server
calls oss.get / oss.put and times call to answer. Each round runs every
contender once, back to back, and the order of each compared pair flips
from one round to the next (the agent first in even rounds, its reference
first in odd ones), so neither side always inherits the other's disk
writeback; a ratio is the median of per-round ratios, so load from other
work on the shared machine hits both sides of a round.
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tools" / "devserver"))
from netfixtures import Pki, free_port, namespace_cmd, wait_port, write_files_only_nsswitch, write_hosts  # noqa: E402
from tolvexdev.server import DevServer  # noqa: E402
from verdict import verdict  # noqa: E402  (bench/scripts is the script's own directory)

HOST = "oss.tolvex.test"
KEY = "bench-device-key-0123456789abcdef"
MIB = 1 << 20
HTTP_TARGET = 0.7
HTTPS_TARGET = 0.8
RSS_LIMIT_KIB = 16 * 1024
TASK = "0b1c2d3e-bench"


def loadavg():
    return pathlib.Path("/proc/loadavg").read_text().split()[0]


def start_nginx(d, chain, key, spool):
    """nginx serving d/www, with uploads and its request-body spool in
    `spool` (one file system, so an upload ends with a rename)."""
    for sub in ("www", "logs"):
        (d / sub).mkdir(parents=True, exist_ok=True)
    for sub in ("upload", "tmp"):
        (spool / sub).mkdir(parents=True, exist_ok=True)
    plain, tls = free_port(), free_port()
    (d / "nginx.conf").write_text(f"""daemon off;
user root;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/logs/error.log;
events {{ worker_connections 16; }}
http {{
  access_log off;
  sendfile on;
  client_body_temp_path {spool}/tmp;
  proxy_temp_path {d}/tmp;
  fastcgi_temp_path {d}/tmp;
  uwsgi_temp_path {d}/tmp;
  scgi_temp_path {d}/tmp;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{plain};
    listen 127.0.0.1:{tls} ssl;
    ssl_certificate {chain};
    ssl_certificate_key {key};
    root {d}/www;
    location /upload/ {{ root {spool}; dav_methods PUT; client_max_body_size 2g; client_body_buffer_size 1m; }}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", str(d), "-c", str(d / "nginx.conf")], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    if not (wait_port(plain) and wait_port(tls)):
        proc.kill()
        raise SystemExit("nginx did not start: " + (d / "logs" / "error.log").read_text())
    return proc, plain, tls


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class RssWatch:
    """The agent's peak resident size during a transfer, sampled every 20 ms."""

    def __init__(self, pid):
        self.pid, self.before, self.peak = pid, rss_kib(pid), 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss_kib(self.pid))
            self.stop.wait(0.02)

    def growth(self):
        self.stop.set()
        self.thread.join()
        self.peak = max(self.peak, rss_kib(self.pid))
        return self.peak - self.before


def sync_path(path):
    for p, flags in ((path, os.O_RDONLY), (os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)):
        fd = os.open(p, flags)
        os.fsync(fd)
        os.close(fd)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True, help="a Release tolvex-agent trusting the test marker key")
    ap.add_argument("--bench", required=True, help="http_get_bench (for the bare mbedTLS ceilings)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=512)
    args = ap.parse_args()
    if os.geteuid() != 0 or shutil.which("nginx") is None or shutil.which("curl") is None:
        raise SystemExit("needs root, nginx and curl")
    size = args.size_mib * MIB
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tolvex-oss-bench."))
    # nginx writes what it receives to memory: its disk writeback would
    # otherwise land at random moments on whichever upload comes next and
    # swamp the clients' difference. Downloads still go to disk.
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    spool = pathlib.Path(tempfile.mkdtemp(prefix="tolvex-oss-bench.", dir=shm)) if shm else tmp / "spool"
    procs = []
    rows = {k: [] for k in ("get_http_agent", "get_http_curl", "get_https_agent", "get_https_bare",
                            "get_https_curl", "put_http_agent", "put_http_curl", "put_https_agent",
                            "put_https_bare", "put_https_curl")}
    fsyncs, bare_fsyncs, rss = [], [], {"get": [], "put": []}
    try:
        pki = Pki(tmp / "pki")
        chain, key = pki.write_server_files(pki.server(dns=[HOST]), "nginx")
        bundle = pki.write_bundle()
        hosts, nsswitch = write_hosts(tmp, [HOST]), write_files_only_nsswitch(tmp)
        nginx, plain, tls = start_nginx(tmp / "nginx", chain, key, spool)
        procs.append(nginx)
        www = tmp / "nginx" / "www"
        source = www / "big.bin"
        with open(source, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(MIB))
        down = tmp / "down"
        home = tmp / "home"
        for d in (down, home):
            d.mkdir()

        def url(tls_on, path):
            return f"{'https' if tls_on else 'http'}://{HOST}:{tls if tls_on else plain}{path}"

        def ns(argv):
            return namespace_cmd(argv, bundle=bundle, hosts=hosts, nsswitch=nsswitch)

        with DevServer([KEY], host="127.0.0.1", port=0) as server:
            program = tmp / "tolvex-agent"
            subprocess.run(["/usr/bin/python3", str(ROOT / "tools" / "sign-marker"), "sign", "--key",
                            str(ROOT / "tests" / "data" / "marker-test-key.pem"), "--server",
                            f"ws://127.0.0.1:{server.port}", args.agent, str(program)], check=True,
                           stdout=subprocess.DEVNULL)
            env = {k: v for k, v in os.environ.items()
                   if k.lower() not in ("https_proxy", "http_proxy", "no_proxy") and not k.startswith("TOLVEX_")}
            env["HOME"] = str(home)
            agent = subprocess.Popen(ns([str(program), "-key", KEY, "-y", "-state", str(tmp / "agent.json")]),
                                     stdin=subprocess.DEVNULL, stdout=open(tmp / "agent.out", "wb"),
                                     stderr=subprocess.STDOUT, env=env)
            procs.append(agent)
            server.wait_for_agent(timeout=60)

            def agent_get(tls_on):
                target = down / "agent.bin"
                watch = RssWatch(agent.pid)
                start = time.monotonic()
                reply = server.call("oss.get", {"task_id": TASK, "url": url(tls_on, "/big.bin"), "path": str(target),
                                                "expected_size": size}, timeout=900)
                seconds = time.monotonic() - start
                rss["get"].append(watch.growth())
                if not reply.ok or reply.result["size"] != size:
                    raise SystemExit(f"oss.get failed: {reply.error or reply.result}")
                target.unlink()
                return args.size_mib / seconds

            def agent_put(tls_on):
                watch = RssWatch(agent.pid)
                start = time.monotonic()
                reply = server.call("oss.put", {"task_id": TASK, "path": str(source),
                                                "url": url(tls_on, "/upload/agent.bin")}, timeout=900)
                seconds = time.monotonic() - start
                rss["put"].append(watch.growth())
                if not reply.ok or reply.result["status"] not in (201, 204) or reply.result["bytes"] != size:
                    raise SystemExit(f"oss.put failed: {reply.error or reply.result}")
                (spool / "upload" / "agent.bin").unlink()
                return args.size_mib / seconds

            def curl(tls_on, upload):
                out_file = down / "curl.bin"
                argv = ["curl", "-sS", "--cacert", bundle, "--resolve", f"{HOST}:{tls if tls_on else plain}:127.0.0.1",
                        "-w", "%{http_code}"]
                if upload:
                    argv += ["-H", "Expect:", "-T", str(source), "-o", "/dev/null", url(tls_on, "/upload/curl.bin")]
                else:
                    argv += ["-o", str(out_file), url(tls_on, "/big.bin")]
                start = time.monotonic()
                out = subprocess.run(argv, capture_output=True, text=True, timeout=900)
                synced = time.monotonic()
                if not upload and out.returncode == 0:
                    sync_path(str(out_file))
                end = time.monotonic()
                if out.returncode != 0 or out.stdout.strip() not in ("200", "201", "204"):
                    raise SystemExit(f"curl failed: {out.stdout}{out.stderr}")
                if upload:
                    (spool / "upload" / "curl.bin").unlink()
                else:
                    fsyncs.append(end - synced)
                    out_file.unlink()
                return args.size_mib / (end - start)

            def bare(upload):
                argv = [args.bench, "bare-put" if upload else "bare", HOST, str(tls),
                        "/upload/bare.bin" if upload else "/big.bin", bundle]
                out_file = down / "bare.bin"
                argv.append(str(source) if upload else str(out_file))
                out = subprocess.run(ns(argv), capture_output=True, text=True, timeout=900)
                if out.returncode != 0:
                    raise SystemExit(f"http_get_bench {argv[1]} failed: {out.stdout}{out.stderr}")
                fields = dict(line.partition(" ")[::2] for line in out.stdout.splitlines())
                if upload:
                    (spool / "upload" / "bare.bin").unlink()
                else:
                    if int(fields["bytes"]) < size:
                        raise SystemExit(f"http_get_bench bare read {fields['bytes']} bytes, want {size} and a head")
                    bare_fsyncs.append(float(fields["fsync-seconds"]))
                    out_file.unlink()
                return args.size_mib / float(fields["seconds"]), fields.get("suite", "?")

            # One warm-up of each path: page cache, nginx worker, binaries.
            agent_get(False)
            agent_put(False)
            suite = bare(False)[1]
            bare_fsyncs.clear()
            loads = []

            def pair(flip, first, second):
                for name, run in ((second, first) if flip else (first, second)):
                    rows[name].append(run())

            for n in range(args.rounds):
                loads.append(loadavg())
                flip = n % 2 == 1
                pair(flip, ("get_http_agent", lambda: agent_get(False)), ("get_http_curl", lambda: curl(False, False)))
                pair(flip, ("get_https_agent", lambda: agent_get(True)), ("get_https_bare", lambda: bare(False)[0]))
                rows["get_https_curl"].append(curl(True, False))
                pair(flip, ("put_http_agent", lambda: agent_put(False)), ("put_http_curl", lambda: curl(False, True)))
                pair(flip, ("put_https_agent", lambda: agent_put(True)), ("put_https_bare", lambda: bare(True)[0]))
                rows["put_https_curl"].append(curl(True, True))
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(tmp, ignore_errors=True)
        shutil.rmtree(spool, ignore_errors=True)

    def ratio(a, b):
        return statistics.median(x / y for x, y in zip(rows[a], rows[b]))

    def per_round(a, b):
        return " ".join(f"{x / y:.2f}" for x, y in zip(rows[a], rows[b]))

    print(f"{args.size_mib} MiB object, nginx on loopback, {args.rounds} rounds; TLS suite (bare mbedTLS): {suite}")
    print(f"{'':18} {'median MiB/s':>12} {'best':>8}   load 1-min per round: {' '.join(loads)}")
    for name, values in rows.items():
        print(f"{name:18} {statistics.median(values):12.1f} {max(values):8.1f}")
    print("every download writes the file and syncs it and its directory before it is done; sync time inside "
          f"the figures: curl median {statistics.median(fsyncs):.3f} s, bare mbedTLS median "
          f"{statistics.median(bare_fsyncs):.3f} s (the agent's is inside its figure, not measured apart)")
    print(f"uploads: every side reads the object from the page cache and sends it to the same nginx, which spools "
          f"and stores it in {'memory (/dev/shm)' if shm else 'the temporary directory'}")
    verdicts = [
        (f"oss.get http:  agent / curl = {ratio('get_http_agent', 'get_http_curl'):.2f} (at least {HTTP_TARGET})",
         ratio("get_http_agent", "get_http_curl") >= HTTP_TARGET),
        (f"oss.put http:  agent / curl = {ratio('put_http_agent', 'put_http_curl'):.2f} (at least {HTTP_TARGET})",
         ratio("put_http_agent", "put_http_curl") >= HTTP_TARGET),
        (f"oss.get https: agent / bare mbedTLS = {ratio('get_https_agent', 'get_https_bare'):.2f} "
         f"(at least {HTTPS_TARGET})", ratio("get_https_agent", "get_https_bare") >= HTTPS_TARGET),
        (f"oss.put https: agent / bare mbedTLS = {ratio('put_https_agent', 'put_https_bare'):.2f} "
         f"(at least {HTTPS_TARGET})", ratio("put_https_agent", "put_https_bare") >= HTTPS_TARGET),
        (f"resident size growth: oss.get at most {max(rss['get'])} KiB, oss.put at most {max(rss['put'])} KiB "
         f"(below {RSS_LIMIT_KIB})", max(rss["get"] + rss["put"]) < RSS_LIMIT_KIB),
    ]
    for text, ok in verdicts:
        print(f"{'MET   ' if ok else 'MISSED'} {text}")
    for figure, ours, peer, target in (("oss.get http / curl", "get_http_agent", "get_http_curl", HTTP_TARGET),
                                       ("oss.put http / curl", "put_http_agent", "put_http_curl", HTTP_TARGET),
                                       ("oss.get https / bare mbedTLS", "get_https_agent", "get_https_bare",
                                        HTTPS_TARGET),
                                       ("oss.put https / bare mbedTLS", "put_https_agent", "put_https_bare",
                                        HTTPS_TARGET)):
        r = ratio(ours, peer)
        verdict(figure, f"{statistics.median(rows[ours]):.1f} MiB/s", f"{statistics.median(rows[peer]):.1f} MiB/s",
                f"{r:.2f}", f">= {target}", r >= target)
    worst = max(rss["get"] + rss["put"])
    verdict("oss RSS growth", f"{worst} KiB", "-", "-", f"< {RSS_LIMIT_KIB} KiB", worst < RSS_LIMIT_KIB)
    for a, b in (("get_http_agent", "get_http_curl"), ("put_http_agent", "put_http_curl"),
                 ("get_https_agent", "get_https_bare"), ("put_https_agent", "put_https_bare")):
        print(f"per-round {a} / {b}: {per_round(a, b)}")
    print(f"load average at the end: {loadavg()}")
    return 0 if all(ok for _, ok in verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
