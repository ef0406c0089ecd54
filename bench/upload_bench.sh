#!/bin/bash
# An upload of a 256 MiB file to a connected agent (full mode, ws:// on
# loopback) in 1 MiB fs.write pieces into an upload part file, beside scp of
# the same file to a throw-away loopback sshd (through its ControlMaster
# connection), round by round in one run. Target: at least as fast as scp;
# the agent's resident size stays bounded. The commit after each upload is
# timed apart. Needs openssh-server/openssh-client.
#
#   bench/upload_bench.sh [SIZE_MIB] [upload_bench flags: --depth --rounds]
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_init
size_mib=256
if [[ ${1:-} =~ ^[0-9]+$ ]]; then size_mib=$1; shift; fi
ninja -C "$BENCH_BUILD" -j2 upload_bench >/dev/null || bench_die "cannot build upload_bench"
[[ -x /usr/sbin/sshd ]] || bench_die "no sshd (apt-get install openssh-server openssh-client)"
bench_sshd_start || bench_die "the loopback sshd did not start"

file=$BENCH_TMP/data.bin
dest=$BENCH_TMP/dest
mkdir -p "$dest"
head -c $((size_mib << 20)) /dev/urandom >"$file" || bench_die "cannot write $file"
cat "$file" >/dev/null  # in the page cache for both sides

HOME=$BENCH_TMP/home "$BENCH_BUILD/bench/upload_bench" --port-file "$BENCH_TMP/up.port" \
  --agent-pid-file "$BENCH_TMP/agent-upload.pid" --file "$file" --dir "$dest" "$@" \
  -- /usr/bin/scp -q -F "$BENCH_TMP/ssh/ssh_config" &
peer=$!
bench_track "$peer"
bench_wait_file "$BENCH_TMP/up.port" 20 || bench_die "the bench peer did not start"
bench_start_agent "$(cat "$BENCH_TMP/up.port")" agent-upload
echo "agent pid $AGENT_PID, ${size_mib} MiB, load average at start $(bench_loadavg)"
if ! wait "$peer"; then
  bench_show_agent_log agent-upload
  exit 1
fi
