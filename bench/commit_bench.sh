#!/bin/bash
# fs.commit with sha256 of a 1 GiB part through a connected agent (full
# mode), against `sha256sum part && mv part final` on a copy of the same
# bytes, in one run. Both files are written and synced to disk before either
# is timed, so the commit's own fsync of the part and of the directory costs
# what it costs on a clean file; a separate fsync of the moved copy and of
# its directory is timed and reported apart. The verdict passes when the
# commit takes at most 1.3 times as long as `sha256sum && mv`.
#
#   bench/commit_bench.sh [SIZE_MIB]   (default 1024)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_init
size_mib=${1:-1024}

dir=$BENCH_TMP/data
mkdir -p "$dir/agent" "$dir/ref"
part=$dir/agent/.big.bin.0a1b2c3d.tolvex-part
copy=$dir/ref/.big.bin.0a1b2c3d.tolvex-part
head -c $((size_mib << 20)) /dev/urandom >"$part" || bench_die "cannot write $part"
cp "$part" "$copy" || bench_die "cannot copy $part"
sync
digest=$(sha256sum "$part" | cut -d' ' -f1)

"$BENCH_PYTHON" "$BENCH_ROOT/bench/scripts/commit_peer.py" --port-file "$BENCH_TMP/peer.port" \
  --key "$BENCH_KEY" --part "$part" --sha256 "$digest" --go-file "$BENCH_TMP/go" \
  --result "$BENCH_TMP/agent.txt" &
peer=$!
bench_track "$peer"
bench_wait_file "$BENCH_TMP/peer.port" 20 || bench_die "the dev server did not start"
bench_start_agent "$(cat "$BENCH_TMP/peer.port")" agent-commit
echo "agent pid $AGENT_PID, ${size_mib} MiB, load average at start $(bench_loadavg)"

# The reference first, the agent's commit right after, both from the page cache.
cat "$copy" >/dev/null
start=$(date +%s.%N)
ref_digest=$(sha256sum "$copy" | cut -d' ' -f1) && mv "$copy" "$dir/ref/big.bin" || bench_die "sha256sum && mv failed"
end=$(date +%s.%N)
ref_s=$(echo "$end - $start" | bc -l)
fsync_s=$("$BENCH_PYTHON" -c '
import os, sys, time
t = time.monotonic()
for path, flags in ((sys.argv[1], os.O_RDONLY), (sys.argv[2], os.O_RDONLY | os.O_DIRECTORY)):
    fd = os.open(path, flags); os.fsync(fd); os.close(fd)
print(f"{time.monotonic() - t:.6f}")' "$dir/ref/big.bin" "$dir/ref")

cat "$part" >/dev/null
touch "$BENCH_TMP/go"
if ! wait "$peer"; then
  bench_show_agent_log agent-commit
  exit 1
fi
read -r agent_s agent_digest <"$BENCH_TMP/agent.txt"
[[ -f $dir/agent/big.bin && ! -e $part ]] || bench_die "the commit did not rename the part"
[[ $agent_digest == "$digest" && $ref_digest == "$digest" ]] ||
  bench_die "digests differ: agent $agent_digest, sha256sum $ref_digest, expected $digest"

printf '%-34s %8s %10s\n' "" "seconds" "MiB/s"
printf '%-34s %8.3f %10.1f\n' "fs.commit with sha256 (agent)" "$agent_s" "$(echo "$size_mib / $agent_s" | bc -l)"
printf '%-34s %8.3f %10.1f\n' "sha256sum part && mv" "$ref_s" "$(echo "$size_mib / $ref_s" | bc -l)"
printf '%-34s %8.3f\n' "fsync of file and directory (apart)" "$fsync_s"
ratio=$(echo "$agent_s / $ref_s" | bc -l)
printf 'commit time / (sha256sum && mv) time: %.2f (load average now %s)\n' "$ratio" "$(bench_loadavg)"
met=MISSED
(( $(echo "$ratio <= 1.3" | bc -l) )) && met=MET
bench_verdict "fs.commit sha256 / (sha256sum && mv)" "$(printf '%.3f s' "$agent_s")" "$(printf '%.3f s' "$ref_s")" \
  "$(printf '%.2f' "$ratio")" "<= 1.30" "$met"
if [[ $met == MET ]]; then
  echo "verdict: PASS (at most 1.3x sha256sum && mv)"
else
  echo "verdict: FAIL (more than 1.3x sha256sum && mv)"
  exit 1
fi
