"""Terminal sessions through a running agent, beside ssh and script(1), in
one run (driven by bench/pty_bench.sh, which starts the agent and sshd).

(c) Echo: one key written with pty.write to `cat` on the session's terminal,
    timed until its echo arrives through a long-poll pty.read that was
    already waiting, as a technician's console waits; beside the same key
    written to `ssh -tt ... cat` over a ControlMaster connection.
    Target: agent p50 at most ssh's p50. The judged agent row is the native
    peer's (bench/pty_echo_bench.cc, --native-echo FILE): this Python dev
    server adds its own asyncio and thread hand-offs to every message, which
    ssh's C client does not pay; its row is printed beside it for context.
(d) Throughput: `cat` of a 128 MiB file on the session's terminal, timed
    until the ring's total has taken all of it and the shell has ended;
    beside `script -q -c "cat FILE" /dev/null` to /dev/null.
    Target: at least 0.5x script's rate.

Usage: pty_bench.py --port-file F --tmp DIR [--keys N] [--mib N] [--native-echo F] [-- ssh...]
Every figure is printed with the load average it was taken under.
"""
import argparse
import os
import pathlib
import select
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "devserver"))
from tolvexdev.server import DevServer  # noqa: E402
sys.path.insert(0, str(ROOT / "bench" / "scripts"))
from verdict import verdict  # noqa: E402

KEY = "bench-device-key-0123456789abcdef"


def load():
    return open("/proc/loadavg").read().split()[0]


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def agent_echo(conn, keys):
    opened = conn.call("pty.open", {"shell": "sh"}).result
    sid = opened["id"]
    conn.call("pty.write", {"id": sid}, payload=b"stty -icanon; exec cat\n")
    nxt = 0
    while True:  # the shell's echo of the command, until the terminal is quiet
        reply = conn.call("pty.read", {"id": sid, "offset": nxt, "wait_ms": 300})
        nxt = reply.result["next"]
        if not reply.payload:
            break
    times = []
    for _ in range(keys):
        waiting = conn.start_call("pty.read", {"id": sid, "offset": nxt, "wait_ms": 5000})
        time.sleep(0.002)  # the read is waiting in the agent before the key goes
        start = time.perf_counter()
        write = conn.start_call("pty.write", {"id": sid}, payload=b"k")
        reply = conn.wait_reply(waiting)
        while reply.result["next"] == nxt:  # a wait that ended early: read again
            reply = conn.call("pty.read", {"id": sid, "offset": nxt, "wait_ms": 5000})
        times.append((time.perf_counter() - start) * 1e6)
        conn.wait_reply(write)  # a console shows the echo without waiting for this
        nxt = reply.result["next"]
    conn.call("pty.close", {"id": sid})
    return times


def ssh_echo(ssh, keys):
    proc = subprocess.Popen(ssh + ["-tt", "stty -icanon; exec cat"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, bufsize=0)
    fd = proc.stdout.fileno()
    end = time.monotonic() + 3
    while time.monotonic() < end:  # whatever the remote side prints first
        if select.select([fd], [], [], 0.3)[0]:
            os.read(fd, 65536)
        else:
            break
    times = []
    for _ in range(keys):
        start = time.perf_counter()
        proc.stdin.write(b"k")
        got = b""
        while b"k" not in got:
            got += os.read(fd, 65536)
        times.append((time.perf_counter() - start) * 1e6)
    proc.kill()
    proc.wait()
    return times


def agent_throughput(conn, path, size):
    sid = conn.call("pty.open", {"shell": "sh"}).result["id"]
    start = time.perf_counter()
    conn.call("pty.write", {"id": sid}, payload=f"cat {path}; exit\n".encode())
    nxt = 0
    delivered = 0
    while True:
        reply = conn.call("pty.read", {"id": sid, "offset": nxt, "wait_ms": 1000, "max": 262144})
        delivered += len(reply.payload or b"")
        nxt = reply.result["next"]
        if reply.result["exited"]:
            break
    wall = time.perf_counter() - start
    conn.call("pty.close", {"id": sid})
    return nxt, delivered, wall


def script_throughput(path):
    start = time.perf_counter()
    subprocess.run(["script", "-q", "-c", f"cat {path}", "/dev/null"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--tmp", required=True)
    parser.add_argument("--keys", type=int, default=300)
    parser.add_argument("--mib", type=int, default=128)
    parser.add_argument("--native-echo", help="pty_echo_bench's result file: p50 us, p99 us, keys, load")
    parser.add_argument("ssh", nargs="*")
    args = parser.parse_args()
    status = 0
    with DevServer([KEY], host="127.0.0.1", port=0) as dev:
        pathlib.Path(args.port_file).write_text(str(dev.port))
        conn = dev.wait_for_agent(timeout=60)

        print(f"\n(c) echo of one key, {args.keys} keys each (load {load()} at start)")
        rows = []  # (name, p50 us, p99 us, load when taken)
        if args.native_echo:
            p50, p99, _, taken = pathlib.Path(args.native_echo).read_text().split()
            rows.append(("agent, native peer (pty_echo_bench)", float(p50), float(p99), taken))
        times = agent_echo(conn, args.keys)
        rows.append(("agent, Python dev server peer", percentile(times, 0.5), percentile(times, 0.99), load()))
        if args.ssh:
            times = ssh_echo(args.ssh, args.keys)
            rows.append(("ssh -tt over ControlMaster", percentile(times, 0.5), percentile(times, 0.99), load()))
        for name, p50, p99, taken in rows:
            print(f"  {name:42} p50 {p50 / 1000:7.3f} ms  p99 {p99 / 1000:7.3f} ms  (load {taken})")
        if args.ssh:
            ours, theirs = rows[0][1], rows[-1][1]
            ok = ours <= theirs
            print(f"  target agent p50 <= ssh p50 ({rows[0][0]}): {ours / theirs:.2f}x  {'MET' if ok else 'MISSED'}")
            verdict("terminal key echo p50 / ssh", f"{ours / 1000:.3f} ms", f"{theirs / 1000:.3f} ms",
                    f"{ours / theirs:.2f}", "<= 1.00", ok)
            status |= 0 if ok else 1
        else:
            # An unjudged target is not a met one.
            print("  target agent p50 <= ssh p50: NOT MEASURED (no sshd)")
            verdict("terminal key echo p50 / ssh", f"{rows[0][1] / 1000:.3f} ms", "not measured", "-", "<= 1.00", False)
            status |= 1

        size = args.mib << 20
        path = pathlib.Path(args.tmp) / "cat.bin"
        with open(path, "wb") as f:
            f.write(b"x" * size)
        print(f"\n(d) cat of {args.mib} MiB on a terminal (load {load()} at start)")
        total, delivered, wall = agent_throughput(conn, path, size)
        assert total >= size, (total, size)
        ref = script_throughput(path)
        ours = size / wall / (1 << 20)
        theirs = size / ref / (1 << 20)
        print(f"  agent: through the ring          {ours:8.1f} MiB/s  ({total} bytes taken, {delivered} read back)")
        print(f"  script -q -c cat                 {theirs:8.1f} MiB/s")
        ok = ours >= 0.5 * theirs
        print(f"  target at least 0.5x script: {ours / theirs:.2f}x  {'MET' if ok else 'MISSED'}  (load {load()} at end)")
        verdict("terminal cat throughput / script", f"{ours:.1f} MiB/s", f"{theirs:.1f} MiB/s", f"{ours / theirs:.2f}",
                ">= 0.50", ok)
        status |= 0 if ok else 1
    return status


if __name__ == "__main__":
    sys.exit(main())
