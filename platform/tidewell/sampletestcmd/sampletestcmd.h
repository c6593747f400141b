// sampletestcmd: the sample-test sub-commands behind `vemra-data sampletest`
// (alias `sample-test`).
//
// Run picks one of five sub-commands by its first word, exactly and
// case-sensitively: build (also when the first word is a "--" flag),
// generate, review-queue, review-import and grade. Each sub-command takes
// its flags and positional words in any order ("--" makes every later word
// positional), prints its result as one compact JSON line on standard
// output (generate prints nothing), and reports
//   - a usage error with the fixed usage text on standard error: exit 2;
//   - any other failure with the one fixed failure line on standard error:
//     exit 1. Neither message names a path, a flag or a cause;
//   - a help request alone after the sub-command's word ("--help" or "-h")
//     with the usage text on standard output: exit 0.
//
// The build checks its flags, inventory, secret, risk plan and real-data
// receipts (usage errors; a secret file that cannot be read is a failure,
// a risk plan that cannot be read a usage error with a second fixed line
// naming it), runs the bundle builder, joins the built items,
// scans them for contamination against the --reference documents and
// prints one result line {"schema":"vemra-data-sampletest-v1", ...} whose
// "refused" is empty on success (exit 0) and else names the refusal (exit
// 1): real-data-disabled (the corpus is not a verified synthetic one; the
// sentence alone on standard output unless --json), real-data-switch,
// sample-test-consent, scanner-admission, local-only (every --real-data
// build in this tool), build-failed, check-failed (with a fixed line on
// standard error when a reference document could not be read),
// contamination or context-failed. A refused build keeps the lab folder and
// the archive its builder published; one left half-made (interrupted, its
// README.md or its result line not written) takes them back with its own
// README.md, so that only the seller folder stays, and its result line
// names no archive. An interrupted build says "sample-test: interrupted" on
// standard error. review-queue draws the expert-review queue from a
// verified built folder's private built items into a new owner-only file;
// review-import checks the experts' verdicts against it and exits 1 when
// the acceptance rate is below --threshold (its report still printed).
//
//   sampletest generate --out corpus --scale demo    writes corpus/dump and corpus/truth.json
//   sampletest generate --out corpus extra           usage, 2
//   sampletest Build CORPUS --out OUT                usage, 2 (words are exact)
#ifndef VEMRA_PLATFORM_TIDEWELL_SAMPLETESTCMD_SAMPLETESTCMD_H_
#define VEMRA_PLATFORM_TIDEWELL_SAMPLETESTCMD_SAMPLETESTCMD_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "platform/tidewell/sampletest/sampletest.h"

namespace vemra::sampletestcmd {

// The usage text (six lines, 574 bytes, no final line feed; printing adds
// one).
inline constexpr std::string_view kUsage =
    "Usage: sample-test generate --out DIR [--seed N (default 1)] [--scale small|demo (default small)]\n"
    "       sample-test [build] --inventory FILE --out DIR [build flags]\n"
    "       sample-test build CORPUS --out DIR [--files a,b] [--records N] [--tasks N] [--seed N] [--title T] "
    "[--secret-file F] [--reference FILE ...] [--json]\n"
    "       sample-test review-queue DIR --out QUEUE.jsonl [--confidence 0.95] [--margin 0.05] [--seed N] [--json]\n"
    "       sample-test review-import QUEUE.jsonl VERDICTS.jsonl [--threshold 0.9] [--json]\n"
    "       sample-test grade DIR --predictions FILE [--json]";

// The one line of every operational failure.
inline constexpr std::string_view kFailureLine = "Sample-test operation failed; no data was published.";

// The dispatcher: `args` are every word after the command name, the
// sub-command word included. Returns the exit code (0, 1 or 2).
int Run(const Context& ctx, const std::vector<std::string>& args, const Writer& stdout_w, const Writer& stderr_w);
// The same, with the local identity binding that only a real-data build
// reads (the plain form hands on an empty one).
int Run(const Context& ctx, const std::vector<std::string>& args, const Writer& stdout_w, const Writer& stderr_w,
        const sampletest::RealData& real);

}  // namespace vemra::sampletestcmd

#endif  // VEMRA_PLATFORM_TIDEWELL_SAMPLETESTCMD_SAMPLETESTCMD_H_
