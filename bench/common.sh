# Shared shell helpers of the whole-program benchmarks; sourced, not run.
#
# Every benchmark script starts its own processes (bench server, agent, sshd,
# ssh master) in a private temporary directory, records their pids and ends
# exactly those pids on exit. The agent is a copy of the built binary with a
# server marker naming the bench server's loopback port, signed with the TEST
# marker key (the build must trust it: tools/sign-marker-test-key.cmake).
#
# Inputs (environment):
#   TOLVEX_BENCH_BUILD  build directory with tolvex-agent and the bench
#                       programs (default: $ROOT/build-bench)

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_BUILD=${TOLVEX_BENCH_BUILD:-$BENCH_ROOT/build-bench}
BENCH_PYTHON=/usr/bin/python3
BENCH_KEY=bench-device-key-0123456789abcdef
BENCH_PIDS=()

bench_die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${BENCH_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  BENCH_PIDS=()
  if [[ -n ${BENCH_TMP:-} && -d $BENCH_TMP && -z ${BENCH_KEEP_TMP:-} ]]; then
    rm -rf "$BENCH_TMP"
  fi
}

# Makes $BENCH_TMP (with a private home) and arranges the clean-up.
bench_init() {
  [[ -x $BENCH_BUILD/tolvex-agent ]] || bench_die "no agent at $BENCH_BUILD/tolvex-agent (run bench/run_all.sh, or set TOLVEX_BENCH_BUILD)"
  BENCH_TMP=$(mktemp -d /tmp/tolvex-bench.XXXXXX)
  mkdir -p "$BENCH_TMP/home" "$BENCH_TMP/state"
  chmod 700 "$BENCH_TMP/home"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_track() { BENCH_PIDS+=("$1"); }

# bench_wait_file PATH SECONDS
bench_wait_file() {
  local path=$1 tenths=$(( $2 * 10 ))
  while [[ ! -s $path ]]; do
    (( tenths-- > 0 )) || return 1
    sleep 0.1
  done
}

# bench_start_agent PORT NAME [CA_FILE]: signs a copy for ws://127.0.0.1:PORT
# and starts it; sets AGENT_PID and writes it to $BENCH_TMP/NAME.pid. With
# CA_FILE the copy is signed for wss://localhost:PORT and runs in a private
# mount namespace where CA_FILE is bound over the system CA bundle: the
# product has no switch to trust a test CA, as the end-to-end tests do it.
bench_start_agent() {
  local port=$1 name=$2 ca=${3:-}
  local binary=$BENCH_TMP/$name url="ws://127.0.0.1:$port" prefix=()
  if [[ -n $ca ]]; then
    url="wss://localhost:$port"
    # unshare without --fork execs, so the pid below is the agent's own.
    prefix=(unshare -m sh -c 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"' "$ca")
  fi
  "$BENCH_PYTHON" "$BENCH_ROOT/tools/sign-marker" sign --key "$BENCH_ROOT/tests/data/marker-test-key.pem" \
    --server "$url" "$BENCH_BUILD/tolvex-agent" "$binary" >/dev/null ||
    bench_die "sign-marker failed"
  mkdir -p "$BENCH_TMP/state/$name"
  "${prefix[@]}" env -u TOLVEX_AGENT_KEY -u TOLVEX_CODE -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy \
    HOME="$BENCH_TMP/home" \
    "$binary" -key "$BENCH_KEY" -y -state "$BENCH_TMP/state/$name/agent.json" \
    </dev/null >"$BENCH_TMP/$name.out" 2>"$BENCH_TMP/$name.err" &
  AGENT_PID=$!
  bench_track "$AGENT_PID"
  echo "$AGENT_PID" >"$BENCH_TMP/$name.pid"
}

# Prints the agent's output when something went wrong.
bench_show_agent_log() {
  local name=$1
  echo "--- $name stdout ---" >&2; tail -20 "$BENCH_TMP/$name.out" >&2
  echo "--- $name stderr ---" >&2; tail -20 "$BENCH_TMP/$name.err" >&2
}

bench_loadavg() { cut -d' ' -f1 /proc/loadavg; }

# --- a throw-away sshd on loopback, for the ssh comparisons ---------------
#
# bench_sshd_start: sshd -D on a free port with a throw-away host key and
# key authentication for root; a control master connection. Sets SSH_CMD (an
# array: ssh through the control connection, append the remote command),
# SSHD_PID and SSH_MASTER_PID. The sessions' HOME is the private home, so no
# dotfiles of the real user run on either side.
bench_sshd_start() {
  local dir=$BENCH_TMP/ssh
  mkdir -p "$dir" /run/sshd
  chmod 700 "$dir"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key" || return 1
  ssh-keygen -q -t ed25519 -N '' -f "$dir/client_key" || return 1
  cp "$dir/client_key.pub" "$dir/authorized_keys"
  local port
  port=$("$BENCH_PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$dir/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
PrintMotd no
PrintLastLog no
MaxSessions 64
Subsystem sftp /usr/lib/openssh/sftp-server
SetEnv HOME=$BENCH_TMP/home
EOF
  echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$dir/host_key.pub")" >"$dir/known_hosts"
  cat >"$dir/ssh_config" <<EOF
Host bench
  HostName 127.0.0.1
  Port $port
  User root
  IdentityFile $dir/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $dir/known_hosts
  StrictHostKeyChecking yes
  ControlPath $dir/control
  BatchMode yes
  LogLevel ERROR
EOF
  /usr/sbin/sshd -D -f "$dir/sshd_config" -E "$dir/sshd.log" &
  SSHD_PID=$!
  bench_track "$SSHD_PID"
  for _ in $(seq 50); do
    HOME=$BENCH_TMP/home ssh -F "$dir/ssh_config" -o ControlMaster=no -o ControlPath=none bench true 2>/dev/null && break
    sleep 0.1
  done
  HOME=$BENCH_TMP/home ssh -F "$dir/ssh_config" -o ControlMaster=yes -N bench 2>"$dir/master.log" &
  SSH_MASTER_PID=$!
  bench_track "$SSH_MASTER_PID"
  for _ in $(seq 50); do
    [[ -S $dir/control ]] && break
    sleep 0.1
  done
  [[ -S $dir/control ]] || { cat "$dir/sshd.log" "$dir/master.log" >&2; return 1; }
  SSH_CMD=(/usr/bin/ssh -F "$dir/ssh_config" -o ControlMaster=no bench)
}

# bench_verdict FIGURE OURS PEER RATIO TARGET MET|MISSED: the machine-readable
# verdict line that bench/run_all.sh tabulates at the end (tab-separated,
# with the 1-minute load average appended).
bench_verdict() {
  local f out=VERDICT
  for f in "$@"; do
    f=${f//$'\t'/ }
    out+=$'\t'"${f:--}"
  done
  printf '%s\t%s\n' "$out" "$(bench_loadavg)"
}
