#!/bin/bash
# fs.read of a 256 MiB file in 1 MiB chunks through an agent connected over
# wss:// (full mode) to a C++ peer on mbedTLS (bench/fs_read_peer.cc),
# beside scp of the same file from a throw-away loopback sshd (through its
# ControlMaster connection) and beside bare mbedTLS records with the same
# suite, in one run. Targets: faster than scp, at
# least 0.8x bare mbedTLS. Needs root (a private mount namespace binds the
# test CA over the system bundle) and openssh-server/openssh-client.
#
#   bench/fs_read_bench.sh [SIZE_MIB] [fs_read_bench.py flags: --suite --depth --rounds]
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_init
size_mib=256
if [[ ${1:-} =~ ^[0-9]+$ ]]; then size_mib=$1; shift; fi
for program in ws_tls_bench fs_read_peer; do
  [[ -x $BENCH_BUILD/bench/$program ]] || bench_die "no $BENCH_BUILD/bench/$program (run bench/run_all.sh)"
done

file=$BENCH_TMP/data.bin
head -c $((size_mib << 20)) /dev/urandom >"$file" || bench_die "cannot write $file"
cat "$file" >/dev/null  # in the page cache for every side

scp_cmd=()
if [[ -x /usr/sbin/sshd ]] && bench_sshd_start; then
  # scp reuses the control master named in the config: no handshake is timed.
  scp_cmd=(-- /usr/bin/scp -q -F "$BENCH_TMP/ssh/ssh_config")
else
  echo "no sshd (apt-get install openssh-server openssh-client): the scp row is left out" >&2
fi

HOME=$BENCH_TMP/home "$BENCH_PYTHON" "$BENCH_ROOT/bench/fs_read_bench.py" --port-file "$BENCH_TMP/fs.port" \
  --tmp "$BENCH_TMP" --file "$file" --agent-pid-file "$BENCH_TMP/agent-fsread.pid" \
  --tls-bench "$BENCH_BUILD/bench/ws_tls_bench" --peer "$BENCH_BUILD/bench/fs_read_peer" "$@" "${scp_cmd[@]}" &
server=$!
bench_track "$server"
bench_wait_file "$BENCH_TMP/fs.port" 20 || bench_die "the bench server did not start"
bench_start_agent "$(cat "$BENCH_TMP/fs.port")" agent-fsread "$BENCH_TMP/pki/ca.pem"
echo "agent pid $AGENT_PID, ${size_mib} MiB, load average at start $(bench_loadavg)"
if ! wait "$server"; then
  bench_show_agent_log agent-fsread
  exit 1
fi
