#!/usr/bin/env bash
# ML-KEM-768 encapsulation of the agent (mlkem_probe) against two
# independent implementations from npm, @noble/post-quantum and mlkem, on
# fresh random key pairs and randomness: both must decapsulate every
# ciphertext to the secret the probe reported, and a key with a coefficient
# of 3329 must be refused.
#   mlkem_differential.sh PROBE [COUNT]
# The packages are installed once into TOLVEX_NOBLE_DIR (default
# /var/tmp/tolvex-noble) with npm.
set -euo pipefail
PROBE=$1
COUNT=${2:-2000}
DIR=${TOLVEX_NOBLE_DIR:-/var/tmp/tolvex-noble}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
if [ ! -f "$DIR/node_modules/@noble/post-quantum/package.json" ] || [ ! -f "$DIR/node_modules/mlkem/package.json" ]; then
  mkdir -p "$DIR"
  npm install --prefix "$DIR" --no-audit --no-fund --loglevel=error @noble/post-quantum@0.8.0 mlkem@2 >/dev/null
fi
MLKEM_REF_DIR=$DIR node "$ROOT/tests/data/crypto/gen_mlkem768_vectors.mjs" --roundtrip "$PROBE" "$COUNT"
