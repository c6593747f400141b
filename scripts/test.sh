#!/usr/bin/env bash
# Builds everything warning-free and runs every test twice: once in a
# normal build and once under AddressSanitizer + UBSan.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
jobs="$(nproc)"
# A test that fails is run once more before it fails the run: a few tests
# bound a child process in wall-clock time, which a loaded machine can stretch.

cmake -S "$root" -B "$root/build/ci" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMRA_WERROR=ON >/dev/null
ninja -C "$root/build/ci" -j "$jobs"
(cd "$root/build/ci" && ctest --output-on-failure --repeat until-pass:2 -j "$jobs")

cmake -S "$root" -B "$root/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DVEMRA_WERROR=ON -DVEMRA_SANITIZE=ON -DVEMRA_BENCH=OFF >/dev/null
ninja -C "$root/build/asan" -j "$jobs"
(cd "$root/build/asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 VEMRA_SANITIZED=1 \
  ctest --output-on-failure --repeat until-pass:2 -j "$jobs")
