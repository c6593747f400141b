#!/usr/bin/env bash
# Drives vemra-standin held to one core (taskset) with short requests (16
# clients, GET /qx/v1/me, one connection each, VEMRA_BENCH_SECONDS long, 5)
# and with four 32 MiB POST /qx/v1/keys bodies at once, each
# VEMRA_BENCH_ROUNDS times (3), and prints every round with the CPU time the
# stand-in used for it. Each binary named in VEMRA_STANDIN_BINS
# (space-separated: another build, another revision) runs in the same run,
# one after another; without it, this tree's, built in Release with the
# driver. On a loaded machine the figures move with the load: compare rows
# of one run, and the CPU times rather than the rates.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench-standin"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j2 vemra-standin standin_load >/dev/null
driver="$build/bench/standin_load"
read -r -a bins <<<"${VEMRA_STANDIN_BINS:-$build/platform/tidewell/standin/vemra-standin}"
rounds="${VEMRA_BENCH_ROUNDS:-3}"
seconds="${VEMRA_BENCH_SECONDS:-5}"
core="${VEMRA_BENCH_CORE:-1}"
scratch="$(mktemp -d /tmp/vemra-bench-standin-XXXXXX)"
pid=""
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null; rm -rf "$scratch"' EXIT
# Sixteen parties, one for each client (keys: the prefix, then two digits),
# so that no party's share of requests limits the load.
key="fhk_$(head -c 15 /dev/urandom | od -An -tx1 | tr -d ' \n')"
parties=()
for i in $(seq -w 0 15); do parties+=(--party "bench$i=$key$i"); done
# The driver runs on every core but the stand-in's.
others="$(python3 -c "import os; print(','.join(str(c) for c in sorted(os.sched_getaffinity(0)) if c != $core))")"

# The CPU time a process has used (user and system, in clock ticks), and
# the seconds of it since a tick count: on a loaded machine it moves less
# than the rates.
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
since() { awk -v a="$1" -v b="$(cpu "$2")" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", (b - a) / hz}'; }

for bin in "${bins[@]}"; do
  echo "== $bin"
  for ((i = 1; i <= rounds; i++)); do
    rm -rf "$scratch/m" "$scratch/port"
    taskset -c "$core" "$bin" --state "$scratch/m" --port-file "$scratch/port" "${parties[@]}" >/dev/null &
    pid=$!
    for _ in $(seq 100); do [ -s "$scratch/port" ] && break; sleep 0.05; done
    port="$(cat "$scratch/port")"
    c0="$(cpu "$pid")"
    echo "$(taskset -c "$others" "$driver" "$port" "$key" short 16 "$seconds"), stand-in cpu $(since "$c0" "$pid") s"
    c0="$(cpu "$pid")"
    echo "$(taskset -c "$others" "$driver" "$port" "$key" bodies 4 32), stand-in cpu $(since "$c0" "$pid") s"
    kill "$pid"
    wait "$pid" || true
    pid=""
  done
done
