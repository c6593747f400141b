#!/usr/bin/env bash
# Builds everything warning-free and runs every test twice: once in a
# normal build and once under AddressSanitizer + UBSan; the tests of the
# threaded package builder and verifier run a third time under
# ThreadSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
jobs="$(nproc)"

cmake -S "$root" -B "$root/build/ci" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMRA_WERROR=ON >/dev/null
ninja -C "$root/build/ci" -j "$jobs"
(cd "$root/build/ci" && ctest --output-on-failure -j "$jobs")

cmake -S "$root" -B "$root/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DVEMRA_WERROR=ON -DVEMRA_SANITIZE=ON -DVEMRA_BENCH=OFF >/dev/null
ninja -C "$root/build/asan" -j "$jobs"
(cd "$root/build/asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 VEMRA_SANITIZED=1 \
  ctest --output-on-failure -j "$jobs")

# Only the threaded parts: a whole ThreadSanitizer suite would add little.
cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DVEMRA_WERROR=ON -DVEMRA_TSAN=ON -DVEMRA_BENCH=OFF >/dev/null
ninja -C "$root/build/tsan" -j "$jobs" pack_test verifykit_test seal_test
for t in platform/tidewell/pack/pack_test platform/tidewell/verifykit/verifykit_test platform/tidewell/seal/seal_test; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" VEMRA_SANITIZED=1 "$root/build/tsan/$t"
done
