#!/usr/bin/env bash
# Packs and verifies generated folders of 64 and 256 MiB (or the sizes given,
# in MiB) and sets MB/s and peak memory beside age encryption and sha256sum
# of the same data, in the same run. Pack runs two ways, held to one core
# (one worker) and on every core the machine gives it, each
# VEMRA_BENCH_ROUNDS times (3), and shows the median. Then it packs
# VEMRA_BENCH_FILES (12000) one-row CSV files in four folders beside one
# file of the same rows, where the cost per file shows, in wall and CPU
# seconds. On a loaded machine the figures move with the load: compare rows
# of one run, not runs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(64 256)
# VEMRA_DATA_BIN names a binary built already (another build, another
# revision); else a Release build of this tree is made.
bin="${VEMRA_DATA_BIN:-}"
if [ -z "$bin" ]; then
  cmake -S "$root" -B "$root/build/bench-pack" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMRA_BENCH=OFF >/dev/null
  ninja -C "$root/build/bench-pack" -j2 vemra-data >/dev/null
  bin="$root/build/bench-pack/platform/cmd/vemra-data/vemra-data"
fi
scratch="$(mktemp -d /tmp/vemra-bench-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
export VEMRA_DATA_HOME="$scratch/home"
"$bin" keys init >/dev/null
age-keygen -o "$scratch/age.key" 2>/dev/null
recipient=$(age-keygen -y "$scratch/age.key")

# Half CSV of personal and health columns, a quarter JSON lines, a quarter
# text lines: the mix the sanitiser and the engine see in practice.
generate() {  # folder, MiB
  python3 - "$1" "$2" <<'PY'
import os, sys, random
folder, mib = sys.argv[1], int(sys.argv[2])
os.makedirs(folder)
r = random.Random(7)
total = mib << 20
def fill(name, head, line, share):
    with open(os.path.join(folder, name), "w") as f:
        size = len(head); f.write(head); i = 0
        while size < total * share:
            s = line(i); f.write(s); size += len(s); i += 1
fill("records.csv", "id,email,phone,dob,zip,icd10,amount,city\n",
     lambda i: f"{i},u{i}@example.org,+1 415 555 {r.randrange(10000):04d},19{r.randrange(40,99)}-0{r.randrange(1,9)}-1{r.randrange(0,9)},{r.randrange(10000,99999)},E{r.randrange(10,99)}.{r.randrange(10)},{r.randrange(100000)},Springfield\n",
     0.5)
fill("events.jsonl", "",
     lambda i: f'{{"user":{{"email":"v{i}@example.com","id":"{i}"}},"event":"{r.choice(["login","logout","view"])}","n":{r.randrange(1000)},"msg":"order {i} shipped"}}\n',
     0.25)
fill("notes.txt", "",
     lambda i: f"note {i}: the shipment arrived on time, call back at 212-555-{r.randrange(10000):04d}\n" if i % 5 == 0
               else f"note {i}: the shipment arrived on time and was signed for\n",
     0.25)
PY
}

measure() {  # name, command...: prints name, seconds and peak KiB
  local name=$1; shift
  # Each run starts with no dirty pages of the last: a pack writes about
  # seven times its input, and the kernel throttles a writer once the dirty
  # pages pass its limit, which made the second pack of a size pay for the
  # first's writes.
  sync
  # The results file takes stdout: a failure's last lines go to stderr.
  /usr/bin/time -v "$@" >/dev/null 2>"$scratch/$name.time" || { tail -5 "$scratch/$name.time" >&2; exit 1; }
  local wall kib
  wall=$(grep 'Elapsed (wall' "$scratch/$name.time" | awk '{print $NF}')
  kib=$(grep 'Maximum resident' "$scratch/$name.time" | awk '{print $NF}')
  python3 -c "import sys; p=sys.argv[1].split(':'); s=sum(float(x)*60**i for i,x in enumerate(reversed(p))); print(sys.argv[2], s, sys.argv[3])" "$wall" "$name" "$kib"
}

# The last core: on a virtual machine the first one also takes the host's
# interrupts and runs the same work markedly slower.
one_core=$(( $(nproc) - 1 ))
rounds="${VEMRA_BENCH_ROUNDS:-3}"
echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
for mib in "${sizes[@]}"; do
  src="$scratch/src-$mib"
  generate "$src" "$mib"
  bytes=$(du -sb "$src" | cut -f1)
  {
    # Packs run `rounds` times each, alternating, and the median counts:
    # this machine's speed moves by tens of per cent within minutes. Each
    # pack starts with the memory of the last one's files given back: on a
    # virtual machine that reports free pages to its host, pages not used
    # for a while cost a host fault each on first use, and a pack run beside
    # the last one's cached files was half again slower.
    for ((round = 1; round <= rounds; round++)); do
      rm -rf "$scratch/pkg-$mib"
      measure pack-1core taskset -c "$one_core" "$bin" pack "$src" --out "$scratch/pkg1-$mib" --yes-i-agree
      rm -rf "$scratch/pkg1-$mib"
      measure pack-all "$bin" pack "$src" --out "$scratch/pkg-$mib" --yes-i-agree
    done
    measure verify "$bin" verify "$scratch/pkg-$mib"
    measure age sh -c "cat '$src'/* | age -r '$recipient' -o '$scratch/src.age'"
    measure sha256sum sh -c "cat '$src'/* | sha256sum"
  } > "$scratch/results"
  rm -rf "$scratch/pkg1-$mib" "$scratch/pkg-$mib" "$scratch/src.age" "$VEMRA_DATA_HOME/work" 2>/dev/null || true
  python3 - "$scratch/results" "$bytes" <<'PY'
import sys
import statistics
rows = [l.split() for l in open(sys.argv[1])]
mb = int(sys.argv[2]) / 1e6
names = list(dict.fromkeys(n for n, _, _ in rows))
rate = {n: mb / max(statistics.median(float(s) for m, s, _ in rows if m == n), 1e-6) for n in names}
peak = {n: max(int(k) for m, _, k in rows if m == n) / 1024 for n in names}
print(f"data: {mb:.1f} MB")
for n in names:
    print(f"  {n:10s} {rate[n]:8.1f} MB/s (x age {rate[n]/rate['age']:.3f}, x sha256sum {rate[n]/rate['sha256sum']:.3f})"
          f"  peak {peak[n]:7.1f} MiB")
PY
  rm -rf "$src"
done

# Many small files: each costs its own open, read, spool and hand-offs
# between threads, where one file of the same rows costs them once.
files="${VEMRA_BENCH_FILES:-12000}"
python3 "$root/scripts/small_files.py" "$scratch" "$files" 4
cpu() {  # name: the user and system seconds of its last measure
  awk -F': ' '/User time|System time/ {s += $2} END {print s}' "$scratch/$1.time"
}
{
  for ((round = 1; round <= rounds; round++)); do
    for folder in many one; do
      name=one-file
      [ "$folder" = one ] || name="$files-files"
      rm -rf "$scratch/pkg-$folder"
      measure "$name" "$bin" pack "$scratch/$folder" --out "$scratch/pkg-$folder" --yes-i-agree > "$scratch/row"
      echo "$(cat "$scratch/row") $(cpu "$name")"
    done
  done
} > "$scratch/small"
echo "$files one-row files in four folders beside one file of the same rows (median of $rounds):"
python3 - "$scratch/small" <<'PY'
import sys, statistics
rows = [l.split() for l in open(sys.argv[1])]
for n in dict.fromkeys(r[0] for r in rows):
    mine = [r for r in rows if r[0] == n]
    wall = statistics.median(float(r[1]) for r in mine)
    cpu = statistics.median(float(r[3]) for r in mine)
    peak = max(int(r[2]) for r in mine) / 1024
    print(f"  {n:12s} {wall:7.2f} s wall  {cpu:7.2f} s CPU  peak {peak:7.1f} MiB")
PY
