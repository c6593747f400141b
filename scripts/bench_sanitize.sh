#!/usr/bin/env bash
# Sanitizes a generated folder of SIZE_MIB (default 64: CSV and JSON-lines
# files of people, contacts and notes) and sets MB/s and peak memory beside
# pack of the same folder in the same run. Then sanitizes FILES (default
# 10000) one-row CSV files beside one file of the same rows, where the cost
# per file shows.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mib="${1:-64}"
files="${2:-10000}"
cmake -S "$root" -B "$root/build/bench-pack" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMRA_BENCH=OFF >/dev/null
ninja -C "$root/build/bench-pack" -j2 vemra-data >/dev/null
bin="$root/build/bench-pack/platform/cmd/vemra-data/vemra-data"
scratch="$(mktemp -d /tmp/vemra-bench-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
export VEMRA_DATA_HOME="$scratch/home"
mkdir "$scratch/src" "$scratch/many" "$scratch/one"
python3 - "$scratch/src" "$mib" <<'PY'
import sys, random, json
path, mib = sys.argv[1], int(sys.argv[2])
r = random.Random(7)
per_file = (mib << 20) // 8
for n in range(8):
    i, size = 0, 0
    if n % 2 == 0:
        with open(f"{path}/people{n}.csv", "w") as f:
            f.write("id,email,phone,dob,zip,icd10,note\n")
            while size < per_file:
                line = (f"{i},u{i}@example.org,+1 415 555 {r.randrange(10000):04d},19{r.randrange(40,99)}-0{r.randrange(1,9)}-1{r.randrange(0,9)},"
                        f"{r.randrange(10000,99999)},E{r.randrange(10,99)}.{r.randrange(10)},visit {r.randrange(1000)} went well\n")
                f.write(line); size += len(line); i += 1
    else:
        with open(f"{path}/contacts{n}.jsonl", "w") as f:
            while size < per_file:
                rec = {"id": str(i), "city": r.choice(["Springfield", "Riverton", "Lakeside"]),
                       "message": f"please call back at (201) 555-{r.randrange(10000):04d} or write to c{i}@example.com",
                       "amount": str(r.randrange(100000))}
                line = json.dumps(rec) + "\n"
                f.write(line); size += len(line); i += 1
PY
python3 "$root/scripts/small_files.py" "$scratch" "$files"
bytes=$(du -sb "$scratch/src" | awk '{print $1}')
"$bin" keys init >/dev/null
measure() {  # name, command...: prints seconds, peak KiB and CPU seconds (user, system)
  local name=$1; shift
  /usr/bin/time -v "$@" >/dev/null 2>"$scratch/$name.time" || { tail -5 "$scratch/$name.time" >&2; exit 1; }
  local wall kib user sys
  wall=$(grep 'Elapsed (wall' "$scratch/$name.time" | awk '{print $NF}')
  kib=$(grep 'Maximum resident' "$scratch/$name.time" | awk '{print $NF}')
  user=$(grep 'User time' "$scratch/$name.time" | awk '{print $NF}')
  sys=$(grep 'System time' "$scratch/$name.time" | awk '{print $NF}')
  python3 -c "import sys; p=sys.argv[1].split(':'); s=sum(float(x)*60**i for i,x in enumerate(reversed(p))); print(sys.argv[2], s, sys.argv[3], sys.argv[4], sys.argv[5])" "$wall" "$name" "$kib" "$user" "$sys"
}
{
  measure sanitize "$bin" sanitize "$scratch/src" --out "$scratch/clean"
  measure pack "$bin" pack "$scratch/src" --out "$scratch/pkg" --yes-i-agree
} > "$scratch/results"
{
  measure "$files-files" "$bin" sanitize "$scratch/many" --out "$scratch/many-clean"
  measure one-file "$bin" sanitize "$scratch/one" --out "$scratch/one-clean"
} > "$scratch/small"
python3 - "$scratch/results" "$bytes" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1])]
mb = int(sys.argv[2]) / 1e6
print(f"data: {mb:.1f} MB")
for n, s, k, _, _ in rows:
    print(f"{n:10s} {mb / max(float(s), 1e-6):8.1f} MB/s  {float(s):7.2f} s  peak {int(k) / 1024:7.1f} MiB")
PY
echo "$files one-row files beside one file of the same rows:"
awk '{printf "%-12s %7.2f s  peak %7.1f MiB  cpu %6.2f s (user %.2f, system %.2f)\n", $1, $2, $3 / 1024, $4 + $5, $4, $5}' "$scratch/small"
