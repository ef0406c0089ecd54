#!/bin/sh
# Builds http_get_bench (Release, no sanitizers) and judges a 256 MiB
# download from a local nginx: the agent's http_get against `curl -o` over
# http (at least 0.7x) and against bare mbedTLS over https (at least 0.8x),
# and the resident size growth during it (below 1 MiB). Exits 1 when a
# verdict fails.
#
#   bench/http_get_bench.sh [--rounds N] [--size-mib N]
#
# Needs root (a private mount namespace binds a test CA over the system
# bundle), nginx, curl and python3-cryptography. The build directory is
# $TOLVEX_BENCH_BUILD_DIR, by default build-bench-http beside the sources.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${TOLVEX_BENCH_BUILD_DIR:-$ROOT/build-bench-http}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVEX_BUILD_BENCH=ON \
    -DTOLVEX_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS=-Wno-error=restrict >/dev/null
fi
ninja -C "$BUILD" -j2 http_get_bench >/dev/null
exec /usr/bin/python3 "$ROOT/bench/scripts/http_get_bench.py" --bench "$BUILD/bench/http_get_bench" "$@"
