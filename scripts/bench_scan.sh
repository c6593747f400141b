#!/usr/bin/env bash
# Scans a generated folder of SIZE_MIB (default 256), plain and with
# --dedupe, and packs the same folder in the same run: MB/s and peak memory
# of each. BUILD names a build folder that already holds vemra-data (else a
# Release build is made in build/bench-scan).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mib="${1:-256}"
build="${BUILD:-}"
if [[ -z "$build" ]]; then
  bash "$root/scripts/setup.sh"
  build="$root/build/bench-scan"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMRA_BENCH=OFF >/dev/null
  ninja -C "$build" -j2 vemra-data >/dev/null
fi
bin="$build/platform/cmd/vemra-data/vemra-data"
scratch="$(mktemp -d /tmp/vemra-bench-scan-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
export VEMRA_DATA_HOME="$scratch/home" XDG_CACHE_HOME="$scratch/cache"
mkdir "$scratch/src"
# Three datasets: a csv, a jsonl and a text file sharing the size.
python3 - "$scratch/src" "$mib" <<'PY'
import sys, random, json
out, mib = sys.argv[1], int(sys.argv[2])
r = random.Random(7)
third = (mib << 20) // 3
with open(f"{out}/records.csv", "w") as f:
    f.write("id,email,phone,dob,zip,note\n")
    i = size = 0
    while size < third:
        line = f"{i},u{i}@example.org,+1 415 555 {r.randrange(10000):04d},19{r.randrange(40,99)}-0{r.randrange(1,9)}-1{r.randrange(0,9)},{r.randrange(10000,99999)},visit {r.randrange(500)}\n"
        f.write(line); size += len(line); i += 1
with open(f"{out}/events.jsonl", "w") as f:
    i = size = 0
    while size < third:
        line = json.dumps({"id": i, "kind": r.choice(["a", "b", "c"]), "amount": r.randrange(100000), "ok": r.random() < .5}) + "\n"
        f.write(line); size += len(line); i += 1
with open(f"{out}/notes.txt", "w") as f:
    size = 0
    while size < third:
        line = " ".join(r.choice(["alpha", "beta", "gamma", "delta", "omega"]) for _ in range(12)) + "\n"
        f.write(line); size += len(line)
PY
bytes=$(du -sb "$scratch/src" | cut -f1)
"$bin" keys init >/dev/null
measure() {  # name, command...: prints name, seconds and peak KiB
  local name=$1; shift
  /usr/bin/time -v "$@" >/dev/null 2>"$scratch/$name.time" || { tail -5 "$scratch/$name.time" >&2; exit 1; }
  local wall kib
  wall=$(grep 'Elapsed (wall' "$scratch/$name.time" | awk '{print $NF}')
  kib=$(grep 'Maximum resident' "$scratch/$name.time" | awk '{print $NF}')
  python3 -c "import sys; p=sys.argv[1].split(':'); s=sum(float(x)*60**i for i,x in enumerate(reversed(p))); print(sys.argv[2], s, sys.argv[3])" "$wall" "$name" "$kib"
}
{
  measure scan "$bin" scan "$scratch/src" --json
  measure scan-dedupe "$bin" scan "$scratch/src" --dedupe --json
  measure pack "$bin" pack "$scratch/src" --out "$scratch/pkg" --yes-i-agree
} > "$scratch/results"
python3 - "$scratch/results" "$bytes" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1])]
mb = int(sys.argv[2]) / 1e6
print(f"data: {mb:.1f} MB")
pack = next(float(s) for n, s, _ in rows if n == "pack")
for n, s, k in rows:
    rate = mb / max(float(s), 1e-6)
    print(f"{n:12s} {rate:8.1f} MB/s  {float(s):7.2f} s (pack time / this {pack / max(float(s), 1e-6):.2f})  peak {int(k) / 1024:7.1f} MiB")
PY
