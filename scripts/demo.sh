#!/usr/bin/env bash
# Builds the tool and runs its main job in a scratch data directory.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/demo" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMRA_BENCH=OFF >/dev/null
ninja -C "$root/build/demo" -j3 vemra-data >/dev/null
bin="$root/build/demo/platform/cmd/vemra-data/vemra-data"
"$bin" version
"$bin" help
# Local keys in a scratch data directory: created private, then shown.
scratch="$(mktemp -d /tmp/vemra-demo-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
export VEMRA_DATA_HOME="$scratch/data"
"$bin" keys init
"$bin" keys show --json
# The seller's main road on the synthetic sample folder: pack (summary table
# on stdout, consent text and limits on stderr), then verify offline.
"$bin" pack "$root/testdata/sample" --out "$scratch/pkg" --yes-i-agree
"$bin" verify "$scratch/pkg"
