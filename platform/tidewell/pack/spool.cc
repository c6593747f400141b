// The scan's spool: the records of every walked file staged in sealed
// chunks under the file's staging key (files read ahead on lanes, blocks of
// delimited files spooled on helper threads), and read back dataset by
// dataset.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/tidewell/pack/internal.h"
#include "scanning/scanning.h"

namespace vemra::pack::detail {
namespace {

constexpr uint32_t kNullValue = 0xffffffffU;
constexpr uint32_t kSameNames = 0x80000000U;  // above any name count

uint32_t getU32(const char* p) {
  auto b = reinterpret_cast<const uint8_t*>(p);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

void storeU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// Appends one spooled record of `count` attributes and `size` bytes (its
// size field included) to the plain body of a chunk, growing it without
// leaving a copy of what it held; without names when `same_names`. `each`
// calls its argument with every attribute's name and value (null for
// none), in ascending name order.
template <typename Each>
void appendSpooled(std::string* out, size_t count, size_t size, bool same_names, Each&& each) {
  ReserveWiped(out, out->size() + size + seal::kTagSize);
  // The new size as asked for: GCC 12 passes the operation a grown
  // capacity instead whenever the string has to grow.
  const size_t at = out->size();
  out->resize_and_overwrite(at + size, [&](char* p, size_t) {
    char* w = p + at;
    storeU32(w, static_cast<uint32_t>(size - 4));
    storeU32(w + 4, static_cast<uint32_t>(count) | (same_names ? kSameNames : 0));
    w += 8;
    each([&w, same_names](std::string_view name, const std::string* value) {
      if (!same_names) {
        storeU32(w, static_cast<uint32_t>(name.size()));
        std::memcpy(w + 4, name.data(), name.size());
        w += 4 + name.size();
      }
      storeU32(w, value ? static_cast<uint32_t>(value->size()) : kNullValue);
      w += 4;
      if (value) {
        std::memcpy(w, value->data(), value->size());
        w += value->size();
      }
    });
    return at + size;
  });
}

// The bytes of one spooled attribute.
size_t spooledAttribute(std::string_view name, const std::string* value, bool same_names) {
  return 4 + (same_names ? 0 : 4 + name.size()) + (value ? value->size() : 0);
}


// As spoolRecord, for a delimited file's row: names and values in
// ascending name order, no value null.
void spoolRow(std::span<const std::string> names, std::span<const std::string> values, bool same_names,
              std::string* out) {
  size_t size = 8;
  for (size_t k = 0; k < names.size(); ++k) size += spooledAttribute(names[k], &values[k], same_names);
  appendSpooled(out, names.size(), size, same_names, [&](const auto& put) {
    for (size_t k = 0; k < names.size(); ++k) put(names[k], &values[k]);
  });
}

// A row spooled as spoolRow does, after the key-block carry has cut what
// lies inside a private key's block from its values. A row that can
// neither be inside a block nor open one is spooled as it is.
void spoolCut(std::span<const std::string> names, std::span<const std::string> values,
              sanitize::KeyBlockCarry& carry, bool same_names, std::string* out) {
  if (carry.open.empty() &&
      std::none_of(values.begin(), values.end(), [](const std::string& v) { return scanning::MayHoldKeyMarker(v); })) {
    spoolRow(names, values, same_names, out);
    return;
  }
  sanitize::Values row;
  for (size_t k = 0; k < names.size(); ++k) row.emplace(names[k], values[k]);
  sanitize::CutKeyBlocks(carry, row);
  std::vector<std::string> cut;
  cut.reserve(names.size());
  for (const std::string& n : names) cut.push_back(std::move(*row[n]));
  spoolRow(names, cut, same_names, out);
  for (std::string& v : cut) Cleanse(v.data(), v.size());
  for (auto& [n, v] : row) {
    if (v) Cleanse(v->data(), v->size());
  }
}

// The next record of a chunk's plain body at `*at`; false when what is
// left is not one.
bool nextSpooled(std::string_view body, size_t* at, std::string_view* record) {
  if (body.size() - *at < 4) return false;
  const uint32_t size = getU32(body.data() + *at);
  if (body.size() - *at - 4 < size) return false;
  *record = body.substr(*at + 4, size);
  *at += size_t{4} + size;
  return true;
}


// The record of a plain body; false when the body is not one. `names`
// holds the names of the last record of the chunk that spelt them out.
// `out` may hold the record before: when it has the same names, its
// entries and value strings take the new values in place.
bool unspoolRecord(std::string_view body, std::vector<std::string>* names, sanitize::Values* out) {
  size_t at = 0;
  auto u32 = [&](uint32_t* v) {
    if (body.size() - at < 4) return false;
    *v = getU32(body.data() + at);
    at += 4;
    return true;
  };
  auto text = [&](uint32_t n, std::string* v) {
    if (body.size() - at < n) return false;
    v->assign(body.data() + at, n);
    at += n;
    return true;
  };
  auto value = [&](std::optional<std::string>* v) {
    uint32_t size = 0;
    if (!u32(&size)) return false;
    if (size == kNullValue) {
      v->reset();
      return true;
    }
    if (!v->has_value()) v->emplace();
    return text(size, &**v);
  };
  uint32_t count = 0;
  if (!u32(&count)) return false;
  if (count & kSameNames) {
    if ((count & ~kSameNames) != names->size()) return false;
    if (sameNames(*out, *names)) {
      for (auto& [name, v] : *out) {
        if (!value(&v)) return false;
      }
      return at == body.size();
    }
    out->clear();
    for (const std::string& name : *names) {
      std::optional<std::string> v;
      if (!value(&v)) return false;
      out->emplace_hint(out->end(), name, std::move(v));
    }
    return at == body.size();
  }
  out->clear();
  names->clear();
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    uint32_t n = 0;
    std::optional<std::string> v;
    if (!u32(&n) || !text(n, &name) || !value(&v)) return false;
    // The spool was written from an ordered map: each name sorts last.
    if (!out->empty() && !(out->rbegin()->first < name)) return false;
    names->push_back(name);
    out->emplace_hint(out->end(), std::move(name), std::move(v));
  }
  return at == body.size();
}

// A chunk takes its records without moving, unless one is very long: room
// for about 16 KiB past kSpoolChunkBytes. The allocator serves 80 KiB
// exactly (one of its size classes), and the string asks for one byte more
// than its capacity: a byte over and each chunk would take 96 KiB.
constexpr size_t kChunkReserve = (size_t{80} << 10) - 1;
static_assert(kChunkReserve >= kSpoolPrefix + kSpoolChunkBytes + seal::kTagSize + (size_t{15} << 10));

}  // namespace

void spoolRecord(const inventory::Record& record, bool same_names, std::string* out) {
  size_t size = 8;
  for (const auto& [name, value] : record) size += spooledAttribute(name, value ? &*value : nullptr, same_names);
  appendSpooled(out, record.size(), size, same_names, [&](const auto& put) {
    for (const auto& [name, value] : record) put(name, value ? &*value : nullptr);
  });
}

bool sameNames(const inventory::Record& record, const std::vector<std::string>& names) {
  if (record.size() != names.size()) return false;
  auto it = names.begin();
  for (const auto& [name, value] : record) {
    if (name != *it++) return false;
  }
  return true;
}

bool chunkFull(const SpoolChunk& c) { return c.bytes.size() >= kSpoolPrefix + kSpoolChunkBytes; }

bool admitName(std::set<std::string, std::less<>>& names, const std::string& name) {
  if (names.size() >= kMaxFileNames && names.count(name) == 0) return false;
  names.insert(name);
  return true;
}

SpoolChunk newChunk() {
  SpoolChunk c;
  c.bytes.reserve(kChunkReserve);
  c.bytes.assign(kSpoolPrefix, '\0');
  return c;
}

SpooledBlock spoolBlock(const Context& ctx, std::string_view kind, const inventory::DelimitedShape& shape,
                        const inventory::LineBlock& block, sanitize::KeyBlockCarry* key_blocks) {
  SpooledBlock out;
  SpoolChunk chunk = newChunk();
  Cleanup wipe([&chunk] { Cleanse(chunk.bytes.data(), chunk.bytes.size()); });
  size_t records = 0;
  // The names of the block's last record, and all its names so far.
  std::vector<std::string> last_names;
  std::set<std::string, std::less<>> seen;
  auto begin = [&]() -> Status {
    if (auto s = ctx.Err(); !s) {
      out.record_error = s.error();
      return s;
    }
    return Ok();
  };
  auto end = [&] {
    chunk.records += 1;
    records += 1;
    if (chunkFull(chunk)) {
      out.chunks.push_back(std::move(chunk));
      chunk = newChunk();
    }
  };
  if (kind == inventory::kKindCsv || kind == inventory::kKindTsv) {
    out.status = inventory::ParseBlock(
        ctx, shape, block, out.stats,
        [&](std::span<const std::string> names, std::span<const std::string> values) -> Status {
          VEMRA_TRY(begin());
          if (records == 0) {
            for (const std::string& n : names) out.first_names.emplace_back(n, 0);
          }
          if (key_blocks == nullptr) {
            spoolRow(names, values, chunk.records > 0, &chunk.bytes);
          } else {
            spoolCut(names, values, *key_blocks, chunk.records > 0, &chunk.bytes);
          }
          end();
          return Ok();
        });
  } else {
    // Lines the reader leaves out are told to the carry, also those after
    // the block's last record.
    int64_t left_out = 0;
    // Only a text file's: another kind's record of base64 values is no
    // key's body for a line left out before it.
    auto noteLeftOut = [&] {
      const int64_t now = out.stats.Malformed + out.stats.Oversize;
      if (key_blocks != nullptr && kind == inventory::kKindText && now > left_out) key_blocks->passed_over = true;
      left_out = now;
    };
    out.status = inventory::ReadBlock(ctx, kind, block, out.stats, [&](inventory::Record record) -> Status {
      VEMRA_TRY(begin());
      noteLeftOut();
      if (key_blocks != nullptr) sanitize::CutKeyBlocks(*key_blocks, record);
      const bool same = sameNames(record, last_names);
      if (!same) {
        last_names.clear();
        for (const auto& [name, value] : record) {
          last_names.push_back(name);
          if (seen.insert(name).second) out.first_names.emplace_back(name, records);
        }
      }
      spoolRecord(record, same && chunk.records > 0, &chunk.bytes);
      end();
      return Ok();
    });
    noteLeftOut();
  }
  if (chunk.records > 0 && out.status) out.chunks.push_back(std::move(chunk));
  return out;
}

Status unspoolChunk(std::string_view plain, const std::function<Status(sanitize::Values&&)>& fn) {
  sanitize::Values values;
  std::vector<std::string> names;
  std::string_view record;
  for (size_t at = 0; at < plain.size();) {
    if (!nextSpooled(plain, &at, &record) || !unspoolRecord(record, &names, &values)) {
      return Fail(kErrTruncatedStaging);
    }
    VEMRA_TRY(fn(std::move(values)));
  }
  return Ok();
}

Status unspoolChunkInto(std::string_view plain, std::vector<sanitize::Values>& out, size_t* next) {
  std::vector<std::string> names;
  std::string_view record;
  for (size_t at = 0; at < plain.size(); ++*next) {
    if (*next == out.size()) out.emplace_back();
    if (!nextSpooled(plain, &at, &record) || !unspoolRecord(record, &names, &out[*next])) {
      return Fail(kErrTruncatedStaging);
    }
  }
  return Ok();
}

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

// Whether a block's lines may hold a private key's marker as the finder
// sees their values (scanning::MayHoldKeyMarker). A table's value is a
// piece of its line, its quotes aside; a JSON string is one once
// unescaped, and its escapes may spell a marker ("\u002d" for "-"), so
// a JSON line with a "\u" escape is tested with its strings unescaped.
// Line by line, so that a line outside ASCII leaves the others their
// exact test.
bool blockMayHoldKeyMarker(const inventory::LineBlock& block, bool json) {
  const std::string_view bytes = block.bytes;
  const bool escaped = json && bytes.find("\\u") != std::string_view::npos;
  if (!escaped && !scanning::MayHoldKeyMarker(bytes)) return false;
  std::string unescaped;
  Cleanup wipe([&unescaped] { Cleanse(unescaped.data(), unescaped.size()); });
  for (const inventory::LineBlock::Line& l : block.lines) {
    std::string_view line = bytes.substr(l.at, l.size);
    if (json && line.find("\\u") != std::string_view::npos) {
      Cleanse(unescaped.data(), unescaped.size());
      unescaped.clear();
      // Room for the most a line can unescape to, a bad byte's three of
      // U+FFFD each, so that the text leaves no copy as it grows.
      ReserveWiped(&unescaped, 3 * line.size());
      for (size_t at = 0; at < line.size();) {
        const size_t quote = std::min(line.find('"', at), line.size());
        unescaped.append(line.substr(at, quote - at));
        at = quote;
        // A string the reader cannot decode fails its record.
        if (at < line.size() && !json::ReadString(line, &at, &unescaped)) break;
      }
      line = unescaped;
    }
    if (scanning::MayHoldKeyMarker(line)) return true;
  }
  return false;
}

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
  // A file of one block is spooled here: handing it to another thread and
  // waiting for it costs more than spooling it. A private key's block is
  // carried from record to record in file order (sanitize::CutKeyBlocks):
  // a text file's blocks are all spooled here, a line the reader leaves out
  // casting doubt on the lines after it; another kind's block goes to the
  // pool only while no block is open and it holds no marker.
  sanitize::KeyBlockCarry key_blocks;
  if (file.Bytes < static_cast<int64_t>(kBlockBytes) || file.Kind == inventory::kKindText) pool = nullptr;
  std::shared_ptr<const inventory::DelimitedShape> shape;
  std::deque<std::future<SpooledBlock>> pending;
  auto takeOldest = [&]() -> Status {
    SpooledBlock b = awaitBlock(pending.front(), *pool);
    pending.pop_front();
    return take(std::move(b));
  };
  Status status = inventory::FrameBlocks(
      ctx, file, kBlockBytes,
      [&](const inventory::DelimitedShape& s, inventory::LineBlock&& block) -> Status {
        if (!shape) shape = std::make_shared<const inventory::DelimitedShape>(s);
        if (pool == nullptr || !key_blocks.open.empty() || key_blocks.passed_over ||
            blockMayHoldKeyMarker(block, file.Kind == inventory::kKindJsonl)) {
          // In file order: the blocks handed to the pool before it go first.
          while (!pending.empty()) VEMRA_TRY(takeOldest());
          return take(spoolBlock(ctx, file.Kind, *shape, block, &key_blocks));
        }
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
  // Records of json and parquet files go into this chunk; the other kinds
  // are spooled block by block into chunks of their own, and a small file
  // need not take the room of a full chunk twice.
  const bool blockwise = !parquet && file.Kind != inventory::kKindJson;
  SpoolChunk chunk = blockwise ? SpoolChunk{std::string(kSpoolPrefix, '\0'), 0} : newChunk();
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
  } else if (blockwise) {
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
    // A JSON document's records carry a key's block from one to the next
    // as the other kinds' do.
    sanitize::KeyBlockCarry key_blocks;
    inventory::ReadResult rr = inventory::Read(ctx, file, [&](inventory::Record record) -> Status {
      sanitize::CutKeyBlocks(key_blocks, record);
      return onRecord(record);
    });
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
  // file's chunks, from the file's second chunk on disk: a file whose
  // chunks all stay in memory, or that puts one chunk on disk, is not worth
  // a writer thread of its own (a folder of small files made one per file).
  std::optional<WriteBehind> spool;
  VEMRA_ASSIGN(fs.stagingKey, detail::secret32(opt_.Entropy, std::nullopt));
  VEMRA_ASSIGN(seal::Gcm gcm, seal::Gcm::New(fs.stagingKey.span()));

  // Each record's progress event, then the chunk sealed and kept.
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
    if (!fs.on_disk) {
      // A chunk of a few records is held in the room it needs, not in the
      // room reserved for a full one, so that the budget holds many.
      if (c.bytes.capacity() > 2 * c.bytes.size()) c.bytes.shrink_to_fit();
      if (c.bytes.capacity() <= heldLeft_) {
        heldLeft_ -= c.bytes.capacity();
        fs.held.push_back(std::move(c.bytes));
        return Ok();
      }
      fs.on_disk = true;
      return FdWriter(spool_fd.get())(c.bytes);
    }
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
  if (read->record_error && read->record_error->Is(kErrAttributeLimit)) {
    // One file's width is that file's skip: what it spooled joins no group.
    if (auto c = ctx_.Err(); !c) return c;
    skipped_[std::string(inventory::kSkipTooManyNames)] += 1;
    return closed;
  }
  if (read->record_error) return Fail(*read->record_error);
  if (!flushed) return flushed;
  if (!closed) return closed;
  if (!read->read_status) {
    if (auto c = ctx_.Err(); !c) return c;
    std::string_view why = inventory::HeaderSkip(read->read_status.error());
    skipped_[std::string(why.empty() ? kSkipUnreadable : why)] += 1;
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
    // A file whose chunks all stayed in memory wrote nothing to read back.
    if (!files_[fi].on_disk) continue;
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

}  // namespace vemra::pack::detail
