// The bundle build: from a verified synthetic corpus to a gated, archived
// and published lab folder beside the seller's private folder.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>

#include "base/files/files.h"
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

Error outputExists() { return wrapped(kErrInvalidOptions, "output already exists"); }

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Out is looked at early (step 3) and made late (step 16): the name is
// created exclusively here, so nothing planted under it in between is ever
// written into, and its parents are reached without following a link.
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

// Where a build stands: what the gate failures must hand back.
struct run {
  const Context& ctx;
  Options& options;
  Report& report;
  bool gate_failed = false;
};

Status pipeline(run& b) {
  const Context& ctx = b.ctx;
  Options& o = b.options;
  Report& report = b.report;

  // 1-3: options, the real-data switch, and an output that must not exist
  // in any form (a dangling link included).
  if (!ValidOptions(o)) return Fail(kErrInvalidOptions);
  if (o.RealData) VEMRA_TRY(checkSwitch(*o.RealData));
  struct stat st;
  if (::lstat(o.Out.c_str(), &st) == 0) return Fail(outputExists());

  // 4-5: title and secret.
  if (o.Title.empty()) o.Title = std::string(kDefaultTitle);
  const bool generated = o.Secret.data.empty();
  SecretBytes secret(generated ? kMinSecretBytes : 0);
  if (generated) {
    VEMRA_TRY(SystemRandom(secret.span()));
  } else {
    secret = SecretBytes(o.Secret.data);
  }
  VEMRA_TRY(checkSecret(secret.view()));
  const SecretArray<32> pseudonym_key = derive(secret.view(), kPseudonymLabel);
  const SecretArray<32> session_key = derive(secret.view(), kScannerSessionLabel);

  // 6-7: sources and admission.
  std::map<std::string, std::vector<record>> sources;
  std::map<std::string, std::string> digests;
  VEMRA_ASSIGN(scanning::Engine engine, scanning::New(scanning::DefaultPolicy()));
  std::string route = "synthetic", admission = "verified-synthetic", consent;
  Provenance provenance;
  if (o.RealData) {
    VEMRA_ASSIGN(FolderSnapshot snap, folderSnapshot(o.Corpus));
    for (auto& [path, list] : snap.records) {
      if (list.empty()) continue;
      sources[path] = std::move(list);
      digests[path] = snap.digests.at(path);
    }
    if (sources.empty()) return Fail(wrapped(kErrInvalidOptions, "no supported records"));
    Result<Provenance> verified = verifySynthetic(snap.resolved, snap.record_folder, snap.digests);
    const bool synthetic = verified && verified->verified && o.Title == kDefaultTitle && o.Notes.empty();
    if (verified) {
      provenance = std::move(*verified);
    } else {
      provenance.files_sha256 = digests;
    }
    VEMRA_ASSIGN(Admission admitted,
                 admit(*o.RealData, snap.resolved, catalogDigest(snap.digests), synthetic, engine.Versions()));
    route = "consented-real-data";
    admission = admitted.scanner_admission;
    consent = admitted.consent_sha256;
  } else {
    const std::string dump = join(o.Corpus, "dump");
    const std::string folder = isFolder(dump) ? dump : o.Corpus;
    // A folder whose layout is no generated corpus's is refused before a
    // single record is read: reading a seller's folder in full only to
    // refuse it costs time and memory that grow with the data. A corpus
    // that is no folder at all fails the walk as before.
    if (isFolder(o.Corpus)) VEMRA_TRY(syntheticLayout(o.Corpus, folder));
    VEMRA_ASSIGN(std::vector<std::string> paths, sourceFiles(folder, o.Files));
    for (const std::string& path : paths) {
      VEMRA_TRY(ctx.Err());
      VEMRA_ASSIGN(FileRecords f, readFile(folder, path));
      if (f.records.empty()) continue;
      sources[path] = std::move(f.records);
      digests[path] = std::move(f.sha256);
    }
    if (sources.empty()) return Fail(wrapped(kErrInvalidOptions, "no supported records"));
    VEMRA_ASSIGN(provenance, verifySynthetic(o.Corpus, folder, digests));
  }

  // 8-10: selection, the scanner, and a title and notes that say nothing.
  std::vector<record> selected = stratified(sources, o.Records, o.Seed, o.Risk);
  VEMRA_ASSIGN(scanning::Session session, scanning::NewSession(session_key.span()));
  for (const std::string* text : {&o.Title, &o.Notes}) {
    if (TrimSpace(*text).empty()) continue;
    VEMRA_ASSIGN(Scanned scanned, protect(ctx, engine, session, *text));
    if (changed(scanned, *text)) return Fail(wrapped(kErrInvalidOptions, "title or notes carry sensitive values"));
  }

  // 11: the report's start.
  report.release_route = route;
  report.consent_receipt_sha256 = consent;
  report.scanner_admission = admission;
  report.title = o.Title;
  report.seed = o.Seed;
  report.scanner_versions = engine.Versions();
  report.provenance = provenance;

  // 12: protection, in selection order. The seller keeps the full protected
  // view; the dropped columns leave every released copy.
  const HmacSha256Key key(pseudonym_key.span());
  const Protection protection{key, engine, session, classifyColumn(), {}};
  ProtectCounts counts;
  std::vector<record> protectedRecords;
  std::vector<sellerLine> protectedLines;
  protectedRecords.reserve(selected.size());
  for (const record& r : selected) {
    VEMRA_TRY(ctx.Err());
    record p{r.file, r.index, {}, "", r.lineage};
    if (o.Risk) {
      if (auto column = o.Risk->SubjectKeys.find(r.file); column != o.Risk->SubjectKeys.end()) {
        p.subject = std::string(fieldValue(r.values, column->second));
      }
    }
    VEMRA_ASSIGN(p.values, protectValues(ctx, protection, r.values, counts));
    protectedLines.push_back({p.file, p.index, p.values});
    protectedRecords.push_back(std::move(p));
  }
  report.redactions_by_kind = std::move(counts.redactions_by_kind);
  report.values_removed_by_kind = std::move(counts.values_removed_by_kind);
  if (o.Risk) {
    for (record& p : protectedRecords) {
      for (const std::string& column : o.Risk->Drop) p.values.erase(column);
    }
  }

  // 13: bookkeeping and the split.
  report.subset_records = static_cast<int64_t>(protectedRecords.size());
  for (const record& p : protectedRecords) report.selection[p.file].push_back(p.index);
  Pools pools = split(protectedRecords, o.Seed);
  settleHoldout(pools);
  for (const auto& [path, list] : sources) {
    ::vemra::sampletest::Pools entry{indexes(pools.context, path), indexes(pools.fill_in, path),
                                     indexes(pools.holdout, path)};
    if (!entry.context.empty() || !entry.fill_in_targets.empty() || !entry.holdout.empty()) {
      report.pools[path] = std::move(entry);
    }
  }

  // 14: aliases and cards; from here on the lab-facing stages see aliases.
  std::vector<std::string> paths;
  for (const auto& [path, list] : sources) paths.push_back(path);
  const std::map<std::string, std::string> aliases = sourceAliases(paths);
  std::map<std::string, int64_t> seen;
  std::map<std::string, std::string> aliasDigests;
  for (const auto& [path, alias] : aliases) {
    report.source_names[alias] = path;
    seen[alias] = static_cast<int64_t>(sources.at(path).size());
    aliasDigests[alias] = digests.at(path);
  }
  std::vector<record> released = protectedRecords;
  for (record& r : released) r.file = aliases.at(r.file);
  const Pool context = aliased(pools.context, aliases);
  const Pool fillIn = aliased(pools.fill_in, aliases);
  const Pool holdout = aliased(pools.holdout, aliases);
  report.files = cards(seen, released, context, aliasDigests);
  if (o.Risk && o.Risk->OmitExamples) {
    for (FileCard& f : report.files) {
      if (!f.Fields) continue;
      for (FieldCard& c : *f.Fields) c.Examples.reset();
    }
  }

  // 15: tasks.
  const std::vector<Task> tasks = generate(context, fillIn, holdout, o.Tasks, o.Seed);
  if (tasks.empty()) return Fail(wrapped(kErrInvalidOptions, "no eligible fields for tasks"));
  withholdAnswerExamples(report.files, tasks);
  report.tasks = static_cast<int64_t>(tasks.size());
  for (const Task& t : tasks) ++report.tasks_by_kind[t.Kind];
  VEMRA_TRY(ctx.Err());

  // 16: the folders. The staging folder goes on every way out from here.
  VEMRA_ASSIGN(UniqueFd out, createOutput(o.Out));
  VEMRA_ASSIGN(std::string stagingName, makeStaging(out.get()));
  Cleanup dropStaging([&] { (void)files::RemoveTreeAt(out.get(), stagingName); });
  const std::string staging = join(o.Out, stagingName);
  const std::string lab = join(staging, "lab");
  const std::string seller = join(o.Out, "seller");
  VEMRA_TRY(makeFolderAt(out.get(), stagingName + "/lab", 0755));
  VEMRA_TRY(makeFolderAt(out.get(), "seller", 0700));

  // 17: the seller's files and the tasks.
  VEMRA_TRY(WriteJSONL(join(seller, "protected_records.jsonl"), protectedLines, 0600));
  if (generated) {
    report.secret_file = join(seller, "pseudonym.key");
    std::string hex = HexEncode(secret.view()) + "\n";
    Status written = WriteFileMode(report.secret_file, hex, 0600);
    Cleanse(hex.data(), hex.size());
    VEMRA_TRY(written);
  }
  VEMRA_TRY(WriteJSONL(join(lab, "tasks.jsonl"), tasks, 0644));
  std::vector<Answer> answers;
  for (const Task& t : tasks) answers.push_back({t.ID, t.answer});
  const std::string answersPath = join(seller, "answers.jsonl");
  VEMRA_TRY(WriteJSONL(answersPath, answers, 0600));
  std::vector<sellerLine> holdoutLines;
  std::vector<Values> holdoutValues;
  for (const auto& [alias, list] : holdout) {
    for (const record& r : list) {
      holdoutLines.push_back({report.source_names.at(alias), r.index, r.values});
      holdoutValues.push_back(r.values);
    }
  }
  VEMRA_TRY(WriteJSONL(join(seller, "holdout.jsonl"), holdoutLines, 0600));

  // 18: the lab texts.
  VEMRA_TRY(WriteJSON(join(lab, "data_card.json"), DataCardOf(o, report), 0644));
  VEMRA_TRY(WriteLabTexts(lab, o.Title));
  VEMRA_TRY(WriteFileMode(join(lab, "DATA_CARD.md"), CardMarkdown(o, report), 0644));
  VEMRA_TRY(ctx.Err());

  // 19-21: the manifest, then the gates over the lab exactly as the buyer
  // would receive it. A gate's refusal keeps the report for the seller.
  const std::string qualityPath = join(seller, "quality_report.json");
  auto gate = [&](Error e) {
    b.gate_failed = true;
    (void)WriteJSON(qualityPath, report, 0600);
    return Fail(std::move(e));
  };
  VEMRA_ASSIGN(report.manifest_root, WriteManifest(lab));
  ResidualResult residue = residual(ctx, engine, lab);
  VEMRA_TRY(residue.status);
  report.residual_findings_in_lab_files = std::move(residue.counts);
  VEMRA_ASSIGN(report.leak_check, leakCheck(lab, tasks, holdoutValues, answersPath));
  if (!report.leak_check.passed) return gate(kErrLeakCheck);
  for (const auto& [kind, count] : report.residual_findings_in_lab_files) {
    if (count > 0) return gate(kErrResidualFindings);
  }
  if (Status plan = validateRiskPlan(o.Risk); !plan) return gate(plan.error());
  if (Status subjects = checkSubjectKeys(*o.Risk, protectedRecords); !subjects) return gate(subjects.error());
  deid::RiskResult risk = assessPublicationRisk(ctx, lab, o.Risk, tasks, context, report.files);
  report.sample_risk = std::move(risk.report);
  if (!risk.status) return gate(risk.status.error());

  // 22: the archive, read back against the lab folder.
  const std::string archive = join(staging, kLabArchiveName);
  VEMRA_ASSIGN(std::string digest, TarDir(lab, archive));
  VEMRA_TRY(ReadbackBundle(archive, lab));
  VEMRA_TRY(ctx.Err());

  // 23: publication.
  for (const std::string& name : {std::string("lab"), std::string(kLabArchiveName)}) {
    if (::renameat2(out.get(), (stagingName + "/" + name).c_str(), out.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
      return Fail(SysError("rename", errno));
    }
  }
  report.lab_bundle = join(o.Out, kLabArchiveName);
  report.lab_bundle_sha256 = digest;
  VEMRA_TRY(WriteJSON(qualityPath, report, 0600));
  return Ok();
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
