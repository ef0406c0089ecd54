#!/usr/bin/python3
"""The server side of bench/commit_bench.sh: a dev server on a free loopback
port that, once the agent has connected, times one fs.commit of --part with
--sha256 and writes "<seconds> <digest>" to --result."""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "devserver"))

from tolvexdev.server import DevServer  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--part", required=True)
    p.add_argument("--sha256", required=True)
    p.add_argument("--go-file", required=True, help="waits for this file before the commit")
    p.add_argument("--result", required=True)
    a = p.parse_args()
    with DevServer([a.key], host="127.0.0.1", port=0) as server:
        with open(a.port_file + ".tmp", "w") as f:
            f.write(str(server.port))
        os.rename(a.port_file + ".tmp", a.port_file)
        server.wait_for_agent(timeout=60)
        while not os.path.exists(a.go_file):
            time.sleep(0.05)
        start = time.monotonic()
        reply = server.call("fs.commit", {"path": a.part, "sha256": a.sha256}, timeout=600)
        seconds = time.monotonic() - start
        if not reply.ok:
            print(f"fs.commit failed: {reply.error}", file=sys.stderr)
            return 1
        with open(a.result, "w") as f:
            f.write(f"{seconds:.6f} {reply.result['sha256']}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
