#!/bin/bash
# oss.get and oss.put of a 512 MiB object through a connected agent against
# a local nginx, plain and TLS, beside curl to the same nginx and beside bare
# mbedTLS (the TLS ceiling), in one run; the agent's resident size is
# sampled during each transfer. Targets: at least 0.7x curl over http, at
# least 0.8x bare mbedTLS over https, bounded resident size. Needs root (a
# private mount namespace binds a test CA over the system bundle), nginx,
# curl and python3-cryptography.
#
#   bench/oss_bench.sh [--rounds N] [--size-mib N]
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_init
ninja -C "$BENCH_BUILD" -j2 http_get_bench >/dev/null || bench_die "cannot build http_get_bench"
echo "load average at start $(bench_loadavg)"
"$BENCH_PYTHON" "$BENCH_ROOT/bench/scripts/oss_bench.py" --agent "$BENCH_BUILD/tolvex-agent" \
  --bench "$BENCH_BUILD/bench/http_get_bench" "$@"
