#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-16 and runs each for a while:
#   scripts/fuzz.sh [seconds-per-target] [target...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh" clang-16 libclang-rt-16-dev
secs="${1:-30}"; shift || true
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEMRA_FUZZ=ON -DVEMRA_BENCH=OFF >/dev/null
ninja -C "$root/build/fuzz" >/dev/null
for f in "$root"/build/fuzz/fuzz/*_fuzz; do
  name="$(basename "$f")"
  if [ $# -gt 0 ] && [[ ! " $* " == *" $name "* ]]; then continue; fi
  echo "== $name"
  mkdir -p "$root/build/fuzz/corpus/$name"
  "$f" -max_total_time="$secs" "$root/build/fuzz/corpus/$name" 2>&1 | tail -3
done
