"""A large file read through a running agent over TLS, beside scp of the
same file from a loopback sshd and beside bare mbedTLS records, in one run
(driven by bench/fs_read_bench.sh, which starts the agent and sshd).

(a) fs.read of the whole file in 1 MiB chunks (offset, length 1,048,576),
    `--depth` requests in flight as a transfer client keeps them, over the
    agent's wss:// connection to bench/fs_read_peer.cc, a receiving peer in
    C++ on mbedTLS that imposes one cipher suite. The bytes are checked
    against the file's SHA-256 after the clock stops.
    Beside it: `scp` of the same file from the loopback sshd through its
    ControlMaster connection (so neither side pays a handshake; its cipher
    is printed), and the bare mbedTLS ceiling: ws_tls_bench's bare_send
    case (mbedtls_ssl_write of 1 MiB records to a bench TLS server, same
    suite, same direction: the device side encrypts, an mbedTLS peer
    decrypts, as fs_read_peer does).
    Targets: faster than scp, and at least 0.8x the ceiling.

The peer's CPU time is printed beside the agent's so that a peer that ran
out of CPU is seen rather than blamed on the agent. The verdicts judge wall
MiB/s, as asked; the CPU row (MiB per CPU second of the whole agent
process, against the bare client's thread) is what the agent itself costs.

Usage: fs_read_bench.py --port-file F --tmp DIR --file F --agent-pid-file F
           --tls-bench PATH --peer PATH [--suite chacha|aes128] [--depth N]
           [--rounds N] [-- scp ...]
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
from netfixtures import namespace_cmd, write_hosts  # noqa: E402
sys.path.insert(0, str(ROOT / "bench" / "scripts"))
from verdict import verdict  # noqa: E402

CHUNK = 1 << 20
MIB = 1 << 20
SCP_TARGET = 1.0
CEILING_TARGET = 0.8
# short name -> (mbedTLS suite imposed by the peer and by the ceiling, the
# matching ssh cipher)
SUITES = {
    "chacha": ("TLS-ECDHE-ECDSA-WITH-CHACHA20-POLY1305-SHA256", "chacha20-poly1305@openssh.com"),
    "aes128": ("TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256", "aes128-gcm@openssh.com"),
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


class Peer:
    """bench/fs_read_peer: holds the agent's connection; one round per call."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.suite = None

    def line(self, timeout_note):
        text = self.proc.stdout.readline()
        if not text:
            sys.exit(f"fs_read_peer ended {timeout_note} (exit {self.proc.wait()})")
        return json.loads(text)

    def wait_ready(self):
        self.suite = self.line("before the agent connected")["suite"]

    def round(self, agent_pid):
        """One fs.read stream of the whole file; returns (seconds, agent CPU
        seconds, peer CPU seconds, digest of what arrived)."""
        agent_cpu = cpu_seconds(agent_pid)
        self.proc.stdin.write("round\n")
        self.proc.stdin.flush()
        sample = self.line("during a round")
        agent_cpu = cpu_seconds(agent_pid) - agent_cpu
        return sample["seconds"], agent_cpu, sample["cpu_seconds"], sample["sha256"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def ssh_cipher(scp):
    """The cipher the ControlMaster negotiated: the first of the client's
    list that OpenSSH's server also has (every one of the defaults)."""
    config = scp[scp.index("-F") + 1]
    out = subprocess.run(["ssh", "-F", config, "-G", "bench"], capture_output=True, text=True)
    for line in out.stdout.splitlines():
        if line.startswith("ciphers "):
            return line.split()[1].split(",")[0]
    return "unknown"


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
    parser.add_argument("--peer", required=True)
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
    mbedtls_suite, ssh_suite = SUITES[args.suite]

    (tmp / "pki").mkdir(exist_ok=True)
    pki = make_test_pki(str(tmp / "pki"))
    peer = Peer([args.peer, "--port-file", args.port_file, "--chain", pki.cert, "--key", pki.key,
                 "--suite", mbedtls_suite, "--path", args.file, "--size", str(size), "--depth", str(args.depth)])
    status = 0
    peer.wait_ready()
    agent_pid = int(pathlib.Path(args.agent_pid_file).read_text())
    print(f"\n(a) {mib:.0f} MiB file, fs.read in 1 MiB chunks over wss:// (depth {args.depth}), "
          f"{args.rounds} rounds (load {load()} at start)")
    print(f"  ciphers: agent {peer.suite}, bare mbedTLS {mbedtls_suite}" +
          (f", scp {ssh_cipher(args.scp)}" if args.scp else ""))
    if args.scp and ssh_cipher(args.scp) != ssh_suite:
        print(f"  note: scp does not use {ssh_suite}: its row compares unlike ciphers")
    # Each round takes all three side by side, so that a ratio compares
    # figures taken under the same load; the verdicts judge the median
    # of the per-round ratios.
    agent_rates, agent_cpu_rates, scp_rates, ceiling_rates, ceiling_cpu_rates = [], [], [], [], []
    for r in range(args.rounds):
        wall, agent_cpu, peer_cpu, digest = peer.round(agent_pid)
        if digest != want:
            sys.exit(f"fs.read bytes differ from the file: {digest} != {want}")
        agent_rates.append(mib / wall)
        agent_cpu_rates.append(mib / agent_cpu)
        print(f"  round {r + 1}: agent fs.read {mib / wall:7.1f} MiB/s  (agent CPU {agent_cpu:.2f} s, "
              f"peer CPU {peer_cpu:.2f} s, wall {wall:.2f} s, load {load()})")
        if args.scp:
            wall = scp_copy(args.scp, args.file, str(tmp / "scp.out"))
            scp_rates.append(mib / wall)
            print(f"  round {r + 1}: scp           {mib / wall:7.1f} MiB/s  (wall {wall:.2f} s, load {load()})")
        rates, cpu_rates = ceiling(args.tls_bench, tmp, mbedtls_suite, size)
        ceiling_rates += rates
        ceiling_cpu_rates += cpu_rates
        print(f"  round {r + 1}: bare mbedTLS  {rates[0]:7.1f} MiB/s  (sending thread CPU "
              f"{mib / cpu_rates[0]:.2f} s, load {load()})")
    peer.close()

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
