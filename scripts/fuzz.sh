#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-16 and runs each for a while:
#   scripts/fuzz.sh [seconds-per-target] [target...]
# Each target starts from its committed seeds (fuzz/seeds/<target>/) and
# writes what it finds to build/fuzz/corpus/<target>/. The test suite runs
# every target over its seeds with a plain driver (fuzz/seed_driver.cc).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh" clang-16 libclang-rt-16-dev
secs="${1:-30}"; shift || true
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEMRA_FUZZ=ON -DVEMRA_BENCH=OFF >/dev/null
ninja -C "$root/build/fuzz" >/dev/null
(cd "$root/build/fuzz" && ctest -R "_fuzz_seeds$" --output-on-failure -j "$(nproc)" | tail -n 3)
for f in "$root"/build/fuzz/fuzz/*_fuzz; do
  name="$(basename "$f")"
  if [ $# -gt 0 ] && [[ ! " $* " == *" $name "* ]]; then continue; fi
  echo "== $name"
  mkdir -p "$root/build/fuzz/corpus/$name"
  "$f" -max_total_time="$secs" "$root/build/fuzz/corpus/$name" "$root/fuzz/seeds/$name" 2>&1 | tail -3
done
