#!/usr/bin/env bash
# Builds the tool and runs its main job in a scratch data directory.
# VEMRA_DEMO_BUILD names a build folder that holds vemra-data and
# vemra-standin already (the CI job reuses its test build); otherwise the
# programs are built in build/demo.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VEMRA_DEMO_BUILD:-}"
if [ -z "$build" ]; then
  bash "$root/scripts/setup.sh"
  build="$root/build/demo"
  echo "demo: building vemra-data and vemra-standin in $build (a first build takes many minutes)" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMRA_BENCH=OFF >/dev/null
  # The build's own progress, on standard error.
  ninja -C "$build" vemra-data vemra-standin >&2
fi
bin="$build/platform/cmd/vemra-data/vemra-data"
step() { printf '\n== %s\n' "$*"; }
step "version and usage"
"$bin" version
"$bin" help
# Local keys in a scratch data directory: created private, then shown.
scratch="$(mktemp -d /tmp/vemra-demo-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
export VEMRA_DATA_HOME="$scratch/data"
step "local keys"
"$bin" keys init
"$bin" keys show --json
# The seller's main road on the synthetic sample folder: pack (summary table
# on stdout, consent text and limits on stderr), then verify offline.
step "pack the sample folder"
"$bin" pack "$root/testdata/sample" --out "$scratch/pkg" --yes-i-agree
step "verify the package offline"
"$bin" verify "$scratch/pkg"
# The seller's look at the same folder: the profile table, then a
# de-identified copy.
step "scan the sample folder"
"$bin" scan "$root/testdata/sample"
step "sanitize the sample folder"
"$bin" sanitize "$root/testdata/sample" --out "$scratch/sanitized"
# The sample-test road on a generated corpus: build the lab with the example
# risk plan, grade the lab's own baseline predictions, then draw the expert
# review queue and import a verdict for every queued item.
step "sample test: generate a corpus"
"$bin" sampletest generate --out "$scratch/corpus"
step "sample test: build with the risk plan"
"$bin" sampletest build "$scratch/corpus" --out "$scratch/sample" \
  --risk-plan "$root/examples/risk-plan.json" --files crm/contacts_legacy.csv
step "sample test: grade"
python3 "$scratch/sample/lab/grader.py" --tasks "$scratch/sample/lab/tasks.jsonl" --baseline \
  >"$scratch/predictions.jsonl"
"$bin" sampletest grade "$scratch/sample" --predictions "$scratch/predictions.jsonl"
step "sample test: review queue"
"$bin" sampletest review-queue "$scratch/sample" --out "$scratch/queue.jsonl"
step "sample test: review import"
python3 - "$scratch/queue.jsonl" >"$scratch/verdicts.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    item = json.loads(line)
    print(json.dumps({"split": item["split"], "id": item["task"]["id"], "verdict": "accept"}))
PY
"$bin" sampletest review-import "$scratch/queue.jsonl" "$scratch/verdicts.jsonl"
# Then the whole road between a seller and a buyer against the local
# stand-in marketplace: upload, deal, release, fetch, verify.
bash "$root/scripts/road.sh" "$build"
