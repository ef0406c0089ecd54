#!/bin/sh
# Builds ws_tls_bench (Release, no sanitizers) and prints the WebSocket-over-TLS
# throughput table: the agent's ws_send / ws_read against bare mbedTLS with
# the same suite, and OpenSSL's loopback figures beside them.
#
#   bench/net_tls_compare.sh [--rounds N] [--suites chacha,aes128] [--raw FILE] ...
#
# Needs root (a private mount namespace binds a test CA over the system
# bundle), python3-cryptography and Debian's openssl. The build directory is
# $TOLVEX_BENCH_BUILD_DIR, by default build-bench-net beside this repository's
# sources. GCC 12 at -O3 reports a false -Wrestrict inside std::string
# concatenation, hence -Wno-error=restrict for this build.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${TOLVEX_BENCH_BUILD_DIR:-$ROOT/build-bench-net}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVEX_BUILD_BENCH=ON \
    -DTOLVEX_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS=-Wno-error=restrict
fi
ninja -C "$BUILD" -j2 ws_tls_bench
exec /usr/bin/python3 "$ROOT/bench/scripts/net_tls_compare.py" --bench "$BUILD/bench/ws_tls_bench" "$@"
