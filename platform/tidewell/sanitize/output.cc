// One input file of a folder into one output file of its kind: records
// read, passed through the column sanitiser, counted, and each released
// record written in the input's layout (CSV or TSV with a de-identified
// header, a JSON array, JSON lines, text lines).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/files/files.h"
#include "base/json/json.h"
#include "platform/tidewell/sanitize/internal.h"

namespace vemra::sanitize::detail {
namespace {

constexpr std::string_view kTempPrefix = ".vemra-sanitize-";
constexpr size_t kTextBlockBytes = size_t{1} << 20;
// Threads of one flush at most: enough to share the file system's commits
// and not so many that they spend more on their turns than on the flushes.
constexpr size_t kFlushThreads = 8;
// Descriptors of the process's limit kept free for everything else.
constexpr rlim_t kSpareDescriptors = 16;
// How often a wait for the flushes looks for an interrupt.
constexpr auto kFlushTick = std::chrono::milliseconds(20);

// One output file, written under a temporary name in its folder and named
// only in NamePending, so that no file under its final name is ever a part
// (an interrupt or a failure before Close removes the temporary name).
class OutputFile {
 public:
  ~OutputFile() { Abandon(); }

  Status Open(int dir) {
    uint8_t rnd[8];
    if (!SystemRandom(rnd)) return Fail(FolderReason("output file not created"));
    std::string temp = std::string(kTempPrefix) + HexEncode(std::span<const uint8_t>(rnd, 8));
    auto fd = files::CreatePrivateFileAt(dir, temp);
    if (!fd) return Fail(FolderReason("output file not created"));
    dir_ = dir;
    temp_ = std::move(temp);
    fd_ = std::move(*fd);
    return Ok();
  }
  Status Write(std::string_view bytes) { return FdWriter(fd_.get())(bytes); }
  // Starts the whole file's writeback and closes it: the flush before it is
  // named then finds its data on the way. Returns its temporary name, which
  // is no longer removed here.
  Result<std::string> Close(const FlushFunc& flush) {
    // A writeback that did not start is left to that flush.
    (void)flush(fd_.get(), FlushStep::kStart);
    if (::close(fd_.Release()) != 0) return Fail(SysError("close", errno));
    return std::exchange(temp_, std::string());
  }
  void Abandon() {
    fd_ = UniqueFd();
    if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
    temp_.clear();
  }

 private:
  int dir_ = -1;
  std::string temp_;
  UniqueFd fd_;
};

// The folder part of a '/'-separated output name, empty for one directly
// in the output folder.
std::string_view folderOf(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

// A buffered CSV writer; its first failure is kept.
struct CsvOut {
  OutputFile& file;
  char sep;
  std::string buf;
  bool failed = false;

  void Line(const std::vector<std::string_view>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) buf.push_back(sep);
      AppendCsvField(buf, fields[i], sep);
    }
    // A row of one empty cell, written bare, would be a blank line, which
    // holds no record when read back.
    if (fields.size() == 1 && fields[0].empty()) buf.append("\"\"");
    buf.push_back('\n');
    if (buf.size() >= 4096) Flush();
  }
  bool Flush() {
    if (!failed && !buf.empty() && !file.Write(buf)) failed = true;
    buf.clear();
    return !failed;
  }
};

}  // namespace

bool SkippedForHeader(FolderWork& work, const inventory::File& in, UniqueFd& input, InputHeader& header) {
  if (in.Kind != inventory::kKindCsv && in.Kind != inventory::kKindTsv) return false;
  // The open's error is the header's, as when ReadHeader opens the file.
  Result<UniqueFd> opened = inventory::OpenRegular(in.Path);
  if (!opened) {
    header = Fail(opened.error());
    return false;
  }
  input = std::move(*opened);
  header = inventory::ReadHeader(work.ctx, in, input.get());
  if (header) return false;
  std::string_view why = inventory::HeaderSkip(header.error());
  if (why.empty()) return false;
  work.report.skipped[std::string(why)] += 1;
  return true;
}

Status SanitizeFile(FolderWork& work, int outDir, const std::string& name, int64_t& written, const inventory::File& in,
                    InputHeader& cells, int input) {
  auto dir = ReachFolder(work.folders, outDir, folderOf(name), /*create=*/true);
  if (!dir) return Fail(FolderReason("output folder not created"));
  OutputFile out;
  VEMRA_TRY(out.Open(*dir));
  const std::string& kind = in.Kind;
  const bool delimited = kind == inventory::kKindCsv || kind == inventory::kKindTsv;
  // A table keeps its own separator, so that it reads back as it came.
  CsvOut csv{out, inventory::DelimiterOf(in), {}, false};
  std::vector<std::string> headerKeys;
  std::set<std::string, std::less<>> headerSet;
  if (delimited) {
    if (!cells) {
      return Fail(FolderReason(cells.error().Is(kErrOutOfResources) ? "output write failed" : "input header unreadable"));
    }
    std::vector<std::string> shown;
    // The header read back must be one of distinct names: a redacted cell's
    // stand-in may not take the name of a cell kept as it is.
    std::set<std::string, std::less<>> taken;
    for (size_t i = 0; i < cells->size(); ++i) {
      std::string& cell = (*cells)[i];
      auto spans = work.engine.DetectSpans(work.ctx, cell);
      std::string key = SanitizeName(cell);
      bool clean = spans && spans->empty() && key == cell && !taken.contains(cell);
      if (!clean) work.report.header_cells_redacted += 1;
      std::string name = clean ? cell : Format("column_%zu", i + 1);
      for (size_t n = 2; taken.contains(name); ++n) name = Format("column_%zu_%zu", i + 1, n);
      taken.insert(name);
      shown.push_back(std::move(name));
      headerSet.insert(key);
      headerKeys.push_back(std::move(key));
      Cleanse(cell.data(), cell.size());
    }
    std::vector<std::string_view> fields(shown.begin(), shown.end());
    csv.Line(fields);
    if (!csv.Flush()) return Fail(FolderReason("output write failed"));
  }
  const bool array = kind == inventory::kKindJson;
  if (array && !out.Write("[\n")) return Fail(FolderReason("output write failed"));
  bool first = true;
  bool writeFailed = false;

  auto writeRecord = [&](const Values& released) -> Status {
    if (delimited) {
      std::vector<std::string_view> fields;
      for (const auto& [key, value] : released) {
        if (!headerSet.contains(key)) return Fail(FolderReason("output columns differ from the input header"));
      }
      for (const std::string& key : headerKeys) {
        auto it = released.find(key);
        fields.push_back(it != released.end() && it->second ? std::string_view(*it->second) : std::string_view());
      }
      csv.Line(fields);
      return csv.failed ? Fail(FolderReason("output write failed")) : Ok();
    }
    std::string line;
    if (kind == inventory::kKindText) {
      auto it = released.find("line");
      if (it != released.end() && it->second) {
        line = *it->second;
        std::replace(line.begin(), line.end(), '\n', ' ');
      }
      line.push_back('\n');
    } else {
      if (array && !first) line = ",\n";
      first = false;
      line += json::Write(released);
      if (!array) line.push_back('\n');
    }
    bool ok = out.Write(line).has_value();
    Cleanse(line.data(), line.size());
    writeFailed = writeFailed || !ok;
    return ok ? Ok() : Fail(FolderReason("output write failed"));
  };

  // A private key's lines may stand in records one after another (a log
  // exported a line a row or a JSON record), so every file's records pass
  // through one key-block carry. A text file is read in blocks of its
  // lines, so that the carry learns of each line the reader leaves out as
  // it leaves it out.
  const bool text = kind == inventory::kKindText;
  inventory::ReadResult read;
  KeyBlockCarry keyBlocks;
  int64_t leftOut = 0;
  auto noteLeftOut = [&] {
    const int64_t now = read.stats.Malformed + read.stats.Oversize;
    if (now > leftOut) keyBlocks.passed_over = true;
    leftOut = now;
  };
  auto oneRecord = [&](inventory::Record record) -> Status {
    if (text) noteLeftOut();
    CutKeyBlocks(keyBlocks, record);
    RecordResult rr = Record(work.sanitizer, work.ctx, record);
    work.report.records += 1;
    for (const auto& [column, rep] : rr.reports) {
      work.report.by_action[rep.action] += 1;
      if (rep.findings) {
        for (const auto& [k, n] : *rep.findings) work.report.detections_by_kind[k] += n;
      }
    }
    if (rr.rejected) {
      work.report.quarantined += 1;
      return Ok();
    }
    if (!rr.status || !rr.released) return Fail(FolderReason("a record could not be protected"));
    VEMRA_TRY(writeRecord(*rr.released));
    written += 1;
    return Ok();
  };

  if (text) {
    auto oneBlock = [&](const inventory::DelimitedShape&, inventory::LineBlock&& block) -> Status {
      Status s = inventory::ReadBlock(work.ctx, kind, block, read.stats, oneRecord);
      noteLeftOut();
      return s;
    };
    read.status = inventory::FrameBlocks(work.ctx, in, kTextBlockBytes, oneBlock);
  } else {
    read = inventory::Read(work.ctx, in, oneRecord, input);
  }
  // A full disk or a want of descriptors is no fault of the input's.
  if (!read.status && (csv.failed || writeFailed || read.status.error().Is(kErrOutOfResources))) {
    return Fail(FolderReason("output write failed"));
  }
  if (!read.status) return Fail(FolderReason("sanitize stopped on an input file"));
  // A record whose keys clash once format characters are removed was read
  // as a record: it counts as one, withheld, not as a malformed line.
  work.report.records += read.stats.Clashed;
  work.report.quarantined += read.stats.Clashed;
  const int64_t malformed = read.stats.Malformed - read.stats.Clashed;
  if (malformed > 0) work.report.skipped["malformed-record"] += malformed;
  if (read.stats.Oversize > 0) work.report.skipped["oversize-record"] += read.stats.Oversize;
  if (delimited && !csv.Flush()) return Fail(FolderReason("output write failed"));
  if (array && !out.Write("\n]\n")) return Fail(FolderReason("output write failed"));
  VEMRA_ASSIGN(std::string temp, out.Close(work.flush));
  work.pending.push_back({name, std::move(temp)});
  // Counted once the file is whole: a file that fails leaves nothing.
  work.report.records_written += written;
  return Ok();
}

int RunFlushStep(int fd, FlushStep step) {
  switch (step) {
    case FlushStep::kStart:
      return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    case FlushStep::kData:
      return ::fdatasync(fd);
    case FlushStep::kWhole:
      return ::fsync(fd);
  }
  errno = EINVAL;
  return -1;
}

Result<int> ReachFolder(FolderCursor& cursor, int root, std::string_view folder, bool create) {
  FolderCursor& c = cursor;
  if (c.root != root) {
    c.root = root;
    c.at.clear();
    c.held = UniqueFd();
  }
  // The longest leading run of whole folders the two share.
  size_t common = 0;
  for (size_t i = 0;; ++i) {
    const bool endHeld = i == c.at.size(), endWanted = i == folder.size();
    if ((endHeld || c.at[i] == '/') && (endWanted || folder[i] == '/')) common = i;
    if (endHeld || endWanted || c.at[i] != folder[i]) break;
  }
  while (c.at.size() > common) {
    const size_t slash = c.at.rfind('/');
    if (slash == std::string::npos) {
      c.held = UniqueFd();
      c.at.clear();
      break;
    }
    VEMRA_ASSIGN(c.held, files::OpenPrivateDirAbove(c.held.get()));
    c.at.resize(slash);
  }
  while (c.at.size() < folder.size()) {
    const size_t from = c.at.empty() ? 0 : c.at.size() + 1;
    const size_t end = std::min(folder.find('/', from), folder.size());
    const std::string_view part = folder.substr(from, end - from);
    const int at = c.held.valid() ? c.held.get() : root;
    auto made = create ? files::CreatePrivateDirAt(at, part) : files::OpenPrivateDirAt(at, part);
    if (!made && create && made.error().Is(kErrExist)) made = files::OpenPrivateDirAt(at, part);
    if (!made) return Fail(made.error());
    c.held = std::move(*made);
    if (!c.at.empty()) c.at.push_back('/');
    c.at.append(part);
  }
  return c.held.valid() ? c.held.get() : root;
}

namespace {

// One FlushEach, shared by its threads, which may outlive the call.
struct flushJob {
  FlushFunc run;
  FlushStep step;
  UniqueFd root;  // a copy of the caller's, which may close it meanwhile
  std::vector<FlushTarget> targets;
  std::atomic<bool> abandoned{false};
  std::mutex mu;
  std::condition_variable ended;
  size_t running = 0;
  std::optional<Error> failed;
};

// Flushes targets [from, to) of `job` in order, until the first failure
// or the job is abandoned.
std::optional<Error> flushShare(flushJob& job, FolderCursor& cursor, size_t from, size_t to) {
  for (size_t i = from; i < to && !job.abandoned.load(std::memory_order_relaxed); ++i) {
    FlushTarget& t = job.targets[i];
    UniqueFd fd = std::move(t.held);
    if (!fd.valid()) {
      auto dir = ReachFolder(cursor, job.root.get(), t.folder, /*create=*/false);
      if (!dir) return FolderReason("output write failed");
      fd = UniqueFd(t.name.empty() ? ::fcntl(*dir, F_DUPFD_CLOEXEC, 0)
                                   : ::openat(*dir, t.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!fd.valid()) return FolderReason("output write failed");
    }
    if (job.run(fd.get(), job.step) != 0) return FolderReason("output write failed");
    if (::close(fd.Release()) != 0) return SysError("close", errno);
  }
  return std::nullopt;
}

// Threads for one FlushEach: each holds a cursor's folder, a folder being
// opened and a file, so a limit of open files bounds how many run.
size_t flushThreads(size_t targets) {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur < kSpareDescriptors + 3) return 0;
  const rlim_t room = lim.rlim_cur == RLIM_INFINITY ? kFlushThreads : (lim.rlim_cur - kSpareDescriptors) / 3;
  return std::min<size_t>({kFlushThreads, static_cast<size_t>(room), targets});
}

}  // namespace

Status FlushEach(const Context& ctx, int root, std::vector<FlushTarget> targets, FlushStep step,
                 const FlushFunc& run) {
  if (targets.empty()) return Ok();
  auto job = std::make_shared<flushJob>();
  job->run = run;
  job->step = step;
  job->root = UniqueFd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!job->root.valid()) return Fail(FolderReason("output write failed"));
  job->targets = std::move(targets);
  const size_t n = job->targets.size();
  const size_t threads = flushThreads(n);
  std::vector<std::thread> started;
  {
    // The threads take no signal: each interrupt is the command thread's.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    std::lock_guard lock(job->mu);
    try {
      for (size_t i = 0; i < threads; ++i) {
        started.emplace_back([job, from = n * i / threads, to = n * (i + 1) / threads] {
          FolderCursor cursor;
          std::optional<Error> err = flushShare(*job, cursor, from, to);
          std::lock_guard lock(job->mu);
          if (err && !job->failed) job->failed = std::move(err);
          --job->running;
          job->ended.notify_all();
        });
        ++job->running;
      }
    } catch (const std::system_error&) {
      // Fewer threads flush more slowly.
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  if (started.size() < std::max<size_t>(threads, 1)) {
    // What no thread took, on this one, an interrupt seen between flushes.
    FolderCursor cursor;
    for (size_t k = threads == 0 ? 0 : n * started.size() / threads; k < n && !ctx.Done(); ++k) {
      if (std::optional<Error> err = flushShare(*job, cursor, k, k + 1)) {
        std::lock_guard lock(job->mu);
        if (!job->failed) job->failed = std::move(err);
        break;
      }
    }
  }
  std::unique_lock lock(job->mu);
  // Woken as each thread ends, and every tick to see an interrupt, which
  // reaches only the command thread and not this wait.
  while (job->running > 0 && !ctx.Done()) job->ended.wait_for(lock, kFlushTick);
  if (job->running > 0 || ctx.Done()) {
    job->abandoned = true;
    lock.unlock();
    for (std::thread& t : started) t.detach();
    return Fail(kErrCanceled);
  }
  lock.unlock();
  for (std::thread& t : started) t.join();
  if (job->failed) return Fail(*job->failed);
  return Ok();
}

Status NamePending(FolderWork& work, int outDir, bool durable) {
  if (durable) {
    // Every file on stable storage before any of them is named.
    std::vector<FlushTarget> files;
    files.reserve(work.pending.size());
    for (const PendingFile& f : work.pending) files.push_back({std::string(folderOf(f.name)), f.temp, UniqueFd()});
    VEMRA_TRY(FlushEach(work.ctx, outDir, std::move(files), FlushStep::kData, work.flush));
  }
  size_t named = 0;
  Status status = Ok();
  // The folders that get new names: each file's, and every one above it
  // that was made for it; one already listed lists those above it.
  std::set<std::string> changed = {""};
  for (const PendingFile& f : work.pending) {
    const std::string_view folder = folderOf(f.name);
    const std::string last = f.name.substr(folder.empty() ? 0 : folder.size() + 1);
    for (std::string_view up = folder; !up.empty() && changed.emplace(up).second; up = folderOf(up)) {
    }
    auto dir = ReachFolder(work.folders, outDir, folder, /*create=*/false);
    if (!dir) {
      status = Fail(FolderReason("output write failed"));
      break;
    }
    if (::renameat2(*dir, f.temp.c_str(), *dir, last.c_str(), RENAME_NOREPLACE) != 0) {
      status = Fail(SysError("rename", errno));
      break;
    }
    ++named;
  }
  work.pending.erase(work.pending.begin(), work.pending.begin() + static_cast<ptrdiff_t>(named));
  if (!status || !durable) return status;
  // And the new names, the output's own in the folder that holds it. A
  // folder this user may pass but not read cannot be flushed alone: then
  // its whole file system is, as a last resort.
  std::vector<FlushTarget> folders;
  folders.reserve(changed.size() + 1);
  UniqueFd parent(::openat(outDir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.valid()) {
    folders.push_back({std::string(), std::string(), std::move(parent)});
  } else if (errno != EACCES || ::syncfs(outDir) != 0) {
    return Fail(FolderReason("output write failed"));
  }
  // In the order of their names, in which a cursor passes each folder of
  // the tree a bounded number of times.
  for (const std::string& folder : changed) folders.push_back({folder, std::string(), UniqueFd()});
  return FlushEach(work.ctx, outDir, std::move(folders), FlushStep::kWhole, work.flush);
}

}  // namespace vemra::sanitize::detail
