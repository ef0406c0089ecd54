#!/bin/bash
# JSON-RPC round trips through a connected agent, beside plain TCP ping-pong
# on loopback, in one run. Extra arguments go to the rpc_roundtrip program
# (--requests N --warmup N --rounds N --depths 15,16 --methods a,b!404 --verbose 1).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_init

"$BENCH_BUILD/bench/rpc_roundtrip" --port-file "$BENCH_TMP/rpc.port" --agent-pid-file "$BENCH_TMP/agent-rpc.pid" "$@" &
server=$!
bench_track "$server"
bench_wait_file "$BENCH_TMP/rpc.port" 10 || bench_die "the bench server did not start"
bench_start_agent "$(cat "$BENCH_TMP/rpc.port")" agent-rpc
echo "agent pid $AGENT_PID, load average at start $(bench_loadavg)"
if ! wait "$server"; then
  bench_show_agent_log agent-rpc
  exit 1
fi
