#!/usr/bin/env bash
# Sorts a generated file of LINES lines (default 10^7, about 1 GB) with the
# deid line sort under the risk assessment's 8 MiB budget and with GNU sort
# under the same memory (sort -S 8M, bytewise), in the same run, and prints
# MB/s and peak memory of both; then the risk assessment of 10^6 and 10^7
# records, each in its own process, so that peak memory is per size.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
lines="${1:-10000000}"
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMRA_BENCH=ON >/dev/null
ninja -C "$root/build/bench" -j2 deid_bench >/dev/null
bin="$root/build/bench/bench/deid_bench"
scratch="$(mktemp -d /tmp/vemra-deid-bench-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
# Lines shaped like the risk assessment's class lines, about 100 bytes.
python3 - "$scratch/lines.txt" "$lines" <<'PY'
import sys, random
path, n = sys.argv[1], int(sys.argv[2])
r = random.Random(7)
with open(path, "w") as f:
    buf = []
    for i in range(n):
        d = r.randrange(8) * 10
        buf.append('["[\\"%03d\\",\\"%d-%d\\",\\"%s\\"]","phi-00000000","E%02d.%d","subject-%016x","visit-%012d"]\n'
                   % (r.randrange(1000), d, d + 9, "FM"[r.randrange(2)], r.randrange(100), r.randrange(10), r.getrandbits(64),
                      r.randrange(10**12)))
        if len(buf) == 100000:
            f.write("".join(buf)); buf = []
    f.write("".join(buf))
PY
bytes=$(stat -c %s "$scratch/lines.txt")
measure() {  # name, command...: prints name, seconds, peak KiB
  local name=$1; shift
  /usr/bin/time -v "$@" >"$scratch/$name.out" 2>"$scratch/$name.time" || { tail -5 "$scratch/$name.time" >&2; exit 1; }
  local wall kib
  wall=$(grep 'Elapsed (wall' "$scratch/$name.time" | awk '{print $NF}')
  kib=$(grep 'Maximum resident' "$scratch/$name.time" | awk '{print $NF}')
  python3 -c "import sys; p=sys.argv[1].split(':'); s=sum(float(x)*60**i for i,x in enumerate(reversed(p))); print(sys.argv[2], s, sys.argv[3])" "$wall" "$name" "$kib"
}
mkdir "$scratch/gnu-tmp"
{
  VEMRA_BENCH_SORT_FILE="$scratch/lines.txt" measure deid "$bin" --benchmark_filter='BM_DiskSort'
  LC_ALL=C measure gnu-sort sort -S 8M -T "$scratch/gnu-tmp" -o "$scratch/sorted.txt" "$scratch/lines.txt"
} > "$scratch/results"
grep -q 'error' "$scratch/deid.out" && { cat "$scratch/deid.out" >&2; exit 1; }
python3 - "$scratch/results" "$bytes" "$lines" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1])]
mb = int(sys.argv[2]) / 1e6
print(f"sort of {int(sys.argv[3])} lines, {mb:.1f} MB, budget 8 MiB")
rate = {n: mb / max(float(s), 1e-6) for n, s, _ in rows}
for n, s, k in rows:
    print(f"{n:9s} {float(s):7.1f} s {rate[n]:7.1f} MB/s (x gnu {rate[n]/rate['gnu-sort']:.2f})  peak {int(k)/1024:6.1f} MiB")
PY
rm -f "$scratch/lines.txt" "$scratch/sorted.txt"
for n in 1000000 10000000; do
  /usr/bin/time -v "$bin" --benchmark_filter="BM_AssessRisk/$n/" --benchmark_counters_tabular=true \
    2>"$scratch/risk.time" | grep 'BM_AssessRisk'
  echo "  process peak $(grep 'Maximum resident' "$scratch/risk.time" | awk '{print $NF}') KiB"
done
