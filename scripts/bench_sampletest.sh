#!/usr/bin/env bash
# Runs `sampletest build` on a seller folder of SIZE_MIB (default 300) that
# is no generated corpus, as a seller would by mistake: seconds and peak
# memory of the refusal. BUILD names a build folder that already holds
# vemra-data (else a Release build is made in build/bench-sampletest).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mib="${1:-300}"
build="${BUILD:-}"
if [[ -z "$build" ]]; then
  bash "$root/scripts/setup.sh"
  build="$root/build/bench-sampletest"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMRA_BENCH=OFF >/dev/null
  ninja -C "$build" -j2 vemra-data >/dev/null
fi
bin="$build/platform/cmd/vemra-data/vemra-data"
scratch="$(mktemp -d /tmp/vemra-bench-sampletest-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
export VEMRA_DATA_HOME="$scratch/home"
mkdir -p "$scratch/seller/crm" "$scratch/seller/app"
# Half CSV, half JSON lines, in a layout of the seller's own.
half=$(( (mib << 20) / 2 ))
awk -v limit="$half" 'BEGIN {
  print "id,email,phone,city,plan,note"; size = 0
  for (i = 0; size < limit; i++) {
    line = sprintf("%d,u%d@example.org,+1 415 555 %04d,city%d,%s,visit %d", i, i, i % 10000, i % 300, i % 3 ? "pro" : "free", i % 500)
    print line; size += length(line) + 1
  }
}' >"$scratch/seller/crm/contacts.csv"
awk -v limit="$half" 'BEGIN {
  size = 0
  for (i = 0; size < limit; i++) {
    line = sprintf("{\"id\": %d, \"kind\": \"%s\", \"amount\": %d, \"ok\": %s}", i, substr("abc", i % 3 + 1, 1), (i * 7919) % 100000, i % 2 ? "true" : "false")
    print line; size += length(line) + 1
  }
}' >"$scratch/seller/app/events.jsonl"
bytes=$(du -sb "$scratch/seller" | cut -f1)
status=0
/usr/bin/time -v "$bin" sampletest build "$scratch/seller" --out "$scratch/out" >"$scratch/stdout" 2>"$scratch/time" || status=$?
if [[ "$status" -ne 1 ]] || ! grep -q '^Sample tests on real data are disabled' "$scratch/stdout"; then
  cat "$scratch/stdout" >&2; tail -5 "$scratch/time" >&2
  echo "bench: the build was not refused as real data (exit $status)" >&2
  exit 1
fi
wall=$(grep 'Elapsed (wall' "$scratch/time" | awk '{print $NF}')
kib=$(grep 'Maximum resident' "$scratch/time" | awk '{print $NF}')
python3 - "$bytes" "$wall" "$kib" <<'PY'
import sys
mb, wall, kib = int(sys.argv[1]) / 1e6, sys.argv[2], int(sys.argv[3])
s = sum(float(x) * 60**i for i, x in enumerate(reversed(wall.split(':'))))
print(f"seller folder: {mb:.1f} MB; refused in {s:.2f} s, peak {kib / 1024:.1f} MiB")
PY
