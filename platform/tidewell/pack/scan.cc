#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/files/files.h"
#include "platform/tidewell/commit/commit.h"
#include "platform/tidewell/pack/internal.h"
#include "platform/tidewell/sanitize/sanitize.h"
#include "scanning/scanning.h"

namespace vemra::pack {
namespace {

using detail::admitName;
using detail::chunkFull;
using detail::kBlockBytes;
using detail::kSpoolPrefix;
using detail::OutFile;
using detail::SpoolChunk;
using detail::SpooledBlock;
using detail::newChunk;
using detail::sameNames;
using detail::spoolBlock;
using detail::spoolRecord;
using detail::unspoolChunk;
using detail::unspoolChunkInto;

// A spooled file: its staging key (zeroed when the scan returns) and what
// groups it.
struct FileState {
  SecretArray<32> stagingKey;
  // Its first sealed chunks, each as the spool would hold it, while the
  // scan's budget for them lasts; the spool holds the rest.
  std::vector<std::string> held;
  std::string spool;  // name in the work folder
  std::string kind;
  std::string fingerprint;
};

struct Group {
  std::string kind;
  std::string fingerprint;
  std::vector<size_t> files;  // into the file states, walk order
};

// What one dataset gathers while its records are committed in order.
struct DatasetWork {
  DatasetWork(std::string id_in, SecretArray<32> key, std::span<const uint8_t> salt_key, UniqueFd leaf_fd)
      : id(std::move(id_in)),
        pseudonymKey(std::move(key)),
        saltKey(salt_key),
        leafOut(std::move(leaf_fd)),
        leaves(commit::NewLeafFile([this](std::string_view b) { return leafOut.Write(b); })) {}
  DatasetWork(const DatasetWork&) = delete;
  DatasetWork& operator=(const DatasetWork&) = delete;

  std::string id;
  SecretArray<32> pseudonymKey;
  HmacSha256Key saltKey;
  OutFile leafOut;
  commit::LeafFile leaves;
  commit::Builder builder;
  inventory::Profiler profiler = inventory::NewProfiler();
  sanitize::ReportTally reports;  // by output column name
  int64_t quarantined = 0;
  int64_t index = 0;  // of the next committed record
  std::vector<int64_t> reservoir;
  std::string line;  // the bundle line being written
};

// The showcase draws: the same seed gives the same draws on every machine.
struct Sampler {
  SplitMix64 gen;
  uint64_t next() { return gen.Next(); }
  // Uniform in [0, n], by rejection so no value is favoured.
  uint64_t upTo(uint64_t n) {
    uint64_t range = n + 1;
    if (range == 0) return next();
    uint64_t limit = UINT64_MAX - (UINT64_MAX % range);
    uint64_t v;
    do {
      v = next();
    } while (v >= limit);
    return v % range;
  }
};

// Whether a sanitised record enters the package; else it is quarantined,
// skipped as too long for any reader, or fails the scan.
bool entersPackage(const sanitize::RecordResult& rr) {
  return !rr.rejected && rr.status && rr.released && rr.canonical.size() + kSampleOverhead <= format::kMaxLineBytes;
}

// The released records of `results` that enter the package, in order
// (the thread's list, reused by its next call).
const std::vector<const inventory::Record*>& entering(std::span<const sanitize::RecordResult> results) {
  thread_local std::vector<const inventory::Record*> out;
  out.clear();
  for (const sanitize::RecordResult& rr : results) {
    if (entersPackage(rr)) out.push_back(&*rr.released);
  }
  return out;
}

// Adds sanitised records' column reports that are not in a tally (see
// sanitize::Record) to their dataset's and, for those that enter the
// package, their values to the dataset's profile.
void account(DatasetWork& w, std::span<const sanitize::RecordResult> results) {
  for (const sanitize::RecordResult& rr : results) sanitize::Merge(w.reports, rr.reports);
  inventory::Add(w.profiler, entering(results));
}

// Salts of the indexes the merge is about to commit, made ahead on another
// thread: a salt depends on its dataset and index alone. A ring of them
// runs ahead of the merge; an index not made yet is salted by the merge.
class SaltsAhead {
 public:
  // Makes up to `n` salts ahead of the merge; false when there is none to
  // make (the ring is that far ahead).
  bool Make(const DatasetWork& w, size_t n) {
    // The merge's next index, read before any slot is written: a slot is
    // written again only once the merge is past the index it held.
    const int64_t used = used_.load(std::memory_order_acquire);
    const int64_t from = std::max(made_.load(std::memory_order_relaxed), used);
    const int64_t to = std::min(used + static_cast<int64_t>(kRing), from + static_cast<int64_t>(n));
    if (from >= to) return false;
    for (int64_t i = from; i < to;) {
      const size_t at = slot(i);
      const size_t n = std::min(static_cast<size_t>(to - i), kRing - at);  // up to the ring's end
      commit::Salts(w.saltKey, w.id, static_cast<uint64_t>(i), std::span(ring_).subspan(at, n));
      i += static_cast<int64_t>(n);
    }
    made_.store(to, std::memory_order_release);
    return true;
  }
  // The salt of the merge's next index.
  Digest Take(const DatasetWork& w, int64_t index) {
    Digest salt = index < made_.load(std::memory_order_acquire)
                      ? ring_[slot(index)]
                      : commit::Salt(w.saltKey, w.id, static_cast<uint64_t>(index));
    used_.store(index + 1, std::memory_order_release);
    return salt;
  }

 private:
  static constexpr size_t kRing = 8192;
  static size_t slot(int64_t i) { return static_cast<size_t>(i) % kRing; }
  std::vector<Digest> ring_ = std::vector<Digest>(kRing);
  std::atomic<int64_t> made_{0};  // below it made; from `used_` on, still in the ring
  std::atomic<int64_t> used_{0};
};

// How many records ahead the merge fetches results, and the start of a
// result's record bytes that it fetches.
constexpr size_t kMergeAhead = 4;
constexpr size_t kPrefetchBytes = 512;

void prefetchResult(const sanitize::RecordResult& rr) {
  __builtin_prefetch(&rr);
  const std::string& c = rr.canonical;
  for (size_t at = 0; at < std::min(c.size(), kPrefetchBytes); at += 64) __builtin_prefetch(c.data() + at);
}

// The first record whose result saw the health opt-in revoked, or npos.
size_t firstRevoking(const std::vector<sanitize::RecordResult>& results) {
  for (size_t k = 0; k < results.size(); ++k) {
    for (const auto& [name, report] : results[k].reports) {
      if (report.health_opt_in == sanitize::kOptInInvalidated) return k;
    }
  }
  return std::string::npos;
}

std::string datasetID(std::span<const uint8_t> salt_key, std::string_view kind, std::string_view fingerprint) {
  std::string msg(kSchemaIDTag);
  msg.push_back('\0');
  msg += kind;
  msg.push_back('\0');
  msg += fingerprint;
  Digest mac = HmacSha256(salt_key, msg);
  return std::string(kind) + "-" + HexEncode(std::span<const uint8_t>(mac.data(), 16));
}

vemra::Result<std::string> randomUploadID(const Entropy& entropy) {
  std::array<uint8_t, 32> bytes{};
  VEMRA_TRY(entropy(bytes));
  return HexEncode(std::span<const uint8_t>(bytes.data(), 13));
}

vemra::Result<int64_t> randomSeed(const Entropy& entropy) {
  for (;;) {
    std::array<uint8_t, 8> b{};
    VEMRA_TRY(entropy(b));
    uint64_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    // Inside ±(2^53 - 1) so that pack-report.json can hold it.
    int64_t seed = static_cast<int64_t>(v % (2 * static_cast<uint64_t>(kMaxSeed) + 1)) - kMaxSeed;
    if (seed != 0) return seed;
  }
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// Spool nonces drawn from the random source in batches: a call per record
// costs more than sealing the record. Each nonce is used once; nonces are
// not secret, so the batch needs no clearing.
class NonceSource {
 public:
  Status Next(const Entropy& entropy, std::span<uint8_t, seal::kNonceSize> out) {
    if (used_ == pool_.size()) {
      VEMRA_TRY(entropy(pool_));
      used_ = 0;
    }
    std::copy_n(pool_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
    used_ += out.size();
    return Ok();
  }

 private:
  std::array<uint8_t, 256 * seal::kNonceSize> pool_{};
  size_t used_ = pool_.size();
};

// What reading one file for the spool gives besides its full chunks.
struct FileRead {
  FileRead() = default;
  FileRead(const FileRead&) = delete;
  FileRead& operator=(const FileRead&) = delete;
  ~FileRead() {
    for (SpoolChunk& c : queued) Cleanse(c.bytes.data(), c.bytes.size());
    Cleanse(tail.bytes.data(), tail.bytes.size());
  }
  std::deque<SpoolChunk> queued;  // full chunks not yet taken
  bool ended = false;
  SpoolChunk tail;  // the last chunk, not full
  Status read_status;
  inventory::ReadStats stats;
  std::optional<Error> record_error;
  std::set<std::string, std::less<>> names;
};

// Files read ahead on other threads, taken one after another in walk
// order. The files ahead of the one being taken hold at most kAheadBytes
// of chunks between them, so memory stays bounded whatever the files;
// the file being taken holds at most kCurrentChunks, which the budget of
// the others never holds back, so its reader always gets on and the taker
// with it.
class SpoolLanes {
 public:
  explicit SpoolLanes(size_t files) : reads(files) {}

  std::vector<std::unique_ptr<FileRead>> reads;  // null: read by the taker

  Status hand(size_t file, SpoolChunk&& c) {
    std::unique_lock<std::mutex> lock(mu_);
    std::deque<SpoolChunk>& queued = reads[file]->queued;
    cv_.wait(lock, [&] {
      if (abandoned_) return true;
      if (file == current_) return queued.size() < kCurrentChunks;
      return ahead_ + c.bytes.size() <= kAheadBytes;
    });
    if (abandoned_) {
      Cleanse(c.bytes.data(), c.bytes.size());
      return Fail(kErrCanceled);
    }
    ahead_ += c.bytes.size();
    queued.push_back(std::move(c));
    cv_.notify_all();
    return Ok();
  }
  void end(size_t file) {
    std::lock_guard<std::mutex> lock(mu_);
    reads[file]->ended = true;
    cv_.notify_all();
  }
  void begin(size_t file) {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = file;
    cv_.notify_all();
  }
  void abandon() {
    std::lock_guard<std::mutex> lock(mu_);
    abandoned_ = true;
    cv_.notify_all();
  }
  bool abandoned() {
    std::lock_guard<std::mutex> lock(mu_);
    return abandoned_;
  }
  // Takes the file's full chunks as they come, until its reader ends.
  Status drain(size_t file, const std::function<Status(SpoolChunk&, bool)>& take) {
    FileRead& r = *reads[file];
    for (;;) {
      SpoolChunk c;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !r.queued.empty() || r.ended; });
        if (r.queued.empty()) return Ok();
        c = std::move(r.queued.front());
        r.queued.pop_front();
        ahead_ -= c.bytes.size();
        cv_.notify_all();
      }
      VEMRA_TRY(take(c, true));
    }
  }

 private:
  static constexpr size_t kAheadBytes = size_t{32} << 20;
  static constexpr size_t kCurrentChunks = 16;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t current_ = 0;
  size_t ahead_ = 0;
  bool abandoned_ = false;
};

// Tasks run by helper threads, each serving until the pool closes; a
// thread waiting for a task's result runs queued tasks meanwhile.
class BlockPool {
 public:
  // Each of the `readers` threads handing blocks to the pool keeps at most
  // PendingPerReader() out at once, so that the blocks out and their spools
  // stay within kPendingBlocks whatever the count of readers. A reader that
  // is done says so: the share of those left grows.
  explicit BlockPool(size_t readers) : readers_(std::max<size_t>(1, readers)) {}
  size_t PendingPerReader() const {
    return std::max<size_t>(2, kPendingBlocks / std::max<size_t>(1, readers_.load(std::memory_order_relaxed)));
  }
  void ReaderDone() { readers_.fetch_sub(1, std::memory_order_relaxed); }

  void Push(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }
  // Runs one queued task, if there is one.
  bool RunOne() {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty()) return false;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    return true;
  }
  void Serve() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  static constexpr size_t kPendingBlocks = 16;
  std::atomic<size_t> readers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
};

// Threads kept for the whole scan. Every dataset's reader and workers run
// on them: a thread that ends hands its allocator caches back, which costs
// the memory of every thread a page-table flush, once per thread and
// dataset if each dataset made its own.
class TaskThreads {
 public:
  TaskThreads() = default;
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;
  ~TaskThreads() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Runs each task on a thread of its own, at the same time, and `here` on
  // the calling thread; returns when all have returned.
  void Run(std::vector<std::function<void()>> tasks, const std::function<void()>& here) {
    std::unique_lock<std::mutex> lock(mu_);
    while (threads_.size() < tasks.size()) threads_.emplace_back([this] { serve(); });
    running_ = tasks.size();
    for (auto& t : tasks) queue_.push_back(std::move(t));
    cv_.notify_all();
    lock.unlock();
    here();
    lock.lock();
    cv_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      if (--running_ == 0) cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t running_ = 0;
  bool closing_ = false;
};

class Scanner {
 public:
  Scanner(const Context& ctx, Options& opt, int workers, size_t held_spool_bytes)
      : ctx_(ctx), opt_(opt), workers_(workers), heldLeft_(held_spool_bytes) {}

  vemra::Result<pack::ScanResult> Run(std::string_view source_in);

 private:
  void emit() {
    if (opt_.Progress) opt_.Progress(progress_);
  }
  // Seals the plain body after the blank prefix of `buf` in place and
  // fills the prefix.
  Status sealSpooled(seal::Gcm& gcm, std::string* buf) {
    std::array<uint8_t, seal::kNonceSize> nonce;
    VEMRA_TRY(nonces_.Next(opt_.Entropy, nonce));
    return seal::SealSpoolChunk(gcm, nonce, buf);
  }
  Status spoolFile(int work, const inventory::File& file, size_t position, SpoolLanes* lanes, BlockPool* pool);
  Status spoolAll(int work, const std::vector<inventory::File>& files);
  // The dataset phase of one dataset, in named steps: its pseudonym key,
  // its records read back from the spool, sanitised (here or on workers)
  // and committed in order, then its state and catalog entry.
  Status datasetPhase(int work, OutFile& records, const std::string& id, const Group& group,
                      const scanning::Engine& engine, Sampler& sampler, pack::ScanResult& out);
  SecretArray<32> pseudonymKey(const std::string& id, Status* status);
  Status readSpooled(int work, const Group& group, const std::function<Status(sanitize::Values&&)>& fn);
  // The group's spooled chunks, sealed, file by file in order.
  Status readSealedSpool(int work, const Group& group,
                         const std::function<Status(size_t file, std::string_view sealed)>& fn);
  Status sanitizeSerially(int work, const Group& group, const sanitize::Sanitizer& sanitizer, DatasetWork& w,
                          OutFile& records, Sampler& sampler);
  Status sanitizeInParallel(int work, const Group& group, const sanitize::Sanitizer& sanitizer, DatasetWork& w,
                            OutFile& records, Sampler& sampler);
  // The records in order, up to the first that fails; salts made ahead
  // when `salts` is given.
  Status commitRecords(DatasetWork& w, std::span<const sanitize::RecordResult> results, OutFile& records,
                       Sampler& sampler, SaltsAhead* salts = nullptr);
  Status catalogDataset(DatasetWork& w, const Group& group, pack::ScanResult& out);

  const Context& ctx_;
  Options& opt_;
  int workers_;  // sanitising threads; 1 sanitises on the calling thread
  size_t heldLeft_;  // of the bytes of sealed chunks that may stay in memory
  Progress progress_;
  SecretArray<32> saltKey_;
  std::vector<FileState> files_;
  std::map<std::string, Group> groups_;  // kind 0x00 fingerprint
  inventory::Skipped skipped_;
  NonceSource nonces_;
  TaskThreads threads_;
};

// The block of a future, running the pool's tasks while it waits.
SpooledBlock awaitBlock(std::future<SpooledBlock>& f, BlockPool& pool) {
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (!pool.RunOne()) f.wait();
  }
  return f.get();
}

// Frames a csv, tsv, jsonl or text file into blocks of lines and spools
// each, here or on the pool's threads, handing the spooled blocks to
// `take` in order. A failure stops the framing; blocks still out are then
// waited for and dropped.
Status spoolInBlocks(const Context& ctx, const inventory::File& file, BlockPool* pool,
                     const std::function<Status(SpooledBlock&&)>& take) {
  std::shared_ptr<const inventory::DelimitedShape> shape;
  std::deque<std::future<SpooledBlock>> pending;
  auto takeOldest = [&]() -> Status {
    SpooledBlock b = awaitBlock(pending.front(), *pool);
    pending.pop_front();
    return take(std::move(b));
  };
  Status status = inventory::FrameBlocks(
      ctx, file.Path, file.Kind, kBlockBytes,
      [&](const inventory::DelimitedShape& s, inventory::LineBlock&& block) -> Status {
        if (!shape) shape = std::make_shared<const inventory::DelimitedShape>(s);
        if (pool == nullptr) return take(spoolBlock(ctx, file.Kind, *shape, block));
        auto task = std::make_shared<std::packaged_task<SpooledBlock()>>(
            [&ctx, kind = file.Kind, shape_copy = shape, lines = std::move(block)] {
              return spoolBlock(ctx, kind, *shape_copy, lines);
            });
        pending.push_back(task->get_future());
        pool->Push([task] { (*task)(); });
        while (!pending.empty() &&
               (pending.size() > pool->PendingPerReader() ||
                pending.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
          VEMRA_TRY(takeOldest());
        }
        return Ok();
      });
  while (status && !pending.empty()) status = takeOldest();
  for (std::future<SpooledBlock>& f : pending) (void)awaitBlock(f, *pool);
  return status;
}

// Reads one file into spool chunks, checking its names, and hands each
// full chunk on; the last, partial chunk stays in `out.tail`. Touches no
// entropy and no progress: the spool's keys, nonces and events are the
// caller's, in file order.
void readForSpool(const Context& ctx, const Options& opt, const inventory::File& file,
                  const std::function<Status(SpoolChunk&&)>& hand, FileRead& out, BlockPool* pool) {
  const bool parquet = file.Kind == inventory::kKindParquet;
  std::set<std::string, std::less<>> names;
  // The names of the last record: most records repeat them.
  std::vector<std::string> last_names;
  std::optional<Error> record_error;
  SpoolChunk chunk = newChunk();
  Cleanup wipe([&chunk] { Cleanse(chunk.bytes.data(), chunk.bytes.size()); });

  auto fail = [&](Error e) -> Status {
    record_error = e;
    return Fail(std::move(e));
  };
  // A record's names, when not the last record's: each counts against the
  // file's limit.
  auto admitNames = [&](std::vector<std::string> record_names) -> Status {
    for (const std::string& name : record_names) {
      if (!admitName(names, name)) return fail(Error(kErrAttributeLimit));
    }
    last_names = std::move(record_names);
    return Ok();
  };
  // Counts the record just spooled and hands the chunk on once full.
  auto spooled = [&]() -> Status {
    chunk.records += 1;
    if (chunkFull(chunk)) {
      Status handed = hand(std::move(chunk));
      chunk = newChunk();
      if (!handed) return fail(handed.error());
    }
    return Ok();
  };
  auto onRecord = [&](const inventory::Record& record) -> Status {
    if (auto s = ctx.Err(); !s) return fail(s.error());
    const bool same = sameNames(record, last_names);
    if (!same) {
      std::vector<std::string> record_names;
      for (const auto& [name, value] : record) record_names.push_back(name);
      VEMRA_TRY(admitNames(std::move(record_names)));
    }
    spoolRecord(record, same && chunk.records > 0, &chunk.bytes);
    return spooled();
  };

  Status read_status;
  inventory::ReadStats stats;
  if (parquet) {
    auto iter = opt.ExternalReader(ctx, file.Path);
    if (!iter) {
      read_status = Fail(iter.error());
    } else if (!*iter) {
      read_status = Fail(kErrNilIterator);
    } else {
      for (;;) {
        if (auto c = ctx.Err(); !c) {
          read_status = c;
          break;
        }
        auto next = (*iter)();
        if (!next) {
          read_status = Fail(next.error());
          break;
        }
        if (!next->has_value()) break;
        if (auto r = onRecord(**next); !r) {
          read_status = r;
          break;
        }
      }
    }
  } else if (file.Kind != inventory::kKindJson) {
    // The lines of csv, tsv, jsonl and text files are spooled in blocks
    // (delimited files as rows, no record made for each only to be spooled
    // and taken apart). Each block's chunks are handed on up to its first
    // record with a name over the file's limit; that record's chunk is not.
    auto takeBlock = [&](SpooledBlock&& b) -> Status {
      inventory::Add(stats, b.stats);
      size_t limit = SIZE_MAX;
      for (const auto& [name, at] : b.first_names) {
        if (!admitName(names, name)) {
          limit = at;
          break;
        }
      }
      size_t start = 0;
      for (SpoolChunk& c : b.chunks) {
        if (start + c.records > limit) break;
        start += c.records;
        Status handed = hand(std::move(c));
        if (!handed) return fail(handed.error());
      }
      if (limit != SIZE_MAX) return fail(Error(kErrAttributeLimit));
      if (b.record_error) return fail(*b.record_error);
      return b.status;
    };
    read_status = spoolInBlocks(ctx, file, pool, takeBlock);
  } else {
    inventory::ReadResult rr = inventory::Read(ctx, file.Path, file.Kind, onRecord);
    read_status = rr.status;
    stats = rr.stats;
  }
  out.tail = std::move(chunk);
  chunk = SpoolChunk{};
  out.read_status = read_status;
  out.stats = stats;
  out.record_error = record_error;
  out.names = std::move(names);
}

Status Scanner::spoolFile(int work, const inventory::File& file, size_t position, SpoolLanes* lanes,
                          BlockPool* pool) {
  if (auto s = ctx_.Err(); !s) return s;
  progress_.FilesDone += 1;
  progress_.BytesDone += file.Bytes;
  bool parquet = file.Kind == inventory::kKindParquet;
  if (parquet && !opt_.ExternalReader) {
    skipped_[std::string(kSkipUnsupportedType)] += 1;
    emit();
    return Ok();
  }
  FileState fs;
  fs.spool = Format("spool-%zu.jsonl", position);
  fs.kind = file.Kind;
  VEMRA_ASSIGN(UniqueFd spool_fd, files::CreatePrivateFileAt(work, fs.spool));
  // Chunks on disk are written behind this thread, which alone takes every
  // file's chunks; a file whose chunks all stay in memory needs no writer.
  std::optional<WriteBehind> spool;
  VEMRA_ASSIGN(fs.stagingKey, detail::secret32(opt_.Entropy, std::nullopt));
  VEMRA_ASSIGN(seal::Gcm gcm, seal::Gcm::New(fs.stagingKey.span()));

  // Each record's progress event, then the chunk sealed and kept.
  size_t spool_bytes = 0;
  auto take = [&](SpoolChunk& c, bool write) -> Status {
    Cleanup wipe([&c] { Cleanse(c.bytes.data(), c.bytes.size()); });
    if (opt_.Progress) {
      for (size_t r = 0; r < c.records; ++r) {
        VEMRA_TRY(ctx_.Err());
        progress_.RecordsDone += 1;
        emit();
        VEMRA_TRY(ctx_.Err());
      }
    } else {
      // No events to send: the count moves by the chunk.
      VEMRA_TRY(ctx_.Err());
      progress_.RecordsDone += static_cast<int64_t>(c.records);
    }
    if (!write || c.bytes.size() == kSpoolPrefix) return Ok();
    VEMRA_TRY(sealSpooled(gcm, &c.bytes));
    // Sealed, the chunk is no secret: it may stay in memory, but only
    // before the file's first chunk on disk, so that the file reads in order.
    if (spool_bytes == 0 && c.bytes.capacity() <= heldLeft_) {
      heldLeft_ -= c.bytes.capacity();
      fs.held.push_back(std::move(c.bytes));
      return Ok();
    }
    spool_bytes += c.bytes.size();
    if (!spool) spool.emplace(FdWriter(spool_fd.get()));
    return spool->Write(std::move(c.bytes));
  };

  FileRead own;
  FileRead* read = &own;
  if (lanes != nullptr && lanes->reads[position]) {
    read = lanes->reads[position].get();
    if (Status taken = lanes->drain(position, take); !taken) {
      return taken;
    }
  } else {
    readForSpool(ctx_, opt_, file, [&](SpoolChunk&& c) { return take(c, true); }, own, pool);
  }
  // The last chunk is written unless a record failed the file.
  Status flushed = take(read->tail, !read->record_error);
  Status closed = spool ? spool->Finish() : Ok();
  spool.reset();
  if (Status c = detail::closeFd(std::move(spool_fd)); closed) closed = c;
  if (read->record_error) return Fail(*read->record_error);
  if (!flushed) return flushed;
  if (!closed) return closed;
  if (!read->read_status) {
    if (auto c = ctx_.Err(); !c) return c;
    skipped_[std::string(kSkipUnreadable)] += 1;
    return Ok();
  }
  const inventory::ReadStats& stats = read->stats;
  if (stats.Malformed > 0) skipped_[std::string(kSkipMalformed)] += stats.Malformed;
  if (stats.Oversize > 0) skipped_[std::string(kSkipOversize)] += stats.Oversize;
  if (read->names.empty()) return Ok();
  fs.fingerprint = inventory::Fingerprint(std::vector<std::string>(read->names.begin(), read->names.end()));
  std::string key = fs.kind;
  key.push_back('\0');
  key += fs.fingerprint;
  Group& g = groups_[key];
  g.kind = fs.kind;
  g.fingerprint = fs.fingerprint;
  g.files.push_back(files_.size());
  files_.push_back(std::move(fs));
  emit();
  return Ok();
}

Status Scanner::spoolAll(int work, const std::vector<inventory::File>& files) {
  // Files other than parquet are read on lanes of threads, a lane's files
  // in walk order, while this thread takes each file's chunks in walk
  // order: it alone draws keys and nonces and sends events, as when it
  // read every file itself. Parquet's outside reader runs here, in turn.
  // Helper threads make rows of delimited files' lines, block by block,
  // for the lanes (or this thread) that frame them.
  std::vector<size_t> laned;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].Kind != inventory::kKindParquet) laned.push_back(i);
  }
  const size_t workers = static_cast<size_t>(workers_);
  const size_t lane_count = std::min(laned.size(), workers);
  const size_t helpers = workers > 1 ? std::max<size_t>(1, workers - lane_count) : 0;
  BlockPool pool(lane_count < 2 ? 1 : lane_count);
  BlockPool* blocks = helpers > 0 ? &pool : nullptr;
  std::vector<std::function<void()>> tasks;
  for (size_t h = 0; h < helpers; ++h) tasks.push_back([&pool] { pool.Serve(); });
  Status status;
  if (lane_count < 2) {
    auto spoolEach = [&] {
      for (size_t n = 0; n < files.size() && status; ++n) status = spoolFile(work, files[n], n, nullptr, blocks);
      pool.Close();
    };
    if (tasks.empty()) {
      spoolEach();
    } else {
      threads_.Run(std::move(tasks), spoolEach);
    }
    return status;
  }
  SpoolLanes lanes(files.size());
  for (size_t i : laned) lanes.reads[i] = std::make_unique<FileRead>();
  std::atomic<size_t> lanes_left{lane_count};
  for (size_t lane = 0; lane < lane_count; ++lane) {
    tasks.push_back([&, lane] {
      for (size_t k = lane; k < laned.size(); k += lane_count) {
        const size_t i = laned[k];
        if (lanes.abandoned()) break;
        readForSpool(ctx_, opt_, files[i], [&](SpoolChunk&& c) { return lanes.hand(i, std::move(c)); },
                     *lanes.reads[i], blocks);
        lanes.end(i);
      }
      // The lanes wait for their own blocks, so none is left queued once
      // the last is done; until then a lane done serves the others' blocks.
      pool.ReaderDone();
      if (--lanes_left == 0) {
        pool.Close();
      } else if (blocks != nullptr) {
        pool.Serve();
      }
    });
  }
  threads_.Run(std::move(tasks), [&] {
    for (size_t n = 0; n < files.size() && status; ++n) {
      lanes.begin(n);
      status = spoolFile(work, files[n], n, &lanes, nullptr);
    }
    lanes.abandon();
  });
  return status;
}

SecretArray<32> Scanner::pseudonymKey(const std::string& id, Status* status) {
  SecretArray<32> key;
  if (opt_.TestSaltKey.has_value()) {
    // A fixed salt key asks for a repeatable package: derive the pseudonym
    // key from it, distinct per dataset and never the salt key itself.
    Digest k = HmacSha256(saltKey_.span(), "vemra-qx-test-pseudonym-v1" + std::string(1, '\0') + id);
    std::copy(k.begin(), k.end(), key.data());
    Cleanse(k.data(), k.size());
    return key;
  }
  auto fresh = detail::secret32(opt_.Entropy, std::nullopt);
  if (!fresh) {
    *status = Fail(fresh.error());
    return key;
  }
  return std::move(*fresh);
}

// Opens sealed spool chunks (each its nonce, then ciphertext and tag) with
// the staging key of the chunk's file, into one buffer that is wiped
// before it takes the next chunk and at the end.
class ChunkOpener {
 public:
  explicit ChunkOpener(const std::vector<FileState>& files) : files_(files) {}
  ChunkOpener(const ChunkOpener&) = delete;
  ChunkOpener& operator=(const ChunkOpener&) = delete;
  ~ChunkOpener() { Cleanse(plain_.data(), plain_.size()); }

  // The plain body, good until the next call.
  Result<std::string_view> Open(size_t file, std::string_view sealed) {
    if (!gcm_ || file != file_) {
      VEMRA_ASSIGN(seal::Gcm gcm, seal::Gcm::New(files_[file].stagingKey.span()));
      gcm_ = std::move(gcm);
      file_ = file;
    }
    VEMRA_TRY(seal::OpenSpoolChunk(*gcm_, sealed, &plain_));
    return std::string_view(plain_);
  }

 private:
  const std::vector<FileState>& files_;
  std::optional<seal::Gcm> gcm_;
  size_t file_ = 0;
  std::string plain_;
};

Status Scanner::readSpooled(int work, const Group& group, const std::function<Status(sanitize::Values&&)>& fn) {
  ChunkOpener opener(files_);
  return readSealedSpool(work, group, [&](size_t file, std::string_view sealed) -> Status {
    VEMRA_ASSIGN(std::string_view plain, opener.Open(file, sealed));
    return unspoolChunk(plain, fn);
  });
}

Status Scanner::readSealedSpool(int work, const Group& group,
                                const std::function<Status(size_t file, std::string_view sealed)>& fn) {
  for (size_t fi : group.files) {
    for (std::string& held : files_[fi].held) {
      VEMRA_TRY(ctx_.Err());
      VEMRA_TRY(fn(fi, std::string_view(held).substr(4)));
      // Each chunk is read once.
      std::string().swap(held);
    }
    VEMRA_ASSIGN(UniqueFd spool, files::OpenPrivateFileAt(work, files_[fi].spool));
    seal::SpoolReader spooled(spool.get(), kErrTruncatedStaging);
    std::string_view sealed;
    for (;;) {
      VEMRA_TRY(ctx_.Err());
      VEMRA_ASSIGN(bool more, spooled.Next(&sealed));
      if (!more) break;
      VEMRA_TRY(fn(fi, sealed));
    }
  }
  return Ok();
}

Status Scanner::commitRecords(DatasetWork& w, std::span<const sanitize::RecordResult> results, OutFile& records,
                              Sampler& sampler, SaltsAhead* salts) {
  // The records that enter, up to the first failure; their salts and
  // leaves are made side by side, then each is committed in order.
  thread_local std::vector<std::string_view> canonical;
  thread_local std::vector<Digest> salt_of, leaf_of;
  canonical.clear();
  Status failed;
  for (const sanitize::RecordResult& rr : results) {
    if (rr.rejected) {
      w.quarantined += 1;
      continue;
    }
    if (!rr.status) {
      failed = rr.status;
      break;
    }
    if (!rr.released) {
      failed = Fail(kErrMissingLocalRecord);
      break;
    }
    if (!entersPackage(rr)) {
      skipped_[std::string(kSkipOversize)] += 1;
      continue;
    }
    canonical.push_back(rr.canonical);  // format::Canonical(*rr.released)
  }
  const size_t n = canonical.size();
  salt_of.resize(n);
  leaf_of.resize(n);
  if (salts) {
    for (size_t k = 0; k < n; ++k) salt_of[k] = salts->Take(w, w.index + static_cast<int64_t>(k));
  } else {
    commit::Salts(w.saltKey, w.id, static_cast<uint64_t>(w.index), salt_of);
  }
  commit::Leaves(salt_of, canonical, leaf_of);
  Cleanse(salt_of.data(), n * sizeof(Digest));
  for (size_t k = 0; k < n; ++k) {
    VEMRA_TRY(w.leaves.Add(leaf_of[k]));
    if (w.index < format::kShowcaseSize) {
      w.reservoir.push_back(w.index);
    } else {
      uint64_t j = sampler.upTo(static_cast<uint64_t>(w.index));
      if (j < static_cast<uint64_t>(format::kShowcaseSize)) w.reservoir[j] = w.index;
    }
    // The id is hex and the record canonical: the fast writer's terms.
    w.line.clear();
    format::AppendBundleLine(w.line, w.id, w.index, canonical[k]);
    VEMRA_TRY(records.Write(w.line));
    w.index += 1;
  }
  w.builder.Add(std::span<const Digest>(leaf_of));
  return failed;
}

Status Scanner::sanitizeSerially(int work, const Group& group, const sanitize::Sanitizer& sanitizer, DatasetWork& w,
                                 OutFile& records, Sampler& sampler) {
  // Records are sanitised one at a time and committed a run at a time, so
  // that their hashes are made side by side.
  constexpr size_t kRun = 64;
  std::vector<sanitize::RecordResult> run;
  run.reserve(kRun);
  auto commitRun = [&]() -> Status {
    account(w, run);
    Status st = commitRecords(w, run, records, sampler);
    run.clear();
    return st;
  };
  Status read = readSpooled(work, group, [&](sanitize::Values&& values) -> Status {
    run.push_back(sanitize::Record(sanitizer, ctx_, values, w.reports));
    return run.size() == kRun ? commitRun() : Ok();
  });
  Status last = commitRun();
  VEMRA_TRY(read);
  return last;
}

Status Scanner::sanitizeInParallel(int work, const Group& group, const sanitize::Sanitizer& sanitizer,
                                   DatasetWork& w, OutFile& records, Sampler& sampler) {
  // One reader thread, `workers_` sanitising threads with a sanitiser each
  // (same rules and key, own memos), and this thread merging the results in
  // record order. The reader, mostly idle, makes the merge's salts ahead.
  // A health opt-in that one record revokes refuses every later one: the
  // merge redoes, on the shared sanitiser and in order, every record whose
  // result saw a revocation and every record after one.
  // A worker also merges its batch's reports and profiles the records that
  // enter the package, so the merge does per batch what it did per record:
  // unless a record of the batch revoked the opt-in (its records are then
  // accounted one by one, as they are redone), or the records are too wide
  // for a profile per batch (16 KiB a name).
  // A batch is one spooled chunk: the reader only reads it, sealed; its
  // worker opens it, reads its records and sanitises them, so each record
  // is built and taken apart on one thread.
  struct Batch {
    size_t file = 0;
    size_t worker = 0;  // the one that filled it
    std::string sealed;
    Status read;  // the chunk's own failure, after its records before it
    std::vector<sanitize::Values> values;
    std::vector<sanitize::RecordResult> results;
    size_t first_revoking = std::string::npos;
    // The reports of the records before the first revoking one: those
    // after it saw the revocation and keep theirs.
    sanitize::ReportTally reports;
    std::optional<inventory::Profiler> profile;
  };
  constexpr size_t kProfileNames = 64;
  auto accountBatch = [](Batch& b) {
    b.first_revoking = firstRevoking(b.results);
    if (b.first_revoking != std::string::npos) return;
    b.profile = inventory::NewProfiler();
    const std::vector<const inventory::Record*>& profiled = entering(b.results);
    if (inventory::Add(*b.profile, profiled, kProfileNames) < profiled.size()) b.profile.reset();
  };
  const size_t max_in_flight = 4 * static_cast<size_t>(workers_);
  SaltsAhead salts;
  constexpr size_t kSaltsAtOnce = 1024;

  // One lock; a condition for each kind of waiter, so that a batch handed
  // on wakes one worker, a finished one only the merge, a merged one only
  // the reader.
  std::mutex mu;
  std::condition_variable work_cv, done_cv, room_cv;
  std::deque<std::pair<uint64_t, std::unique_ptr<Batch>>> todo;
  std::map<uint64_t, std::unique_ptr<Batch>> done;
  // Merged batches, freed by the workers: the merge and the reader bound
  // the pace and do not spend it on freeing. Each worker frees those it
  // filled, so that memory goes back to the allocator's cache it came from.
  std::vector<std::vector<std::unique_ptr<Batch>>> spent(static_cast<size_t>(workers_));
  size_t in_flight = 0;
  bool reader_done = false;
  bool stop = false;
  Status reader_status;

  std::vector<std::function<void()>> tasks;
  tasks.push_back([&] {
    uint64_t seq = 0;
    // Salts are made between chunks and while there is no room for one.
    auto makeWhile = [&](std::unique_lock<std::mutex>& lock, const auto& waiting) {
      while (waiting()) {
        lock.unlock();
        const bool made = salts.Make(w, kSaltsAtOnce);
        lock.lock();
        if (!made && waiting()) room_cv.wait(lock);
      }
    };
    Status st = readSealedSpool(work, group, [&](size_t file, std::string_view sealed) -> Status {
      auto batch = std::make_unique<Batch>();
      batch->file = file;
      batch->sealed.assign(sealed);
      salts.Make(w, kSaltsAtOnce);
      std::unique_lock<std::mutex> lock(mu);
      makeWhile(lock, [&] { return !stop && in_flight >= max_in_flight; });
      if (stop) return Fail(kErrCanceled);
      todo.emplace_back(seq++, std::move(batch));
      in_flight += 1;
      lock.unlock();
      work_cv.notify_one();
      return Ok();
    });
    std::unique_lock<std::mutex> lock(mu);
    reader_status = st;
    reader_done = true;
    work_cv.notify_all();
    done_cv.notify_all();
    makeWhile(lock, [&] { return !stop; });
  });

  for (size_t n = 0; n < static_cast<size_t>(workers_); ++n) {
    tasks.push_back([&, n] {
      sanitize::Sanitizer own = sanitize::Fork(sanitizer);
      ChunkOpener opener(files_);
      // A context of this worker's own: the engine's per-call deadline
      // contexts hang off it, not off the one every worker shares.
      const Context own_ctx = ctx_.WithCancel();
      for (;;) {
        std::pair<uint64_t, std::unique_ptr<Batch>> job;
        std::vector<std::unique_ptr<Batch>> freed;
        {
          std::unique_lock<std::mutex> lock(mu);
          work_cv.wait(lock, [&] { return stop || !todo.empty() || reader_done; });
          if (stop || todo.empty()) return;
          job = std::move(todo.front());
          todo.pop_front();
          freed.swap(spent[n]);
        }
        Batch& b = *job.second;
        b.worker = n;
        // The records of a batch merged already, built over by this one.
        if (!freed.empty()) b.values = std::move(freed.back()->values);
        freed.clear();
        if (auto plain = opener.Open(b.file, b.sealed); !plain) {
          b.values.clear();
          b.read = Fail(plain.error());
        } else {
          b.read = unspoolChunkInto(*plain, b.values);
        }
        b.results.reserve(b.values.size());
        for (const sanitize::Values& v : b.values) b.results.push_back(sanitize::Record(own, own_ctx, v, b.reports));
        accountBatch(b);
        {
          std::lock_guard<std::mutex> lock(mu);
          done.emplace(job.first, std::move(job.second));
        }
        done_cv.notify_one();
      }
    });
  }

  auto merge_all = [&]() -> Status {
    bool revoked = false;
    for (uint64_t next = 0;; ++next) {
      std::unique_ptr<Batch> batch;
      {
        std::unique_lock<std::mutex> lock(mu);
        // A reader's failure comes after every chunk it read before it,
        // as when one thread reads and sanitises.
        done_cv.wait(lock, [&] { return done.contains(next) || (reader_done && in_flight == 0); });
        auto it = done.find(next);
        if (it == done.end()) return reader_status;
        batch = std::move(it->second);
        done.erase(it);
        in_flight -= 1;
      }
      room_cv.notify_one();
      // Reports merge in any order, so those of the records before the
      // first revoking one go in at once.
      if (!revoked) sanitize::Merge(w.reports, batch->reports);
      const bool whole = !revoked && batch->first_revoking == std::string::npos;
      if (whole && batch->profile) inventory::Merge(w.profiler, *batch->profile);
      const bool profiled = whole && batch->profile.has_value();
      for (size_t k = 0; k < batch->values.size(); ++k) {
        VEMRA_TRY(ctx_.Err());
        // A worker on another core wrote the results: fetching a record's
        // bytes some records ahead hides the wait for them.
        if (k + kMergeAhead < batch->results.size()) prefetchResult(batch->results[k + kMergeAhead]);
        sanitize::RecordResult& rr = batch->results[k];
        revoked = revoked || k == batch->first_revoking;
        if (revoked) rr = sanitize::Record(sanitizer, ctx_, batch->values[k], w.reports);
        if (!whole) {
          account(w, std::span(&rr, 1));
        } else if (!profiled && entersPackage(rr)) {
          inventory::Add(w.profiler, *rr.released);
        }
      }
      VEMRA_TRY(commitRecords(w, batch->results, records, sampler, &salts));
      VEMRA_TRY(batch->read);
      std::lock_guard<std::mutex> lock(mu);
      spent[batch->worker].push_back(std::move(batch));
    }
  };
  Status merged;
  threads_.Run(std::move(tasks), [&] {
    merged = merge_all();
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    work_cv.notify_all();
    room_cv.notify_all();
  });
  return merged;
}

Status Scanner::catalogDataset(DatasetWork& w, const Group& group, pack::ScanResult& out) {
  VEMRA_ASSIGN(Digest root, w.builder.Root());
  std::sort(w.reservoir.begin(), w.reservoir.end());
  DatasetState ds;
  ds.pseudonym_key = HexEncode(w.pseudonymKey.span());
  ds.id = w.id;
  ds.count = w.index;
  ds.root = HexEncode(root);
  ds.showcase = w.reservoir;
  out.state.datasets.push_back(std::move(ds));

  inventory::ProfileMetrics metrics = inventory::Metrics(w.profiler);
  format::Dataset d;
  d.dataset_id = w.id;
  d.title = sanitize::SanitizeName("dataset");
  d.format = group.kind;
  d.file_count = static_cast<int64_t>(group.files.size());
  d.record_count = w.index;
  d.completeness_bp = metrics.completeness;
  d.validity_bp = metrics.validity;
  d.duplicate_bp = metrics.duplicates;
  d.quality_bp = metrics.quality;
  d.quarantined_records = w.quarantined;
  const std::map<std::string, sanitize::AttributeReport> reports = sanitize::Reports(w.reports);
  std::map<std::string, int64_t> all_findings;
  for (const auto& [name, r] : reports)
    for (const auto& [kind, count] : *r.findings) all_findings[kind] += count;
  d.findings = detail::findings(all_findings);
  std::set<std::string> listed;
  for (const inventory::Attribute& a : metrics.attributes) {
    format::Attribute fa;
    fa.name = a.Name;
    fa.type = a.Type;
    fa.present_bp = a.PresentBP;
    fa.distinct_estimate = a.DistinctEstimate;
    fa.validity_bp = a.ValidityBP;
    fa.min_len = a.MinLen;
    fa.max_len = a.MaxLen;
    auto it = reports.find(a.Name);
    fa.action = it == reports.end() ? std::string(sanitize::kKept) : it->second.action;
    fa.findings = it == reports.end() ? std::vector<format::Finding>{} : detail::findings(*it->second.findings);
    listed.insert(a.Name);
    d.attributes.push_back(std::move(fa));
  }
  for (const auto& [name, r] : reports) {
    // A name the profile already lists carries its merged action there;
    // a second entry would break the catalog's unique names.
    if (r.action != sanitize::kDropped || listed.count(name) != 0) continue;
    format::Attribute fa;
    fa.name = name;
    fa.type = "empty";
    fa.findings = detail::findings(*r.findings);
    fa.action = std::string(sanitize::kDropped);
    d.attributes.push_back(std::move(fa));
  }
  std::sort(d.attributes.begin(), d.attributes.end(),
            [](const format::Attribute& a, const format::Attribute& b) { return a.name < b.name; });
  d.attribute_count = static_cast<int64_t>(d.attributes.size());
  d.sample_count = static_cast<int64_t>(w.reservoir.size());
  out.Catalog.datasets.push_back(std::move(d));
  out.Catalog.source.files_cataloged += static_cast<int64_t>(group.files.size());
  out.Report.Records += w.index;
  return Ok();
}

Status Scanner::datasetPhase(int work, OutFile& records, const std::string& id, const Group& group,
                             const scanning::Engine& engine, Sampler& sampler, pack::ScanResult& out) {
  VEMRA_TRY(ctx_.Err());
  Status keyed;
  SecretArray<32> key = pseudonymKey(id, &keyed);
  VEMRA_TRY(keyed);
  VEMRA_ASSIGN(UniqueFd leaf_fd, files::CreatePrivateFileAt(work, id + std::string(detail::kLeavesSuffix)));
  DatasetWork w(id, std::move(key), saltKey_.span(), std::move(leaf_fd));
  sanitize::Sanitizer sanitizer =
      sanitize::ReleasedHeaders(sanitize::New(&engine, sanitize::ColumnRules{}, w.pseudonymKey.span()));

  if (workers_ > 1) {
    VEMRA_TRY(sanitizeInParallel(work, group, sanitizer, w, records, sampler));
  } else {
    VEMRA_TRY(sanitizeSerially(work, group, sanitizer, w, records, sampler));
  }
  VEMRA_TRY(w.leafOut.Close());
  out.Report.Quarantined += w.quarantined;
  if (w.index == 0) return Ok();
  return catalogDataset(w, group, out);
}

vemra::Result<pack::ScanResult> Scanner::Run(std::string_view source_in) {
  auto started = std::chrono::steady_clock::now();
  VEMRA_TRY(ctx_.Err());
  VEMRA_ASSIGN(std::string source, files::AbsolutePath(source_in));
  if (opt_.OutDir.empty()) return Fail(kErrOutDirRequired);
  VEMRA_ASSIGN(opt_.OutDir, files::AbsolutePath(opt_.OutDir));
  if (opt_.WorkDir.empty()) opt_.WorkDir = detail::join(opt_.OutDir, detail::kWorkName);
  VEMRA_ASSIGN(opt_.WorkDir, files::AbsolutePath(opt_.WorkDir));
  if (detail::within(source, opt_.OutDir) || detail::within(source, opt_.WorkDir)) return Fail(kErrInsideSource);
  if (opt_.Seed > kMaxSeed || opt_.Seed < -kMaxSeed) return Fail(kErrSeedRange);

  if (!opt_.Entropy) opt_.Entropy = SystemEntropy();
  if (opt_.UploadID.empty()) {
    VEMRA_ASSIGN(opt_.UploadID, randomUploadID(opt_.Entropy));
  }
  if (opt_.CreatedAt == 0) opt_.CreatedAt = UnixSeconds(std::chrono::system_clock::now());
  if (opt_.Seed == 0) {
    VEMRA_ASSIGN(opt_.Seed, randomSeed(opt_.Entropy));
  }
  VEMRA_ASSIGN(saltKey_, detail::secret32(opt_.Entropy, opt_.TestSaltKey));

  VEMRA_TRY(files::MakePrivateDirs(parentOf(opt_.WorkDir)));
  VEMRA_ASSIGN(UniqueFd work, files::CreatePrivateDir(opt_.WorkDir));

  pack::ScanResult out;
  out.Report.Seed = opt_.Seed;
  out.state.work_dir = opt_.WorkDir;
  out.state.salt_key = HexEncode(saltKey_.span());

  inventory::WalkResult walked = inventory::Walk(ctx_, source, opt_.Limits);
  VEMRA_TRY(ctx_.Err());
  skipped_ = walked.skipped;
  int64_t files_seen = static_cast<int64_t>(walked.files.size());
  for (const auto& [reason, count] : walked.skipped) files_seen += count;
  int64_t bytes_seen = 0;
  for (const inventory::File& f : walked.files) bytes_seen += f.Bytes;

  VEMRA_ASSIGN(scanning::Engine engine, scanning::New(scanning::DefaultPolicy()));

  VEMRA_TRY(spoolAll(work.get(), walked.files));

  std::map<std::string, const Group*> by_id;  // ascending byte order
  for (const auto& [key, group] : groups_) {
    std::string id = datasetID(saltKey_.span(), group.kind, group.fingerprint);
    if (!by_id.emplace(id, &group).second) return Fail(kErrDatasetIDCollision);
  }

  format::Catalog& catalog = out.Catalog;
  catalog.schema = std::string(format::kCatalogSchema);
  catalog.upload_id = opt_.UploadID;
  catalog.created_at = opt_.CreatedAt;
  catalog.source.files_seen = files_seen;
  catalog.source.bytes_seen = bytes_seen;
  catalog.source.skipped = std::vector<format::Skipped>{};
  for (std::string_view l : format::kCatalogLimits) catalog.limits.emplace_back(l);

  Sampler sampler{static_cast<uint64_t>(opt_.Seed)};
  VEMRA_ASSIGN(UniqueFd records_fd, files::CreatePrivateFileAt(work.get(), detail::kRecordsName));
  OutFile records(std::move(records_fd));
  for (const auto& [id, group] : by_id) {
    VEMRA_TRY(datasetPhase(work.get(), records, id, *group, engine, sampler, out));
  }
  VEMRA_TRY(records.Close());
  VEMRA_TRY(ctx_.Err());

  for (const auto& [reason, count] : skipped_) {
    if (count > 0) catalog.source.skipped->push_back({reason, count});
  }
  VEMRA_TRY(format::Validate(catalog));
  // state.json must stay readable by the strict decoder, or the package
  // could never be opened again.
  VEMRA_ASSIGN(std::string state_bytes, format::Canonical(out.state));
  Cleanup clear_state([&state_bytes] { Cleanse(state_bytes.data(), state_bytes.size()); });
  if (state_bytes.size() > format::kDefaultDecodeLimit) return Fail(kErrStateTooLarge);

  VEMRA_ASSIGN(UniqueFd out_dir, detail::privateDir(opt_.OutDir));
  VEMRA_TRY(detail::writeJSON(out_dir.get(), format::kCatalogFile, catalog));
  out.Report.Files = catalog.source.files_cataloged;
  out.Report.Bytes = bytes_seen;
  out.Report.ScanMilliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  VEMRA_TRY(detail::writeJSON(out_dir.get(), detail::kReportName, out.Report));
  out.opt = opt_;
  return out;
}

}  // namespace

namespace detail {

int FreeCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  cores = std::min<int>(cores, static_cast<int>(std::max(1U, std::thread::hardware_concurrency())));
  // Cores that other runnable threads hold now are not free: the fourth
  // field of /proc/loadavg counts the runnable ones, this thread among them.
  int busy = 0;
  if (UniqueFd fd(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC)); fd.get() >= 0) {
    char buf[128] = {};
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    int runnable = 0;
    if (n > 0 && std::sscanf(buf, "%*s %*s %*s %d/", &runnable) == 1) busy = std::max(0, runnable - 1);
  }
  // The reader and the merge need a core between them beside the workers.
  return std::clamp(cores - busy - 1, 1, std::max(1, cores - 1));
}

vemra::Result<pack::ScanResult> ScanWithWorkers(const Context& ctx, std::string_view source, Options opt, int workers,
                                                size_t held_spool_bytes) {
  Scanner scanner(ctx, opt, std::max(1, workers), held_spool_bytes);
  return scanner.Run(source);
}

}  // namespace detail

vemra::Result<pack::ScanResult> Scan(const Context& ctx, std::string_view source, Options opt) {
  return detail::ScanWithWorkers(ctx, source, std::move(opt), detail::FreeCores());
}

}  // namespace vemra::pack
