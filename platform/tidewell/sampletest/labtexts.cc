#include "platform/tidewell/sampletest/lab.h"

namespace vemra::sampletest {

// The lab's fixed texts. Printable ASCII only: the residual gate scans
// every lab file, and the buyer's tools should read them anywhere.

std::string_view RubricText() {
  return R"MD(# Rubric

- fill_in tasks are scored "exact_normalized": the prediction equals the hidden value after trimming, lowercasing and collapsing internal whitespace.
- estimate_count tasks are scored "within_10pct": the task asks how many of the seller's hidden hold-out records (population given in the task) match a value; a prediction is correct when the predicted integer is within max(1, 10% of the true count).
- Score = correct / tasks, also reported per kind. Missing predictions score 0.
)MD";
}

std::string_view LabReadmeText() {
  return R"MD(# Sample test

This folder holds tasks.jsonl (one task per line with the keys id, kind, prompt, context, field and scoring), data_card.json and DATA_CARD.md (what the records are and how they were protected), RUBRIC.md (how answers are scored), LICENSE.md, manifest.json (the sha256 of every file and a root over them) and grader.py.

Run your model on every task and write one line per task to predictions.jsonl: {"id": "...", "prediction": "..."}. Send that file to the seller, who grades it against the hidden answers with:

    python3 grader.py --tasks tasks.jsonl --answers answers.jsonl --predictions predictions.jsonl

A frequency baseline to compare with:

    python3 grader.py --tasks tasks.jsonl --baseline > predictions.jsonl
)MD";
}

std::string LicenseText(std::string_view title) {
  return "# Sample test license: " + std::string(title) +
         "\n\nEvaluation use only. You may run the tasks against your own models and keep aggregate scores. You "
         "may not train on, fine-tune on or redistribute the tasks or context records, nor attempt to re-identify "
         "any person or organization. The full dataset and its commercial terms are offered separately through "
         "Fernhollow. Values were transformed by the seller's scanner before release; report anything that looks "
         "sensitive to the seller.\n";
}

std::string_view GraderScript() {
  return R"PY(#!/usr/bin/env python3
"""Grade sample-test predictions against the hidden answers, or print a baseline."""
import argparse
import json
import math
import re
import sys
import unicodedata
from collections import Counter

MAX_LINES = 10000
MAX_LINE = 1 << 20
MAX_DIGITS = 4300


class Int(str):
    """A JSON integer kept as written."""


def read_lines(path):
    with open(path, "rb") as f:
        data = f.read().decode("utf-8", "replace")
    out = []
    for line in data.split("\n"):
        if len(line.encode("utf-8", "surrogatepass")) + 1 > MAX_LINE:
            sys.exit("line too long")
        if line.endswith("\r"):
            line = line[:-1]
        if line.strip():
            out.append(line)
    if len(out) > MAX_LINES:
        sys.exit("too many lines")
    return out


def load(line):
    return json.loads(line, parse_int=Int)


def show(v, top):
    if isinstance(v, Int):
        return "0" if v == "-0" else str.__str__(v)
    if isinstance(v, str):
        return v if top else repr(v)
    if isinstance(v, bool) or v is None or isinstance(v, float):
        return repr(v)
    if isinstance(v, list):
        return "[" + ", ".join(show(x, False) for x in v) + "]"
    if isinstance(v, dict):
        return "{" + ", ".join(repr(k) + ": " + show(x, False) for k, x in v.items()) + "}"
    return str(v)


def integer(text):
    s = text.strip()
    if s[:1] in ("+", "-"):
        sign, s = s[0], s[1:]
    else:
        sign = ""
    digits, prev = [], ""
    for ch in s:
        if ch == "_":
            if prev != "d":
                return None
            prev = "_"
            continue
        d = unicodedata.decimal(ch, None) if unicodedata.category(ch) == "Nd" else None
        if d is None:
            return None
        digits.append(str(d))
        prev = "d"
    if not digits or prev != "d" or len(digits) > MAX_DIGITS:
        return None
    value = 0
    for i in range(0, len(digits), 18):
        part = "".join(digits[i:i + 18])
        value = value * 10 ** len(part) + int(part)
    return -value if sign == "-" else value


DECIMAL = re.compile(r"[+-]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][+-]?[0-9]+)?")
HEX = re.compile(r"[+-]?0[xX]([0-9a-fA-F]+[.]?[0-9a-fA-F]*|[.][0-9a-fA-F]+)([pP][+-]?[0-9]+)?")


def number(text):
    s = text.strip()
    try:
        if DECIMAL.fullmatch(s):
            v = float(s)
        elif HEX.fullmatch(s):
            v = float.fromhex(s)
        else:
            return None
    except (OverflowError, ValueError):
        return None
    return v if math.isfinite(v) else None


def norm(text):
    return " ".join(text.lower().split())


def correct(task, pred, answer):
    kind = task.get("kind")
    if kind == "numeric_tolerance":
        p, a, tol = number(pred), number(answer), task.get("tolerance", 0) or 0
        return p is not None and a is not None and tol >= 0 and abs(p - a) <= tol
    if kind == "estimate_count":
        p, a = integer(pred), integer(answer)
        if p is None or a is None:
            return False
        try:
            d = float(a)
        except OverflowError:
            return False
        return abs(p - a) <= max(1, round(d * 0.1))
    return norm(pred) == norm(answer)


def ratio(a, b):
    return round(a / b, 4) if b else 0.0


def baseline(tasks):
    for t in tasks:
        ctx = t.get("context") or []
        field = t.get("field", "")
        if t.get("kind") == "estimate_count":
            prompt = t.get("prompt", "")
            value = None
            at = prompt.find("equal to ")
            if at >= 0:
                try:
                    value, _ = json.JSONDecoder().raw_decode(prompt, at + len("equal to "))
                except ValueError:
                    value = None
            hits = sum(1 for r in ctx if isinstance(r, dict) and r.get(field) == value)
            pop = t.get("population", 0) or 0
            pred = str(round(hits * pop / len(ctx))) if ctx else "0"
        else:
            seen = Counter(r.get(field) for r in ctx[1:] if isinstance(r, dict) and r.get(field))
            pred = seen.most_common(1)[0][0] if seen else ""
        print(json.dumps({"id": t.get("id"), "prediction": pred}))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tasks", required=True)
    ap.add_argument("--answers")
    ap.add_argument("--predictions")
    ap.add_argument("--baseline", action="store_true")
    args = ap.parse_args()
    tasks = [json.loads(x) for x in read_lines(args.tasks)]
    if args.baseline:
        baseline(tasks)
        return
    if not args.answers or not args.predictions:
        ap.error("--answers and --predictions are required to grade")
    answers = {}
    for x in read_lines(args.answers):
        a = json.loads(x)
        answers[a["id"]] = a["answer"]
    preds, malformed = {}, 0
    for line in read_lines(args.predictions):
        try:
            row = load(line)
        except Exception:
            row = None
        if not isinstance(row, dict) or not isinstance(row.get("id"), str):
            malformed += 1
            continue
        preds[row["id"]] = show(row["prediction"], True) if "prediction" in row else ""
    total, by_kind = 0, {}
    for t in tasks:
        k = by_kind.setdefault(t["kind"], {"tasks": 0, "correct": 0})
        k["tasks"] += 1
        if t["id"] in preds and correct(t, preds[t["id"]], answers.get(t["id"], "")):
            k["correct"] += 1
            total += 1
    for k in by_kind.values():
        k["score"] = ratio(k["correct"], k["tasks"])
    print(json.dumps({"by_kind": by_kind, "correct": total, "malformed_prediction_lines": malformed,
                      "score": ratio(total, len(tasks)), "tasks": len(tasks)}, sort_keys=True))


if __name__ == "__main__":
    main()
)PY";
}

}  // namespace vemra::sampletest
