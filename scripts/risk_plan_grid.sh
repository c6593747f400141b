#!/usr/bin/env bash
# Runs the README's sample-test build with a risk plan over a grid of
# generated corpora (seeds and scales) and build seeds, and prints one line
# per build (passed or refused, with the risk gate's smallest group and its
# groups by size) and the totals. Exits 1 when any build was refused.
#   bash scripts/risk_plan_grid.sh BUILD_DIR [PLAN] [CORPUS_SEEDS] [BUILD_SEEDS] [SCALES]
# The seeds are lists such as "1 2 3" or "$(seq 1 20)"; by default the
# example plan, corpus seeds 1 to 20, build seeds 1 to 10, both scales.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ $# -ge 1 ] || { echo "usage: risk_plan_grid.sh BUILD_DIR [PLAN] [CORPUS_SEEDS] [BUILD_SEEDS] [SCALES]" >&2; exit 2; }
bin="$(cd "$1" && pwd)/platform/cmd/vemra-data/vemra-data"
plan="$(realpath "${2:-$root/examples/risk-plan.json}")"
corpus_seeds="${3:-$(seq 1 20)}"
build_seeds="${4:-$(seq 1 10)}"
scales="${5:-small demo}"
scratch="$(mktemp -d /tmp/vemra-riskgrid-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
export VEMRA_DATA_HOME="$scratch/home"
passed=0 refused=0
for scale in $scales; do
  for corpus_seed in $corpus_seeds; do
    corpus="$scratch/corpus"
    "$bin" sampletest generate --out "$corpus" --seed "$corpus_seed" --scale "$scale" >/dev/null
    for build_seed in $build_seeds; do
      out="$scratch/sample"
      if "$bin" sampletest build "$corpus" --out "$out" --files crm/contacts_legacy.csv \
        --risk-plan "$plan" --seed "$build_seed" >/dev/null 2>&1; then
        verdict=passed passed=$((passed + 1))
      else
        verdict=refused refused=$((refused + 1))
      fi
      risk="$(python3 - "$out/seller/quality_report.json" <<'PY'
import json, sys
try:
    r = json.load(open(sys.argv[1]))["sample_risk"]
    print("MinK", r["MinK"], "ClassSizes", json.dumps(r["ClassSizes"], separators=(",", ":")))
except (OSError, ValueError, KeyError):
    print("no quality report")
PY
)"
      echo "$scale corpus seed $corpus_seed, build seed $build_seed: $verdict ($risk)"
      rm -rf "$out"
    done
    rm -rf "$corpus"
  done
done
echo "passed $passed, refused $refused"
[ "$refused" -eq 0 ]
