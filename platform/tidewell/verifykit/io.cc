#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/tidewell/verifykit/internal.h"

namespace vemra::verifykit::detail {

vemra::Result<Keys> keys(const format::KeyFile& file) {
  if (!format::ValidateKeyFile(file)) return Fail(kErrVerificationFailed);
  Keys k;
  k.sign = SecretBytes(format::kEd25519SigningKeySize);
  k.wrap = SecretBytes(format::kX25519KeySize);
  if (!HexDecodeInto(file.sign_priv, k.sign.span()) || !HexDecodeInto(file.wrap_priv, k.wrap.span()))
    return Fail(kErrVerificationFailed);
  k.sign_public = std::string(k.sign.view().substr(format::kEd25519SeedSize));
  auto wrap_public = format::X25519PublicKey(k.wrap.view());
  if (!wrap_public) return Fail(kErrVerificationFailed);
  k.wrap_public = std::move(*wrap_public);
  return k;
}

vemra::Result<UniqueFd> openRegular(int dir, std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos)
    return Fail(kErrVerificationFailed);
  std::string n(name);
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  int fd;
  do {
    fd = ::openat(dir, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP || errno == EISDIR) return Fail(kErrLinkOrDirectory);
    return Fail(SysError("open", errno));
  }
  UniqueFd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", errno));
  if (S_ISDIR(st.st_mode)) return Fail(kErrLinkOrDirectory);
  if (!S_ISREG(st.st_mode)) return Fail(kErrVerificationFailed);
  // Reads should block as usual from here on.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(SysError("fcntl", errno));
  return f;
}

vemra::Result<std::string> readFile(int dir, std::string_view name, size_t limit) {
  VEMRA_ASSIGN(UniqueFd fd, openRegular(dir, name));
  std::string out;
  out.resize(limit + 1);
  VEMRA_ASSIGN(size_t n, ReadFull(FdReader(fd.get()), std::span(reinterpret_cast<uint8_t*>(out.data()), out.size())));
  if (n > limit) return Fail(kErrVerificationFailed);
  out.resize(n);
  return out;
}

Reader contextReader(const Context& ctx, Reader r) {
  return [ctx, r = std::move(r)](std::span<uint8_t> out) -> vemra::Result<size_t> {
    VEMRA_TRY(ctx.Err());
    return r(out);
  };
}

Pipe::~Pipe() {
  for (std::string& s : queue_) Cleanse(s.data(), s.size());
}

bool Pipe::Write(std::string_view bytes) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return discard_ || queue_.size() < slots_; });
  if (discard_) return true;
  std::string chunk;
  if (!spare_.empty()) {
    chunk = std::move(spare_.back());
    spare_.pop_back();
  }
  chunk.assign(bytes);
  queue_.push_back(std::move(chunk));
  cv_.notify_all();
  return true;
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
  if (queue_.empty()) {
    if (err_) return Fail(*err_);
    return size_t{0};
  }
  std::string& front = queue_.front();
  size_t n = std::min(out.size(), front.size() - offset_);
  std::memcpy(out.data(), front.data() + offset_, n);
  offset_ += n;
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
