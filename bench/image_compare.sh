#!/bin/bash
# The encoder and the scaler against cjpeg and ImageMagick (see
# bench/image_compare.py); needs the Release build of bench/run_all.sh.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
exec /usr/bin/python3 "$ROOT/bench/image_compare.py" --build "${TOLVEX_BENCH_BUILD:-$ROOT/build-bench}" "$@"
