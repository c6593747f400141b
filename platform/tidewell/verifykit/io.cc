/*
 * Turns the key file into raw keys, opens and reads regular files with the verifier's own errors,
 * and carries decrypted bytes between threads through Pipe. In the pipe one mutex and one
 * condition variable guard a bounded queue: Write appends whole chunks, Read drains the front one
 * piece by piece, and CloseWrite or Discard ends the waiting. Chunks that Read has drained are
 * wiped and handed back to Write for reuse.
 */
#include <fcntl.h>

#include <cstring>

#include "base/files/files.h"
#include "platform/tidewell/verifykit/internal.h"

namespace vemra::verifykit::detail {

vemra::Result<Keys> keys(const format::KeyFile& file) {
  if (!format::ValidateKeyFile(file)) return Fail(kErrVerificationFailed);
  Keys k;
  k.sign = SecretBytes(format::kEd25519SigningKeySize);
  k.wrap = SecretBytes(format::kX25519KeySize);
  if (!HexDecodeInto(file.sign_priv, k.sign.span()) || !HexDecodeInto(file.wrap_priv, k.wrap.span()))
    return Fail(kErrVerificationFailed);
  // The 64 signing bytes are the 32-byte seed followed by its public half, so the substring from
  // 32 on is the public key.
  k.sign_public = std::string(k.sign.view().substr(format::kEd25519SeedSize));
  auto wrap_public = format::X25519PublicKey(k.wrap.view());
  if (!wrap_public) return Fail(kErrVerificationFailed);
  k.wrap_public = std::move(*wrap_public);
  return k;
}

namespace {
// The layer's refusals in the verifier's words.
Error regularError(const Error& err) {
  if (err.Is(files::kErrPathType)) return Error(kErrLinkOrDirectory);
  if (err.Is(files::kErrNotPrivate) || err.Is(files::kErrAmbiguousPath) || err.Is(files::kErrFileSize))
    return Error(kErrVerificationFailed);
  // Errors not listed above pass through unchanged.
  return err;
}
}  // namespace

vemra::Result<UniqueFd> openRegular(int dir, std::string_view name) {
  auto fd = files::OpenRegularFileAt(dir, name);
  if (!fd) return Fail(regularError(fd.error()));
  return std::move(*fd);
}

vemra::Result<std::string> readFile(int dir, std::string_view name, size_t limit) {
  auto bytes = files::ReadRegularFileAt(dir, name, limit);
  if (!bytes) return Fail(regularError(bytes.error()));
  return std::move(*bytes);
}

Reader contextReader(const Context& ctx, Reader r) {
  return [ctx, r = std::move(r)](std::span<uint8_t> out) -> vemra::Result<size_t> {
    // Checked before each read, so a finished context stops the run at the next read; one already
    // under way is not interrupted.
    VEMRA_TRY(ctx.Err());
    return r(out);
  };
}

Pipe::~Pipe() {
  for (std::string& s : queue_) Cleanse(s.data(), s.size());
}

Status Pipe::Write(std::string_view bytes) {
  std::unique_lock lock(mu_);
  // Discard must end this wait too, or a writer facing a full queue would hang once the reader has
  // stopped.
  cv_.wait(lock, [&] { return discard_ || queue_.size() < slots_; });
  if (discard_) return Ok();
  std::string chunk;
  if (!spare_.empty()) {
    chunk = std::move(spare_.back());
    spare_.pop_back();
  }
  chunk.assign(bytes);
  queue_.push_back(std::move(chunk));
  cv_.notify_all();
  return Ok();
}

void Pipe::CloseWrite(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  closed_ = true;
  err_ = std::move(err);
  cv_.notify_all();
}

vemra::Result<size_t> Pipe::Read(std::span<uint8_t> out) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
  // Queued chunks go out before the error or the end is reported, so the reader still gets what
  // was waiting at CloseWrite.
  if (queue_.empty()) {
    if (err_) return Fail(*err_);
    return size_t{0};
  }
  std::string& front = queue_.front();
  size_t n = std::min(out.size(), front.size() - offset_);
  std::memcpy(out.data(), front.data() + offset_, n);
  offset_ += n;
  // With a 10-byte chunk and a 4-byte buffer, reads return 4, 4 and 2; only the last frees the
  // slot and wakes a waiting writer.
  if (offset_ == front.size()) {
    // Decrypted records do not linger in freed buffers.
    Cleanse(front.data(), front.size());
    spare_.push_back(std::move(front));
    queue_.pop_front();
    offset_ = 0;
    cv_.notify_all();
  }
  return n;
}

void Pipe::Discard() {
  std::lock_guard lock(mu_);
  discard_ = true;
  for (std::string& s : queue_) Cleanse(s.data(), s.size());
  queue_.clear();
  offset_ = 0;
  cv_.notify_all();
}

std::optional<Error> Pipe::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
  return err_;
}

}  // namespace vemra::verifykit::detail

namespace vemra::verifykit {

vemra::Result<UniqueFd> OpenFolderFile(std::string_view dir, std::string_view name) {
  std::string d(dir);
  if (d.empty() || d.find('\0') != std::string::npos) return Fail(kErrVerificationFailed);
  UniqueFd folder(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return Fail(SysError("open", errno));
  return detail::openRegular(folder.get(), name);
}

}  // namespace vemra::verifykit
