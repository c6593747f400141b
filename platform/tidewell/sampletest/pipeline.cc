// The bundle build: from a verified synthetic corpus to a gated, archived
// and published lab folder beside the seller's private folder.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>

#include "base/files/files.h"
#include "platform/tidewell/labformat/labformat.h"
#include "platform/tidewell/sampletest/internal.h"

namespace vemra::sampletest::detail {
namespace {

// One line of the seller's record files.
struct sellerLine {
  std::string file;
  int64_t index = 0;
  Values record;
};
VEMRA_JSON_FIELDS(sellerLine, VEMRA_F(file), VEMRA_F(index), VEMRA_F(record))

Error wrapped(const ErrorCode& code, std::string_view detail) {
  return Error(code, std::string(code.text) + ": " + std::string(detail));
}

Error outputExists() {
  return Error(kErrOutputExists).Under(kErrInvalidOptions).WithText(std::string(kErrInvalidOptions.text) +
                                                                       ": output already exists");
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Out is looked at early (by checkOptions) and made late (by makeFolders):
// the name is created exclusively here, so nothing planted under it in between is ever
// written into, and its parents are reached following only trusted links.
Result<UniqueFd> createOutput(std::string_view out) {
  VEMRA_ASSIGN(std::string abs, files::AbsolutePath(out));
  const size_t slash = abs.rfind('/');
  const std::string name = abs.substr(slash + 1);
  if (name.empty()) return Fail(outputExists());
  VEMRA_ASSIGN(UniqueFd parent, files::MakePrivateDirs(slash == 0 ? "/" : abs.substr(0, slash)));
  if (::mkdirat(parent.get(), name.c_str(), 0755) != 0) {
    return Fail(errno == EEXIST ? outputExists() : SysError("mkdir", errno));
  }
  // The parent admits nobody else to rename what is in it, so the mode set
  // by name reaches the new folder whatever the umask made of it.
  if (::fchmodat(parent.get(), name.c_str(), 0755, 0) != 0) return Fail(SysError("chmod", errno));
  UniqueFd fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", errno));
  return fd;
}

namespace {

// Removes the archive, then the lab folder, from the Out folder open at
// `out`; either may be missing already.
Status withdrawLabAt(int out) {
  const std::string archive(kLabArchiveName);
  if (::unlinkat(out, archive.c_str(), 0) != 0 && errno != ENOENT) return Fail(SysError("unlink", errno));
  Status lab = files::RemoveTreeAt(out, labformat::kLabFolder);
  if (!lab && !lab.error().Is(kErrNotExist)) return lab;
  return Ok();
}

// A new folder below `dir` with exactly `mode`.
Status makeFolderAt(int dir, const std::string& name, mode_t mode) {
  if (::mkdirat(dir, name.c_str(), mode) != 0) return Fail(SysError("mkdir", errno));
  if (::fchmodat(dir, name.c_str(), mode, 0) != 0) return Fail(SysError("chmod", errno));
  return Ok();
}

// ".staging-" and random digits, created new in Out.
Result<std::string> makeStaging(int out) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::array<uint8_t, 8> r;
    VEMRA_TRY(SystemRandom(r));
    uint64_t v = 0;
    for (uint8_t b : r) v = (v << 8) | b;
    std::string name = Format(".staging-%" PRIu64, v);
    if (::mkdirat(out, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return Fail(SysError("mkdir", errno));
  }
  return Fail(files::kErrTempCollision);
}

// The copies of a pool's records with each source path replaced by its
// alias.
Pool aliased(const Pool& pool, const std::map<std::string, std::string>& aliases) {
  Pool out;
  for (const auto& [path, list] : pool) {
    std::vector<record>& to = out[aliases.at(path)];
    for (record r : list) {
      r.file = aliases.at(path);
      to.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<int64_t> indexes(const Pool& pool, const std::string& path) {
  std::vector<int64_t> out;
  if (auto it = pool.find(path); it != pool.end()) {
    for (const record& r : it->second) out.push_back(r.index);
  }
  return out;
}

// The secret of a build and the two keys derived from it.
struct buildKeys {
  bool generated = false;  // drawn here; the seller keeps it
  SecretBytes secret;
  SecretArray<32> pseudonym;
  SecretArray<32> session;
};

// What the build reads: the records and digests of each source path, and
// how the folder was admitted.
struct admittedSources {
  std::map<std::string, std::vector<record>> records;
  std::map<std::string, std::string> digests;
  std::string route = "synthetic", admission = "verified-synthetic", consent;
  Provenance provenance;
};

// The protected records in selection order, and the seller's lines of them.
struct protectedSet {
  std::vector<record> records;
  std::vector<sellerLine> lines;
};

// The pools as the lab-facing stages see them: keyed by source alias.
struct releasedPools {
  Pool context;
  Pool fill_in;
  Pool holdout;
};

// Out, its staging folder and the paths inside.
struct bundleFolders {
  UniqueFd out;
  std::string staging_name;
  std::string staging;
  std::string lab;
  std::string seller;
};

// The options, the real-data switch, an output that must not exist in any
// form (a dangling link included), and the default title.
Status checkOptions(Options& o) {
  if (!ValidOptions(o)) return Fail(kErrInvalidOptions);
  if (o.RealData) VEMRA_TRY(checkSwitch(*o.RealData));
  struct stat st;
  if (::lstat(o.Out.c_str(), &st) == 0) return Fail(outputExists());
  if (o.Title.empty()) o.Title = std::string(kDefaultTitle);
  return Ok();
}

Result<buildKeys> makeKeys(const Options& o) {
  buildKeys k;
  k.generated = o.Secret.data.empty();
  if (k.generated) {
    k.secret = SecretBytes(kMinSecretBytes);
    VEMRA_TRY(SystemRandom(k.secret.span()));
  } else {
    k.secret = SecretBytes(o.Secret.data);
  }
  VEMRA_TRY(checkSecret(k.secret.view()));
  k.pseudonym = derive(k.secret.view(), kPseudonymLabel);
  k.session = derive(k.secret.view(), kScannerSessionLabel);
  return k;
}

// The real-data route: the folder snapshot, its verdict recorded, and the
// admission of the consented folder.
Result<admittedSources> consentedSources(const Options& o, const scanning::Engine& engine) {
  admittedSources s;
  VEMRA_ASSIGN(FolderSnapshot snap, folderSnapshot(o.Corpus));
  for (auto& [path, list] : snap.records) {
    if (list.empty()) continue;
    s.records[path] = std::move(list);
    s.digests[path] = snap.digests.at(path);
  }
  if (s.records.empty()) return Fail(wrapped(kErrInvalidOptions, "no supported records"));
  Result<Provenance> verified =
      verifySynthetic(Context::Background(), snap.resolved, snap.record_folder, snap.digests);
  const bool synthetic = verified && verified->verified && o.Title == kDefaultTitle && o.Notes.empty();
  if (verified) {
    s.provenance = std::move(*verified);
  } else {
    s.provenance.files_sha256 = s.digests;
  }
  VEMRA_ASSIGN(Admission admitted,
               admit(*o.RealData, snap.resolved, catalogDigest(snap.digests), synthetic, engine.Versions()));
  s.route = "consented-real-data";
  s.admission = admitted.scanner_admission;
  s.consent = admitted.consent_sha256;
  return s;
}

// The synthetic route: a generated corpus, proved the generator's own.
Result<admittedSources> syntheticSources(const Context& ctx, const Options& o) {
  admittedSources s;
  const std::string dump = JoinPath(o.Corpus, "dump");
  const std::string folder = isFolder(dump) ? dump : o.Corpus;
  // A folder whose layout is no generated corpus's is refused before a
  // single record is read: reading a seller's folder in full only to
  // refuse it costs time and memory that grow with the data. A corpus
  // that is no folder at all fails the walk as before.
  if (isFolder(o.Corpus)) VEMRA_TRY(syntheticLayout(o.Corpus, folder));
  VEMRA_TRY(ctx.Err());
  VEMRA_ASSIGN(std::vector<std::string> paths, sourceFiles(folder, o.Files));
  for (const std::string& path : paths) {
    VEMRA_TRY(ctx.Err());
    VEMRA_ASSIGN(FileRecords f, readFile(folder, path));
    if (f.records.empty()) continue;
    s.records[path] = std::move(f.records);
    s.digests[path] = std::move(f.sha256);
  }
  if (s.records.empty()) return Fail(wrapped(kErrInvalidOptions, "no supported records"));
  VEMRA_TRY(ctx.Err());
  VEMRA_ASSIGN(s.provenance, verifySynthetic(ctx, o.Corpus, folder, s.digests));
  return s;
}

// A title and notes that say nothing the scanner finds.
Status checkTexts(const Context& ctx, const scanning::Engine& engine, scanning::Session& session,
                  const Options& o) {
  for (const std::string* text : {&o.Title, &o.Notes}) {
    if (TrimSpace(*text).empty()) continue;
    VEMRA_ASSIGN(Scanned scanned, protect(ctx, engine, session, *text));
    if (changed(scanned, *text)) return Fail(wrapped(kErrInvalidOptions, "title or notes carry sensitive values"));
  }
  return Ok();
}

void startReport(Report& report, const Options& o, const admittedSources& s, const scanning::Engine& engine) {
  report.release_route = s.route;
  report.consent_receipt_sha256 = s.consent;
  report.scanner_admission = s.admission;
  report.title = o.Title;
  report.seed = o.Seed;
  report.scanner_versions = engine.Versions();
  report.provenance = s.provenance;
}

// Protection, in selection order. The seller keeps the full protected
// view; the dropped columns leave every released copy.
Result<protectedSet> protectSelected(const Context& ctx, const Options& o, const Protection& protection,
                                     const std::vector<record>& selected, Report& report) {
  ProtectCounts counts;
  protectedSet out;
  out.records.reserve(selected.size());
  for (const record& r : selected) {
    VEMRA_TRY(ctx.Err());
    record p{r.file, r.index, {}, "", r.lineage};
    if (o.Risk) {
      if (auto column = o.Risk->SubjectKeys.find(r.file); column != o.Risk->SubjectKeys.end()) {
        p.subject = std::string(fieldValue(r.values, column->second));
      }
    }
    VEMRA_ASSIGN(p.values, protectValues(ctx, protection, r.values, counts));
    out.lines.push_back({p.file, p.index, p.values});
    out.records.push_back(std::move(p));
  }
  report.redactions_by_kind = std::move(counts.redactions_by_kind);
  report.values_removed_by_kind = std::move(counts.values_removed_by_kind);
  if (o.Risk) {
    for (record& p : out.records) {
      for (const std::string& column : o.Risk->Drop) p.values.erase(column);
    }
  }
  return out;
}

// Bookkeeping and the split into context, fill-in and hold-out pools.
Pools poolRecords(const std::vector<record>& records, const admittedSources& s, int64_t seed, Report& report) {
  report.subset_records = static_cast<int64_t>(records.size());
  for (const record& p : records) report.selection[p.file].push_back(p.index);
  Pools pools = split(records, seed);
  settleHoldout(pools);
  for (const auto& [path, list] : s.records) {
    ::vemra::sampletest::Pools entry{indexes(pools.context, path), indexes(pools.fill_in, path),
                                     indexes(pools.holdout, path)};
    if (!entry.context.empty() || !entry.fill_in_targets.empty() || !entry.holdout.empty()) {
      report.pools[path] = std::move(entry);
    }
  }
  return pools;
}

// Aliases and cards; from here on the lab-facing stages see aliases.
releasedPools releaseAliased(const admittedSources& s, const std::vector<record>& records, const Pools& pools,
                             const Options& o, Report& report) {
  std::vector<std::string> paths;
  for (const auto& [path, list] : s.records) paths.push_back(path);
  const std::map<std::string, std::string> aliases = sourceAliases(paths);
  std::map<std::string, int64_t> seen;
  std::map<std::string, std::string> aliasDigests;
  for (const auto& [path, alias] : aliases) {
    report.source_names[alias] = path;
    seen[alias] = static_cast<int64_t>(s.records.at(path).size());
    aliasDigests[alias] = s.digests.at(path);
  }
  std::vector<record> released = records;
  for (record& r : released) r.file = aliases.at(r.file);
  releasedPools out{aliased(pools.context, aliases), aliased(pools.fill_in, aliases),
                    aliased(pools.holdout, aliases)};
  report.files = cards(seen, released, out.context, aliasDigests);
  if (o.Risk && o.Risk->OmitExamples) {
    for (FileCard& f : report.files) {
      if (!f.Fields) continue;
      for (FieldCard& c : *f.Fields) c.Examples.reset();
    }
  }
  return out;
}

Result<std::vector<Task>> makeTasks(const Context& ctx, const releasedPools& pools, const Options& o,
                                    Report& report) {
  VEMRA_ASSIGN(std::vector<Task> tasks, generate(ctx, pools.context, pools.fill_in, pools.holdout, o.Tasks, o.Seed));
  if (tasks.empty()) return Fail(wrapped(kErrInvalidOptions, "no eligible fields for tasks"));
  withholdAnswerExamples(report.files, tasks);
  report.tasks = static_cast<int64_t>(tasks.size());
  for (const Task& t : tasks) ++report.tasks_by_kind[t.Kind];
  VEMRA_TRY(ctx.Err());
  return tasks;
}

// Out, the staging folder with its lab/, and Out/seller/.
Result<bundleFolders> makeFolders(const std::string& out) {
  bundleFolders f;
  VEMRA_ASSIGN(f.out, createOutput(out));
  VEMRA_ASSIGN(f.staging_name, makeStaging(f.out.get()));
  f.staging = JoinPath(out, f.staging_name);
  f.lab = JoinPath(f.staging, labformat::kLabFolder);
  f.seller = JoinPath(out, labformat::kSellerFolder);
  return f;
}

// The seller's files and the tasks; gives back the hold-out values in the
// order written, for the leak check.
Result<std::vector<Values>> writeSellerFiles(const bundleFolders& f, const buildKeys& keys,
                                             const protectedSet& records, const std::vector<Task>& tasks,
                                             const Pool& holdout, Report& report) {
  VEMRA_TRY(WriteJSONL(JoinPath(f.seller, labformat::kProtectedRecordsFile), records.lines, 0600));
  if (keys.generated) {
    report.secret_file = JoinPath(f.seller, "pseudonym.key");
    std::string hex = HexEncode(keys.secret.view()) + "\n";
    Status written = WriteFileMode(report.secret_file, hex, 0600);
    Cleanse(hex.data(), hex.size());
    VEMRA_TRY(written);
  }
  VEMRA_TRY(WriteJSONL(JoinPath(f.lab, labformat::kTasksFile), tasks, 0644));
  std::vector<Answer> answers;
  for (const Task& t : tasks) answers.push_back({t.ID, t.answer});
  VEMRA_TRY(WriteJSONL(JoinPath(f.seller, labformat::kAnswersFile), answers, 0600));
  std::vector<sellerLine> holdoutLines;
  std::vector<Values> holdoutValues;
  for (const auto& [alias, list] : holdout) {
    for (const record& r : list) {
      holdoutLines.push_back({report.source_names.at(alias), r.index, r.values});
      holdoutValues.push_back(r.values);
    }
  }
  VEMRA_TRY(WriteJSONL(JoinPath(f.seller, labformat::kHoldoutFile), holdoutLines, 0600));
  return holdoutValues;
}

Status writeLab(const Context& ctx, const bundleFolders& f, const Options& o, const Report& report) {
  VEMRA_TRY(WriteJSON(JoinPath(f.lab, labformat::kDataCardFile), DataCardOf(o, report), 0644));
  VEMRA_TRY(WriteLabTexts(f.lab, o.Title));
  VEMRA_TRY(WriteFileMode(JoinPath(f.lab, labformat::kDataCardText), CardMarkdown(o, report), 0644));
  return ctx.Err();
}

// Where a build stands: what the gate failures must hand back.
struct run {
  const Context& ctx;
  Options& options;
  Report& report;
  bool gate_failed = false;
};

// The manifest, then the gates over the lab exactly as the buyer would
// receive it. A gate's refusal keeps the report for the seller.
Status runGates(run& b, const bundleFolders& f, const scanning::Engine& engine, const std::vector<Task>& tasks,
                const std::vector<Values>& holdout, const std::vector<record>& records, const Pool& context) {
  const Options& o = b.options;
  Report& report = b.report;
  auto gate = [&](Error e) {
    b.gate_failed = true;
    (void)WriteJSON(JoinPath(f.seller, labformat::kQualityReportFile), report, 0600);
    return Fail(std::move(e));
  };
  VEMRA_ASSIGN(report.manifest_root, WriteManifest(f.lab));
  ResidualResult residue = residual(b.ctx, engine, f.lab);
  VEMRA_TRY(residue.status);
  report.residual_findings_in_lab_files = std::move(residue.counts);
  VEMRA_TRY(b.ctx.Err());
  VEMRA_ASSIGN(report.leak_check, leakCheck(f.lab, tasks, holdout, JoinPath(f.seller, labformat::kAnswersFile)));
  VEMRA_TRY(b.ctx.Err());
  if (!report.leak_check.passed) return gate(kErrLeakCheck);
  for (const auto& [kind, count] : report.residual_findings_in_lab_files) {
    if (count > 0) return gate(kErrResidualFindings);
  }
  if (Status plan = validateRiskPlan(o.Risk); !plan) return gate(plan.error());
  if (Status subjects = checkSubjectKeys(*o.Risk, records); !subjects) return gate(subjects.error());
  deid::RiskResult risk = assessPublicationRisk(b.ctx, f.lab, o.Risk, tasks, context, report.files);
  report.sample_risk = std::move(risk.report);
  if (!risk.status) return gate(risk.status.error());
  return Ok();
}

// The archive, read back against the lab folder, then publication. A
// failure part-way takes back what was moved into place, so a failed build
// never leaves Out/lab or the archive.
Status publish(const Context& ctx, const bundleFolders& f, const std::string& out, Report& report) {
  const std::string archive = JoinPath(f.staging, kLabArchiveName);
  VEMRA_ASSIGN(std::string digest, TarDir(f.lab, archive));
  VEMRA_TRY(ReadbackBundle(archive, f.lab));
  VEMRA_TRY(ctx.Err());
  Cleanup withdraw([&] { (void)withdrawLabAt(f.out.get()); });
  for (const std::string& name : {std::string(labformat::kLabFolder), std::string(kLabArchiveName)}) {
    if (::renameat2(f.out.get(), (f.staging_name + "/" + name).c_str(), f.out.get(), name.c_str(),
                    RENAME_NOREPLACE) != 0) {
      return Fail(SysError("rename", errno));
    }
  }
  report.lab_bundle = JoinPath(out, kLabArchiveName);
  report.lab_bundle_sha256 = digest;
  VEMRA_TRY(WriteJSON(JoinPath(f.seller, labformat::kQualityReportFile), report, 0600));
  withdraw.Cancel();
  return Ok();
}

Status pipeline(run& b) {
  const Context& ctx = b.ctx;
  Options& o = b.options;
  Report& report = b.report;

  VEMRA_TRY(checkOptions(o));
  VEMRA_ASSIGN(buildKeys keys, makeKeys(o));
  VEMRA_ASSIGN(scanning::Engine engine, scanning::New(scanning::DefaultPolicy()));
  VEMRA_ASSIGN(admittedSources sources, o.RealData ? consentedSources(o, engine) : syntheticSources(ctx, o));

  // Between the stages too: an interrupt ends the build within one stage.
  VEMRA_TRY(ctx.Err());
  std::vector<record> selected = stratified(sources.records, o.Records, o.Seed, o.Risk);
  VEMRA_TRY(ctx.Err());
  VEMRA_ASSIGN(scanning::Session session, scanning::NewSession(keys.session.span()));
  VEMRA_TRY(checkTexts(ctx, engine, session, o));
  startReport(report, o, sources, engine);

  const HmacSha256Key key(keys.pseudonym.span());
  const Protection protection{key, engine, session, classifyColumn(), {}};
  VEMRA_ASSIGN(protectedSet records, protectSelected(ctx, o, protection, selected, report));
  const Pools pools = poolRecords(records.records, sources, o.Seed, report);
  const releasedPools released = releaseAliased(sources, records.records, pools, o, report);
  VEMRA_TRY(ctx.Err());
  VEMRA_ASSIGN(std::vector<Task> tasks, makeTasks(ctx, released, o, report));

  // The staging folder goes on every way out from here.
  VEMRA_ASSIGN(bundleFolders folders, makeFolders(o.Out));
  Cleanup dropStaging([&] { (void)files::RemoveTreeAt(folders.out.get(), folders.staging_name); });
  VEMRA_TRY(makeFolderAt(folders.out.get(), JoinPath(folders.staging_name, labformat::kLabFolder), 0755));
  VEMRA_TRY(makeFolderAt(folders.out.get(), std::string(labformat::kSellerFolder), 0700));

  VEMRA_ASSIGN(std::vector<Values> holdout,
               writeSellerFiles(folders, keys, records, tasks, released.holdout, report));
  VEMRA_TRY(ctx.Err());
  VEMRA_TRY(writeLab(ctx, folders, o, report));
  VEMRA_TRY(runGates(b, folders, engine, tasks, holdout, records.records, released.context));
  VEMRA_TRY(ctx.Err());
  return publish(ctx, folders, o.Out, report);
}

}  // namespace

BuildResult buildPrepared(const Context& ctx, Options options) {
  Cleanup clear([&] { Cleanse(options.Secret.data.data(), options.Secret.data.size()); });
  BuildResult out;
  run b{ctx, options, out.report};
  out.status = pipeline(b);
  if (!out.status && !b.gate_failed) out.report = Report{};
  return out;
}

}  // namespace vemra::sampletest::detail

namespace vemra::sampletest {

Status WithdrawLab(std::string_view out) {
  VEMRA_ASSIGN(files::PrivateParent lab, files::OpenParent(JoinPath(out, labformat::kLabFolder)));
  return detail::withdrawLabAt(lab.dir.get());
}

}  // namespace vemra::sampletest
