#!/usr/bin/python3
"""Times a second start of the agent that hands its command line to the
running one (`-y`: sent, applied as "nothing changed", answered 258) against
`tolvex-agent -version` of the same program, interleaved, in rounds; prints
one row per round with its medians and the 1-minute load average, then the
median over all runs and the verdict (second start at most +20 ms)."""
import argparse
import statistics
import subprocess
import sys
import time

from verdict import verdict  # noqa: E402  (bench/scripts is the script's own directory)

LIMIT_MS = 20.0


def loadavg() -> str:
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def timed(argv, env, expect_out):
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    elapsed = (time.perf_counter() - start) * 1000.0
    if done.returncode != 0 or expect_out not in done.stdout:
        sys.exit(f"unexpected result of {argv[1:]}: {done.returncode} {done.stdout!r} {done.stderr!r}")
    return elapsed


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--state", required=True)
    p.add_argument("--home", required=True)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--per-round", type=int, default=20)
    a = p.parse_args()
    env = {"HOME": a.home, "PATH": "/usr/bin:/bin", "ASAN_OPTIONS": "detect_leaks=0"}
    second_argv = [a.agent, "-y", "-state", a.state]
    version_argv = [a.agent, "-version"]
    # Warm the page cache and the dynamic loader.
    timed(version_argv, env, b"")
    timed(second_argv, env, "Tolvex 已在运行".encode())
    all_second, all_version = [], []
    print(f"{'round':>5} {'second start ms':>16} {'-version ms':>12} {'difference ms':>14} {'load':>6}")
    for r in range(a.rounds):
        second, version = [], []
        for _ in range(a.per_round):
            version.append(timed(version_argv, env, b""))
            second.append(timed(second_argv, env, "Tolvex 已在运行".encode()))
        s, v = statistics.median(second), statistics.median(version)
        all_second += second
        all_version += version
        print(f"{r + 1:>5} {s:>16.2f} {v:>12.2f} {s - v:>14.2f} {loadavg():>6}")
    s, v = statistics.median(all_second), statistics.median(all_version)
    print(f"{'all':>5} {s:>16.2f} {v:>12.2f} {s - v:>14.2f} {loadavg():>6}")
    verdict("second start - -version", f"{s:.2f} ms", f"{v:.2f} ms", f"{s - v:+.2f} ms",
            f"<= +{LIMIT_MS:.0f} ms", s - v <= LIMIT_MS)
    if s - v <= LIMIT_MS:
        print(f"verdict: MET (second start {s - v:+.2f} ms against -version, limit +{LIMIT_MS:.0f} ms)")
        return 0
    print(f"verdict: MISSED (second start {s - v:+.2f} ms against -version, limit +{LIMIT_MS:.0f} ms)")
    return 1


if __name__ == "__main__":
    sys.exit(main())
