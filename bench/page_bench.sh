#!/bin/bash
# The local pairing page's p50/p99 over 1,000 requests against nginx serving
# the same bytes, in one run (target: at most 2x). Needs nginx.
#
#   bench/page_bench.sh [--requests N] [--rounds N]
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_init
command -v nginx >/dev/null || bench_die "no nginx (apt-get install nginx)"
# A pairing server nobody listens on: the agent keeps pairing and serving its page.
dead_port=$("$BENCH_PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$BENCH_PYTHON" "$BENCH_ROOT/tools/sign-marker" sign --key "$BENCH_ROOT/tests/data/marker-test-key.pem" \
  --server "ws://127.0.0.1:$dead_port" "$BENCH_BUILD/tolvex-agent" "$BENCH_TMP/agent-page" >/dev/null ||
  bench_die "sign-marker failed"
"$BENCH_PYTHON" "$BENCH_ROOT/bench/page_bench.py" --agent "$BENCH_TMP/agent-page" --tmp "$BENCH_TMP" "$@"
