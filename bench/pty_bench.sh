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

# Key echo through a native peer first, on an agent of its own.
native=()
if [[ -x $BENCH_BUILD/bench/pty_echo_bench ]]; then
  keys=300
  for ((i = 1; i < $#; i++)); do [[ ${!i} == --keys ]] && { j=$((i + 1)); keys=${!j}; }; done
  "$BENCH_BUILD/bench/pty_echo_bench" --port-file "$BENCH_TMP/echo.port" --result-file "$BENCH_TMP/echo.txt" \
    --keys "$keys" &
  echo_peer=$!
  bench_track "$echo_peer"
  bench_wait_file "$BENCH_TMP/echo.port" 10 || bench_die "pty_echo_bench did not start"
  bench_start_agent "$(cat "$BENCH_TMP/echo.port")" agent-echo
  echo_agent=$AGENT_PID
  if ! wait "$echo_peer"; then
    bench_show_agent_log agent-echo
    exit 1
  fi
  kill -TERM "$echo_agent" 2>/dev/null
  native=(--native-echo "$BENCH_TMP/echo.txt")
else
  echo "no $BENCH_BUILD/bench/pty_echo_bench: the echo is judged through the Python peer" >&2
fi

HOME=$BENCH_TMP/home "$BENCH_PYTHON" "$BENCH_ROOT/bench/pty_bench.py" --port-file "$BENCH_TMP/pty.port" \
  --tmp "$BENCH_TMP" "${native[@]}" "$@" "${ssh_cmd[@]}" &
server=$!
bench_track "$server"
bench_wait_file "$BENCH_TMP/pty.port" 10 || bench_die "the bench server did not start"
bench_start_agent "$(cat "$BENCH_TMP/pty.port")" agent-pty
echo "agent pid $AGENT_PID, load average at start $(bench_loadavg)"
if ! wait "$server"; then
  bench_show_agent_log agent-pty
  exit 1
fi
