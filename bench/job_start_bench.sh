#!/bin/bash
# job.start of `true` through a connected agent, beside one round trip to the
# agent (job.list) and a bare spawn of `sh -c true`, in one run (medians).
# The verdict passes when job.start takes at most 1.5 times a bare spawn plus
# one round trip; it fails otherwise.
#
#   bench/job_start_bench.sh [ROUNDS [PER_ROUND]]   (default 10 20)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_init
rounds=${1:-10}
per_round=${2:-20}

"$BENCH_PYTHON" "$BENCH_ROOT/bench/scripts/job_start_peer.py" --port-file "$BENCH_TMP/peer.port" \
  --key "$BENCH_KEY" --result "$BENCH_TMP/job.txt" --rounds "$rounds" --per-round "$per_round" &
peer=$!
bench_track "$peer"
bench_wait_file "$BENCH_TMP/peer.port" 20 || bench_die "the dev server did not start"
bench_start_agent "$(cat "$BENCH_TMP/peer.port")" agent-job
echo "agent pid $AGENT_PID, $rounds rounds of $per_round, load average at start $(bench_loadavg)"
if ! wait "$peer"; then
  bench_show_agent_log agent-job
  exit 1
fi
read -r start_us rtt_us spawn_us <"$BENCH_TMP/job.txt"

printf '%-34s %12s\n' "" "median µs"
printf '%-34s %12.1f\n' "job.start of true (agent)" "$start_us"
printf '%-34s %12.1f\n' "round trip (job.list)" "$rtt_us"
printf '%-34s %12.1f\n' "bare spawn of sh -c true" "$spawn_us"
ratio=$(echo "$start_us / ($spawn_us + $rtt_us)" | bc -l)
printf 'job.start / (spawn + round trip): %.2f (load average now %s)\n' "$ratio" "$(bench_loadavg)"
met=MISSED
(( $(echo "$ratio <= 1.5" | bc -l) )) && met=MET
bench_verdict "job.start / (spawn + round trip)" "$(printf '%.1f us' "$start_us")" \
  "$(printf '%.1f us' "$(echo "$spawn_us + $rtt_us" | bc -l)")" "$(printf '%.2f' "$ratio")" "<= 1.50" "$met"
if [[ $met == MET ]]; then
  echo "verdict: PASS (within 1.5x of a bare spawn plus one round trip)"
else
  echo "verdict: FAIL (more than 1.5x a bare spawn plus one round trip)"
  exit 1
fi
