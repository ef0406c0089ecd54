#!/bin/bash
# A second start of the agent that hands its command line to the running one
# over the instance socket, against `tolvex-agent -version` of the same
# program, in one run (medians, load average per row). The verdict passes
# when the second start takes at most 20 ms more than -version.
#
#   bench/instance_bench.sh [ROUNDS [PER_ROUND]]   (default 5 20)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_init
rounds=${1:-5}
per_round=${2:-20}

# The running agent needs no server for this: it listens on its socket
# before it first connects, and keeps retrying a port nobody serves.
port=$("$BENCH_PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# A private state directory keeps the lock and socket beside the state file.
mkdir -m 700 "$BENCH_TMP/state/agent-instance"
bench_start_agent "$port" agent-instance
state=$BENCH_TMP/state/agent-instance/agent.json
for _ in $(seq 100); do
  [[ -S $BENCH_TMP/state/agent-instance/agent.sock ]] && break
  sleep 0.1
done
[[ -S $BENCH_TMP/state/agent-instance/agent.sock ]] || { bench_show_agent_log agent-instance; bench_die "no instance socket"; }
echo "agent pid $AGENT_PID, $rounds rounds of $per_round, load average at start $(bench_loadavg)"
"$BENCH_PYTHON" "$BENCH_ROOT/bench/scripts/instance_round_trip.py" --agent "$BENCH_TMP/agent-instance" \
  --state "$state" --home "$BENCH_TMP/home" --rounds "$rounds" --per-round "$per_round"
