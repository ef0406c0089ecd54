"""A large file read through a running agent over TLS, beside scp of the
same file from a loopback sshd and beside bare mbedTLS records, in one run
(driven by bench/fs_read_bench.sh, which starts the agent and sshd).

(a) fs.read of the whole file in 1 MiB chunks (offset, length 1,048,576),
    `--depth` requests in flight as a transfer client keeps them, over the
    agent's wss:// connection to a dev server that imposes one cipher suite.
    The bytes are checked against the file's SHA-256 after the clock stops.
    Beside it: `scp` of the same file from the loopback sshd through its
    ControlMaster connection (so neither side pays a handshake), and the
    bare mbedTLS ceiling: ws_tls_bench's bare_send case (mbedtls_ssl_write of
    1 MiB records to a bench TLS server, same suite, same direction: the
    device side encrypts).
    Targets: faster than scp, and at least 0.8x the ceiling.

The dev server is Python (its TLS is OpenSSL, faster than mbedTLS, but it
unmasks the agent's frames and splits its messages in Python); its CPU time
is printed beside the agent's so that a peer that ran out of CPU is seen
rather than blamed on the agent. The verdicts judge wall MiB/s, as asked;
the CPU row (MiB per CPU second of the whole agent process, against the
bare client's thread) is what the agent itself costs, whatever the peer.

Usage: fs_read_bench.py --port-file F --tmp DIR --file F --agent-pid-file F
           --tls-bench PATH [--suite chacha|aes128] [--depth N] [--rounds N]
           [-- scp ...]
Every figure is printed with the load average it was taken under.
"""
import argparse
import hashlib
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "devserver"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from tolvexdev.certs import make_test_pki  # noqa: E402
from tolvexdev.server import DevServer  # noqa: E402
from netfixtures import namespace_cmd, write_hosts  # noqa: E402
sys.path.insert(0, str(ROOT / "bench" / "scripts"))
from verdict import verdict  # noqa: E402

KEY = "bench-device-key-0123456789abcdef"
CHUNK = 1 << 20
MIB = 1 << 20
SCP_TARGET = 1.0
CEILING_TARGET = 0.8
# short name -> (OpenSSL cipher name for the dev server, mbedTLS suite name for the ceiling)
SUITES = {
    "chacha": ("ECDHE-ECDSA-CHACHA20-POLY1305", "TLS-ECDHE-ECDSA-WITH-CHACHA20-POLY1305-SHA256"),
    "aes128": ("ECDHE-ECDSA-AES128-GCM-SHA256", "TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256"),
}
CEILING_HOST = "bench.tolvex.test"


def load():
    return open("/proc/loadavg").read().split()[0]


def cpu_seconds(pid):
    """user + system CPU seconds of a process, its threads included."""
    text = pathlib.Path(f"/proc/{pid}/stat").read_text()
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(4 * MIB):
            h.update(block)
    return h.hexdigest()


def agent_read(conn, path, size, depth, agent_pid):
    """One fs.read stream of the whole file; returns (seconds, agent CPU
    seconds, server CPU seconds, digest of what arrived)."""
    offsets = list(range(0, size, CHUNK))
    chunks = []
    agent_cpu = cpu_seconds(agent_pid)
    own_cpu = time.process_time()
    start = time.perf_counter()
    in_flight = []
    nxt = 0
    while nxt < len(offsets) and len(in_flight) < depth:
        in_flight.append(conn.start_call("fs.read", {"path": path, "offset": offsets[nxt], "length": CHUNK}))
        nxt += 1
    while in_flight:
        reply = conn.wait_reply(in_flight.pop(0), timeout=120)
        if not reply.ok:
            sys.exit(f"fs.read failed: {reply.error}")
        chunks.append(reply.payload or b"")
        if nxt < len(offsets):
            in_flight.append(conn.start_call("fs.read", {"path": path, "offset": offsets[nxt], "length": CHUNK}))
            nxt += 1
    wall = time.perf_counter() - start
    agent_cpu = cpu_seconds(agent_pid) - agent_cpu
    own_cpu = time.process_time() - own_cpu
    h = hashlib.sha256()
    for c in chunks:
        h.update(c)
    got = sum(len(c) for c in chunks)
    if got != size:
        sys.exit(f"fs.read delivered {got} bytes of {size}")
    return wall, agent_cpu, own_cpu, h.hexdigest()


def scp_copy(scp, path, dest):
    start = time.perf_counter()
    subprocess.run(scp + [f"bench:{path}", dest], check=True, stdin=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    os.unlink(dest)
    return wall


def ceiling(tls_bench, tmp, suite, size, rounds=1):
    """Bare mbedTLS sending size bytes in 1 MiB records: MiB/s of each round,
    wall and per CPU second of the sending thread."""
    (tmp / "ceiling").mkdir(exist_ok=True)
    pki = make_test_pki(str(tmp / "ceiling"), hosts=(CEILING_HOST,))
    hosts = write_hosts(str(tmp / "ceiling"), [CEILING_HOST])
    argv = [tls_bench, "--chain", pki.cert, "--key", pki.key, "--ca", pki.ca_cert, "--host", CEILING_HOST,
            "--suite", suite, "--rounds", str(rounds), "--batch", str(size // CHUNK),
            "--message-size", str(CHUNK)]
    out = subprocess.run(namespace_cmd(argv, bundle=pki.ca_cert, hosts=hosts), capture_output=True, text=True,
                         timeout=1800)
    if out.returncode != 0:
        sys.exit(f"ws_tls_bench failed ({out.returncode}): {out.stderr.strip()}")
    rates, cpu_rates = [], []
    for line in out.stdout.splitlines():
        sample = json.loads(line) if line.startswith("{") else {}
        if sample.get("kind") == "sample" and sample.get("case") == "bare_send":
            rates.append(sample["bytes"] / sample["seconds"] / MIB)
            cpu_rates.append(sample["bytes"] / sample["cpu_seconds"] / MIB)
    if not rates:
        sys.exit("ws_tls_bench printed no bare_send sample")
    return rates, cpu_rates


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--tmp", required=True)
    parser.add_argument("--file", required=True)
    parser.add_argument("--agent-pid-file", required=True)
    parser.add_argument("--tls-bench", required=True)
    parser.add_argument("--suite", choices=sorted(SUITES), default="chacha")
    parser.add_argument("--depth", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("scp", nargs="*")
    args = parser.parse_args()
    tmp = pathlib.Path(args.tmp)
    size = os.path.getsize(args.file)
    if size % CHUNK:
        sys.exit("the file's size must be a whole number of MiB")
    mib = size / MIB
    want = file_sha256(args.file)
    openssl_cipher, mbedtls_suite = SUITES[args.suite]

    (tmp / "pki").mkdir(exist_ok=True)
    pki = make_test_pki(str(tmp / "pki"))
    dev = DevServer([KEY], host="127.0.0.1", port=0, certfile=pki.cert, keyfile=pki.key)
    # The agent's client offers several suites; the server picks the one the
    # ceiling is measured with.
    dev._ssl.set_ciphers(openssl_cipher)
    status = 0
    with dev:
        pathlib.Path(args.port_file + ".tmp").write_text(str(dev.port))
        os.rename(args.port_file + ".tmp", args.port_file)
        conn = dev.wait_for_agent(timeout=60)
        agent_pid = int(pathlib.Path(args.agent_pid_file).read_text())
        conn.call("fs.read", {"path": args.file, "offset": 0, "length": CHUNK}, timeout=60)  # warm the path

        print(f"\n(a) {mib:.0f} MiB file, fs.read in 1 MiB chunks over wss:// ({args.suite}, depth {args.depth}), "
              f"{args.rounds} rounds (load {load()} at start)")
        # Each round takes all three side by side, so that a ratio compares
        # figures taken under the same load; the verdicts judge the median
        # of the per-round ratios.
        agent_rates, agent_cpu_rates, scp_rates, ceiling_rates, ceiling_cpu_rates = [], [], [], [], []
        for r in range(args.rounds):
            wall, agent_cpu, own_cpu, digest = agent_read(conn, args.file, size, args.depth, agent_pid)
            if digest != want:
                sys.exit(f"fs.read bytes differ from the file: {digest} != {want}")
            agent_rates.append(mib / wall)
            agent_cpu_rates.append(mib / agent_cpu)
            print(f"  round {r + 1}: agent fs.read {mib / wall:7.1f} MiB/s  (agent CPU {agent_cpu:.2f} s, "
                  f"dev server CPU {own_cpu:.2f} s, wall {wall:.2f} s, load {load()})")
            if args.scp:
                wall = scp_copy(args.scp, args.file, str(tmp / "scp.out"))
                scp_rates.append(mib / wall)
                print(f"  round {r + 1}: scp           {mib / wall:7.1f} MiB/s  (wall {wall:.2f} s, load {load()})")
            rates, cpu_rates = ceiling(args.tls_bench, tmp, mbedtls_suite, size)
            ceiling_rates += rates
            ceiling_cpu_rates += cpu_rates
            print(f"  round {r + 1}: bare mbedTLS  {rates[0]:7.1f} MiB/s  (sending thread CPU "
                  f"{mib / cpu_rates[0]:.2f} s, load {load()})")

    ours = statistics.median(agent_rates)
    top = statistics.median(ceiling_rates)
    print(f"\n  {'':34} {'MiB/s':>8}   (medians of {args.rounds} rounds; ratios: medians of per-round ratios)")
    print(f"  {'agent fs.read over TLS':34} {ours:8.1f}")
    if scp_rates:
        print(f"  {'scp from loopback sshd':34} {statistics.median(scp_rates):8.1f}")
    print(f"  {'bare mbedTLS (' + args.suite + ')':34} {top:8.1f}")
    cpu_ours, cpu_top = statistics.median(agent_cpu_rates), statistics.median(ceiling_cpu_rates)
    print(f"  per CPU second: agent {cpu_ours:.1f} MiB, bare mbedTLS {cpu_top:.1f} MiB: {cpu_ours / cpu_top:.2f}x "
          f"(context, not judged)")
    if scp_rates:
        ratio = statistics.median(a / b for a, b in zip(agent_rates, scp_rates))
        ok = ratio > SCP_TARGET
        print(f"  target faster than scp: {ratio:.2f}x  {'MET' if ok else 'MISSED'}  (load {load()})")
        verdict("fs.read over TLS / scp", f"{ours:.1f} MiB/s", f"{statistics.median(scp_rates):.1f} MiB/s",
                f"{ratio:.2f}", f"> {SCP_TARGET}", ok)
        status |= 0 if ok else 1
    else:
        print("  target faster than scp: NOT MEASURED (no sshd)")
        verdict("fs.read over TLS / scp", f"{ours:.1f} MiB/s", "not measured", "-", f"> {SCP_TARGET}", False)
        status |= 1
    ratio = statistics.median(a / b for a, b in zip(agent_rates, ceiling_rates))
    ok = ratio >= CEILING_TARGET
    print(f"  target at least {CEILING_TARGET}x bare mbedTLS: {ratio:.2f}x  {'MET' if ok else 'MISSED'}  "
          f"(load {load()})")
    verdict("fs.read over TLS / bare mbedTLS", f"{ours:.1f} MiB/s", f"{top:.1f} MiB/s", f"{ratio:.2f}",
            f">= {CEILING_TARGET}", ok)
    status |= 0 if ok else 1
    return status


if __name__ == "__main__":
    sys.exit(main())
