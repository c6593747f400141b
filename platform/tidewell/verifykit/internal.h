// Pieces of the verifier shared by its files.
#ifndef VEMRA_PLATFORM_TIDEWELL_VERIFYKIT_INTERNAL_H_
#define VEMRA_PLATFORM_TIDEWELL_VERIFYKIT_INTERNAL_H_

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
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
