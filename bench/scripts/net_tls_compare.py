#!/usr/bin/python3
"""WebSocket-over-TLS throughput of the agent's client beside bare mbedTLS and
OpenSSL, on loopback, printed as one table.

- ws_tls_bench (the agent's ws_send / ws_read over its TLS stream, and bare
  mbedtls_ssl_write / mbedtls_ssl_read) runs in a private mount namespace
  where a throw-away test CA is bound over the system CA bundle and a test
  /etc/hosts names the peer, as the end-to-end tests do: the product has no
  trust switch.
- OpenSSL's figures come from Debian's `openssl`: s_client sending a file to
  s_server over loopback with the same suite (wall time, and each side's CPU
  time: the sender's is the encrypting side, the receiver's the decrypting
  side), and `openssl speed` for the record cipher alone. They are context:
  s_client moves its data in a 16 KiB read / write loop through a pipe.

Wall MiB/s is what a user would see, but with two cores shared by other work
it swings; the client's CPU MiB/s (bytes per CPU second of the client thread
or process) is what the client itself costs and is steadier. Ratios are
agent / bare: for wall, the median of the per-round ratios (both sides of a
round run back to back); for CPU, the ratio of the medians.
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from netfixtures import Pki, free_port, namespace_cmd, write_hosts  # noqa: E402

HOST = "bench.tolvex.test"
TARGET = 0.85
MIB = 1 << 20
# mbedTLS suite name -> (short name, OpenSSL cipher name, `openssl speed -evp` name)
SUITES = {
    "chacha": ("TLS-ECDHE-ECDSA-WITH-CHACHA20-POLY1305-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305",
               "chacha20-poly1305"),
    "aes128": ("TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256", "aes-128-gcm"),
    "aes256": ("TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384", "aes-256-gcm"),
}


def loadavg():
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])


def make_pki(directory):
    pki = Pki(directory, name="Tolvex Bench Root")
    chain, key = pki.write_server_files(pki.server("bench", dns=[HOST]), "server")
    return {"chain": chain, "key": key, "ca": pki.write_bundle("ca.pem"), "hosts": write_hosts(directory, [HOST])}


def run_agent_bench(bench, files, suites, rounds, batch, size):
    argv = [bench, "--chain", files["chain"], "--key", files["key"], "--ca", files["ca"], "--host", HOST,
            "--rounds", str(rounds), "--batch", str(batch), "--message-size", str(size)]
    for s in suites:
        argv += ["--suite", SUITES[s][0]]
    cmd = namespace_cmd(argv, bundle=files["ca"], hosts=files["hosts"])
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        sys.exit(f"ws_tls_bench failed ({out.returncode}): {out.stderr.strip()}")
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


# --- OpenSSL ----------------------------------------------------------------

def listening(port):
    """Whether something listens on 127.0.0.1:port (read from /proc, so that
    no probe connection uses up the server's single accept)."""
    want = f"0100007F:{port:04X}"
    for line in pathlib.Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[1] == want and fields[3] == "0A":
            return True
    return False


def start_server(args):
    port = free_port()
    proc = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-naccept", "1", *args],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not listening(port):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            sys.exit("openssl s_server did not start")
        time.sleep(0.02)
    return proc, port


def cpu_of(proc):
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime


def openssl_transfer(files, cipher, data, nbytes):
    """s_client sends the file to s_server (which writes it to /dev/null).
    Returns MiB/s: wall, the sender's CPU (encryption side) and the
    receiver's CPU (decryption side). s_server keeps its standard input open:
    at its end it would stop."""
    server, port = start_server(["-cert", files["chain"], "-key", files["key"], "-tls1_2", "-cipher", cipher,
                                 "-quiet"])
    start = time.monotonic()
    with open(data, "rb") as source:
        client = subprocess.Popen(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-quiet", "-tls1_2",
                                   "-cipher", cipher, "-no_ign_eof"],
                                  stdin=source, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        send_cpu = cpu_of(client)
    recv_cpu = cpu_of(server)  # it ends with the connection (-naccept 1)
    wall = time.monotonic() - start
    server.stdin.close()
    mib = nbytes / MIB
    return mib / wall, mib / send_cpu, mib / recv_cpu


def openssl_speed(evp_name):
    out = subprocess.run(["openssl", "speed", "-mr", "-evp", evp_name, "-bytes", "16384", "-seconds", "2"],
                         capture_output=True, text=True, timeout=120)
    for line in out.stdout.splitlines():
        if line.startswith("+F:"):
            return float(line.split(":")[-1]) / MIB
    return float("nan")


def data_dir():
    shm = pathlib.Path("/dev/shm")
    return str(shm) if shm.is_dir() and os.access(shm, os.W_OK) else None


def run_openssl(files, suites, mib, repeats):
    scratch = tempfile.mkdtemp(prefix="tolvex-net-bench-", dir=data_dir())
    try:
        data = pathlib.Path(scratch) / "data.bin"
        with open(data, "wb") as f:
            f.write(bytes(mib * MIB))
        results = {}
        for s in suites:
            cipher = SUITES[s][1]
            runs = [openssl_transfer(files, cipher, data, mib * MIB) for _ in range(repeats)]
            results[s] = {
                "wall": statistics.median(x[0] for x in runs),
                "send_cpu": statistics.median(x[1] for x in runs),
                "recv_cpu": statistics.median(x[2] for x in runs),
                "speed": openssl_speed(SUITES[s][2]),
            }
        return results
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# --- the table --------------------------------------------------------------

def summarise(records, suite_name):
    samples = {}
    for r in records:
        if r["kind"] == "sample" and r["suite"] == suite_name:
            samples.setdefault(r["case"], []).append(r)
    out = {}
    for case, rows in samples.items():
        rows.sort(key=lambda r: r["round"])
        out[case] = {
            "wall": [r["bytes"] / MIB / r["seconds"] for r in rows],
            "cpu": [r["bytes"] / MIB / r["cpu_seconds"] for r in rows],
        }
    return out


def median_ratio(agent, bare):
    return statistics.median(a / b for a, b in zip(agent, bare))


def spread(values):
    return f"{min(values):.0f}-{max(values):.0f}"


def print_table(records, openssl, suites, args):
    micro = {(r["what"], r.get("suite")): r["mib_s"] for r in records if r["kind"] == "micro"}
    load = {r["when"]: " ".join(r["loadavg"].split()[:3]) for r in records if r["kind"] == "load"}
    early = next((r["count"] for r in records if r["kind"] == "early_empty_reads"), 0)
    print(f"WebSocket over TLS on loopback: {args.batch} x {args.size // MIB} MiB binary messages per sample, "
          f"{args.rounds} rounds, agent and bare interleaved")
    print(f"load average (1/5/15 min) at start {load.get('start')}, at end {load.get('end')}; "
          f"{os.cpu_count()} cores")
    print(f"client-side memory work per 1 MiB message: ws_mask {micro.get(('ws_mask', None), 0):.0f} MiB/s, "
          f"memcpy {micro.get(('memcpy', None), 0):.0f} MiB/s (CPU time)")
    verdicts = []
    for s in suites:
        name = SUITES[s][0]
        data = summarise(records, name)
        negotiated = next(r["negotiated"] for r in records if r["kind"] == "suite" and r["suite"] == name)
        print()
        print(f"== {name} (negotiated on all {len(negotiated)} connections; payload bytes checked)")
        print(f"{'':34}{'wall MiB/s':>12}{'(range)':>12}{'client CPU MiB/s':>18}")
        for kind, title in (("send", "send"), ("recv", "receive"), ("echo", "echo round trip")):
            agent, bare = data[f"agent_{kind}"], data[f"bare_{kind}"]
            for label, row in ((f"agent {title}", agent), (f"bare mbedTLS {title}", bare)):
                print(f"  {label:32}{statistics.median(row['wall']):12.0f}{spread(row['wall']):>12}"
                      f"{statistics.median(row['cpu']):18.0f}")
            wall_ratio = median_ratio(agent["wall"], bare["wall"])
            cpu_ratio = statistics.median(agent["cpu"]) / statistics.median(bare["cpu"])
            print(f"  {'ratio agent / bare':32}{wall_ratio:12.2f}{'':12}{cpu_ratio:18.2f}")
            if kind != "echo":
                verdicts.append((name, title, wall_ratio, cpu_ratio))
        o = openssl.get(s)
        if o:
            print(f"  {'OpenSSL s_client -> s_server':32}{o['wall']:12.0f}{'':12}"
                  f"{o['send_cpu']:9.0f} send{o['recv_cpu']:6.0f} recv")
        aead = micro.get(("aead_encrypt", name), 0)
        speed = f", openssl speed {o['speed']:.0f} MiB/s" if o else ""
        print(f"  record cipher alone, 16 KiB seal (CPU): mbedTLS {aead:.0f} MiB/s{speed}")
    print()
    print(f"ws_read returned empty before its time-out {early} time(s) (TLS had part of a record)")
    for name, title, wall_ratio, cpu_ratio in verdicts:
        met = wall_ratio >= TARGET and cpu_ratio >= TARGET
        print(f"target agent >= {TARGET:.0%} of bare, {title:8} {name}: wall {wall_ratio:.2f}, "
              f"CPU {cpu_ratio:.2f} -> {'met' if met else 'NOT met'}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bench", required=True, help="path to ws_tls_bench")
    p.add_argument("--suites", default="chacha,aes128", help="comma-separated: " + ",".join(SUITES))
    p.add_argument("--rounds", type=int, default=15)
    p.add_argument("--batch", type=int, default=16, help="messages per sample")
    p.add_argument("--size", type=int, default=MIB, help="bytes per message")
    p.add_argument("--openssl-mib", type=int, default=256, help="MiB per OpenSSL transfer (0: skip OpenSSL)")
    p.add_argument("--openssl-repeats", type=int, default=3)
    p.add_argument("--raw", help="also write the bench's JSON lines here")
    args = p.parse_args()
    suites = [s for s in args.suites.split(",") if s]
    unknown = [s for s in suites if s not in SUITES]
    if unknown:
        sys.exit(f"unknown suite(s) {unknown}; choose from {list(SUITES)}")
    directory = tempfile.mkdtemp(prefix="tolvex-net-bench-pki-")
    try:
        files = make_pki(directory)
        records = run_agent_bench(args.bench, files, suites, args.rounds, args.batch, args.size)
        records.append({"kind": "load", "when": "openssl start", "loadavg": loadavg()})
        openssl = run_openssl(files, suites, args.openssl_mib, args.openssl_repeats) \
            if args.openssl_mib > 0 else {}
        if args.raw:
            pathlib.Path(args.raw).write_text("".join(json.dumps(r) + "\n" for r in records))
        print_table(records, openssl, suites, args)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
