// One input file of a folder into one output file of its kind: records
// read, passed through the column sanitiser, counted, and each released
// record written in the input's layout (CSV or TSV with a de-identified
// header, a JSON array, JSON lines, text lines).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files/files.h"
#include "base/json/json.h"
#include "platform/tidewell/sanitize/internal.h"

namespace vemra::sanitize::detail {
namespace {

constexpr std::string_view kTempPrefix = ".vemra-sanitize-";
constexpr size_t kTextBlockBytes = size_t{1} << 20;
// Flushes under way at once: enough to share the file system's commits.
constexpr int kFlushThreads = 16;
constexpr size_t kFlushQueued = 256;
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
  // Hands the whole file to `flusher`, which flushes and closes it, and its
  // temporary name to the caller; the name is no longer removed here.
  std::string Close(const Context& ctx, Flusher& flusher) {
    flusher.Add(ctx, std::move(fd_));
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

// The folder that holds `name` (a '/'-separated output name below the
// output folder), created private where missing, each step relative to the
// held folder before it and never through a link.
Result<UniqueFd> holdingFolder(int outDir, std::string_view name, std::string* last) {
  UniqueFd cur;
  int at = outDir;
  size_t from = 0;
  while (true) {
    size_t slash = name.find('/', from);
    if (slash == std::string_view::npos) break;
    std::string part(name.substr(from, slash - from));
    auto made = files::CreatePrivateDirAt(at, part);
    if (!made && made.error().Is(kErrExist)) made = files::OpenPrivateDirAt(at, part);
    if (!made) return Fail(FolderReason("output folder not created"));
    cur = std::move(*made);
    at = cur.get();
    from = slash + 1;
  }
  *last = std::string(name.substr(from));
  if (!cur.valid()) {
    int fd = ::fcntl(outDir, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(FolderReason("output folder not created"));
    cur = UniqueFd(fd);
  }
  return cur;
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

// Flushes `fd` unless `flush` is false, and closes it: the first failure.
std::optional<Error> flushAndClose(UniqueFd fd, bool flush) {
  std::optional<Error> err;
  if (flush && ::fsync(fd.get()) != 0) err = FolderReason("output write failed");
  if (::close(fd.Release()) != 0 && flush && !err) err = SysError("close", errno);
  return err;
}

}  // namespace

bool SkippedForHeader(FolderWork& work, const inventory::File& in, InputHeader& header) {
  if (in.Kind != inventory::kKindCsv && in.Kind != inventory::kKindTsv) return false;
  header = inventory::ReadHeader(work.ctx, in);
  if (header) return false;
  std::string_view why = inventory::HeaderSkip(header.error());
  if (why.empty()) return false;
  work.report.skipped[std::string(why)] += 1;
  return true;
}

Status SanitizeFile(FolderWork& work, int outDir, const std::string& name, int64_t& written, const inventory::File& in,
                    InputHeader& cells) {
  std::string last;
  VEMRA_ASSIGN(UniqueFd dir, holdingFolder(outDir, name, &last));
  OutputFile out;
  VEMRA_TRY(out.Open(dir.get()));
  const std::string& kind = in.Kind;
  const bool delimited = kind == inventory::kKindCsv || kind == inventory::kKindTsv;
  // A table keeps its own separator, so that it reads back as it came.
  CsvOut csv{out, inventory::DelimiterOf(in), {}, false};
  std::vector<std::string> headerKeys;
  std::set<std::string, std::less<>> headerSet;
  if (delimited) {
    if (!cells) return Fail(FolderReason("input header unreadable"));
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
    read = inventory::Read(work.ctx, in, oneRecord);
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
  work.pending.push_back({name, out.Close(work.ctx, work.flusher)});
  // Counted once the file is whole: a file that fails leaves nothing.
  work.report.records_written += written;
  return Ok();
}

Flusher::~Flusher() {
  {
    std::lock_guard lock(mu_);
    abandoned_ = stopping_ = true;
  }
  queuedMore_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Flusher::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    queuedMore_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
    if (queued_.empty()) return;
    UniqueFd fd = std::move(queued_.front());
    queued_.pop_front();
    ++busy_;
    const bool flush = !abandoned_;
    lock.unlock();
    std::optional<Error> err = flushAndClose(std::move(fd), flush);
    lock.lock();
    --busy_;
    if (err && !failed_) failed_ = std::move(err);
    flushed_.notify_one();
  }
}

void Flusher::Add(const Context& ctx, UniqueFd fd) {
  std::unique_lock lock(mu_);
  if (threads_.empty()) {
    // The threads take no signal: each interrupt is the command thread's.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      for (int i = 0; i < kFlushThreads; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads flush more slowly; none leaves it to this one.
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  if (threads_.empty()) {
    std::optional<Error> err = flushAndClose(std::move(fd), !abandoned_ && !ctx.Done());
    if (err && !failed_) failed_ = std::move(err);
    return;
  }
  // Bounded, so that a run of many small files holds few descriptors.
  while (!abandoned_ && queued_.size() >= kFlushQueued) {
    if (ctx.Done()) abandoned_ = true;
    flushed_.wait_for(lock, kFlushTick);
  }
  queued_.push_back(std::move(fd));
  queuedMore_.notify_one();
}

Status Flusher::Drain(const Context& ctx) {
  std::unique_lock lock(mu_);
  // Woken by each finished flush, and every tick to see an interrupt,
  // which reaches only the command thread and not this wait.
  while (!queued_.empty() || busy_ > 0) {
    if (ctx.Done()) {
      abandoned_ = true;
      return Fail(kErrCanceled);
    }
    flushed_.wait_for(lock, kFlushTick);
  }
  if (failed_) return Fail(*failed_);
  return Ok();
}

void Flusher::Abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
}

Status NamePending(FolderWork& work, int outDir, bool durable) {
  if (!durable) work.flusher.Abandon();
  // Every file on stable storage before any of them is named.
  if (durable) VEMRA_TRY(work.flusher.Drain(work.ctx));
  size_t named = 0;
  Status status = Ok();
  std::string heldFolder;
  UniqueFd held;
  // The folders that get new names: each file's, and every one above it
  // that was made for it.
  std::set<std::string> changed = {""};
  for (const PendingFile& f : work.pending) {
    const size_t slash = f.name.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : f.name.substr(0, slash);
    const std::string last = f.name.substr(slash == std::string::npos ? 0 : slash + 1);
    // A folder is opened again only when the file lies in another one: the
    // walk's order keeps the files of a folder mostly together.
    if (!held.valid() || folder != heldFolder) {
      for (size_t at = folder.find('/'); at != std::string::npos; at = folder.find('/', at + 1)) {
        changed.insert(folder.substr(0, at));
      }
      changed.insert(folder);
      std::string unused;
      auto dir = holdingFolder(outDir, f.name, &unused);
      if (!dir) {
        status = Fail(dir.error());
        break;
      }
      held = std::move(*dir);
      heldFolder = folder;
    }
    if (::renameat2(held.get(), f.temp.c_str(), held.get(), last.c_str(), RENAME_NOREPLACE) != 0) {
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
  UniqueFd parent(::openat(outDir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.valid()) {
    work.flusher.Add(work.ctx, std::move(parent));
  } else if (errno != EACCES || ::syncfs(outDir) != 0) {
    return Fail(FolderReason("output write failed"));
  }
  for (const std::string& folder : changed) {
    std::string unused;
    VEMRA_ASSIGN(UniqueFd dir, holdingFolder(outDir, folder.empty() ? folder : folder + "/", &unused));
    work.flusher.Add(work.ctx, std::move(dir));
  }
  return work.flusher.Drain(work.ctx);
}

}  // namespace vemra::sanitize::detail
