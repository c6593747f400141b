#include "base/files/files.h"
#include "platform/cmd/vemra-data/recover.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "platform/tidewell/format/format.h"
#include "training/training.h"

namespace vemra::cli {
namespace {

// Outputs go through a temporary file linked into place: an existing name
// is never replaced.
const files::PublishOptions kNoReplace{.temp_prefix = ".recovery-", .replace = false};

Error inputError(const Error& e) {
  if (e.Is(files::kErrPathType) || e.Is(kErrNotExist)) return Error(kErrRecoveryInputType);
  if (e.Is(files::kErrNotPrivate)) return Error(kErrRecoveryInputIdentity);
  return e;
}

// The strict reading of one private JSON input: the canonical reader's rules
// (size, depth, duplicate keys, number range, nothing after the value), then
// the record with undeclared keys refused. The input may hold private keys.
template <class T>
Status recoveryDecode(const std::string& path, T* record) {
  VEMRA_ASSIGN(std::string bytes, recoveryRead(path, kMaxRecoveryInput, /*private_file=*/true));
  Cleanup clear([&bytes] { Cleanse(bytes.data(), bytes.size()); });
  VEMRA_TRY(training::Check(bytes));
  if (!recovery::DecodeRecord(bytes, record)) return Fail(kErrRecoveryInputJSON);
  return Ok();
}

Result<SecretBytes> readPassword(const std::string& path) {
  VEMRA_ASSIGN(std::string bytes, recoveryRead(path, recovery::kMaxPassword, /*private_file=*/true));
  // Every byte as it stands, a final newline included.
  SecretBytes password(bytes);
  Cleanse(bytes.data(), bytes.size());
  if (password.size() < recovery::kMinPassword) return Fail(kErrRecoveryInputSize);
  return password;
}

Status publishRecoveryFile(const std::string& path, std::string_view bytes) {
  return files::PublishPrivateFile(path, bytes, kNoReplace);
}

Status runBackup(const Context& ctx, std::string_view password, const std::string& state_path,
                 const std::string& out) {
  recovery::BackupState state;
  VEMRA_TRY(recoveryDecode(state_path, &state));
  VEMRA_ASSIGN(std::string file, recovery::EncryptBackup(ctx, password, state));
  VEMRA_TRY(ctx.Err());
  return publishRecoveryFile(out, file);
}

// The restore is built in a work folder beside its final name and renamed
// into place once whole, so the name holds a whole restore or nothing.
constexpr std::string_view kRestoreWorkPrefix = ".recovery-restore-";

Status runRestore(const Context& ctx, std::string_view password, const std::string& context_path,
                  const std::string& backup_path, const std::string& out) {
  recoveryContext context;
  VEMRA_TRY(recoveryDecode(context_path, &context));
  VEMRA_ASSIGN(std::string backup, recoveryRead(backup_path, kMaxRecoveryInput, /*private_file=*/false));
  VEMRA_ASSIGN(recovery::BackupState state, recovery::RestoreBackup(ctx, backup, password, context.policy));
  VEMRA_TRY(verifyRecoveryContext(state, context));
  VEMRA_TRY(ctx.Err());

  // The name must be free before anything is written; a refusal from here
  // on removes the work folder with what was written into it.
  VEMRA_ASSIGN(files::PrivateParent parent, files::OpenParent(out));
  struct stat taken;
  if (::fstatat(parent.dir.get(), parent.name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
    return Fail(SysError("mkdir", EEXIST));
  }
  VEMRA_ASSIGN(std::string absolute, files::AbsolutePath(out));
  const std::string folder = absolute.substr(0, std::max<size_t>(absolute.rfind('/'), 1));
  VEMRA_ASSIGN(files::WorkFolder work, files::WorkFolder::Create(folder, kRestoreWorkPrefix));
  const std::string built = JoinPath(folder, work.name());
  for (const recovery::KeyVersion& k : state.keys) {
    VEMRA_TRY(ctx.Err());
    VEMRA_TRY(format::SaveKeyFile(k.keys, built + Format("/version-%llu.json",
                                                         static_cast<unsigned long long>(k.version)),
                                  /*replace=*/false));
  }
  recoveryEvidence evidence{.schema = std::string(kRecoveryEvidenceSchema),
                            .account = state.account,
                            .origin = state.origin,
                            .epoch = state.epoch,
                            .publication = context.publication.current,
                            .artifacts = state.artifacts};
  VEMRA_TRY(publishRecoveryFile(built + "/recovery.json", json::Write(evidence)));
  VEMRA_TRY(ctx.Err());
  return work.Publish(parent.name);
}

int usageError(const Env& env) {
  env.Stderr(kRecoverUsage);
  return 2;
}

}  // namespace

Result<std::string> recoveryRead(const std::string& path, size_t limit, bool private_file) {
  Result<UniqueFd> fd = private_file ? files::OpenPrivateFile(path) : files::OpenRegularFile(path);
  if (!fd) return Fail(inputError(fd.error()));
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return Fail(kErrRecoveryInputIdentity);
  // One byte beyond the limit (or beyond the size the file had) shows a file
  // too large or still growing. The buffer is reserved whole and never
  // inline, so neither growth nor a move leaves a copy of a secret behind.
  const size_t room = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit) + 1;
  std::string bytes;
  bytes.reserve(std::max<size_t>(room, 64));
  bytes.resize(room);
  Cleanup clear([&bytes] { Cleanse(bytes.data(), bytes.size()); });
  Result<size_t> n = ReadFull(FdReader(fd->get()), std::span(reinterpret_cast<uint8_t*>(bytes.data()), room));
  if (!n) return Fail(n.error());
  if (*n == room) return Fail(kErrRecoveryInputSize);
  bytes.resize(*n);
  clear.Cancel();
  return bytes;
}

Status verifyRecoveryContext(const recovery::BackupState& state, const recoveryContext& context) {
  const recovery::PublicationTrust& publication = context.publication;
  if (context.schema != kRecoveryContextSchema || publication.account != state.account ||
      publication.origin != state.origin || context.artifact_paths.size() != state.artifacts.size()) {
    return Fail(kErrRecoveryContextBinding);
  }
  if (publication.keys.size() != context.policy.keys.size()) return Fail(kErrRecoveryKeySet);
  for (const recovery::KeyIdentity& k : context.policy.keys) {
    std::optional<std::string> sign = HexDecode(k.public_keys.sign);
    auto trusted = publication.keys.find(std::to_string(k.version));
    if (!sign || sign->size() != format::kEd25519PublicKeySize || trusted == publication.keys.end() ||
        trusted->second.data != *sign) {
      return Fail(kErrRecoveryKeyIdentity);
    }
  }

  std::map<std::string, std::string> artifacts;
  size_t total = 0;
  for (const recovery::ArtifactBinding& a : state.artifacts) {
    auto path = context.artifact_paths.find(a.id);
    if (path == context.artifact_paths.end()) return Fail(kErrRecoveryMissingArtifact);
    // Read within what is left of the budget, so the files together never
    // take more memory than it.
    const size_t left = kMaxArtifactsTotal - total;
    Result<std::string> bytes = recoveryRead(path->second, std::min(kMaxArtifactInput, left), false);
    if (!bytes) {
      bool over_budget = bytes.error().Is(kErrRecoveryInputSize) && left < kMaxArtifactInput;
      return Fail(over_budget ? Error(kErrRecoveryArtifactBudget) : bytes.error());
    }
    total += bytes->size();
    artifacts.emplace(a.id, std::move(*bytes));
  }
  VEMRA_TRY(recovery::VerifyPublishedArtifacts(context.history, artifacts, publication));

  std::map<std::string_view, const recovery::PublicationReceipt*> latest;
  for (const recovery::PublicationReceipt& r : context.history) latest.insert_or_assign(r.artifact_id, &r);
  for (const recovery::ArtifactBinding& a : state.artifacts) {
    auto r = latest.find(a.id);
    if (r == latest.end() || r->second->artifact_root != a.sha256 ||
        r->second->key_version != std::to_string(a.key_version)) {
      return Fail(kErrRecoveryHistoricalBinding);
    }
  }
  return Ok();
}

int recoverCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return env.Stdout(kRecoverUsage) ? 0 : 1;
  if (args.empty() || (args[0] != "backup" && args[0] != "restore")) return usageError(env);
  const bool backup = args[0] == "backup";

  std::string password_file, out, state, backup_file, context;
  std::vector<Flag> flags = {{"password-file", &password_file, "private password file"}, {"out", &out, "new output"}};
  if (backup) {
    flags.push_back({"state", &state, "private versioned backup state"});
  } else {
    flags.push_back({"backup", &backup_file, "encrypted backup"});
    flags.push_back({"context", &context, "independent current trust context"});
  }
  auto rest = ParseFlags("recover " + args[0], flags, std::span(args).subspan(1), DiscardWriter());
  if (!rest && rest.error().Is(kErrHelp)) return env.Stdout(kRecoverUsage) ? 0 : 1;
  if (!rest || !rest->empty() || password_file.empty() || out.empty() ||
      (backup ? state.empty() : backup_file.empty() || context.empty())) {
    return usageError(env);
  }

  // Cleared on every way out, with everything decrypted (KeyFile zeroes its
  // texts when it goes).
  Result<SecretBytes> password = readPassword(password_file);
  Status done = password ? ctx.Err() : Status(Fail(password.error()));
  if (done) {
    done = backup ? runBackup(ctx, password->view(), state, out)
                  : runRestore(ctx, password->view(), context, backup_file, out);
  }
  if (!done) {
    env.Stderr(kRecoveryRefusal);
    return 1;
  }
  return env.Stdout(kRecoverySuccess) ? 0 : 1;
}

void RegisterRecoverCommand() {
  Register({.Name = "recover", .Summary = std::string(kRecoverSummary), .Run = recoverCommand});
}

}  // namespace vemra::cli
