#!/bin/bash
# Builds a Release agent (no sanitizers, trusting the TEST marker key) and
# the whole-program benchmark programs in their own build directory, then
# runs the whole-program benchmarks and the folding benchmark, each printing
# its tables and machine-readable VERDICT lines; it ends with one table of
# every judged figure (ours, peer, ratio, target, MET/MISSED, the load when
# it was taken). The exit status is non-zero when a row was missed.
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
ninja -C "$TOLVEX_BENCH_BUILD" -j2 tolvex-agent rpc_roundtrip exec_bench idle_hold fold_bench ws_tls_bench fs_read_peer sha256_bench pty_echo_bench image_compare json_bench || exit 1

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

verdicts=$TOLVEX_BENCH_BUILD/verdicts.tsv
: >"$verdicts"
status=0

# run_bench TITLE COMMAND...: runs one benchmark with its human tables on
# the terminal and keeps its VERDICT lines (see bench_verdict in
# bench/common.sh) for the closing table. A benchmark that fails without
# leaving a MISSED verdict gets a MISSED row of its own, so a crash cannot
# hide behind the rows it printed before.
run_bench() {
  local title=$1 out rc
  shift
  echo "== $title =="
  out=$(mktemp "$TOLVEX_BENCH_BUILD/bench-out.XXXXXX")
  "$@" 2>&1 | tee "$out"
  rc=${PIPESTATUS[0]}
  grep $'^VERDICT\t' "$out" >>"$verdicts"
  if (( rc != 0 )) && ! grep -q $'^VERDICT\t.*\tMISSED\t' "$out"; then
    printf 'VERDICT\t%s\t-\t-\t-\texit status %s without a missed row\tMISSED\t%s\n' "$title" "$rc" \
      "$(cut -d' ' -f1 /proc/loadavg)" >>"$verdicts"
  fi
  (( rc == 0 )) || status=1
  rm -f "$out"
  echo
}

run_bench "RPC round trips (bench/rpc_roundtrip.sh)" bash "$ROOT/bench/rpc_roundtrip.sh" "${rpc_args[@]}"
run_bench "Idle agent (bench/idle_agent.sh)" bash "$ROOT/bench/idle_agent.sh" "${idle_args[@]}"
run_bench "exec (bench/exec_bench.sh)" bash "$ROOT/bench/exec_bench.sh" "${exec_args[@]}"
run_bench "SHA-256 in memory (bench/sha256_bench.cc)" "$TOLVEX_BENCH_BUILD/bench/sha256_bench" "${sha_mem_args[@]}"
run_bench "fs.stat sha256 (bench/fs_sha256_bench.sh)" bash "$ROOT/bench/fs_sha256_bench.sh" "${sha_args[@]}"
run_bench "fs.read over TLS (bench/fs_read_bench.sh)" bash "$ROOT/bench/fs_read_bench.sh" "${fsread_args[@]}"
run_bench "Terminals (bench/pty_bench.sh)" bash "$ROOT/bench/pty_bench.sh" "${pty_args[@]}"
run_bench "job.start (bench/job_start_bench.sh)" bash "$ROOT/bench/job_start_bench.sh" ${BENCH_QUICK:+2 10}
run_bench "fs.commit sha256 (bench/commit_bench.sh)" bash "$ROOT/bench/commit_bench.sh" ${BENCH_QUICK:+64}
run_bench "Local pairing page (bench/page_bench.sh)" bash "$ROOT/bench/page_bench.sh" ${BENCH_QUICK:+--rounds 1}
run_bench "Second start hands over (bench/instance_bench.sh)" bash "$ROOT/bench/instance_bench.sh" ${BENCH_QUICK:+2 5}
run_bench "Self-update (bench/update_bench.sh)" bash "$ROOT/bench/update_bench.sh" ${BENCH_QUICK:+3}
run_bench "Screen pictures against cjpeg and ImageMagick (bench/image_compare.sh)" bash "$ROOT/bench/image_compare.sh" ${BENCH_QUICK:+--rounds 3}
run_bench "oss.get / oss.put against nginx (bench/oss_bench.sh)" bash "$ROOT/bench/oss_bench.sh" ${BENCH_QUICK:+--rounds 1 --size-mib 64}
run_bench "Upload in fs.write pieces (bench/upload_bench.sh)" bash "$ROOT/bench/upload_bench.sh" ${BENCH_QUICK:+32 --rounds 1}
run_bench "JSON reader against RapidJSON (bench/json_bench.cc)" "$TOLVEX_BENCH_BUILD/bench/json_bench" ${BENCH_QUICK:+--rounds 3 --round-ms 50}
run_bench "Folding hostile lines (bench/fold_bench.cc)" "$TOLVEX_BENCH_BUILD/bench/fold_bench" "${fold_args[@]}"
run_bench "Pairing: claim round trip (bench/pairing_bench.sh)" bash "$ROOT/bench/pairing_bench.sh" claim ${BENCH_QUICK:+--rounds 2 --per-round 5}
run_bench "Pairing: question latency (bench/pairing_bench.sh)" bash "$ROOT/bench/pairing_bench.sh" question ${BENCH_QUICK:+--rounds 3}
run_bench "Pairing: waiting for a technician (bench/pairing_bench.sh)" bash "$ROOT/bench/pairing_bench.sh" idle ${BENCH_QUICK:+--seconds 15 --windows 1}

echo "== Verdicts (one row per judged figure; load = 1-minute load average when it was taken) =="
missed=$(awk -F'\t' '$7 != "MET"' "$verdicts" | wc -l)
{
  printf 'figure\tours\tpeer\tratio\ttarget\tverdict\tload 1m\n'
  cut -f2- "$verdicts"
} | column -t -s $'\t'
total=$(wc -l <"$verdicts")
echo "$(( total - missed )) of $total rows MET, $missed MISSED"
(( total > 0 )) || { echo "no verdicts were collected" >&2; status=1; }
(( missed == 0 )) || status=1
exit $status
