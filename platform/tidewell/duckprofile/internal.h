// Internals of the sidecar adapter, shared by its sources and tests.
#ifndef VEMRA_PLATFORM_TIDEWELL_DUCKPROFILE_INTERNAL_H_
#define VEMRA_PLATFORM_TIDEWELL_DUCKPROFILE_INTERNAL_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base.h"
#include "platform/tidewell/duckprofile/duckprofile.h"

namespace vemra::duckprofile::detail {

// The kept copy of the child's standard error: at most kMaxStderrBytes,
// and a flag once more was offered. Write never fails and never blocks on
// the reader, so the child never stalls on its standard error.
class CappedBuffer {
 public:
  size_t Write(std::string_view bytes);
  std::string Bytes() const;
  bool Overflowed() const;

 private:
  mutable std::mutex mu_;
  std::string kept_;
  bool overflow_ = false;
};

// What the caller's thread and the watcher share about one child.
struct Watch {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;  // waitpid status once reaped
  // Start of the one-second bound: cancellation, exit or end of output.
  std::optional<std::chrono::steady_clock::time_point> bound_from;
  CappedBuffer err;

  // Kills the child's process group while the child is not reaped (its
  // zombie keeps the group id from being reused).
  void KillLocked();
  bool BoundPassedLocked(std::chrono::steady_clock::time_point now) const {
    return bound_from && now - *bound_from >= kWaitBound;
  }
  void StartBoundLocked(std::chrono::steady_clock::time_point now) {
    if (!bound_from) bound_from = now;
  }
};

// A running sidecar. The watcher thread drains standard error into the
// capped buffer, kills the group when the context is cancelled or the
// bound has passed, and reaps the child.
struct Child {
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // finishes with kill when not finished

  // Reads standard output (the caller's thread); fails once the bound has
  // passed with the stream still open.
  Result<size_t> ReadOut(std::span<uint8_t> out);

  std::shared_ptr<Watch> watch;
  Context ctx = Context::Background();
  UniqueFd out;
  std::thread watcher;
  std::unique_ptr<LineReader> lines;
  bool done = false;
};

// Starts `sidecar sub --root root -- files...`. kErrSidecarFailed when the
// path is not Executable or the pipes or the process cannot be made.
Result<std::unique_ptr<Child>> Start(const Context& ctx, std::string_view sidecar, std::string_view sub,
                                     std::string_view root, const std::vector<std::string>& files);

// Ends the child once: with `kill` it is killed first; then standard output
// is closed, the child waited for (bounded) and reaped. Success only without
// kill, exit status 0 and no standard-error overflow; every other outcome,
// and every later call, is kErrSidecarFailed.
Status Finish(Child& child, bool kill);

// One "profile" line: one JSON object, no undeclared key, integers for
// the counts, nothing but white space after it; kErrInvalidOutput otherwise
// (the validity rules are ValidProfile's).
Result<FileProfile> DecodeProfile(std::string_view line);

// The profile's rules but those of its column names, which StripNames
// judges.
bool ValidProfile(const FileProfile& p);
// Judges the column names as the built-in reader judges a header, then
// takes their format characters out as it does: inventory's
// kErrTooManyHeaderNames above 4,096 columns, kErrOversizedHeader above
// 1 MiB of names and type names, kErrDuplicateHeader when two names meet
// (once without those characters too).
Status StripNames(FileProfile& p);

// A "rows" line as a record: an object of strings and nulls within the
// record limits, no name twice.
Result<inventory::Record> DecodeRecord(std::string_view line);

// The "rows" summary on standard error (white space around it allowed).
bool ValidSummary(std::string_view err);

}  // namespace vemra::duckprofile::detail

#endif  // VEMRA_PLATFORM_TIDEWELL_DUCKPROFILE_INTERNAL_H_
