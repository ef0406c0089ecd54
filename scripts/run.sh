#!/usr/bin/env bash
# One entry for a fresh Debian 12 machine (as root):
#   bash scripts/run.sh demo   install what is missing, build, run the agent against the local dev server
#   bash scripts/run.sh test   install what is missing, build with sanitizers, run every test
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
PY=/usr/bin/python3

PACKAGES=(cmake ninja-build g++ clang-14 libclang-rt-14-dev libmbedtls-dev libgtest-dev libgmock-dev
          libbenchmark-dev rapidjson-dev python3-pytest python3-websockets python3-cryptography
          python3-pexpect python3-pyte python3-pytest-xdist tinyproxy util-linux ccache zsh libjpeg-turbo-progs
          nginx curl nodejs)
PACKAGES+=(vim-tiny tmux procps)  # the terminal tests compare screens with programs run in tmux
PACKAGES+=(strace)  # the upload tests watch the order of fsync and rename during a commit
PACKAGES+=(chromium)  # the local page is loaded, read and submitted in a real browser
PACKAGES+=(imagemagick webp gnome-backgrounds libjpeg62-turbo-dev)  # the image benchmark: convert, libjpeg-turbo, a packaged photograph
PACKAGES+=(python3-pil)  # the image scaler is checked against Pillow's bilinear resize

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "== installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

launcher() {
  if command -v ccache >/dev/null; then echo "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"; fi
}

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja $(launcher) "$@" >/dev/null
  ninja -C "$dir"
}

cmd_test() {
  install_packages
  echo "== layering: includes and links point down the layers"
  $PY tools/check_layers.py
  echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
  # The test build trusts the TEST marker key, so end-to-end tests can give
  # the agent its server through a signed copy of the program.
  build build-ci -C tools/sign-marker-test-key.cmake -DTOLVEX_ASAN=ON -DCMAKE_BUILD_TYPE=Debug
  echo "== unit tests"
  ctest --test-dir build-ci --output-on-failure -j2
  echo "== the administrator test build (TEST administrator keys, official origin on a fixed loopback port)"
  build build-admin -C tools/admin-test-key.cmake -DTOLVEX_ASAN=ON -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_BUILD_TESTS=OFF
  echo "== the agent without sanitizers (the out-of-memory case; the self-update offers it as a new version)"
  cmake -S . -B build-plain -G Ninja $(launcher) -C tools/sign-marker-test-key.cmake -DCMAKE_BUILD_TYPE=Debug \
    -DTOLVEX_BUILD_TESTS=OFF >/dev/null
  ninja -C build-plain tolvex-agent
  echo "== end-to-end tests"
  local rc=0
  # The files are independent: two workers, each taking whole files.
  TOLVEX_BUILD_DIR="$ROOT/build-ci" TOLVEX_PLAIN_BUILD_DIR="$ROOT/build-plain" \
    $PY -m pytest -q -n 2 --dist loadfile tests/e2e || rc=$?
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 5 ]; then exit "$rc"; fi
  echo "== the agent without sanitizers: running out of memory (their allocators never call the new-handler)"
  TOLVEX_BUILD_DIR="$ROOT/build-plain" $PY -m pytest -q tests/e2e/test_connection.py -k out_of_memory
  echo "== clang build: fuzz targets (libFuzzer) and the agent under -Wthread-safety"
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja $(launcher) -DTOLVEX_BUILD_FUZZ=ON -DTOLVEX_BUILD_TESTS=OFF >/dev/null
  ninja -C build-fuzz fuzzers tolvex-agent
}

cmd_demo() {
  install_packages
  build build-demo -C tools/sign-marker-test-key.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_BUILD_TESTS=OFF
  exec bash scripts/demo.sh build-demo "$@"
}

case "${1:-}" in
  test) shift; cmd_test "$@" ;;
  demo) shift; cmd_demo "$@" ;;
  *) echo "usage: bash scripts/run.sh demo|test" >&2; exit 2 ;;
esac
