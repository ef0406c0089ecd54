#!/usr/bin/python3
"""The server side of bench/job_start_bench.sh: a dev server on a free
loopback port that, once the agent has connected, times in rounds (the
order rotating) job.start of `true`, one round trip (job.list) and a bare
spawn of `sh -c true` (posix_spawn and waitpid, from this process). Each
started job is read until its end, untimed, before the next start, so the
running-jobs limit never counts. Writes the medians in microseconds,
"<job_start> <round_trip> <spawn>", to --result."""
import argparse
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "devserver"))

from tolvexdev.server import DevServer  # noqa: E402

SH = "/bin/sh"


def job_start(server):
    begin = time.perf_counter()
    reply = server.call("job.start", {"command": "true", "shell": "sh"}, timeout=60)
    took = time.perf_counter() - begin
    if not reply.ok:
        raise RuntimeError(f"job.start failed: {reply.error}")
    job_id = reply.result["job_id"]
    while True:
        out = server.call("job.output", {"job_id": job_id, "since": 0}, timeout=60)
        if not out.ok:
            raise RuntimeError(f"job.output failed: {out.error}")
        if out.result.get("eof"):
            return took
        time.sleep(0.002)


def round_trip(server):
    begin = time.perf_counter()
    reply = server.call("job.list", {}, timeout=60)
    took = time.perf_counter() - begin
    if not reply.ok:
        raise RuntimeError(f"job.list failed: {reply.error}")
    return took


def spawn(_server):
    begin = time.perf_counter()
    pid = os.posix_spawn(SH, [SH, "-c", "true"], os.environ)
    _, status = os.waitpid(pid, 0)
    took = time.perf_counter() - begin
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("sh -c true failed")
    return took


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--result", required=True)
    p.add_argument("--rounds", type=int, default=10)
    p.add_argument("--per-round", type=int, default=20)
    a = p.parse_args()
    runners = [("job.start", job_start), ("round trip", round_trip), ("spawn", spawn)]
    times = {name: [] for name, _ in runners}
    with DevServer([a.key], host="127.0.0.1", port=0) as server:
        with open(a.port_file + ".tmp", "w") as f:
            f.write(str(server.port))
        os.rename(a.port_file + ".tmp", a.port_file)
        server.wait_for_agent(timeout=60)
        for _, run in runners:  # warm up
            for _ in range(5):
                run(server)
        for r in range(a.rounds):
            order = runners[r % len(runners):] + runners[:r % len(runners)]
            for name, run in order:
                for _ in range(a.per_round):
                    times[name].append(run(server) * 1e6)
    with open(a.result, "w") as f:
        f.write(" ".join(f"{statistics.median(times[name]):.1f}" for name, _ in runners) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
