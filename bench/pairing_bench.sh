#!/bin/bash
# Pairing benchmarks (bench/scripts/pair_bench.py says what each measures
# and judges), with the Release agent of the benchmark build:
#
#   bench/pairing_bench.sh claim    [--rounds N] [--per-round N]
#   bench/pairing_bench.sh question [--rounds N]
#   bench/pairing_bench.sh idle     [--seconds S] [--windows N] | --full
#
# idle measures 120 s by default; --full measures the 10 minutes of the
# target. Needs root (claim binds a test CA in a private mount namespace),
# nginx, curl and python3-pexpect. The exit status is 1 when a target was
# missed.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${TOLVEX_BENCH_BUILD:-$ROOT/build-bench}
SCRIPT=$ROOT/bench/scripts/pair_bench.py
what=${1:-}
shift || true
case $what in
  claim)
    ninja -C "$BUILD" -j2 pair_claim_bench >/dev/null || exit 1
    exec /usr/bin/python3 "$SCRIPT" claim --bench "$BUILD/bench/pair_claim_bench" "$@" ;;
  question)
    [[ -x $BUILD/tolvex-agent ]] || { echo "no agent at $BUILD/tolvex-agent" >&2; exit 1; }
    exec /usr/bin/python3 "$SCRIPT" question --agent "$BUILD/tolvex-agent" "$@" ;;
  idle)
    [[ -x $BUILD/tolvex-agent ]] || { echo "no agent at $BUILD/tolvex-agent" >&2; exit 1; }
    args=()
    for a in "$@"; do
      if [[ $a == --full ]]; then args+=(--seconds 600 --windows 10); else args+=("$a"); fi
    done
    exec /usr/bin/python3 "$SCRIPT" idle --agent "$BUILD/tolvex-agent" "${args[@]}" ;;
  *)
    echo "usage: $0 claim|question|idle [options]" >&2
    exit 2 ;;
esac
