#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "base/files/files.h"
#include "platform/tidewell/commit/commit.h"
#include "platform/tidewell/pack/internal.h"
#include "platform/tidewell/sanitize/sanitize.h"
#include "platform/tidewell/seal/seal.h"
#include "scanning/scanning.h"

namespace vemra::pack {
namespace {

using detail::OutFile;

Status step(const Boundary& boundary, std::string_view name) {
  if (!boundary) return Ok();
  return boundary(name);
}

// The bundle that data.sealed seals: its header line, then records.jsonl as
// it stands, read straight from the file (no plaintext copy of it is made).
// `header` must outlive the reader.
Reader bundleReader(std::string_view header, Reader records) {
  return [header, records = std::move(records)](std::span<uint8_t> out) mutable -> Result<size_t> {
    if (header.empty()) return records(out);
    size_t n = std::min(out.size(), header.size());
    std::memcpy(out.data(), header.data(), n);
    header.remove_prefix(n);
    return n;
  };
}

using detail::Kept;
using detail::Wanted;

// Reads records.jsonl from its start and keeps the wanted records.
Status readAllLines(int fd, const Wanted& wanted, Kept* kept) {
  LineReader lines(FdReader(fd), format::kMaxPackageFileBytes, kErrLineTooLong, LastLine::kRest, LineCr::kKeep);
  std::string_view line;
  for (;;) {
    VEMRA_ASSIGN(bool more, lines.Next(&line));
    if (!more) break;
    if (line.empty()) continue;
    // Unwanted lines are skipped without a full decode.
    std::string_view id;
    int64_t index = 0;
    if (format::PeekBundleLine(line, &id, &index)) {
      auto w = wanted.find(id);
      if (w == wanted.end() || w->second.count(index) == 0) continue;
    }
    VEMRA_ASSIGN(format::BundleLine bl, json::Read<format::BundleLine>(line));
    auto w = wanted.find(bl.d);
    if (w == wanted.end() || w->second.count(bl.i) == 0) continue;
    (*kept)[{bl.d, bl.i}] = std::move(bl.r);
  }
  return Ok();
}

// Lines of records.jsonl by bisection over its bytes. The scan writes one
// line per committed record, dataset by dataset in the state's order, each
// in index order (the bundle's order), so a record's line is found with a
// few dozen positioned reads instead of a pass over the file. Nothing read
// is trusted: a line that does not start as the writer writes it, a dataset
// the state does not name, a failed read or a line longer than the line
// reader takes ends the search (nullopt).
class lineFinder {
 public:
  using Key = std::pair<size_t, int64_t>;  // dataset in state order, index

  lineFinder(int fd, uint64_t size, const LocalState& state) : in_(FdReaderAt(fd)), size_(size) {
    for (size_t d = 0; d < state.datasets.size(); ++d) order_.emplace(state.datasets[d].id, d);
  }
  uint64_t size() const { return size_; }

  // The start of the first line at or after `from` (a line start before
  // which every line comes before `key`) whose record is not before `key`;
  // size() for none.
  std::optional<uint64_t> lowerBound(Key key, uint64_t from) {
    uint64_t lo = from, hi = size_;
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      std::optional<uint64_t> start = lineStart(mid);
      if (!start) return std::nullopt;
      bool before = false;
      if (*start < size_) {
        std::optional<Key> at = keyAt(*start);
        if (!at) return std::nullopt;
        before = *at < key;
      }
      if (before) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lineStart(lo);
  }

  // The line at `start` without its line feed (the last may lack one).
  std::optional<std::string> lineAt(uint64_t start) {
    std::string line;
    std::array<uint8_t, kWindow> buf;
    for (uint64_t at = start; at < size_;) {
      auto n = ReadFullAt(in_, std::span(buf).first(std::min<uint64_t>(kWindow, size_ - at)), at);
      if (!n || *n == 0) return std::nullopt;
      std::string_view got = AsView(std::span(buf).first(*n));
      size_t nl = got.find('\n');
      line.append(got.substr(0, nl));
      if (line.size() + 1 > format::kMaxPackageFileBytes) return std::nullopt;
      if (nl != std::string_view::npos) return line;
      at += *n;
    }
    return line;
  }

 private:
  static constexpr size_t kWindow = 4096;

  // The start of the first line that begins at or after `pos`.
  std::optional<uint64_t> lineStart(uint64_t pos) {
    if (pos == 0) return 0;
    // The line feed that ends the line before: at pos - 1 or later.
    std::array<uint8_t, kWindow> buf;
    for (uint64_t at = pos - 1; at < size_;) {
      if (at - (pos - 1) > format::kMaxPackageFileBytes) return std::nullopt;
      auto n = ReadFullAt(in_, std::span(buf).first(std::min<uint64_t>(kWindow, size_ - at)), at);
      if (!n || *n == 0) return std::nullopt;
      auto nl = std::find(buf.begin(), buf.begin() + *n, '\n');
      if (nl != buf.begin() + *n) return at + static_cast<uint64_t>(nl - buf.begin()) + 1;
      at += *n;
    }
    return size_;
  }

  // Where the line at `start` stands in the order.
  std::optional<Key> keyAt(uint64_t start) {
    // The head {"d":id,"i":index,"r": of any valid dataset id fits.
    std::array<uint8_t, 256> buf;
    auto n = ReadFullAt(in_, std::span(buf).first(std::min<uint64_t>(buf.size(), size_ - start)), start);
    if (!n) return std::nullopt;
    std::string_view head = AsView(std::span(buf).first(*n));
    head = head.substr(0, head.find('\n'));
    std::string_view id;
    int64_t index = 0;
    if (!format::PeekBundleLine(head, &id, &index)) return std::nullopt;
    auto d = order_.find(id);
    if (d == order_.end()) return std::nullopt;
    return Key{d->second, index};
  }

  ReaderAt in_;
  uint64_t size_;
  std::map<std::string, size_t, std::less<>> order_;
};

// data.sealed read back from disk by a task of its own while Encrypt
// writes it, never past the bytes already written, then on to the file's
// end once the writer is done, and compared with the bytes written, kept
// until then: when every byte read is the byte written and nothing
// follows, the file's digest is the one Encrypt made of what it wrote,
// the digest that reading the whole file again would give (local
// verification's re-read), without a wait for it after sealing and
// without hashing the ciphertext a second time. Its result goes into the
// bundle (Bundle::sealed_read). Only a complete read-back yields one, and
// only when the file still has the stamp it had after the writer's last
// write (a change by anyone else after that shows in the change time).
class readBack {
 public:
  using Value = std::optional<SealedReadBack>;

  // The task reading `fd`, a descriptor of its own.
  static std::pair<std::shared_ptr<readBack>, std::shared_future<Value>> Start(UniqueFd fd) {
    auto shared = std::make_shared<readBack>(std::move(fd));
    return {shared, std::async(std::launch::async, [shared] { return shared->run(); }).share()};
  }

  explicit readBack(UniqueFd fd) : fd_(std::move(fd)) {}

  // Bytes written to the file after those before. Waits while the bytes
  // kept for the comparison are more than kKept, so memory stays bounded
  // when the read falls behind.
  void Written(std::string_view b) {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [&] { return done_ || stopped_ || kept_bytes_ < kKept; });
    if (stopped_) return;  // the read gave up: nothing more to keep
    kept_.emplace_back(b);
    kept_bytes_ += b.size();
    written_ += b.size();
    // Woken a slice at a time, not for every chunk.
    if (written_ - offered_ >= kSlice) {
      offered_ = written_;
      cv_.notify_one();
    }
  }
  // No more writes: the rest is read to the file's end. `last` is the
  // file's stamp after the last write and `sha256` the digest of all that
  // was written; without them (a failed sealing) the read-back yields
  // nothing. Only the first call counts.
  void Done(std::optional<FileStamp> last = std::nullopt, std::string sha256 = {}) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_) return;
      done_ = true;
      last_ = last;
      sha256_ = std::move(sha256);
    }
    cv_.notify_one();
    room_.notify_all();
  }

 private:
  static constexpr uint64_t kSlice = uint64_t{1} << 20;
  static constexpr size_t kKept = size_t{8} << 20;
  static constexpr size_t kRead = size_t{1} << 16;

  // Whether `read` is the next bytes written, which it then drops.
  bool sameAsWritten(std::string_view read) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!read.empty()) {
      if (kept_.empty()) return false;
      std::string& front = kept_.front();
      const size_t n = std::min(read.size(), front.size() - front_used_);
      // Compared outside the lock: only this task takes from the front.
      lock.unlock();
      const bool same = std::memcmp(read.data(), front.data() + front_used_, n) == 0;
      lock.lock();
      if (!same) return false;
      read.remove_prefix(n);
      front_used_ += n;
      if (front_used_ == front.size()) {
        kept_bytes_ -= front.size();
        kept_.pop_front();
        front_used_ = 0;
        room_.notify_all();
      }
    }
    return true;
  }

  Value run() {
    std::string buf(kRead, '\0');
    Cleanup stop([this] {
      {
        std::lock_guard<std::mutex> lock(mu_);
        stopped_ = true;
      }
      room_.notify_all();
    });
    uint64_t compared = 0;
    for (;;) {
      uint64_t until = 0;
      bool end = false;
      std::optional<FileStamp> last;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return done_ || written_ - compared >= kSlice; });
        until = written_;
        end = done_;
        last = last_;
      }
      // Up to what was written; once done, on to whatever end the file has.
      while (end || compared < until) {
        size_t want = end ? buf.size() : static_cast<size_t>(std::min<uint64_t>(buf.size(), until - compared));
        ssize_t n = ::pread(fd_.get(), buf.data(), want, static_cast<off_t>(compared));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n == 0 && !end)) return std::nullopt;  // a failed read, a file shorter than written
        if (n == 0) {
          struct stat st;
          std::lock_guard<std::mutex> lock(mu_);
          if (::fstat(fd_.get(), &st) != 0 || !last || sha256_.empty() || detail::Stamp(st) != *last ||
              static_cast<uint64_t>(st.st_size) != compared || compared != written_)
            return std::nullopt;
          return SealedReadBack{sha256_, *last};
        }
        // Past what was written, or other bytes: no result.
        if (!sameAsWritten(std::string_view(buf.data(), static_cast<size_t>(n)))) return std::nullopt;
        compared += static_cast<uint64_t>(n);
      }
    }
  }

  UniqueFd fd_;
  std::mutex mu_;
  std::condition_variable cv_, room_;
  // Written and not yet compared, the first from front_used_ on: sealed
  // bytes, which need no wiping.
  std::deque<std::string> kept_;
  size_t front_used_ = 0;
  size_t kept_bytes_ = 0;
  uint64_t written_ = 0, offered_ = 0;
  bool done_ = false;
  bool stopped_ = false;  // the read has ended
  std::optional<FileStamp> last_;
  std::string sha256_;
};

}  // namespace

bool detail::FindRecordLines(int fd, const LocalState& state, const Wanted& wanted, Kept* kept) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return false;
  lineFinder finder(fd, static_cast<uint64_t>(st.st_size), state);
  uint64_t from = 0;
  for (size_t d = 0; d < state.datasets.size(); ++d) {
    auto w = wanted.find(state.datasets[d].id);
    if (w == wanted.end()) continue;
    for (int64_t index : w->second) {
      std::optional<uint64_t> start = finder.lowerBound({d, index}, from);
      if (!start || *start >= finder.size()) return false;
      std::optional<std::string> line = finder.lineAt(*start);
      if (!line) return false;
      auto bl = json::Read<format::BundleLine>(*line);
      if (!bl || bl->d != state.datasets[d].id || bl->i != index) return false;
      (*kept)[{bl->d, bl->i}] = std::move(bl->r);
      from = *start;
    }
  }
  return true;
}

namespace {

// Samples of a package's private state: all that Samples reads.
vemra::Result<std::vector<format::Sample>> stateSamples(const LocalState& state,
                                                        const std::vector<std::vector<int64_t>>& indexes,
                                                        std::string_view kind) {
  VEMRA_ASSIGN(std::vector<Digest> top, TopLeaves(state));
  SecretArray<32> salt_key;
  VEMRA_TRY(detail::unhex(state.salt_key, salt_key.span()));
  if (indexes.size() != state.datasets.size()) return Fail(kErrSampleIndex);

  Wanted wanted;
  for (size_t d = 0; d < state.datasets.size(); ++d) {
    for (int64_t i : indexes[d]) {
      if (i < 0 || i >= state.datasets[d].count) return Fail(kErrSampleIndex);
      wanted[state.datasets[d].id].insert(i);
    }
  }

  VEMRA_ASSIGN(UniqueFd work, files::OpenPrivateDir(state.work_dir));
  Kept kept;
  if (!wanted.empty()) {
    VEMRA_ASSIGN(UniqueFd records, files::OpenPrivateFileAt(work.get(), detail::kRecordsName));
    // The few wanted lines by bisection; what it cannot find as the order
    // says, the whole file decides, with the errors of reading it.
    if (!detail::FindRecordLines(records.get(), state, wanted, &kept)) {
      kept.clear();
      VEMRA_TRY(readAllLines(records.get(), wanted, &kept));
    }
  }

  std::vector<format::Sample> out;
  const int64_t dataset_count = static_cast<int64_t>(state.datasets.size());
  for (size_t d = 0; d < state.datasets.size(); ++d) {
    const DatasetState& ds = state.datasets[d];
    if (indexes[d].empty()) continue;
    std::vector<uint64_t> want(indexes[d].begin(), indexes[d].end());
    VEMRA_ASSIGN(UniqueFd leaves, files::OpenPrivateFileAt(work.get(), ds.id + std::string(detail::kLeavesSuffix)));
    VEMRA_ASSIGN(std::vector<commit::Path> paths,
                 commit::Proofs(FdReaderAt(leaves.get()), static_cast<uint64_t>(ds.count), want));
    VEMRA_TRY(detail::closeFd(std::move(leaves)));
    VEMRA_ASSIGN(commit::Path top_path, commit::TopPath(top, static_cast<int64_t>(d)));
    for (size_t k = 0; k < want.size(); ++k) {
      int64_t index = indexes[d][k];
      auto rec = kept.find({ds.id, index});
      if (rec == kept.end()) return Fail(kErrMissingLocalRecord);
      format::Sample s;
      s.kind = std::string(kind);
      s.record = rec->second;
      s.proof.dataset_id = ds.id;
      s.proof.index = index;
      s.proof.size = ds.count;
      s.proof.salt = HexEncode(commit::Salt(salt_key.span(), ds.id, static_cast<uint64_t>(index)));
      s.proof.path = paths[k];
      s.proof.dataset_index = static_cast<int64_t>(d);
      s.proof.dataset_count = dataset_count;
      s.proof.dataset_path = top_path;
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace

vemra::Result<std::vector<format::Sample>> Samples(const Bundle& bundle, const std::vector<std::vector<int64_t>>& indexes,
                                           std::string_view kind) {
  return stateSamples(bundle.state, indexes, kind);
}

vemra::Result<Bundle> sealWithBoundary(const Context& ctx, const pack::ScanResult* scanned,
                                       const format::KeyFile& keys, const Boundary& boundary) {
  if (scanned == nullptr) return Fail(kErrNilScanResult);
  VEMRA_ASSIGN(SecretBytes sign_key, detail::signingKey(keys));
  SecretArray<32> wrap_key;
  VEMRA_TRY(detail::unhex(keys.wrap_priv, wrap_key.span()));
  VEMRA_ASSIGN(std::string wrap_pub, format::X25519PublicKey(wrap_key.view()));
  const Options& opt = scanned->opt;
  const Entropy entropy = opt.Entropy ? opt.Entropy : SystemEntropy();

  VEMRA_ASSIGN(UniqueFd out_dir, files::OpenPrivateDir(opt.OutDir));
  VEMRA_ASSIGN(std::string catalog_bytes,
               files::ReadPrivateFileAt(out_dir.get(), format::kCatalogFile, format::kMaxPackageFileBytes));
  VEMRA_ASSIGN(std::string expected, format::Canonical(scanned->Catalog));
  if (catalog_bytes != expected) return Fail(kErrCatalogChanged);

  Bundle bundle;
  bundle.Dir = opt.OutDir;
  bundle.Catalog = scanned->Catalog;
  bundle.keys = keys;
  bundle.state = scanned->state;
  format::CatalogPredicate& p = bundle.Predicate;
  p.upload_id = scanned->Catalog.upload_id;
  p.seller_sign_key = HexEncode(sign_key.view().substr(format::kEd25519SeedSize));
  p.seller_wrap_key = HexEncode(wrap_pub);
  p.catalog_sha256 = Sha256Hex(catalog_bytes);
  p.created_at = scanned->Catalog.created_at;
  p.sanitizer = {std::string(scanning::kDetectorVersion), std::string(kSanitizerPolicyVersion),
                 sanitize::DefaultRulesetSHA256()};
  p.commitment.scheme = std::string(format::kMerkleScheme);
  VEMRA_ASSIGN(std::vector<Digest> top, TopLeaves(bundle.state));
  p.commitment.top_root = HexEncode(commit::TopRoot(top));
  for (const DatasetState& ds : bundle.state.datasets) p.commitment.datasets.push_back({ds.id, ds.count, ds.root});

  // The showcase samples need nothing that sealing writes: they are read
  // and proven on a thread of their own while the records are sealed, and
  // taken (or their error returned) only at their step, after the steps
  // before it. The thread only reads bundle.state, which nothing changes
  // meanwhile.
  std::vector<std::vector<int64_t>> lists;
  for (const DatasetState& ds : bundle.state.datasets) lists.push_back(ds.showcase);
  std::optional<vemra::Result<std::vector<format::Sample>>> showcase;
  std::jthread showcase_thread(
      [&showcase, &lists, &state = bundle.state] { showcase.emplace(stateSamples(state, lists, format::kKindShowcase)); });
  // data.sealed read back while it is written; the end of that read runs
  // beside the rest of sealing and what follows it, until verification.
  std::shared_ptr<readBack> read_back;
  std::shared_future<readBack::Value> read_back_result;
  Cleanup end_read_back([&read_back] {
    if (read_back) read_back->Done();
  });

  VEMRA_ASSIGN(UniqueFd work, files::OpenPrivateDir(bundle.state.work_dir));
  {
    VEMRA_ASSIGN(UniqueFd records, files::OpenPrivateFileAt(work.get(), detail::kRecordsName));
    format::BundleHeader header{std::string(format::kBundleTag), p.upload_id, bundle.state.salt_key, p.catalog_sha256};
    VEMRA_ASSIGN(std::string header_line, format::Canonical(header));
    Cleanse(header.salt_key.data(), header.salt_key.size());
    header_line.push_back('\n');
    Cleanup clear_header([&header_line] { Cleanse(header_line.data(), header_line.size()); });
    VEMRA_ASSIGN(SecretArray<32> dek, detail::secret32(entropy, opt.TestDEK));
    // data.sealed is created exclusively: sealing runs once.
    VEMRA_ASSIGN(UniqueFd sealed_fd, files::CreatePrivateFileAt(out_dir.get(), format::kSealedFile));
    // Read back as it is written, opened as local verification opens it;
    // when it cannot be opened, verification reads the file itself.
    if (auto fd = detail::openRead(detail::join(opt.OutDir, format::kSealedFile)))
      std::tie(read_back, read_back_result) = readBack::Start(std::move(*fd));
    const Writer to_file = FdWriter(sealed_fd.get());
    // Written behind the sealing, whose thread reads, seals and would
    // otherwise also copy every chunk into the page cache.
    WriteBehind behind([&to_file, &read_back](std::string_view b) -> Status {
      VEMRA_TRY(to_file(b));
      if (read_back) read_back->Written(b);
      return Ok();
    });
    const Writer destination = [&behind](std::string_view b) { return behind.Write(b); };
    // The records are read through the context: sealing a large package
    // takes seconds, and an interrupt must end it between two reads.
    VEMRA_ASSIGN(seal::Sealed sealed, seal::Encrypt(destination, bundleReader(header_line, FdReader(records.get(), ctx)),
                                                    entropy, dek.span()));
    VEMRA_TRY(behind.Finish());
    if (read_back) {
      struct stat st;
      read_back->Done(::fstat(sealed_fd.get(), &st) == 0 ? std::optional(detail::Stamp(st)) : std::nullopt,
                      HexEncode(sealed.sha256));
    }
    VEMRA_TRY(detail::closeFd(std::move(sealed_fd)));
    VEMRA_TRY(step(boundary, "ciphertext"));

    p.seal.scheme = std::string(format::kSealScheme);
    p.seal.ciphertext_sha256 = HexEncode(sealed.sha256);
    p.seal.ciphertext_size = sealed.size;
    p.seal.key_commit = HexEncode(seal::KeyCommit(dek.span()));

    VEMRA_ASSIGN(format::WrappedKey wrapped,
                 seal::Wrap(std::span<const uint8_t>(U8(wrap_pub), wrap_pub.size()), entropy, dek.span(),
                            seal::kPurposeSellerSelf, p.upload_id, p.seal.ciphertext_sha256, ""));
    VEMRA_TRY(detail::writeJSON(out_dir.get(), format::kWrappedSelfFile, wrapped));
    VEMRA_TRY(step(boundary, "wrapped"));
  }

  {
    showcase_thread.join();
    VEMRA_ASSIGN(std::vector<format::Sample> samples, std::move(*showcase));
    VEMRA_ASSIGN(UniqueFd samples_fd, files::CreatePrivateFileAt(out_dir.get(), format::kSamplesFile));
    OutFile out(std::move(samples_fd));
    for (const format::Sample& s : samples) {
      VEMRA_ASSIGN(std::string line, format::Canonical(s));
      line.push_back('\n');
      VEMRA_TRY(out.Write(line));
    }
    VEMRA_TRY(out.Close());
    VEMRA_ASSIGN(detail::FileHash h, detail::hashFile(detail::join(opt.OutDir, format::kSamplesFile)));
    p.samples_sha256 = h.sha256;
    VEMRA_TRY(step(boundary, "samples"));
  }

  VEMRA_ASSIGN(std::string state_bytes, format::Canonical(bundle.state));
  Cleanup clear_state([&state_bytes] { Cleanse(state_bytes.data(), state_bytes.size()); });
  VEMRA_TRY(PublishPrivateState(detail::join(bundle.state.work_dir, detail::kStateName), state_bytes, boundary));

  VEMRA_TRY(detail::writeJSON(out_dir.get(), detail::kLocatorName, Locator{bundle.state.work_dir}));
  VEMRA_TRY(step(boundary, "locator"));

  SealedLocal sealed_local{p, "", Sha256Hex(state_bytes)};
  VEMRA_ASSIGN(std::string signed_bytes, SigningBytes(sealed_local));
  VEMRA_ASSIGN(std::string sig, format::Ed25519Sign(sign_key.view(), signed_bytes));
  sealed_local.signature = HexEncode(sig);
  VEMRA_TRY(detail::writeJSON(out_dir.get(), detail::kSealedLocalName, sealed_local));
  VEMRA_TRY(step(boundary, "sealed"));
  bundle.sealed_read = read_back_result;
  return bundle;
}

vemra::Result<Bundle> Seal(const Context& ctx, const pack::ScanResult* scanned, const format::KeyFile& keys) {
  return sealWithBoundary(ctx, scanned, keys, nullptr);
}

}  // namespace vemra::pack
