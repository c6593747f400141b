/*
 * Supplies the wording that goes into the lab folder, including a complete Python grader carried
 * as a string. Rubric, readme and grader are views of literals that live as long as the program,
 * while the license is built for each call because it carries the title. The texts depend on one
 * another: the rubric describes the scoring that the grader performs, and the readme shows the
 * grader's command-line options. A change to one may need a change to the others as well as to the
 * tests that pin sizes and phrases.
 */
#include "platform/tidewell/sampletest/lab.h"

namespace vemra::sampletest {

// The lab's fixed texts. Printable ASCII only: the residual gate scans
// every lab file, and the buyer's tools should read them anywhere. Their
// sizes are published, so an edit keeps each byte count (labtexts_test).
// grader.py must judge exactly as evalscore does; evalscore_test runs both.

std::string_view RubricText() {
  // The text begins directly after the opening parenthesis, so its first byte is '#', and the line
  // break before the closing delimiter supplies the final line feed.
  return R"MD(# Rubric

- fill_in, scored "exact_normalized": the prediction equals the hidden value after trimming, lowercasing and collapsing internal white space.
- estimate_count, scored "within_10pct": the task asks how many of the seller's hidden hold-out records (population given in the task) match a value; correct when the predicted integer is within max(1, 10% of the true count).
- Score = correct / tasks, also reported per kind. Missing predictions score 0.
)MD";
}

// answers.jsonl appears only in the seller's command, not in the file list, because it stays out
// of the lab folder. The baseline goes to standard output, hence the redirection in the second
// command.
std::string_view LabReadmeText() {
  return R"MD(# Sample test

Files: tasks.jsonl (keys id, kind, prompt, context, field, scoring), data_card.json, DATA_CARD.md, RUBRIC.md, LICENSE.md, manifest.json (sha256 of every file and a root), grader.py.

Run your model, write predictions.jsonl lines {"id": "...", "prediction": "..."} and send them to the seller, who grades against the hidden answers with:

    python3 grader.py --tasks tasks.jsonl --answers answers.jsonl --predictions predictions.jsonl

A baseline:

    python3 grader.py --tasks tasks.jsonl --baseline > predictions.jsonl
)MD";
}

// The title enters the heading unchanged, so the length varies with it, and the heading stays on
// one line only if the title has no line break.
std::string LicenseText(std::string_view title) {
  return "# Sample test license: " + std::string(title) +
         "\n\nEvaluation use only. You may run the tasks against your own models and keep aggregate scores. You "
         "may not train on, fine-tune on or redistribute the tasks or context records, nor attempt to re-identify "
         "any person or organization. The full dataset and its commercial terms are offered separately through "
         "Fernhollow. Values were transformed by the seller's scanner before release; report anything that looks "
         "sensitive to the seller.\n";
}

// A count is right within max(1, round(10%)): a true 40 accepts 36 to 44, a true 3 accepts 2 to 4.
// Every other kind compares normalised text. A task without a prediction still counts in the
// denominator. The baseline scales the share of matching context rows to the population, so 3 of
// 20 rows with a population of 200 gives 30; for other kinds it takes the field's most common
// value, leaving out the first row, which is the masked one in a fill_in task.
std::string_view GraderScript() {
  // In a raw literal the "\n" in the script reaches Python as an escape, not as a line break. On a
  // Python without set_int_max_str_digits, getattr yields id and the call has no effect. Splitting
  // on line feeds alone keeps a JSON string holding U+2028 in one piece, which splitlines would
  // not. A later prediction for the same id replaces the earlier one, and a line that is no object
  // with a string id is counted as malformed, not fatal.
  return R"PY(#!/usr/bin/env python3
"""Grade sample-test predictions against the hidden answers, or print a baseline."""
import argparse
import json
import sys
from collections import Counter

# JSON integers of any length; integer() limits their digits.
getattr(sys, "set_int_max_str_digits", id)(0)


def rows(path):
    # Only line feeds end a line; invalid UTF-8 reads as U+FFFD.
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    return [x for x in text.split("\n") if x.strip()]


def norm(s):
    return " ".join(s.lower().split())


def integer(s):
    if sum(map(str.isdigit, s)) > 4300:
        raise ValueError
    return int(s)


def correct(kind, p, a):
    if kind != "estimate_count":
        return norm(p) == norm(a)
    try:
        p, a = integer(p), integer(a)
        return abs(p - a) <= max(1, round(a * 0.1))
    except (ValueError, OverflowError):
        return False


def ratio(a, b):
    return round(a / b, 4) if b else 0.0


def baseline(tasks):
    for t in tasks:
        ctx, f = t.get("context") or [], t.get("field")
        if t.get("kind") == "estimate_count":
            try:
                v = t["prompt"].split("equal to ", 1)[1]
                v = json.loads(v.rsplit(". Answer", 1)[0])
            except Exception:
                v = None
            n = sum(r.get(f) == v for r in ctx)
            p = str(round(n * t.get("population", 0) / len(ctx))) if ctx else "0"
        else:
            c = Counter(r.get(f) for r in ctx[1:] if r.get(f))
            p = c.most_common(1)[0][0] if c else ""
        print(json.dumps({"id": t.get("id"), "prediction": p}))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tasks", required=True)
    ap.add_argument("--answers")
    ap.add_argument("--predictions")
    ap.add_argument("--baseline", action="store_true")
    args = ap.parse_args()
    tasks = [json.loads(x) for x in rows(args.tasks)]
    if args.baseline:
        return baseline(tasks)
    if not (args.answers and args.predictions):
        ap.error("--answers and --predictions are required to grade")
    answers = {a["id"]: a["answer"] for a in map(json.loads, rows(args.answers))}
    preds, bad = {}, 0
    for x in rows(args.predictions):
        try:
            r = json.loads(x)
        except Exception:
            r = None
        if isinstance(r, dict) and isinstance(r.get("id"), str):
            preds[r["id"]] = str(r["prediction"]) if "prediction" in r else ""
        else:
            bad += 1
    total, kinds = 0, {}
    for t in tasks:
        k = kinds.setdefault(t["kind"], {"correct": 0, "tasks": 0})
        k["tasks"] += 1
        if t["id"] in preds and correct(t["kind"], preds[t["id"]], answers[t["id"]]):
            k["correct"] += 1
            total += 1
    for k in kinds.values():
        k["score"] = ratio(k["correct"], k["tasks"])
    print(json.dumps({"by_kind": kinds, "correct": total, "malformed_prediction_lines": bad,
                      "score": ratio(total, len(tasks)), "tasks": len(tasks)}, sort_keys=True))


if __name__ == "__main__":
    main()
)PY";
}

}  // namespace vemra::sampletest
