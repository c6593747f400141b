/*
 * Keeps a report's checks, signs a statement from them, and stages the output records until they
 * can be moved to the destination. Records pass through per-dataset buffers into files of a
 * staging folder beside the destination; Publish makes them durable and renames them across, and
 * Discard, also run by the destructor, removes the staging folder. New comes first, then the
 * writes, then one Publish.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/files.h"
#include "platform/tidewell/verifykit/internal.h"

namespace vemra::verifykit {

void Report::Add(std::string_view id, bool passed) {
  Checks.push_back(format::Check{std::string(id), passed ? "pass" : "fail"});
}

bool Report::Passed() const {
  for (const format::Check& c : Checks)
    if (c.status != "pass") return false;
  return true;
}

vemra::Result<std::string> Report::Statement(const format::KeyFile& keys, std::string_view deal_id,
                                             std::string_view upload_id, int64_t verified_at) const {
  // The ids must match those the verifier stored in this report, so no statement is signed for
  // another upload or deal; a report whose catalog hash was never set is refused as well.
  if (catalog_sha256_.empty() || upload_id != upload_id_ || deal_id.empty() || deal_id != deal_id_)
    return Fail(kErrVerificationFailed);
  VEMRA_TRY(format::ValidateKeyFile(keys));
  SecretBytes sign(format::kEd25519SigningKeySize);
  if (!HexDecodeInto(keys.sign_priv, sign.span())) return Fail(kErrVerificationFailed);
  format::VerificationPredicate p;
  p.deal_id = std::string(deal_id);
  p.upload_id = std::string(upload_id);
  p.result = Result;
  p.checks = Checks;
  p.computed_top_root = ComputedTopRoot;
  p.verified_at = verified_at;
  return format::SignStatement(sign.view(), format::kCatalogFile, catalog_sha256_, format::kVerificationPredicateType, p);
}

namespace detail {
namespace {

constexpr size_t kFileBuffer = 8192;
// Descriptors the process needs besides the staged files.
constexpr rlim_t kSpareFiles = 64;

void raiseFileLimit(size_t files) {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = static_cast<rlim_t>(files) + kSpareFiles;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    // For 2 datasets want is 66: a soft limit of 50 rises to 66, or only to the hard limit if that
    // is lower.
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
    // A refusal shows later as a failed create, which fails the run.
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

vemra::Result<std::unique_ptr<Output>> Output::New(std::string_view dest, size_t datasets) {
  if (dest.empty()) return std::unique_ptr<Output>();
  auto parent = files::OpenParent(dest);
  if (!parent) return Fail(kErrVerificationFailed);
  struct stat st;
  std::string name = parent->name;
  // A link is examined itself, so a dangling one counts as existing; any error but ENOENT also
  // refuses, since absence is then not proved.
  if (::fstatat(parent->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    return Fail(kErrVerificationFailed);
  raiseFileLimit(datasets);
  std::unique_ptr<Output> o(new Output());
  o->parent_ = std::move(parent->dir);
  std::array<uint8_t, 12> rnd{};
  VEMRA_TRY(SystemRandom(rnd));
  o->stage_name_ = ".verifykit-" + HexEncode(rnd);
  o->dest_name_ = std::move(name);
  VEMRA_ASSIGN(o->stage_, files::CreatePrivateDirAt(o->parent_.get(), o->stage_name_));
  // Set only once the staging folder exists, so an earlier return leaves Discard nothing to
  // remove.
  o->live_ = true;
  return o;
}

Output::~Output() { Discard(); }

Status Output::flush(File& f) {
  Status s = WriteAll(f.fd.get(), f.buf);
  f.buf.clear();
  return s;
}

Status Output::Write(std::string_view dataset_id, std::string_view record) {
  auto it = files_.find(dataset_id);
  if (it == files_.end()) {
    VEMRA_ASSIGN(UniqueFd fd, files::CreatePrivateFileAt(stage_.get(), std::string(dataset_id) + ".jsonl"));
    it = files_.emplace(dataset_id, File{std::move(fd), {}}).first;
    it->second.buf.reserve(kFileBuffer);
  }
  File& f = it->second;
  // With 8000 bytes buffered, a 200-byte record would make 8201 and so flushes first. A record of
  // 8192 bytes or more cannot fit with its line feed and goes straight to the file, after the
  // flush that keeps the order.
  if (f.buf.size() + record.size() + 1 > kFileBuffer) VEMRA_TRY(flush(f));
  if (record.size() + 1 > kFileBuffer) {
    VEMRA_TRY(WriteAll(f.fd.get(), record));
    VEMRA_TRY(WriteAll(f.fd.get(), "\n"));
    return Ok();
  }
  f.buf.append(record);
  f.buf.push_back('\n');
  return Ok();
}

Status Output::Publish() {
  for (auto& [id, f] : files_) {
    VEMRA_TRY(flush(f));
    if (::fsync(f.fd.get()) != 0) return Fail(SysError("fsync", errno));
    // Release gives up the descriptor first, so File's destructor does not close it a second time.
    if (::close(f.fd.Release()) != 0) return Fail(SysError("close", errno));
  }
  // Created only after every file is synced and closed, so an error before this leaves no
  // destination behind.
  VEMRA_ASSIGN(UniqueFd dest, files::CreatePrivateDirAt(parent_.get(), dest_name_));
  for (auto& [id, f] : files_) {
    std::string name = id + ".jsonl";
    if (::renameat(stage_.get(), name.c_str(), dest.get(), name.c_str()) != 0) {
      Error err = SysError("rename", errno);
      (void)files::RemoveTreeAt(parent_.get(), dest_name_);
      return Fail(err);
    }
  }
  if (::fsync(dest.get()) != 0) {
    Error err = SysError("fsync", errno);
    (void)files::RemoveTreeAt(parent_.get(), dest_name_);
    return Fail(err);
  }
  return Ok();
}

void Output::Discard() {
  if (!live_) return;
  live_ = false;
  // After a successful Publish the files have been renamed away, so removing the staging folder
  // does not touch them.
  files_.clear();
  stage_.Reset();
  (void)files::RemoveTreeAt(parent_.get(), stage_name_);
}

}  // namespace detail
}  // namespace vemra::verifykit
