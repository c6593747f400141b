#!/usr/bin/env bash
# Runs the README's road with a local stand-in marketplace as a reader
# would: every ```sh block of that section, in order, as one shell script,
# in a new empty folder that holds only a copy of the synthetic sample
# folder as ./records, with the build's vemra-data and vemra-standin on the
# PATH and "I AGREE" typed to pack's consent question. Then checks what the
# last block promises: the verified records in ./received.
# Usage: readme_road.sh BUILD_DIR (a build with vemra-data and vemra-standin).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: readme_road.sh BUILD_DIR}" && pwd)"
scratch="$(mktemp -d /tmp/vemra-readme-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT

section="## The road with a local stand-in marketplace"
road="$scratch/road.sh"
{
  # A failed step must not leave the stand-in running.
  echo "trap 'kill \$(jobs -p) 2>/dev/null || true' EXIT"
  awk -v section="$section" '
    /^## / { inside = ($0 == section); next }
    inside && /^```sh$/ { block = 1; blocks++; next }
    block && /^```$/ { block = 0; next }
    block { print }
    END { if (blocks < 2) exit 1 }
  ' "$root/README.md"
} >"$road" || { echo "readme_road: the README's road blocks are missing" >&2; exit 1; }

folder="$scratch/folder"
mkdir "$folder"
cp -r "$root/testdata/sample" "$folder/records"
(
  cd "$folder"
  export PATH="$build/platform/cmd/vemra-data:$build/platform/tidewell/standin:$PATH"
  unset VEMRA_DATA_HOME
  bash -euo pipefail "$road" <<<"I AGREE"
)
count=$(find "$folder/received" -name '*.jsonl' | wc -l)
if [ "$count" -eq 0 ]; then
  echo "readme_road: no verified records in ./received" >&2
  exit 1
fi
echo "readme_road: the README's road ran as written; $count dataset file(s) in ./received"
