#!/bin/bash
# `exec` of `true` through a connected agent (full mode), beside spawning
# `bash -c true` directly and `ssh ... true` over a ControlMaster connection
# to a throw-away loopback sshd, in one run; then the agent's CPU and memory
# when it captures a command writing 1 GiB. Extra arguments go to the
# exec_bench program (--rounds N --per-round N --capture-bytes N
# --capture-rounds N).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_init

ssh_cmd=()
if command -v /usr/sbin/sshd >/dev/null && bench_sshd_start; then
  ssh_cmd=(-- "${SSH_CMD[@]}" true)
else
  echo "no sshd (apt-get install openssh-server openssh-client): the ssh row is left out" >&2
fi

HOME=$BENCH_TMP/home "$BENCH_BUILD/bench/exec_bench" --port-file "$BENCH_TMP/exec.port" \
  --agent-pid-file "$BENCH_TMP/agent-exec.pid" "$@" "${ssh_cmd[@]}" &
server=$!
bench_track "$server"
bench_wait_file "$BENCH_TMP/exec.port" 10 || bench_die "the bench server did not start"
bench_start_agent "$(cat "$BENCH_TMP/exec.port")" agent-exec
echo "agent pid $AGENT_PID, load average at start $(bench_loadavg)"
if ! wait "$server"; then
  bench_show_agent_log agent-exec
  exit 1
fi
