/*
 * Turns the command's arguments into a BuildRequest, runs sampletest::Build on it and finishes the
 * lab it published. The finishing steps depend on each other in order: combine joins tasks and
 * answers into one items file, contaminationScan reads that file against the references, and
 * writeContext adds README.md last. The first step that fails puts its code in the result's
 * refused field and the later ones are skipped. The result line then goes out, and a bundle that
 * was left unfinished or could not be reported is withdrawn.
 */
#include <errno.h>
#include <unistd.h>

#include "base/files/files.h"
#include "platform/tidewell/deid/deid.h"
#include "platform/tidewell/folderscan/folderscan.h"
#include "platform/tidewell/labformat/labformat.h"
#include "platform/tidewell/sampletest/build.h"
#include "platform/tidewell/sampletest/builtitems.h"
#include "platform/tidewell/sampletestcmd/internal.h"

namespace vemra::sampletestcmd::detail {
namespace {

// Inputs named on the command line are small files; anything larger is no
// inventory, plan, secret or receipt of ours.
constexpr size_t kMaxInputBytes = 16 << 20;

// The whole content of a regular file, or nullopt. A link is followed to
// the file it names, except for the secret: a private file is read only
// where it lies.
std::optional<std::string> readInput(const std::string& path, bool secret = false) {
  auto bytes = secret ? files::ReadRegularFile(path, kMaxInputBytes) : files::ReadInputFile(path, kMaxInputBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The command's README.md, then the builder's lab and archive.
void withdraw(const std::string& out) {
  // Both outcomes are dropped on purpose: README.md may not have been written yet, and the caller
  // is already on its way to a failure.
  if (auto parent = files::OpenParent(out + "/README.md")) (void)::unlinkat(parent->dir.get(), parent->name.c_str(), 0);
  (void)sampletest::WithdrawLab(out);
}

}  // namespace

// Nullopt stands for every refusal. `failed` stays kNone except for an unreadable secret or risk
// plan, the two cases build() reports differently. On success the request holds the decoded
// secret, and the caller has to wipe it.
std::optional<BuildRequest> buildRequest(const std::vector<std::string>& args, const sampletest::RealData& real,
                                         unreadable* failed) {
  *failed = unreadable::kNone;
  std::string inventory, out, files, title = "Sample dataset", secret_file, risk_plan, consent, admission;
  int64_t records = 200, tasks = 50, seed = 1;
  bool json = false, real_data = false;
  references refs;
  // The flags store through pointers to the locals above, so these keep their defaults unless
  // parse() finds the flag.
  FlagSet set = flags("build");
  set.Add("inventory", &inventory, "scan inventory JSON with absolute local.root");
  set.Add("out", &out, "output directory");
  set.Add("files", &files, "relative input files");
  set.Add("records", &records, "subset records");
  set.Add("tasks", &tasks, "task limit");
  set.Add("seed", &seed, "selection seed");
  set.Add("title", &title, "title");
  set.Add("secret-file", &secret_file, "hex secret file");
  set.Add("risk-plan", &risk_plan, "required JSON schema-owner declaration: SubjectKeys, QI, PHI, Public, Drop");
  set.Add("json", &json, "JSON aggregates");
  set.Add("real-data", &real_data, "explicit seller-consented local route");
  set.Add("consent-receipt", &consent, "sample-test consent DSSE");
  set.Add("scanner-admission", &admission, "independent scanner admission DSSE");
  set.Add("reference", &refs, "reference document; repeatable");

  auto positional = parse(set, args, -1);
  if (!positional) return std::nullopt;
  // The corpus comes from exactly one place: one positional folder, or the inventory with no
  // positional at all. Giving both, or neither, is a usage error.
  if (inventory.empty() ? positional->size() != 1 : !positional->empty()) return std::nullopt;
  // Checked before any input is opened, so a bad number costs no file access. Both ends count:
  // 100000 records pass, 100001 do not.
  if (out.empty() || records < 1 || records > 100000 || tasks < 1 || tasks > 10000) return std::nullopt;

  BuildRequest req;
  sampletest::Options& o = req.options;
  if (!inventory.empty()) {
    auto bytes = readInput(inventory);
    if (!bytes) return std::nullopt;
    auto tree = json::Parse(*bytes);
    folderscan::ScanInventoryHeader h;
    if (!tree || tree->kind != json::Value::Kind::kObject || !json::Fill(*tree, *bytes, &h)) return std::nullopt;
    // The root must be absolute, so that the corpus does not depend on the folder the command runs
    // in. An empty root fails the same test.
    if (h.schema != folderscan::kScanSchema || !h.local.root.starts_with('/')) return std::nullopt;
    o.Corpus = h.local.root;
  } else {
    o.Corpus = (*positional)[0];
  }
  if (!secret_file.empty()) {
    auto bytes = readInput(secret_file, /*secret=*/true);
    if (!bytes) {
      *failed = unreadable::kSecret;
      return std::nullopt;
    }
    // Trimming lets the file end in a newline. The raw bytes are wiped as soon as the copy exists,
    // and the copy once it is decoded.
    std::string hex(TrimSpace(*bytes));
    Cleanse(bytes->data(), bytes->size());
    // Accepts upper-case digits by lowering A to F only; any other character is left as it is for
    // HexDecode to judge.
    for (char& c : hex) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    auto secret = HexDecode(hex);
    Cleanse(hex.data(), hex.size());
    // At least 32 bytes means 64 hex digits: 62 digits decode to 31 bytes and are refused, with
    // the short value wiped first.
    if (!secret || secret->size() < 32) {
      if (secret) Cleanse(secret->data(), secret->size());
      return std::nullopt;
    }
    o.Secret.data = std::move(*secret);
  }
  if (!files.empty()) {
    // Empty names are kept: "a,,b" gives "a" at start 0, "" at start 2 and "b" at start 3, where
    // no comma is left and the loop ends. The list is not empty here, so at least one entry is
    // added.
    for (size_t start = 0;;) {
      size_t comma = files.find(',', start);
      o.Files.push_back(files.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (!risk_plan.empty()) {
    auto bytes = readInput(risk_plan);
    if (!bytes) {
      *failed = unreadable::kRiskPlan;
      return std::nullopt;
    }
    // A plan that was read but does not decode leaves `failed` at kNone, so the user gets the
    // usage text without the extra line about an unreadable plan.
    auto plan = sampletest::ReadRiskPlan(*bytes);
    if (!plan) return std::nullopt;
    o.Risk = std::move(*plan);
  }
  if (real_data) {
    sampletest::RealData r = real;
    // A receipt that cannot be read becomes empty text, not a usage error, so the request still
    // goes to Build. Whatever the caller had put in these two fields is replaced.
    r.Consent.data = consent.empty() ? "" : readInput(consent).value_or("");
    r.Admission.data = admission.empty() ? "" : readInput(admission).value_or("");
    o.RealData = std::move(r);
  } else if (!consent.empty() || !admission.empty()) {
    // Receipts without the real-data switch are refused here, so that nobody takes an ordinary
    // build for a consented one.
    return std::nullopt;
  }
  o.Out = out;
  o.Records = records;
  o.Tasks = tasks;
  o.Seed = seed;
  o.Title = title;
  req.json = json;
  req.references = std::move(refs);
  return req;
}

// Empty means the error is none of these four, and build() then reports "build-failed". A worker
// that crashed or exited badly also carries kErrNetworkBuild, so it shows as "local-only".
std::string realRefusal(const Error& err) {
  if (err.Is(sampletest::kErrRealDataSwitch)) return "real-data-switch";
  if (err.Is(sampletest::kErrConsent)) return "sample-test-consent";
  if (err.Is(sampletest::kErrScannerAdmission)) return "scanner-admission";
  if (err.Is(sampletest::kErrNetworkBuild)) return "local-only";
  return "";
}

// The bundle's path relative to the output folder: "/o/lab/x" under "/o" gives "lab/x". Empty
// stands for no bundle, a path that does not resolve or one outside the folder, and build() treats
// it as a failed build if the builder reported success.
std::string labBundle(std::string_view out, std::string_view bundle) {
  if (bundle.empty()) return "";
  auto base = files::AbsolutePath(out);
  auto path = files::AbsolutePath(bundle);
  if (!base || !path) return "";
  // The closing slash keeps a sibling out: "/o2/x" does not start with "/o/". The root already
  // ends in one, and a second would match no absolute path.
  const std::string prefix = *base == "/" ? "/" : *base + "/";
  // Only a path below the output folder is local to it.
  if (!path->starts_with(prefix) || path->size() == prefix.size()) return "";
  return path->substr(prefix.size());
}

// Both inputs are opened before the output is created, so a missing one leaves no new file behind.
Status combine(const Context& ctx, std::string_view out) {
  VEMRA_ASSIGN(UniqueFd tasks, files::OpenFileBelow(out, JoinPath(labformat::kLabFolder, labformat::kTasksFile)));
  VEMRA_ASSIGN(UniqueFd answers, files::OpenFileBelow(out, JoinPath(labformat::kSellerFolder, labformat::kAnswersFile)));
  const std::string path = std::string(out) + "/" + std::string(kBuiltItemsPath);
  VEMRA_ASSIGN(UniqueFd items, files::CreatePrivateFile(path));
  Status joined =
      sampletest::WriteBuiltItems(ctx, FdReader(tasks.get()), FdReader(answers.get()), FdWriter(items.get()));
  // Release() gives up ownership so that the descriptor is not closed twice. The close is done by
  // hand because a write error may show only there.
  Status closed = ::close(items.Release()) == 0 ? Ok() : Fail(SysError("close", errno));
  if (!joined || !closed) {
    ::unlink(path.c_str());
    // If both went wrong, the join's error is returned, as it came first.
    return joined ? closed : joined;
  }
  return Ok();
}

// The counts come from the report, so the page states what was built and not what the flags asked
// for; a request for 200 records may have yielded fewer.
Status writeContext(std::string_view out, const sampletest::Report& report) {
  std::string text = Format("# %s\n\nSubset: %lld records. Tasks: %lld.\n\n", report.title.c_str(),
                            static_cast<long long>(report.subset_records), static_cast<long long>(report.tasks));
  for (const auto& [kind, count] : report.tasks_by_kind) {
    text += Format("- %s: %lld\n", kind.c_str(), static_cast<long long>(count));
  }
  text += kContextTrailer;
  return files::WritePrivateFile(std::string(out) + "/README.md", text);
}

// Counts matches, in all and by split, so the split counts add up to the total. The callback never
// reports an error, so a failure here comes from the scan itself, and its partial counts are then
// dropped.
Result<contamination> contaminationScan(const Context& ctx, std::string_view out, const references& refs) {
  contamination found;
  sampletest::MatchFunc count = [&](const sampletest::Match& m) -> Status {
    ++found.matches;
    ++found.by_split[m.Split];
    return Ok();
  };
  VEMRA_TRY(sampletest::Scan(ctx, {{"sample", std::string(out) + "/" + std::string(kBuiltItemsPath)}}, refs, count,
                             kNgram, kBloomBytes, kMaxLine));
  return found;
}

// Returns 0 only if no refusal code was set and the result line was written. A refused build or
// check gives 1, while argument errors return early with the code from usage() or failed().
int build(const Context& ctx, const std::vector<std::string>& args, const Writer& stdout_w, const Writer& stderr_w,
          const sampletest::RealData& real) {
  unreadable input = unreadable::kNone;
  auto req = buildRequest(args, real, &input);
  if (!req) {
    if (input == unreadable::kSecret) return failed(stderr_w);
    // A plan that cannot be read is a usage error like one that does not
    // decode; the second line says which of the two it was.
    const int code = usage(stderr_w);
    if (input == unreadable::kRiskPlan && stderr_w) (void)stderr_w(std::string(kRiskPlanUnreadableLine) + "\n");
    return code;
  }
  std::string& secret = req->options.Secret.data;
  // Wipes the secret on every return from here on. It is declared after `req`, so it runs while
  // the request still exists.
  Cleanup clear([&] { Cleanse(secret.data(), secret.size()); });
  const std::string& out = req->options.Out;

  sampletest::BuildResult built = sampletest::Build(ctx, req->options);
  const sampletest::Report& report = built.report;
  buildResult result;
  result.release_route = report.release_route;
  result.consent_receipt_sha256 = report.consent_receipt_sha256;
  result.scanner_admission = report.scanner_admission;
  result.tasks = report.tasks;
  result.tasks_by_kind = report.tasks_by_kind;
  result.subset_records = report.subset_records;
  result.leak_check.passed = report.leak_check.passed;
  result.residual = report.residual_findings_in_lab_files;
  result.lab_bundle = labBundle(out, report.lab_bundle);
  result.lab_bundle_sha256 = report.lab_bundle_sha256;

  // An alias: setting `code` sets the refused field that emit() prints, and empty means accepted.
  std::string& code = result.refused;
  if (!built.status) {
    const Error& err = built.status.error();
    // This refusal prints a fixed sentence. Without the JSON flag it goes to standard output in
    // place of the result line, which is skipped below; with it, standard output is kept for the
    // JSON and the sentence goes to standard error.
    if (err.Is(sampletest::kErrRealSellerData)) {
      code = "real-data-disabled";
      const Writer& to = req->json ? stderr_w : stdout_w;
      if (to) (void)to(std::string(kRealDataSentence) + "\n");
    } else if (code = realRefusal(err); code.empty()) {
      code = "build-failed";
      std::string_view why;
      if (err.Is(deid::kErrDisclosureRefused)) why = kRiskGateSentence;
      if (err.Is(sampletest::kErrOutputExists)) why = kOutputExistsLine;
      if (err.Is(sampletest::kErrTempLocation)) why = kTempLocationLine;
      if (!why.empty() && stderr_w) (void)stderr_w(std::string(why) + "\n");
    }
  } else if (result.lab_bundle.empty()) {
    // The builder reported success, but named no bundle below the output folder.
    code = "build-failed";
  } else if (!combine(ctx, out)) {
    code = "check-failed";
  } else if (auto scanned = contaminationScan(ctx, out, req->references); !scanned) {
    code = "check-failed";
    if (scanned.error().Is(sampletest::kErrReferenceUnreadable) && stderr_w) {
      (void)stderr_w(std::string(kReferenceUnreadableLine) + "\n");
    }
  } else if (result.contamination = std::move(*scanned); result.contamination.matches > 0) {
    // The counts are already in the result, so the line shows them next to the refusal, and
    // without an interruption the lab stays in place.
    code = "contamination";
  } else if (!writeContext(out, report)) {
    code = "context-failed";
  }
  // A refusal keeps the whole lab the builder published, and the result
  // line names it. A bundle left half-made (the run interrupted, README.md
  // not written) is taken back before the line, which then names no file.
  const bool half_made = built.status && !code.empty() && (ctx.Done() || code == "context-failed");
  // A stop that comes after README.md was written leaves `code` empty, so the finished bundle is
  // kept. A stop during an earlier check sets a code, and the bundle goes.
  if (half_made) {
    withdraw(out);
    // Path and digest are cleared together, so the line does not give the digest of a file that
    // has been withdrawn.
    result.lab_bundle.clear();
    result.lab_bundle_sha256.clear();
  }
  int emitted = 0;
  if (req->json || code != "real-data-disabled") emitted = emit(stdout_w, result);
  // Nor is a bundle kept whose result line could not be written.
  if (emitted != 0 && built.status && !half_made) withdraw(out);
  const bool whole = emitted == 0 && code.empty();
  if (!whole) InterruptedLine(ctx, stderr_w, "sample-test");
  return whole ? 0 : 1;
}

}  // namespace vemra::sampletestcmd::detail
