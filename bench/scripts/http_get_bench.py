#!/usr/bin/python3
"""A large download from a local nginx, judged against references.

- http: the agent's http_get against `curl -o /dev/null` of the same URL.
  Verdict: agent >= 0.7 x curl.
- https: the agent's http_get against bare mbedTLS (the same library with
  the same default client preset, reading records into /dev/null with no
  HTTP parsing): the ceiling the TLS library allows here. curl (OpenSSL) is
  shown for context only. Verdict: agent >= 0.8 x bare.
- Resident size growth of the agent's process during the download (peak
  minus before). Verdict: below 1 MiB in every run.

The clients run in a private mount namespace where a throw-away test CA is
bound over the system bundle and a test /etc/hosts names nginx, as the
end-to-end tests do. Each round runs the contenders back to back; a ratio
is the median of the per-round ratios, so load from other work on the
shared machine hits both sides of a round alike.
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from netfixtures import Pki, free_port, namespace_cmd, wait_port, write_files_only_nsswitch, write_hosts  # noqa: E402

HOST = "bench.tolvex.test"
MIB = 1 << 20
HTTP_TARGET = 0.7
HTTPS_TARGET = 0.8
RSS_LIMIT_KIB = 1024


def loadavg():
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])


def start_nginx(directory, chain, key):
    d = pathlib.Path(directory)
    (d / "www").mkdir()
    (d / "logs").mkdir()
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
  client_body_temp_path {d}/tmp;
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
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", str(d), "-c", str(d / "nginx.conf")], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    if not (wait_port(plain) and wait_port(tls)):
        proc.kill()
        raise SystemExit("nginx did not start: " + (d / "logs" / "error.log").read_text())
    return proc, plain, tls


def parse(text):
    out = {}
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        out[key] = value
    return out


def run_ns(ns, argv):
    out = subprocess.run(ns(argv), capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise SystemExit(f"{argv[:2]} failed: {out.stdout}{out.stderr}")
    return parse(out.stdout)


def agent(ns, bench, url, size):
    r = run_ns(ns, [bench, "agent", url])
    assert int(r["bytes"]) == size, r
    return size / MIB / float(r["seconds"]), int(r["rss-growth-kib"])


def bare(ns, bench, port, size, bundle):
    r = run_ns(ns, [bench, "bare", HOST, str(port), "/big.bin", bundle])
    assert int(r["bytes"]) > size, r  # the body and the response head
    return size / MIB / float(r["seconds"]), r.get("suite", "?")


def curl(bundle, url, port, size):
    # curl's own total time, from before the connection to the last byte,
    # as the agent's and bare figures are measured inside their process.
    out = subprocess.run(["curl", "-sS", "--cacert", bundle, "--resolve", f"{HOST}:{port}:127.0.0.1", "-o",
                          "/dev/null", "-w", "%{size_download} %{time_total}", url], capture_output=True, text=True,
                         timeout=600)
    got, _, seconds = out.stdout.partition(" ")
    if out.returncode != 0 or int(got) != size:
        raise SystemExit(f"curl failed: {out.stdout}{out.stderr}")
    return size / MIB / float(seconds)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--size-mib", type=int, default=256)
    args = ap.parse_args()
    if os.geteuid() != 0 or shutil.which("nginx") is None or shutil.which("curl") is None:
        raise SystemExit("needs root, nginx and curl")
    size = args.size_mib * MIB
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tolvex-http-bench."))
    proc = None
    try:
        pki = Pki(tmp / "pki")
        chain, key = pki.write_server_files(pki.server(dns=[HOST]), "nginx")
        bundle = pki.write_bundle()
        hosts = write_hosts(tmp, [HOST])
        nsswitch = write_files_only_nsswitch(tmp)
        (tmp / "nginx" / "tmp").mkdir(parents=True)
        proc, plain, tls = start_nginx(tmp / "nginx", chain, key)
        with open(tmp / "nginx" / "www" / "big.bin", "wb") as f:
            block = os.urandom(MIB)
            for _ in range(args.size_mib):
                f.write(block)

        def ns(argv):
            return namespace_cmd(argv, bundle=bundle, hosts=hosts, nsswitch=nsswitch)

        http_url = f"http://{HOST}:{plain}/big.bin"
        https_url = f"https://{HOST}:{tls}/big.bin"
        rows = {k: [] for k in ("agent_http", "curl_http", "agent_https", "bare_https", "curl_https")}
        rss = []
        suite = "?"
        # One warm-up of each path: page cache, nginx worker, binaries.
        agent(ns, args.bench, http_url, size)
        bare(ns, args.bench, tls, size, bundle)
        for _ in range(args.rounds):
            a, g = agent(ns, args.bench, http_url, size)
            rows["agent_http"].append(a)
            rss.append(g)
            rows["curl_http"].append(curl(bundle, http_url, plain, size))
            a, g = agent(ns, args.bench, https_url, size)
            rows["agent_https"].append(a)
            rss.append(g)
            b, suite = bare(ns, args.bench, tls, size, bundle)
            rows["bare_https"].append(b)
            rows["curl_https"].append(curl(bundle, https_url, tls, size))
    finally:
        if proc:
            proc.terminate()
            proc.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)

    http_ratio = statistics.median(a / c for a, c in zip(rows["agent_http"], rows["curl_http"]))
    https_ratio = statistics.median(a / b for a, b in zip(rows["agent_https"], rows["bare_https"]))
    print(f"{args.size_mib} MiB download from nginx on loopback, {args.rounds} rounds, load {loadavg()}")
    print(f"TLS suite negotiated by mbedTLS: {suite}")
    print(f"{'':22} {'median MiB/s':>12} {'best':>8}")
    for name, values in rows.items():
        print(f"{name:22} {statistics.median(values):12.1f} {max(values):8.1f}")
    verdicts = [
        (f"http:  agent / curl = {http_ratio:.2f} (at least {HTTP_TARGET})", http_ratio >= HTTP_TARGET),
        (f"https: agent / bare mbedTLS = {https_ratio:.2f} (at least {HTTPS_TARGET})", https_ratio >= HTTPS_TARGET),
        (f"resident size growth: at most {max(rss)} KiB (below {RSS_LIMIT_KIB})", max(rss) < RSS_LIMIT_KIB),
    ]
    for text, ok in verdicts:
        print(f"{'PASS' if ok else 'FAIL'}  {text}")
    return 0 if all(ok for _, ok in verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
