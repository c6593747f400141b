// Pieces of the verifier shared by its files.
#ifndef VEMRA_PLATFORM_TIDEWELL_VERIFYKIT_INTERNAL_H_
#define VEMRA_PLATFORM_TIDEWELL_VERIFYKIT_INTERNAL_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base.h"
#include "platform/tidewell/commit/commit.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/verifykit/verifykit.h"

namespace vemra::verifykit {

// The verifier's way into the fields of a report that are not written.
struct ReportAccess {
  static void set(Report* r, std::string catalog_sha256, std::string upload_id) {
    r->catalog_sha256_ = std::move(catalog_sha256);
    r->upload_id_ = std::move(upload_id);
  }
  static void setDeal(Report* r, std::string deal_id) { r->deal_id_ = std::move(deal_id); }
};

namespace detail {

// The key file's raw keys (version 1, sign_priv seed and its own public
// half, wrap_priv an X25519 key), else kErrVerificationFailed.
struct Keys {
  SecretBytes sign;  // 64 bytes
  SecretBytes wrap;  // 32 bytes
  std::string sign_public;  // 32 raw bytes
  std::string wrap_public;  // 32 raw bytes
};
vemra::Result<Keys> keys(const format::KeyFile& file);

// Opens `name` directly inside the open folder `dir` for reading: never
// through a link at the name (kErrLinkOrDirectory, also for a folder), and
// only a regular file (kErrVerificationFailed otherwise). A FIFO or device
// is refused without blocking.
vemra::Result<UniqueFd> openRegular(int dir, std::string_view name);
// The whole file, at most `limit` bytes (kErrVerificationFailed beyond).
vemra::Result<std::string> readFile(int dir, std::string_view name, size_t limit);

// A reader that fails with the context's error once it is done.
Reader contextReader(const Context& ctx, Reader r);

// Lines of the bundle and of samples.jsonl: each without its line feed (and
// a carriage return just before it); the last line may lack its line feed
// and is then taken as it stands. A line that does not fit, with its line
// end, in format::kMaxLineBytes, or a read error, fails the reader for good.
inline vemra::LineReader lineReader(Reader r) {
  return vemra::LineReader(std::move(r), format::kMaxLineBytes, kErrVerificationFailed, LastLine::kRest);
}

// The in-memory pipe between the decrypting thread and the checking side:
// a bounded queue of chunks. Write blocks while `slots` chunks wait;
// CloseWrite ends the stream with its error (none: a clean end), which
// Read reports after the queued chunks. Discard makes every later write
// succeed without keeping anything, so the writer always finishes.
class Pipe {
 public:
  explicit Pipe(size_t slots) : slots_(slots) {}
  ~Pipe();
  Status Write(std::string_view bytes);
  void CloseWrite(std::optional<Error> err);
  vemra::Result<size_t> Read(std::span<uint8_t> out);
  void Discard();
  // Waits for CloseWrite and returns its error.
  std::optional<Error> Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t slots_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  size_t offset_ = 0;  // into queue_.front()
  bool closed_ = false;
  bool discard_ = false;
  std::optional<Error> err_;
};

// The bundle's record lines, read on helper threads. The caller hands the
// lines over in bundle order, in batches of about 64 KiB; any helper reads
// a batch's lines (format::ReadBundleLine) and hashes each record's salt
// and leaf; then, strictly in bundle order and by one helper at a time,
// each record goes to `take` with its leaf, up to the first line that does
// not read or that `take` refuses. Nothing after that line is taken, as if
// the lines had been read one by one on the caller's thread. At most twice
// as many batches as helpers are in hand at once (Add waits for a free
// one), so memory stays flat whatever the bundle; a batch's bytes are
// zeroed before it is used again.
class RecordHasher {
 public:
  // Takes record `r`, whose leaf is `leaf`; false refuses it.
  using Take = std::function<bool(const format::RecordLine& r, const Digest& leaf)>;

  // Salts under `salt_key`, which must outlive the hasher; `threads`
  // helpers (at least one). `take` runs on the helpers, one call at a time.
  RecordHasher(const HmacSha256Key& salt_key, size_t threads, Take take);
  // Finishes, then stops the helpers.
  ~RecordHasher();
  RecordHasher(const RecordHasher&) = delete;
  RecordHasher& operator=(const RecordHasher&) = delete;

  // Queues one line (copied). False once a line was refused: nothing more
  // will be taken, so the caller may stop reading.
  bool Add(std::string_view line);
  // Returns once every line queued was taken or dropped: true when none
  // was refused.
  bool Finish();

 private:
  struct batch;
  void submit();
  void help();
  void read(batch& b) const;
  void merge(batch& b);

  const HmacSha256Key& salt_key_;
  const Take take_;
  std::vector<std::unique_ptr<batch>> ring_;
  batch* filling_ = nullptr;  // the caller's, not shared
  std::atomic<bool> refused_{false};
  std::mutex mu_;
  std::condition_variable work_;  // a batch to read, or stop
  std::condition_variable done_;  // a batch was merged
  std::deque<batch*> queue_;      // handed over, not yet taken by a helper
  uint64_t submitted_ = 0;        // batches handed over
  uint64_t merged_ = 0;           // batches merged
  bool merging_ = false;          // a helper is merging
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

// The staged output of one run: a private ".verifykit-<hex>" folder beside
// the destination, one open file per dataset.
class Output {
 public:
  // No output (null) for an empty destination; kErrVerificationFailed
  // when the destination exists (as anything) or cannot be examined; the
  // staging folder's creation error otherwise. Raises the soft limit of
  // open files to hold `datasets` files besides the process's own.
  static vemra::Result<std::unique_ptr<Output>> New(std::string_view dest, size_t datasets);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  // Appends `record` and a line feed to the dataset's file, created on its
  // first record.
  Status Write(std::string_view dataset_id, std::string_view record);
  // Flushes, syncs and closes every file, creates the destination and moves
  // every file into it; a failed move removes the destination again.
  Status Publish();
  // Closes every file and removes the staging folder. Idempotent.
  void Discard();

 private:
  Output() = default;
  struct File {
    UniqueFd fd;
    std::string buf;
  };
  static Status flush(File& f);
  UniqueFd parent_;
  std::string stage_name_;
  std::string dest_name_;
  UniqueFd stage_;
  std::map<std::string, File, std::less<>> files_;
  bool live_ = false;
};

// The whole run in one mode (trusted: the raw seller key, possibly empty).
Status verify(const Context& ctx, std::string_view dir, const format::KeyFile& keyfile, std::string_view trusted,
              std::string_view deal, bool delivery, std::string_view out, Report* report);

}  // namespace detail
}  // namespace vemra::verifykit

#endif  // VEMRA_PLATFORM_TIDEWELL_VERIFYKIT_INTERNAL_H_
