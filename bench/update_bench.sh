#!/bin/bash
# Self-update, end to end: from the hello answer that offers a new version
# to the new version's own hello (download from nginx with hashing, size
# and hash checks, the trial run, the switch, the start and the
# connection), against `curl -o f URL && sha256sum f` of the same file from
# the same nginx, round by round in one run. The verdict is MET when the
# median is at most 1.5 times the reference's median.
#
#   bench/update_bench.sh [ROUNDS]   (default 7)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
command -v nginx >/dev/null || bench_die "needs nginx"
command -v curl >/dev/null || bench_die "needs curl"
bench_init
echo "load average at start $(bench_loadavg)"
"$BENCH_PYTHON" "$BENCH_ROOT/bench/scripts/update_bench.py" --agent "$BENCH_BUILD/tolvex-agent" \
  --key "$BENCH_KEY" --tmp "$BENCH_TMP" --rounds "${1:-7}" --max-ratio 1.5
