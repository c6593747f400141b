#!/usr/bin/env bash
# Times `vemra-data sampletest generate --scale demo` (RUNS runs, default 3)
# on a Release build and prints wall seconds, peak memory and write rate per
# run; checks that every run wrote byte-identical files.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:-3}"
cmake -S "$root" -B "$root/build/bench-sampletest" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMRA_BENCH=OFF >/dev/null
ninja -C "$root/build/bench-sampletest" -j2 vemra-data >/dev/null
bin="$root/build/bench-sampletest/platform/cmd/vemra-data/vemra-data"
scratch="$(mktemp -d /tmp/vemra-bench-generate-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
export VEMRA_DATA_HOME="$scratch/home"
for i in $(seq 1 "$runs"); do
  /usr/bin/time -v "$bin" sampletest generate --out "$scratch/run$i" --scale demo --seed 1 \
    >/dev/null 2>"$scratch/time$i" || { tail -5 "$scratch/time$i" >&2; exit 1; }
  wall=$(grep 'Elapsed (wall' "$scratch/time$i" | awk '{print $NF}')
  kib=$(grep 'Maximum resident' "$scratch/time$i" | awk '{print $NF}')
  bytes=$(du -sb --apparent-size "$scratch/run$i" | awk '{print $1}')
  python3 -c "import sys; p=sys.argv[1].split(':'); s=sum(float(x)*60**i for i,x in enumerate(reversed(p))); \
print(f'run {sys.argv[4]}: {s:.2f} s, peak {int(sys.argv[2])/1024:.1f} MiB, {int(sys.argv[3])/1e6:.1f} MB written, {int(sys.argv[3])/1e6/max(s,1e-3):.1f} MB/s')" \
    "$wall" "$kib" "$bytes" "$i"
  if [ "$i" -gt 1 ]; then diff -r --no-dereference "$scratch/run1" "$scratch/run$i" >/dev/null || { echo "run $i differs" >&2; exit 1; }; fi
done
echo "all $runs runs byte-identical"
