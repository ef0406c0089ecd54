#!/bin/bash
# Builds a Release agent (no sanitizers, trusting the TEST marker key) and
# the whole-program benchmark programs in their own build directory, then
# runs the whole-program benchmarks and the folding benchmark, each printing
# its tables and a verdict; the exit status is non-zero when a target was
# missed.
#
#   bench/run_all.sh              full run (several minutes)
#   BENCH_QUICK=1 bench/run_all.sh  short run, for checking the scripts
#   TOLVEX_BENCH_BUILD=DIR        build directory (default: build-bench)
#
# -Wno-error=restrict: g++ 12 at -O3 reports a false -Wrestrict inside
# std::string concatenation (GCC bug 105329); it stays a warning here.
#
# Every figure is printed with the load average it was taken under; the
# machine is shared, so compare rows of the same run rather than runs.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export TOLVEX_BENCH_BUILD=${TOLVEX_BENCH_BUILD:-$ROOT/build-bench}

mkdir -p "$TOLVEX_BENCH_BUILD"
log=$TOLVEX_BENCH_BUILD/configure.log
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$ROOT" -B "$TOLVEX_BENCH_BUILD" -G Ninja -C "$ROOT/tools/sign-marker-test-key.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTOLVEX_ASAN=OFF -DTOLVEX_TSAN=OFF -DTOLVEX_BUILD_TESTS=OFF \
  -DTOLVEX_BUILD_BENCH=ON "-DCMAKE_CXX_FLAGS=-Wno-error=restrict" "${launcher[@]}" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
ninja -C "$TOLVEX_BENCH_BUILD" -j2 tolvex-agent rpc_roundtrip exec_bench idle_hold fold_bench ws_tls_bench fs_read_peer sha256_bench pty_echo_bench image_compare || exit 1

if [[ -n ${BENCH_QUICK:-} ]]; then
  rpc_args=(--requests 2000 --warmup 200 --rounds 2)
  exec_args=(--rounds 2 --per-round 5 --capture-bytes 134217728 --capture-rounds 1)
  idle_args=(15 1)
  fold_args=(--rounds 3 --round-ms 50)
  sha_args=(64)
  sha_mem_args=(64 3)
  fsread_args=(32 --rounds 1)
  pty_args=(--keys 50 --mib 16)
else
  rpc_args=()
  exec_args=()
  idle_args=()
  fold_args=()
  sha_args=()
  sha_mem_args=()
  fsread_args=()
  pty_args=()
fi

status=0
echo "== RPC round trips (bench/rpc_roundtrip.sh) =="
bash "$ROOT/bench/rpc_roundtrip.sh" "${rpc_args[@]}" || status=1
echo
echo "== Idle agent (bench/idle_agent.sh) =="
bash "$ROOT/bench/idle_agent.sh" "${idle_args[@]}" || status=1
echo
echo "== exec (bench/exec_bench.sh) =="
bash "$ROOT/bench/exec_bench.sh" "${exec_args[@]}" || status=1
echo
echo "== SHA-256 in memory (bench/sha256_bench.cc) =="
"$TOLVEX_BENCH_BUILD/bench/sha256_bench" "${sha_mem_args[@]}" || status=1
echo
echo "== fs.stat sha256 (bench/fs_sha256_bench.sh) =="
bash "$ROOT/bench/fs_sha256_bench.sh" "${sha_args[@]}" || status=1
echo
echo "== fs.read over TLS (bench/fs_read_bench.sh) =="
bash "$ROOT/bench/fs_read_bench.sh" "${fsread_args[@]}" || status=1
echo
echo "== Terminals (bench/pty_bench.sh) =="
bash "$ROOT/bench/pty_bench.sh" "${pty_args[@]}" || status=1
echo "== job.start (bench/job_start_bench.sh) =="
bash "$ROOT/bench/job_start_bench.sh" ${BENCH_QUICK:+2 10} || status=1
echo "== fs.commit sha256 (bench/commit_bench.sh) =="
bash "$ROOT/bench/commit_bench.sh" ${BENCH_QUICK:+64} || status=1
echo "== Local pairing page (bench/page_bench.sh) =="
bash "$ROOT/bench/page_bench.sh" ${BENCH_QUICK:+--rounds 1} || status=1
echo
echo "== Second start hands over (bench/instance_bench.sh) =="
bash "$ROOT/bench/instance_bench.sh" ${BENCH_QUICK:+2 5} || status=1
echo "== Self-update (bench/update_bench.sh) =="
bash "$ROOT/bench/update_bench.sh" ${BENCH_QUICK:+3} || status=1
echo
echo "== Screen pictures against cjpeg and ImageMagick (bench/image_compare.sh) =="
bash "$ROOT/bench/image_compare.sh" ${BENCH_QUICK:+--rounds 3} || status=1
echo
echo "== oss.get / oss.put against nginx (bench/oss_bench.sh) =="
bash "$ROOT/bench/oss_bench.sh" ${BENCH_QUICK:+--rounds 1 --size-mib 64} || status=1
echo
echo "== Upload in fs.write pieces (bench/upload_bench.sh) =="
bash "$ROOT/bench/upload_bench.sh" ${BENCH_QUICK:+32 --rounds 1} || status=1
echo
echo "== Folding hostile lines (bench/fold_bench.cc) =="
"$TOLVEX_BENCH_BUILD/bench/fold_bench" "${fold_args[@]}" || status=1
echo
echo "== Pairing: claim, question, waiting (bench/pairing_bench.sh) =="
bash "$ROOT/bench/pairing_bench.sh" claim ${BENCH_QUICK:+--rounds 2 --per-round 5} || status=1
bash "$ROOT/bench/pairing_bench.sh" question ${BENCH_QUICK:+--rounds 3} || status=1
bash "$ROOT/bench/pairing_bench.sh" idle ${BENCH_QUICK:+--seconds 15 --windows 1} || status=1
exit $status
