#include <unistd.h>

#include "base/files/files.h"
#include "base/json/json.h"
#include "platform/cmd/vemra-data/keys.h"
#include "platform/cmd/vemra-data/local.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/inventory/inventory.h"
#include "platform/tidewell/pack/pack.h"

namespace vemra::cli {
namespace {

struct packageManifest {
  std::string schema = "vemra-data-manifest-v1";
  std::string upload_id;
  std::string top_root;
  std::vector<format::DatasetCommitment> datasets;
  std::string ciphertext_sha256;
  int64_t ciphertext_size = 0;
  std::string key_commit;
  std::string catalog_sha256;
  int64_t created_at = 0;
};
VEMRA_JSON_FIELDS(packageManifest, VEMRA_F(schema), VEMRA_F(upload_id), VEMRA_F(top_root), VEMRA_F(datasets),
                  VEMRA_F(ciphertext_sha256), VEMRA_F(ciphertext_size), VEMRA_F(key_commit),
                  VEMRA_F(catalog_sha256), VEMRA_F(created_at))

struct packageOutput {
  std::string schema = "vemra-data-package-v1";
  std::string upload_id;
  int64_t datasets = 0;
  int64_t records = 0;
  int64_t quarantined = 0;
  std::string ciphertext_sha256;
  int64_t ciphertext_size = 0;
  std::string out;
};
VEMRA_JSON_FIELDS(packageOutput, VEMRA_F(schema), VEMRA_F(upload_id), VEMRA_F(datasets), VEMRA_F(records),
                  VEMRA_F(quarantined), VEMRA_F(ciphertext_sha256), VEMRA_F(ciphertext_size), VEMRA_F(out))

struct packageProgressEvent {
  std::string event = "package";
  int64_t files = 0;
  int64_t records = 0;
  int64_t bytes = 0;
};
VEMRA_JSON_FIELDS(packageProgressEvent, VEMRA_F(event), VEMRA_F(files), VEMRA_F(records), VEMRA_F(bytes))

// The progress events' writer: lines gather in a buffer that goes to
// stderr whole once it holds a page, so a big folder costs one write per
// page rather than one per record. The first failed write is kept and
// silences every later event; the command refuses on it after the scan.
struct packageProgress {
  static constexpr size_t kBuffer = 4096;
  Writer err;
  std::string buffered;
  bool failed = false;

  void operator()(const pack::Progress& p) {
    if (failed) return;
    packageProgressEvent e{.files = p.FilesDone, .records = p.RecordsDone, .bytes = p.BytesDone};
    buffered += json::Write(e);
    buffered += '\n';
    if (buffered.size() >= kBuffer) flush();
  }
  // Writes what is buffered; false once any write has failed.
  bool flush() {
    if (!failed && !buffered.empty() && !err(buffered)) failed = true;
    buffered.clear();
    return !failed;
  }
};

std::string lastElement(const std::string& path) {
  std::string clean = CleanPath(path);
  size_t slash = clean.rfind('/');
  return slash == std::string::npos || clean == "/" ? clean : clean.substr(slash + 1);
}

// The refusal, and the interrupt when one stopped the run.
int refuse(const Context& ctx, const Env& env) {
  env.Stderr(kPackRefused);
  InterruptedLine(ctx, env, "pack");
  return 1;
}

// The refusal, and its cause when the cause has a line of its own.
int refuse(const Context& ctx, const Env& env, const Error& cause) {
  env.Stderr(kPackRefused);
  OthersCanChangeLine(env, cause);
  InterruptedLine(ctx, env, "pack");
  return 1;
}

// The refusal and a fixed line of its cause.
int refuseSaying(const Context& ctx, const Env& env, std::string_view line) {
  env.Stderr(kPackRefused);
  env.Stderr(std::string(line) + "\n");
  InterruptedLine(ctx, env, "pack");
  return 1;
}

// The refusal of a folder that left no record to package: that no file
// gave one, or how many were withheld, then what was left out: each
// reason's count on a line of its own, then the fixed line of each reason
// that has one.
int refuseNothingToPackage(const Context& ctx, const Env& env, const inventory::Skipped& skipped, int64_t withheld) {
  env.Stderr(kPackRefused);
  env.Stderr(withheld > 0 ? Format("pack: every record was withheld: %lld record(s)\n", static_cast<long long>(withheld))
                          : std::string("pack: no file gave a record to package\n"));
  std::vector<std::string_view> reasons;
  for (const auto& [reason, count] : skipped) {
    if (count <= 0) continue;
    env.Stderr(Format("pack: skipped %s: %lld\n", reason.c_str(), static_cast<long long>(count)));
    reasons.push_back(reason);
  }
  SkipNotes(env, reasons);
  InterruptedLine(ctx, env, "pack");
  return 1;
}

}  // namespace

bool agreement(const Context& ctx, const Env& env, bool yes, int input_fd) {
  if (!env.Stderr(std::string(packageConsentText) + "\n")) return false;
  if (yes) return true;
  if (!env.Stderr("Type I AGREE to consent:\n")) return false;
  // One byte at a time: nothing past the line is taken from the input. An
  // interrupt ends the wait (the reader fails), which declines.
  Reader in = FdReader(input_fd, ctx);
  std::string line;
  while (line.size() < 4096) {
    uint8_t c;
    auto n = in(std::span(&c, 1));
    if (!n) return false;
    if (*n == 0) break;
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line == "I AGREE";
}

int packageCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return env.Stdout(kPackUsage) ? 0 : 1;
  if (args.empty() || args[0].starts_with("-")) {
    env.Stderr(kPackUsage);
    return 2;
  }
  const std::string dir = args[0];
  std::string out;
  const std::string defaultKeys = CleanPath(Home(env) + "/keys.json");
  std::string keys = defaultKeys;
  int64_t seed = 0;
  bool progress = false, json = false, yes = false;
  // No command-line word can hold a NUL byte, so any value the parser sets
  // differs from this one: --keys given, even as the default path, or empty.
  const std::string unset(1, '\0');
  std::string keysGiven = unset;
  const Flag flags[] = {{"out", &out, "new private output directory"},
                        {"keys", &keysGiven, "private key file"},
                        {"seed", &seed, "sampling seed"},
                        {"progress", &progress, "stderr JSON progress"},
                        {"json", &json, "emit package summary"},
                        {"yes-i-agree", &yes, "explicit agreement to displayed consent text"}};
  auto rest = ParseFlags("pack", flags, std::span(args).subspan(1), DiscardWriter());
  const bool explicitKeys = keysGiven != unset;
  if (explicitKeys) keys = keysGiven;
  if (!rest || !rest->empty() || out.empty() || keys.empty()) {
    env.Stderr(kPackUsage);
    return 2;
  }

  if (!files::Absent(out)) return refuse(ctx, env);
  // The walk takes no root behind a link: say so before anything is made.
  if (inventory::RootThroughLink(dir)) return refuseSaying(ctx, env, inventory::kErrRootThroughLink.text);
  if (files::Absent(keys)) {
    if (explicitKeys) return refuse(ctx, env);
    // Two packs sharing a home may both find no key file. The one whose key
    // creation loses to the other's goes on with the key file that won, so
    // the key command's refusal is held back until it is known to matter.
    std::string initErr;
    Env quiet = env;
    quiet.Stdout = DiscardWriter();
    quiet.Stderr = StringWriter(&initErr);
    if (keysCommand(ctx, {"init", "--keys", keys}, quiet) == 0) {
      env.Stderr("pack: created private local keys (0600)\n");
    } else if (files::Absent(keys)) {
      env.Stderr(initErr);
      return refuse(ctx, env);
    }
  }
  auto keyFile = format::LoadKeyFile(keys);
  if (!keyFile) return refuse(ctx, env, keyFile.error());

  if (auto made = files::CreatePrivateDir(out); !made) return refuse(ctx, env, made.error());
  // From here every refusal removes OUT with everything in it.
  Cleanup removeOut([&out] { (void)files::RemoveTree(out); });

  if (seed == 0) {
    uint8_t b[4];
    if (!SystemEntropy()(b)) return refuse(ctx, env);
    seed = ((int64_t{b[0]} << 24) | (int64_t{b[1]} << 16) | (int64_t{b[2]} << 8) | b[3]) + 1;
  }
  pack::Options opt;
  opt.OutDir = out;
  opt.Seed = seed;
  opt.CreatedAt = UnixSeconds(env.Now());
  // Scan calls back on this thread only, so the callback may hold a reference.
  packageProgress events{.err = env.Stderr, .buffered = {}, .failed = false};
  if (progress) opt.Progress = [&events](const pack::Progress& p) { events(p); };
  std::optional<inventory::Skipped> leftOut;
  int64_t withheld = 0;
  opt.NoRecords = [&leftOut, &withheld](const inventory::Skipped& s, int64_t w) {
    leftOut = s;
    withheld = w;
  };
  auto scanned = pack::Scan(ctx, dir, std::move(opt));
  // The events go out before anything else is said on stderr.
  bool progressWritten = events.flush();
  if (!scanned && leftOut && progressWritten) return refuseNothingToPackage(ctx, env, *leftOut, withheld);
  if (!scanned && progressWritten && scanned.error().Is(pack::kErrDatasetTooWide)) {
    return refuseSaying(ctx, env,
                        Format("pack: a dataset has more than %zu columns, more than a catalog lists: split the "
                               "columns of its files over several files",
                               format::kMaxCatalogAttributes));
  }
  if (!scanned || !progressWritten) return refuse(ctx, env);
  auto bundle = pack::Seal(ctx, &*scanned, *keyFile);
  if (!bundle) return refuse(ctx, env);
  if (!agreement(ctx, env, yes, STDIN_FILENO)) return refuse(ctx, env);
  if (ctx.Done()) return refuse(ctx, env);  // interrupted meanwhile
  if (!pack::Consent(&*bundle, packageConsentText, UnixSeconds(env.Now()))) return refuse(ctx, env);
  if (!pack::VerifyLocal(*bundle)) return refuse(ctx, env);

  const format::CatalogPredicate& p = bundle->Predicate;
  packageManifest manifest{.upload_id = p.upload_id,
                           .top_root = p.commitment.top_root,
                           .datasets = p.commitment.datasets,
                           .ciphertext_sha256 = p.seal.ciphertext_sha256,
                           .ciphertext_size = p.seal.ciphertext_size,
                           .key_commit = p.seal.key_commit,
                           .catalog_sha256 = p.catalog_sha256,
                           .created_at = p.created_at};
  auto bytes = format::Canonical(manifest);
  if (!bytes || !files::WritePrivateFile(bundle->Dir + "/manifest.json", *bytes)) return refuse(ctx, env);

  const format::Catalog& catalog = scanned->Catalog;
  if (json) {
    packageOutput summary{.upload_id = p.upload_id,
                          .datasets = static_cast<int64_t>(catalog.datasets.size()),
                          .records = scanned->Report.Records,
                          .quarantined = scanned->Report.Quarantined,
                          .ciphertext_sha256 = p.seal.ciphertext_sha256,
                          .ciphertext_size = p.seal.ciphertext_size,
                          .out = lastElement(out)};
    auto line = json::TryWrite(summary);
    if (!line || !env.Stdout(*line + "\n")) return refuse(ctx, env);
  } else {
    std::string table =
        "dataset_id\ttitle\tformat\tfiles\trecords\tattributes\tcompleteness %\tvalidity %\tduplicates %\tquality %\n";
    for (const auto& d : catalog.datasets) {
      table += d.dataset_id + "\t" + d.title + "\t" + d.format + "\t" + std::to_string(d.file_count) + "\t" +
               std::to_string(d.record_count) + "\t" + std::to_string(d.attribute_count) + "\t" +
               percent(d.completeness_bp) + "\t" + percent(d.validity_bp) + "\t" + percent(d.duplicate_bp) + "\t" +
               percent(d.quality_bp) + "\n";
    }
    if (!env.Stdout(AlignColumns(table))) return refuse(ctx, env);
  }
  std::vector<std::string_view> reasons;
  int64_t malformed = 0, oversize = 0;
  if (catalog.source.skipped) {
    for (const auto& s : *catalog.source.skipped) {
      reasons.push_back(s.reason);
      if (s.reason == pack::kSkipMalformed) malformed = s.count;
      if (s.reason == pack::kSkipOversize) oversize = s.count;
    }
  }
  if (!SkipNotes(env, reasons)) return refuse(ctx, env);
  if (!LeftOutLine(env, "pack", pack::kSkipMalformed, malformed, LeftOut::kMalformed) ||
      !LeftOutLine(env, "pack", pack::kSkipOversize, oversize, LeftOut::kOversize)) {
    return refuse(ctx, env);
  }
  for (const auto& limit : catalog.limits) {
    if (!env.Stderr(limit + "\n")) return refuse(ctx, env);
  }
  removeOut.Cancel();
  return 0;
}

}  // namespace vemra::cli
