#!/usr/bin/env bash
# Sanitizes a generated folder of SIZE_MIB (default 64: CSV and JSON-lines
# files of people, contacts and notes) and sets MB/s and peak memory beside
# pack of the same folder in the same run. Then, for each count of FILES
# (default "12000,3000"), sanitizes that many one-row CSV files in four
# folders beside one file of the same rows, where the cost per file shows,
# and beside `cp -r` of the same files followed by `sync -f`, the cost of
# putting them on disk at all; with VEMRA_BENCH_BASELINE naming another
# build's vemra-data (the last round's, say), beside that build too. Each
# many-files run is repeated VEMRA_BENCH_REPEAT times (default 3): wall and
# CPU (user + system) of each, the medians' ratios, and the load average,
# as the machine may be shared.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mib="${1:-64}"
files="${2:-12000,3000}"
repeat="${VEMRA_BENCH_REPEAT:-3}"
baseline="${VEMRA_BENCH_BASELINE:-}"
cmake -S "$root" -B "$root/build/bench-pack" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMRA_BENCH=OFF >/dev/null
ninja -C "$root/build/bench-pack" -j2 vemra-data >/dev/null
bin="$root/build/bench-pack/platform/cmd/vemra-data/vemra-data"
scratch="$(mktemp -d /tmp/vemra-bench-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
export VEMRA_DATA_HOME="$scratch/home"
mkdir "$scratch/src"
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
python3 - "$scratch/results" "$bytes" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1])]
mb = int(sys.argv[2]) / 1e6
print(f"data: {mb:.1f} MB")
for n, s, k, _, _ in rows:
    print(f"{n:10s} {mb / max(float(s), 1e-6):8.1f} MB/s  {float(s):7.2f} s  peak {int(k) / 1024:7.1f} MiB")
PY
IFS=',' read -r -a counts <<<"$files"
for n in "${counts[@]}"; do
  set="$scratch/files-$n"
  mkdir "$set"
  python3 "$root/scripts/small_files.py" "$set" "$n" 4
  : >"$scratch/small-$n"
  for ((r = 1; r <= repeat; r++)); do
    {
      measure this "$bin" sanitize "$set/many" --out "$set/clean-$r"
      if [[ -n "$baseline" ]]; then measure baseline "$baseline" sanitize "$set/many" --out "$set/base-$r"; fi
      measure cp+sync sh -c 'cp -r "$1" "$2" && sync -f "$2"' sh "$set/many" "$set/copy-$r"
    } >>"$scratch/small-$n"
    rm -rf "$set/clean-$r" "$set/base-$r" "$set/copy-$r"
  done
  measure one-file "$bin" sanitize "$set/one" --out "$set/one-clean" >>"$scratch/small-$n"
  echo "$n one-row files in four folders, $repeat runs each (load average $(cut -d' ' -f1-3 /proc/loadavg)):"
  python3 - "$scratch/small-$n" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, wall, kib, user, sys_ = line.split()
    runs.setdefault(name, []).append((float(wall), float(user) + float(sys_), float(user), float(sys_), int(kib)))
for name, rs in runs.items():
    for wall, cpu, user, sys_, kib in rs:
        print(f"  {name:10s} {wall:7.2f} s  cpu {cpu:6.2f} s (user {user:.2f}, system {sys_:.2f})  peak {kib / 1024:6.1f} MiB")
med = {n: (statistics.median(r[0] for r in rs), statistics.median(r[1] for r in rs)) for n, rs in runs.items()}
for name in ("this", "baseline"):
    if name not in med:
        continue
    w, c = med[name]
    line = f"  {name} (median) {w:.2f} s wall, {c:.2f} s cpu: {w / med['cp+sync'][0]:.1f} and {c / max(med['cp+sync'][1], 1e-3):.1f} times cp+sync"
    if name == "this" and "baseline" in med:
        line += f"; {w / med['baseline'][0]:.2f} and {c / med['baseline'][1]:.2f} times the baseline"
    print(line)
PY
done
