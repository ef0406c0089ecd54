#!/bin/bash
# Terminal sessions through a connected agent (full mode): key echo beside
# `ssh -tt` over a ControlMaster connection to a throw-away loopback sshd,
# and `cat` of 128 MiB beside `script -q -c cat`, in one run. Extra
# arguments go to bench/pty_bench.py (--keys N --mib N).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_init

ssh_cmd=()
if command -v /usr/sbin/sshd >/dev/null && bench_sshd_start; then
  ssh_cmd=(-- "${SSH_CMD[@]}")
else
  echo "no sshd (apt-get install openssh-server openssh-client): the ssh row is left out" >&2
fi

HOME=$BENCH_TMP/home "$BENCH_PYTHON" "$BENCH_ROOT/bench/pty_bench.py" --port-file "$BENCH_TMP/pty.port" \
  --tmp "$BENCH_TMP" "$@" "${ssh_cmd[@]}" &
server=$!
bench_track "$server"
bench_wait_file "$BENCH_TMP/pty.port" 10 || bench_die "the bench server did not start"
bench_start_agent "$(cat "$BENCH_TMP/pty.port")" agent-pty
echo "agent pid $AGENT_PID, load average at start $(bench_loadavg)"
if ! wait "$server"; then
  bench_show_agent_log agent-pty
  exit 1
fi
