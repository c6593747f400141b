/*
 * Gives the package code its shared helpers for secrets, paths, private folders, file hashes and
 * buffered output. Errors from the files layer are reworded here, so that callers see the
 * package's own error values. Secrets are decoded into buffers of fixed size, and the key text
 * held in the state is wiped on destruction. The signing bytes and dataset leaves built here have
 * to stay byte for byte what the verifying code expects.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files/files.h"
#include "platform/tidewell/commit/commit.h"
#include "platform/tidewell/pack/internal.h"

namespace vemra::pack {

// Wipes the key's hex text before the string gives its memory back.
DatasetState::~DatasetState() {
  if (!pseudonym_key.empty()) Cleanse(pseudonym_key.data(), pseudonym_key.size());
}

LocalState::~LocalState() {
  if (!salt_key.empty()) Cleanse(salt_key.data(), salt_key.size());
}

namespace {
// The record signed beside the tag: its keys in this order.
struct SignedLocal {
  format::CatalogPredicate predicate;
  std::string state_sha256;
};
VEMRA_JSON_FIELDS(SignedLocal, VEMRA_F(predicate), VEMRA_F(state_sha256))
}  // namespace

// Builds the tag, one zero byte and the canonical JSON of the predicate and state digest. The
// signature field is left out, as a signature can't cover itself. LoadPrivateState verifies over
// these bytes, so changing the layout invalidates existing signatures.
vemra::Result<std::string> SigningBytes(const SealedLocal& sealed) {
  VEMRA_ASSIGN(std::string canon, format::Canonical(SignedLocal{sealed.predicate, sealed.state_sha256}));
  std::string out(kLocalSealedTag);
  out.push_back('\0');
  out += canon;
  return out;
}

namespace detail {

// A test key takes the place of entropy and must be exactly 32 bytes; without one, a failing
// entropy source fails the call.
vemra::Result<SecretArray<32>> secret32(const Entropy& entropy, const std::optional<std::string>& test_key) {
  SecretArray<32> key;
  if (test_key.has_value()) {
    if (test_key->size() != 32) return Fail(kErrTestKeyLength);
    std::copy(test_key->begin(), test_key->end(), key.data());
    return key;
  }
  VEMRA_TRY(entropy(key.span()));
  return key;
}

// The hex decodes to the seed followed by the public key. The public half is derived again from
// the seed and compared, so a file with mismatched halves is refused.
vemra::Result<SecretBytes> signingKey(const format::KeyFile& keys) {
  if (keys.version != 1 || keys.sign_priv.size() != 2 * format::kEd25519SigningKeySize)
    return Fail(kErrInvalidSigningKey);
  SecretBytes raw(format::kEd25519SigningKeySize);
  if (!HexDecodeInto(keys.sign_priv, raw.span())) return Fail(kErrInvalidSigningKey);
  auto pub = format::Ed25519PublicKey(raw.view().substr(0, format::kEd25519SeedSize));
  if (!pub || *pub != raw.view().substr(format::kEd25519SeedSize)) return Fail(kErrInvalidSigningKey);
  return raw;
}

// The context's own error wins, so work that fails because it was cancelled reports the
// cancellation.
Error ctxError(const Context& ctx, Error err) {
  Status s = ctx.Err();
  if (!s) return s.error();
  return err;
}

// Compares text only and asks for a slash after the base: "/a/b" holds "/a/b/c" but not "/a/bc".
bool within(std::string_view base, std::string_view path) {
  if (path == base) return true;
  // The root already ends in its slash; the rule below would look for a second one and refuse
  // "/a".
  if (base == "/") return !path.empty() && path.front() == '/';
  return path.size() > base.size() && path.substr(0, base.size()) == base && path[base.size()] == '/';
}

// Makes the folder if needed, then opens it under the private-folder checks. Three kinds of
// refusal become kErrDirNotPrivate, and other errors pass through unchanged.
vemra::Result<UniqueFd> privateDir(std::string_view folder) {
  auto made = files::MakePrivateDirs(folder);
  auto judge = [](const Error& e) -> Error {
    if (e.Is(files::kErrPathType) || e.Is(files::kErrUntrustedParent) || e.Is(files::kErrNotPrivate))
      return Error(kErrDirNotPrivate);
    return e;
  };
  if (!made) return Fail(judge(made.error()));
  auto dir = files::OpenPrivateDir(folder);
  if (!dir) return Fail(judge(dir.error()));
  return std::move(*dir);
}

// The map is sorted by key, so equal counts give the same list in the same order.
std::vector<format::Finding> findings(const std::map<std::string, int64_t>& counts) {
  std::vector<format::Finding> out;
  out.reserve(counts.size());
  for (const auto& [kind, count] : counts) out.push_back({kind, count});
  return out;
}

// The length is checked first because the output holds exactly 32 bytes, which is 64 hex digits.
Status unhex(std::string_view text, std::span<uint8_t, 32> out) {
  if (text.size() != 64 || !HexDecodeInto(text, out)) return Fail(kErrInvalidHashKey);
  return Ok();
}

vemra::Result<Digest> unhexDigest(std::string_view text) {
  Digest d{};
  VEMRA_TRY(unhex(text, d));
  return d;
}

// Adds a slash only where one is lacking: "/a" and "b" give "/a/b", "/" and "b" give "/b".
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

namespace {
// A link or a folder under a package file's name has the wording of any
// other file that is not regular.
Error regularError(const Error& err) {
  return err.Is(files::kErrPathType) ? Error(files::kErrNotPrivate) : err;
}
}  // namespace

vemra::Result<UniqueFd> openRead(const std::string& path) {
  auto fd = files::OpenRegularFile(path);
  if (!fd) return Fail(regularError(fd.error()));
  return std::move(*fd);
}

vemra::Result<std::string> readFile(const std::string& path, size_t limit) {
  auto bytes = files::ReadRegularFile(path, limit);
  if (!bytes) return Fail(regularError(bytes.error()));
  return std::move(*bytes);
}

vemra::Result<FileHash> hashFd(const Context& ctx, int fd) {
  VEMRA_ASSIGN(FdDigest sum, Sha256Fd(ctx, fd));
  return FileHash{HexEncode(sum.sha256), sum.size};
}

FileStamp Stamp(const struct ::stat& st) {
  // Widens the seconds before multiplying; 2 s and 5 ns become 2000000005.
  auto ns = [](const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   ns(st.st_mtim), ns(st.st_ctim)};
}

vemra::Result<FileHash> hashFile(const std::string& path) {
  VEMRA_ASSIGN(UniqueFd fd, openRead(path));
  return hashFd(Context::Background(), fd.get());
}

namespace {
constexpr size_t kOutBuffer = 1 << 16;
}  // namespace

// Buffers small writes and keeps their order. With 65000 bytes held, a write of 1000 would pass
// 65536, so the buffer is flushed and then holds the 1000. A write of 70000 goes straight to the
// descriptor after the flush.
Status OutFile::Write(std::string_view bytes) {
  // The first failure sticks: later writes and flushes return it and put nothing after the gap.
  if (failure_) return Fail(*failure_);
  if (buf_.size() + bytes.size() > kOutBuffer) {
    VEMRA_TRY(Flush());
    if (bytes.size() >= kOutBuffer) {
      Status s = WriteAll(fd_.get(), bytes);
      if (!s) failure_ = s.error();
      return s;
    }
  }
  buf_.append(bytes);
  return Ok();
}

Status OutFile::Flush() {
  if (failure_) return Fail(*failure_);
  Status s = WriteAll(fd_.get(), buf_);
  // Cleared on failure too, since part of the buffer may already be written and a retry would
  // repeat it.
  buf_.clear();
  if (!s) failure_ = s.error();
  return s;
}

// Closes the descriptor even when the flush fails, and reports the flush error ahead of the close
// error.
Status OutFile::Close() {
  Status s = Flush();
  Status c = closeFd(std::move(fd_));
  if (!s) return s;
  return c;
}

Status closeFd(UniqueFd fd) {
  if (!fd.valid()) return Ok();
  // close(2) releases the descriptor even when it reports an error.
  if (::close(fd.Release()) != 0 && errno != EINTR) return Fail(SysError("close", errno));
  return Ok();
}

// Ancestor errors are judged first, because a wrong path type means a symlink above the state
// there, but a wrong type of the state itself further down.
Error privateStateError(const Error& err) {
  if (err.Is(files::kErrAncestor)) {
    if (err.Is(files::kErrUntrustedParent)) return Error(kErrStateAncestor);
    if (err.Is(files::kErrPathType)) return Error(kErrStateSymlink);
  }
  if (err.Is(files::kErrUntrustedParent)) return Error(kErrStateAncestor);
  if (err.Is(files::kErrPathType) || err.Is(files::kErrNotPrivate)) return Error(kErrStateType);
  return err;
}

}  // namespace detail

// Opens the path only to have it checked; the descriptor is dropped on return, so callers open it
// again for use.
Status PrivatePath(std::string_view path, bool folder) {
  auto opened = folder ? files::OpenPrivateDir(path) : files::OpenPrivateFile(path);
  if (!opened) return Fail(detail::privateStateError(opened.error()));
  return Ok();
}

// Leaves follow the order of the state's datasets and use the same id, count and root as
// verifyBindings does. One malformed root fails the whole call.
vemra::Result<std::vector<Digest>> TopLeaves(const LocalState& state) {
  std::vector<Digest> leaves;
  leaves.reserve(state.datasets.size());
  for (const DatasetState& ds : state.datasets) {
    VEMRA_ASSIGN(Digest root, detail::unhexDigest(ds.root));
    leaves.push_back(commit::DatasetLeaf(ds.id, static_cast<uint64_t>(ds.count), root));
  }
  return leaves;
}

}  // namespace vemra::pack
