#!/bin/bash
# Administrator verification's primitives against independent references,
# in one run, with verdicts:
#   ML-KEM-768 encapsulation: at least 10x faster than @noble/post-quantum
#     under node, and under 0.3 ms (the FIPS 203 reference implementation's
#     cost on a machine like this one);
#   SHA3-256 on 16 KiB blocks: at least 0.5x OpenSSL's (openssl speed);
#   the whole derivation: at most 1.3x mbedTLS ECDH alone plus the
#     encapsulation.
# Needs the bench build (bench/run_all.sh builds it, or TOLVEX_BENCH_BUILD)
# with admin_bench, node, openssl, and npm once for @noble/post-quantum
# (installed into TOLVEX_NOBLE_DIR, default /var/tmp/tolvex-noble).
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${TOLVEX_BENCH_BUILD:-$ROOT/build-bench}
NOBLE=${TOLVEX_NOBLE_DIR:-/var/tmp/tolvex-noble}
[ -x "$BUILD/bench/admin_bench" ] || { echo "admin_bench: build $BUILD/bench/admin_bench first" >&2; exit 1; }
if [ ! -f "$NOBLE/node_modules/@noble/post-quantum/package.json" ]; then
  mkdir -p "$NOBLE" && npm install --prefix "$NOBLE" --no-audit --no-fund --loglevel=error @noble/post-quantum@0.8.0 >/dev/null
fi

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
ours=$("$BUILD/bench/admin_bench" "$ROOT/tests/data/admin-test-key" "$@") || exit 1
echo "$ours"
value() { awk -v k="$1" '$1 == k { print $2 }' <<<"$ours"; }

noble_us=$(TOLVEX_NOBLE_DIR=$NOBLE node --input-type=module -e '
  import { pathToFileURL } from "node:url";
  import path from "node:path";
  const dir = path.join(process.env.TOLVEX_NOBLE_DIR, "node_modules/@noble/post-quantum/ml-kem.js");
  const { ml_kem768 } = await import(pathToFileURL(dir).href);
  const { publicKey } = ml_kem768.keygen(new Uint8Array(64).fill(7));
  const m = new Uint8Array(32);
  for (let i = 0; i < 200; ++i) ml_kem768.encapsulate(publicKey, m);
  const samples = [];
  for (let r = 0; r < 7; ++r) {
    let n = 0; const t0 = process.hrtime.bigint();
    while (Number(process.hrtime.bigint() - t0) < 3e8) { ml_kem768.encapsulate(publicKey, m); ++n; }
    samples.push(Number(process.hrtime.bigint() - t0) / 1e3 / n);
  }
  samples.sort((a, b) => a - b);
  console.log(samples[3].toFixed(2));')
# The 16384-byte column of "openssl speed", in kB/s (1000 bytes); -elapsed
# makes it wall-clock time, as every other figure here.
openssl_kbs=$(openssl speed -elapsed -evp sha3-256 -seconds 2 -bytes 16384 2>/dev/null | awk '/^sha3-256/ { v = $NF } END { sub("k", "", v); print v }')
echo "noble_mlkem768_encapsulate_us $noble_us"
echo "openssl_sha3_256_16k_mib_s $(awk -v k="$openssl_kbs" 'BEGIN { printf "%.1f", k * 1000 / 1048576 }')"

status=0
verdict() {  # verdict NAME CONDITION TEXT
  if awk "BEGIN { exit !($2) }"; then echo "PASS $1: $3"; else echo "FAIL $1: $3"; status=1; fi
}
encaps=$(value mlkem768_encapsulate_us)
sha3=$(value sha3_256_16k_mib_s)
ecdh=$(value ecdh_us)
derive=$(value derive_us)
openssl_mib=$(awk -v k="$openssl_kbs" 'BEGIN { print k * 1000 / 1048576 }')
verdict "encapsulation vs noble" "$noble_us / $encaps >= 10" "$(awk -v a="$noble_us" -v b="$encaps" 'BEGIN { printf "%.1fx faster (need 10x)", a / b }')"
verdict "encapsulation time" "$encaps < 300" "$encaps us (need < 300)"
verdict "SHA3-256 vs OpenSSL" "$sha3 / $openssl_mib >= 0.5" "$(awk -v a="$sha3" -v b="$openssl_mib" 'BEGIN { printf "%.2fx (need 0.5x)", a / b }')"
verdict "derivation vs its parts" "$derive / ($ecdh + $encaps) <= 1.3" "$(awk -v a="$derive" -v b="$ecdh" -v c="$encaps" 'BEGIN { printf "%.2fx of ECDH + encapsulation (need <= 1.3x)", a / (b + c) }')"
exit $status
