#!/bin/bash
# fs.stat with sha256 of a 1 GiB file through a connected agent (full mode),
# against sha256sum of the same file, in one run. The verdict passes when
# the agent is at least as fast as sha256sum; it fails otherwise. The agent
# hashes with the CPU's SHA extensions where present (crypto/sha256_blocks),
# as sha256sum's OpenSSL does.
#
#   bench/fs_sha256_bench.sh [SIZE_MIB]   (default 1024)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_init
size_mib=${1:-1024}

file=$BENCH_TMP/data.bin
head -c $((size_mib << 20)) /dev/urandom >"$file" || bench_die "cannot write $file"
cat "$file" >/dev/null  # in the page cache for both sides

"$BENCH_PYTHON" "$BENCH_ROOT/bench/scripts/fs_sha256_peer.py" --port-file "$BENCH_TMP/peer.port" \
  --key "$BENCH_KEY" --file "$file" --result "$BENCH_TMP/agent.txt" &
peer=$!
bench_track "$peer"
bench_wait_file "$BENCH_TMP/peer.port" 20 || bench_die "the dev server did not start"
bench_start_agent "$(cat "$BENCH_TMP/peer.port")" agent-fs
echo "agent pid $AGENT_PID, ${size_mib} MiB, load average at start $(bench_loadavg)"
if ! wait "$peer"; then
  bench_show_agent_log agent-fs
  exit 1
fi
read -r agent_s agent_digest <"$BENCH_TMP/agent.txt"

start=$(date +%s.%N)
sum_digest=$(sha256sum "$file" | cut -d' ' -f1)
end=$(date +%s.%N)
sum_s=$(echo "$end - $start" | bc -l)

[[ $agent_digest == "$sum_digest" ]] || bench_die "digests differ: agent $agent_digest, sha256sum $sum_digest"
printf '%-28s %8s %10s\n' "" "seconds" "MiB/s"
printf '%-28s %8.3f %10.1f\n' "fs.stat sha256 (agent)" "$agent_s" "$(echo "$size_mib / $agent_s" | bc -l)"
printf '%-28s %8.3f %10.1f\n' "sha256sum" "$sum_s" "$(echo "$size_mib / $sum_s" | bc -l)"
ratio=$(echo "$sum_s / $agent_s" | bc -l)
printf 'agent speed / sha256sum speed: %.2f (load average now %s)\n' "$ratio" "$(bench_loadavg)"
met=MISSED
(( $(echo "$ratio >= 1.0" | bc -l) )) && met=MET
bench_verdict "fs.stat sha256 speed / sha256sum" "$(printf '%.3f s' "$agent_s")" "$(printf '%.3f s' "$sum_s")" \
  "$(printf '%.2f' "$ratio")" ">= 1.00" "$met"
if [[ $met == MET ]]; then
  echo "verdict: PASS (at least as fast as sha256sum)"
else
  echo "verdict: FAIL (slower than sha256sum)"
  exit 1
fi
