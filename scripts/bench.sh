#!/usr/bin/env bash
# Builds in release mode and runs every benchmark (or those named), printing the figures.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$root/build/bench" >/dev/null
for b in "$root"/build/bench/bench/*_bench; do
  name="$(basename "$b")"
  if [ $# -gt 0 ] && [[ ! " $* " == *" ${name%_bench} "* ]]; then continue; fi
  echo "== $name"
  "$b" --benchmark_counters_tabular=true
done
