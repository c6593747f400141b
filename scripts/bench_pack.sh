#!/usr/bin/env bash
# Packs and verifies a generated folder of SIZE_MIB (default 256) and sets
# MB/s and peak memory beside age encryption and sha256sum of the same data.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
mib="${1:-256}"
cmake -S "$root" -B "$root/build/bench-pack" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMRA_BENCH=OFF >/dev/null
ninja -C "$root/build/bench-pack" -j3 vemra-data >/dev/null
bin="$root/build/bench-pack/platform/cmd/vemra-data/vemra-data"
scratch="$(mktemp -d /tmp/vemra-bench-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
export VEMRA_DATA_HOME="$scratch/home"
mkdir "$scratch/src"
python3 - "$scratch/src/records.csv" "$mib" <<'PY'
import sys, random
path, mib = sys.argv[1], int(sys.argv[2])
r = random.Random(7)
with open(path, "w") as f:
    f.write("id,email,phone,dob,zip,icd10,amount\n")
    i, size = 0, 0
    while size < mib << 20:
        line = f"{i},u{i}@example.org,+1 415 555 {r.randrange(10000):04d},19{r.randrange(40,99)}-0{r.randrange(1,9)}-1{r.randrange(0,9)},{r.randrange(10000,99999)},E{r.randrange(10,99)}.{r.randrange(10)},{r.randrange(100000)}\n"
        f.write(line); size += len(line); i += 1
PY
bytes=$(stat -c %s "$scratch/src/records.csv")
"$bin" keys init >/dev/null
age-keygen -o "$scratch/age.key" 2>/dev/null
recipient=$(age-keygen -y "$scratch/age.key")
measure() {  # name, command...: prints seconds and peak KiB
  local name=$1; shift
  # The results file takes stdout: a failure's last lines go to stderr.
  /usr/bin/time -v "$@" >/dev/null 2>"$scratch/$name.time" || { tail -5 "$scratch/$name.time" >&2; exit 1; }
  local wall kib
  wall=$(grep 'Elapsed (wall' "$scratch/$name.time" | awk '{print $NF}')
  kib=$(grep 'Maximum resident' "$scratch/$name.time" | awk '{print $NF}')
  python3 -c "import sys; p=sys.argv[1].split(':'); s=sum(float(x)*60**i for i,x in enumerate(reversed(p))); print(sys.argv[2], s, sys.argv[3])" "$wall" "$name" "$kib"
}
{
  measure pack "$bin" pack "$scratch/src" --out "$scratch/pkg" --yes-i-agree
  measure verify "$bin" verify "$scratch/pkg"
  measure age age -r "$recipient" -o "$scratch/src.age" "$scratch/src/records.csv"
  measure sha256sum sha256sum "$scratch/src/records.csv"
} > "$scratch/results"
python3 - "$scratch/results" "$bytes" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1])]
mb = int(sys.argv[2]) / 1e6
rate = {n: mb / max(float(s), 1e-6) for n, s, _ in rows}
peak = {n: int(k) / 1024 for n, _, k in rows}
print(f"data: {mb:.1f} MB")
for n, _, _ in rows:
    print(f"{n:10s} {rate[n]:8.1f} MB/s (x age {rate[n]/rate['age']:.3f}, x sha256sum {rate[n]/rate['sha256sum']:.3f})"
          f"  peak {peak[n]:7.1f} MiB (x age {peak[n]/peak['age']:.2f}, x sha256sum {peak[n]/peak['sha256sum']:.2f})")
PY
