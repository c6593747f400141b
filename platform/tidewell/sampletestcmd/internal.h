// Internals of the sample-test sub-commands, shared by them and open to
// their own tests.
#ifndef VEMRA_PLATFORM_TIDEWELL_SAMPLETESTCMD_INTERNAL_H_
#define VEMRA_PLATFORM_TIDEWELL_SAMPLETESTCMD_INTERNAL_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/flags/flags.h"
#include "base/json/json.h"
#include "platform/tidewell/sampletest/lab.h"
#include "platform/tidewell/sampletestcmd/sampletestcmd.h"

namespace vemra::sampletestcmd::detail {

// The value of the repeatable --reference flag: every occurrence appends
// its text (an empty one too), in order.
using references = std::vector<std::string>;

// A sub-command's flag set. Its parser's own messages (error lines, flag
// listings) are always discarded; faults come back to the caller.
struct FlagSet {
  std::string name;
  std::vector<flags::Flag> defs;
  void Add(std::string_view flag, flags::FlagTarget target, std::string_view help) {
    defs.push_back({flag, target, help});
  }
};

// A new, empty flag set named `name`.
FlagSet flags(std::string_view name);

// Flags and positional words in any order. "--" makes every later word
// positional; a word not starting with "-", "-" alone and "" are
// positional; any other word is a flag, whose name (leading dashes gone,
// cut at the first "=") must be defined, and which takes the next word as
// its value unless it carries "=" or is a boolean. The flag words are then
// applied in order with the flag parser (the last occurrence wins; a list
// flag gathers). nullopt for any fault, and when `want` >= 0 and the
// number of positional words differs from it.
std::optional<std::vector<std::string>> parse(FlagSet& set, const std::vector<std::string>& args, int want);

// The usage text and a line feed on `stderr_w`; returns 2.
int usage(const Writer& stderr_w);
// The failure line and a line feed on `stderr_w`; returns 1.
int failed(const Writer& stderr_w);

// One compact standard JSON line on `stdout_w`; 0 when written, else 1.
template <class T>
int emit(const Writer& stdout_w, const T& value) {
  std::string line = json::Write(value);
  line.push_back('\n');
  return stdout_w && stdout_w(line) ? 0 : 1;
}

// The sub-commands.
int generate(const std::vector<std::string>& args, const Writer& stdout_w, const Writer& stderr_w);
int build(const Context& ctx, const std::vector<std::string>& args, const Writer& stdout_w, const Writer& stderr_w,
          const sampletest::RealData& real);

int reviewQueue(const Context& ctx, const std::vector<std::string>& args, const Writer& stdout_w,
                const Writer& stderr_w);
int reviewImport(const Context& ctx, const std::vector<std::string>& args, const Writer& stdout_w,
                 const Writer& stderr_w);
// ---- grade ----
int grade(const Context& ctx, const std::vector<std::string>& args, const Writer& stdout_w, const Writer& stderr_w);

struct BuildRequest {
  sampletest::Options options;
  bool json = false;
  detail::references references;
};
// The inputs of the build's checks whose read failure (a FIFO, a device, a
// folder, a dangling link, a missing file) has a line of its own: the
// secret file's is a failure, the risk plan's a usage error followed by
// kRiskPlanUnreadableLine.
enum class unreadable : uint8_t { kNone, kSecret, kRiskPlan };
// What the build's checks make of its words: the builder's options (with
// the real-data binding, its receipts read, only under --real-data), the
// --json flag and the reference documents. nullopt for a usage error, and
// with *failed naming the input when one of those could not be read.
std::optional<BuildRequest> buildRequest(const std::vector<std::string>& args, const sampletest::RealData& real,
                                         unreadable* failed);

// The build's result line.
struct leakPassed {
  bool passed = false;
};
VEMRA_JSON_FIELDS(leakPassed, VEMRA_F(passed))
struct contamination {
  int64_t matches = 0;
  std::map<std::string, int64_t> by_split;
};
VEMRA_JSON_FIELDS(contamination, VEMRA_F(matches), VEMRA_F(by_split))
struct buildResult {
  std::string release_route;
  std::string consent_receipt_sha256;
  std::string scanner_admission;
  std::string schema = "vemra-data-sampletest-v1";
  int64_t tasks = 0;
  std::map<std::string, int64_t> tasks_by_kind;
  int64_t subset_records = 0;
  leakPassed leak_check;
  std::map<std::string, int64_t> residual;
  detail::contamination contamination;
  std::string lab_bundle;
  std::string lab_bundle_sha256;
  std::string refused;
};
VEMRA_JSON_FIELDS(buildResult, VEMRA_F(release_route), VEMRA_FE(consent_receipt_sha256), VEMRA_F(scanner_admission),
                  VEMRA_F(schema), VEMRA_F(tasks), VEMRA_F(tasks_by_kind), VEMRA_F(subset_records),
                  VEMRA_F(leak_check), VEMRA_F(residual), VEMRA_F(contamination), VEMRA_F(lab_bundle),
                  VEMRA_F(lab_bundle_sha256), VEMRA_F(refused))

inline constexpr std::string_view kRealDataSentence =
    "Sample tests on real data are disabled until the de-identification gates pass; this build used no data.";
inline constexpr std::string_view kRiskGateSentence =
    "Sample-test risk gate refused; an explicit subject and QI/PHI declaration is required and must pass the "
    "released-view risk gate.";
// Why a build was refused, where the result line cannot say it: one fixed
// line each, naming no path and no value.
inline constexpr std::string_view kOutputExistsLine =
    "sample-test: output folder already exists; no private details printed";
inline constexpr std::string_view kRiskPlanUnreadableLine =
    "sample-test: the risk plan could not be opened or read as a regular file; no private details printed";
inline constexpr std::string_view kReferenceUnreadableLine =
    "sample-test: a reference document could not be opened or read as a regular file; no private details printed";
inline constexpr std::string_view kTempLocationLine =
    "sample-test: TMPDIR must name a private folder, or a root-owned shared one with the sticky bit such as /tmp; no "
    "private details printed";
// The file of built items, relative to the output folder.
inline constexpr std::string_view kBuiltItemsPath = "seller/built-items.jsonl";
// The contamination scan of a build: 13-word runs, a 1 MiB filter, lines
// up to 8 MiB.
inline constexpr int64_t kNgram = 13;
inline constexpr int64_t kBloomBytes = 1 << 20;
inline constexpr int64_t kMaxLine = 8 << 20;
// What README.md says after the task counts (494 bytes).
inline constexpr std::string_view kContextTrailer =
    "\nThe lab receives lab/ in the lab bundle. The seller keeps seller/ (answers and private combined items), never "
    "sent to the lab.\n\nGrade with vemra-data sample-test grade DIR --predictions FILE --json.\n\nRelease requires "
    "verified synthetic provenance or the explicit seller-consented local route with scanner admission. "
    "Contamination checks measure n-gram overlap, not proof of misuse. Review rates describe the sampled queue, not "
    "the population. Nothing is uploaded or published by this command.\n";

// The refusal code of a real-data route error, or "".
std::string realRefusal(const Error& err);
// The archive's path relative to the output folder, or "" when it is not
// below it.
std::string labBundle(std::string_view out, std::string_view bundle);
// Joins lab/tasks.jsonl and seller/answers.jsonl into a new private
// seller/built-items.jsonl, removed again when the join or its close fails.
Status combine(const Context& ctx, std::string_view out);
// A new private README.md in the output folder.
Status writeContext(std::string_view out, const sampletest::Report& report);
// The counts of the contamination scan of seller/built-items.jsonl against
// the reference documents.
Result<contamination> contaminationScan(const Context& ctx, std::string_view out, const references& refs);

}  // namespace vemra::sampletestcmd::detail

#endif  // VEMRA_PLATFORM_TIDEWELL_SAMPLETESTCMD_INTERNAL_H_
