// The duplicate measurement: records into walk order through an external
// sort of row lines, then one walk with the disk index and the file of kept
// records with text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/files/files.h"
#include "base/json/json.h"
#include "platform/tidewell/organize/internal.h"

namespace vemra::organize {
namespace {

using detail::Signature;
using detail::Time;

inline constexpr int64_t kMaxRecordJson = 1048576;
inline constexpr ErrorCode kErrRowLine{"organize: unreadable row line"};
constexpr std::string_view kTimeFields[] = {"timestamp", "created_at", "time", "date", "signup_date"};

// An index key: its kind letter and the rest.
std::string indexKey(char kind, std::string_view rest) {
  std::string key(1, kind);
  key.append(rest);
  return key;
}

// One record of the walk, read back from its row line.
struct Row {
  inventory::Record record;
  std::string group;
  std::optional<Time> time;
  int64_t seq = 0;
  std::string cluster;
  Signature sig{};
  bool hasText = false;
};

// The row line of a row before the walk: {"Record":…,"Group":…,"Time":…,
// "Valid":…,"Seq":…,"Cluster":…,"Sig":[0,…],"HasText":false} into out.
void rowLine(std::string_view recordJson, std::string_view group, const Time* time, int64_t seq,
             std::string_view cluster, std::string& out) {
  out.assign("{\"Record\":");
  out += recordJson;
  out += ",\"Group\":";
  json::AppendString(out, group, json::Escape::kStandard);
  out += ",\"Time\":";
  json::AppendString(out, detail::formatTime(time ? *time : Time{}), json::Escape::kStandard);
  out += time ? ",\"Valid\":true" : ",\"Valid\":false";
  out += ",\"Seq\":";
  out += std::to_string(seq);
  out += ",\"Cluster\":\"";
  out += cluster;
  out += "\",\"Sig\":[0";
  for (int i = 1; i < 64; ++i) out += ",0";
  out += "],\"HasText\":false}";
}

Result<inventory::Record> recordOf(const json::Value& v) {
  if (v.kind != json::Value::Kind::kObject) return Fail(kErrRowLine);
  inventory::Record r;
  for (const auto& m : v.members) {
    if (m.value.kind == json::Value::Kind::kNull) {
      r[m.key] = std::nullopt;
    } else if (m.value.kind == json::Value::Kind::kString) {
      r[m.key] = m.value.text;
    } else {
      return Fail(kErrRowLine);
    }
  }
  return r;
}

bool integer(std::string_view s, int64_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

Result<Row> parseRow(std::string_view line) {
  VEMRA_ASSIGN(json::Value v, json::Parse(line));
  if (v.kind != json::Value::Kind::kObject || v.members.size() != 8) return Fail(kErrRowLine);
  const auto& m = v.members;
  static constexpr std::string_view kKeys[] = {"Record", "Group", "Time", "Valid", "Seq", "Cluster", "Sig", "HasText"};
  for (size_t i = 0; i < 8; ++i) {
    if (m[i].key != kKeys[i]) return Fail(kErrRowLine);
  }
  Row r;
  VEMRA_ASSIGN(r.record, recordOf(m[0].value));
  r.group = m[1].value.text;
  if (m[3].value.boolean) r.time = detail::parseRowTime(m[2].value.text);
  if (!integer(m[4].value.text, &r.seq)) return Fail(kErrRowLine);
  r.cluster = m[5].value.text;
  if (m[6].value.items.size() != 64) return Fail(kErrRowLine);
  for (int i = 0; i < 64; ++i) {
    auto [p, ec] = std::from_chars(m[6].value.items[i].text.data(),
                                   m[6].value.items[i].text.data() + m[6].value.items[i].text.size(), r.sig[i]);
    if (ec != std::errc()) return Fail(kErrRowLine);
  }
  r.hasText = m[7].value.boolean;
  return r;
}

// The walk key of a row line, read without building the record: the
// ordering fields follow the record object.
Status lineKey(std::string_view line, std::string* key) {
  json::Lexer lx{line};
  std::string group, time;
  auto member = [&](std::string_view name) {
    std::string k;
    return lx.Next() == json::Tok::kString && json::Unquote(lx.Text(), &k) && k == name &&
           lx.Next() == json::Tok::kColon;
  };
  bool deep = false;
  if (lx.Next() != json::Tok::kBeginObject || !member("Record") || !json::SkipValue(lx, lx.Next(), -1, &deep) ||
      lx.Next() != json::Tok::kComma || !member("Group") || lx.Next() != json::Tok::kString ||
      !json::Unquote(lx.Text(), &group) || lx.Next() != json::Tok::kComma || !member("Time") ||
      lx.Next() != json::Tok::kString || !json::Unquote(lx.Text(), &time) || lx.Next() != json::Tok::kComma ||
      !member("Valid")) {
    return Fail(kErrRowLine);
  }
  const json::Tok valid = lx.Next();
  int64_t seq;
  if ((valid != json::Tok::kTrue && valid != json::Tok::kFalse) || lx.Next() != json::Tok::kComma || !member("Seq") ||
      lx.Next() != json::Tok::kNumber || !integer(lx.Text(), &seq)) {
    return Fail(kErrRowLine);
  }
  std::optional<Time> t;
  if (valid == json::Tok::kTrue) {
    t = detail::parseRowTime(time);
    if (!t) return Fail(kErrRowLine);
  }
  *key = detail::walkKey(group, t, seq);
  return Ok();
}

// The row sort. A row is buffered as its group and its record's JSON form,
// packed into blocks of at least 1 MiB, and 32 bytes of ordering fields;
// its Seq is its place in the buffer and its cluster and row line are made
// when it is spilled, so the buffer holds little beside the JSON forms that
// the budget counts. Each row accounts its record's JSON length as the
// caller gives it.
class RowSort {
 public:
  RowSort(deid::RunLadder ladder, int64_t budget) : ladder_(std::move(ladder)), budget_(budget) {}

  Status add(int64_t size, int64_t seq, std::string_view group, const std::optional<Time>& time,
             std::string_view json) {
    // (A row's place in the buffer is 32 bits wide: a budget beyond four
    // billion rows spills early.)
    if (!rows_.empty() && (bytes_ + size > budget_ || rows_.size() == UINT32_MAX)) VEMRA_TRY(flush());
    if (rows_.empty()) firstSeq_ = seq;
    const size_t need = group.size() + json.size();
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < need) {
      blocks_.emplace_back();
      blocks_.back().reserve(std::max<size_t>(kBlock, need));
    }
    std::string& b = blocks_.back();
    rows_.push_back(Held{static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(b.size()),
                         static_cast<uint32_t>(group.size()), static_cast<uint32_t>(json.size()),
                         time ? time->sec : 0, time ? time->nsec : -1, static_cast<uint32_t>(seq - firstSeq_)});
    b.append(group);
    b.append(json);
    bytes_ += size;
    return Ok();
  }

  // Spills the buffered rows in walk order as a run.
  Status flush() {
    if (rows_.empty()) return Ok();
    // Seq is unique, so no two rows compare equal.
    std::sort(rows_.begin(), rows_.end(), [&](const Held& a, const Held& b) {
      if (const int c = group(a).compare(group(b)); c != 0) return c < 0;
      if ((a.nsec < 0) != (b.nsec < 0)) return a.nsec >= 0;  // rows with a time first
      if (a.nsec >= 0 && (a.sec != b.sec || a.nsec != b.nsec)) {
        return a.sec != b.sec ? a.sec < b.sec : a.nsec < b.nsec;
      }
      return a.index < b.index;
    });
    Status s = ladder_.Spill([&](deid::RunWriter& w) -> Status {
      std::string line;
      for (const Held& h : rows_) {
        const std::string_view json(blocks_[h.block].data() + h.at + h.groupLen, h.jsonLen);
        const Time t{h.sec, h.nsec};
        rowLine(json, group(h), h.nsec < 0 ? nullptr : &t, firstSeq_ + h.index, detail::digest(json), line);
        VEMRA_TRY(w.Line(line));
      }
      return Ok();
    });
    rows_.clear();
    blocks_.clear();
    bytes_ = 0;
    return s;
  }

  deid::RunLadder& ladder() { return ladder_; }

 private:
  static constexpr size_t kBlock = 1 << 20;
  struct Held {
    uint32_t block, at, groupLen, jsonLen;
    int64_t sec;
    int32_t nsec;  // -1: no time
    uint32_t index;  // Seq - firstSeq_
  };
  std::string_view group(const Held& h) const {
    return std::string_view(blocks_[h.block].data() + h.at, h.groupLen);
  }

  deid::RunLadder ladder_;
  int64_t budget_;
  int64_t bytes_ = 0;
  int64_t firstSeq_ = 0;
  // A deque grows in small steps, where a vector would double its room
  // (and hold both while it moves).
  std::deque<Held> rows_;
  std::vector<std::string> blocks_;
};

// The band entries ("n") of the group being walked. They are looked up
// only while the walk is in their group, and the walk meets each group's
// rows together, so they stay in memory until they outgrow `budget`; only
// then do they go to a disk index of their own (made the first time), and
// the next group starts in memory again. What is visited, and in which
// order, is the same either way.
struct GroupBands {
  // What a held key accounts (hash node, key text, list of numbers).
  static constexpr int64_t kKeyCost = 192;
  std::function<Result<detail::DiskIndex>()> makeDisk;
  int64_t budget;
  std::optional<detail::DiskIndex> disk;
  std::unordered_map<std::string, std::vector<int64_t>> held;
  int64_t bytes = 0;
  bool onDisk = false;

  void startGroup() {
    held = {};
    bytes = 0;
    onDisk = false;
  }
  // Stores the number of a kept row under key.
  Status append(const std::string& key, int64_t n) {
    if (onDisk) return disk->Append(key, std::to_string(n));
    auto [it, fresh] = held.try_emplace(key);
    it->second.push_back(n);
    bytes += (fresh ? kKeyCost : 0) + 8;
    if (bytes <= budget) return Ok();
    if (!disk) {
      VEMRA_ASSIGN(disk, makeDisk());
    }
    for (const auto& [k, ns] : held) {
      for (int64_t v : ns) VEMRA_TRY(disk->Append(k, std::to_string(v)));
    }
    startGroup();
    onDisk = true;
    return Ok();
  }
  // fn with every number stored under key, oldest first.
  Status visit(const std::string& key, const std::function<Status(int64_t)>& fn) {
    if (!onDisk) {
      auto it = held.find(key);
      if (it == held.end()) return Ok();
      for (int64_t v : it->second) VEMRA_TRY(fn(v));
      return Ok();
    }
    return disk->Visit(key, [&](std::string_view text) -> Status {
      int64_t v;
      if (!integer(text, &v)) return Fail(kErrCorruptIndex);
      return fn(v);
    });
  }
};

// The retained file holds what the walk compares of each kept row with
// text, at a fixed width so that the n-th is read at once: its cluster (32
// bytes) and its signature (64 slots, 8 bytes big-endian each). The band
// entries number the rows in the order written, which is their order in
// the file.
inline constexpr size_t kRetainedEntry = 32 + 64 * 8;
struct Retained {
  std::array<uint8_t, 32> cluster;
  Signature sig;
};

uint64_t getBig(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

std::string retainedEntry(const Row& row) {
  std::string out(kRetainedEntry, '\0');
  (void)HexDecodeInto(row.cluster, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), 32));
  for (int i = 0; i < 64; ++i) {
    for (int k = 0; k < 8; ++k) out[32 + 8 * i + k] = static_cast<char>(row.sig[i] >> (56 - 8 * k));
  }
  return out;
}

struct Measurement {
  const Context& ctx;
  const Config& cfg;
  Report& report;
  int workDir;

  Status walk(const std::string& sortedName, deid::RunLadder& ladder, const Emit& emit) {
    VEMRA_ASSIGN(deid::RunReader sorted, ladder.OpenRun(sortedName));
    VEMRA_ASSIGN(UniqueFd retainedOut, files::CreatePrivateFileAt(workDir, "retained"));
    VEMRA_ASSIGN(UniqueFd retainedIn, files::OpenPrivateFileAt(workDir, "retained"));
    const ReaderAt retainedAt = FdReaderAt(retainedIn.get());
    // At most one "e" and one "c" entry per row; 16 "n" entries per kept
    // row with text, on disk only for a group too large to hold.
    VEMRA_ASSIGN(detail::DiskIndex index,
                 detail::DiskIndex::Create(ctx, workDir, "index", cfg.MemoryBytes / 16, 2 * report.Input));
    GroupBands near{[&] {
                      return detail::DiskIndex::Create(ctx, workDir, "bands", cfg.MemoryBytes / 16, 16 * report.Input);
                    },
                    cfg.MemoryBytes / 2, std::nullopt, {}, 0, false};
    int64_t retainedCount = 0;
    std::string prevGroup;
    int64_t prevSeq = 0;
    bool first = true;
    std::string_view line;
    std::vector<int64_t> tried;
    Retained cand;
    while (true) {
      VEMRA_TRY(ctx.Err());
      VEMRA_ASSIGN(bool more, sorted.lines.Next(&line));
      if (!more) return Ok();
      VEMRA_ASSIGN(Row row, parseRow(line));
      if (first || row.group != prevGroup) {
        ++report.Groups;
        near.startGroup();
      } else if (row.seq < prevSeq) {
        ++report.OrderingConflicts;
      }
      first = false;
      prevGroup = row.group;
      prevSeq = row.seq;
      std::optional<std::string> exact;
      VEMRA_TRY(index.Visit(indexKey('e', row.cluster), [&](std::string_view v) -> Status {
        exact = std::string(v);
        return Ok();
      }));
      row.sig = detail::signature(row.record, cfg.TextFields, &row.hasText);
      const auto bandKeys = detail::bands(row.sig);
      std::optional<std::string> match;
      if (!exact && row.hasText) {
        int64_t best = std::numeric_limits<int64_t>::max();
        // A candidate found again in a later band, or later in the file than
        // the best match so far, cannot change the match: it is not read.
        tried.clear();
        for (const auto& b : bandKeys) {
          VEMRA_TRY(near.visit(indexKey('n', detail::digest(row.group + "/" + b)), [&](int64_t off) -> Status {
            if (off >= best || std::find(tried.begin(), tried.end(), off) != tried.end()) return Ok();
            tried.push_back(off);
            VEMRA_TRY(readRetained(retainedAt, off, retainedCount, &cand));
            if (detail::similar(row.sig, cand.sig) >= cfg.Threshold && off < best) {
              best = off;
              match = HexEncode(cand.cluster);
            }
            return Ok();
          }));
        }
      }
      if (exact || match) {
        const std::string cluster = exact ? *exact : *match;
        if (exact) {
          ++report.ExactRemoved;
        } else {
          ++report.NearRemoved;
          VEMRA_TRY(index.Append(indexKey('e', row.cluster), cluster));
        }
        bool seen = false;
        VEMRA_TRY(index.Visit(indexKey('c', cluster), [&](std::string_view) -> Status {
          seen = true;
          return Ok();
        }));
        if (!seen) {
          ++report.Clusters;
          VEMRA_TRY(index.Append(indexKey('c', cluster), "1"));
        }
        continue;
      }
      VEMRA_TRY(index.Append(indexKey('e', row.cluster), row.cluster));
      if (row.hasText) {
        const int64_t off = retainedCount++;
        VEMRA_TRY(WriteAll(retainedOut.get(), retainedEntry(row)));
        for (const auto& b : bandKeys) {
          VEMRA_TRY(near.append(indexKey('n', detail::digest(row.group + "/" + b)), off));
        }
      }
      VEMRA_TRY(emit(row.record, row.cluster));
      ++report.Output;
    }
  }

  // The kept row with text numbered `n` in the retained file.
  static Status readRetained(const ReaderAt& in, int64_t n, int64_t count, Retained* out) {
    if (n < 0 || n >= count) return Fail(kErrCorruptIndex);
    uint8_t buf[kRetainedEntry];
    VEMRA_ASSIGN(size_t got, ReadFullAt(in, std::span<uint8_t>(buf), static_cast<uint64_t>(n) * kRetainedEntry));
    if (got != kRetainedEntry) return Fail(kErrRowLine);
    std::memcpy(out->cluster.data(), buf, 32);
    for (int i = 0; i < 64; ++i) out->sig[i] = getBig(buf + 32 + 8 * i);
    return Ok();
  }
};

}  // namespace

RunResult Run(const Context& ctx, const Produce& produce, const Emit& emit, Config cfg) {
  RunResult out;
  if (cfg.OutDir.empty() || std::isnan(cfg.Threshold) || cfg.Threshold < 0 || cfg.Threshold > 1 ||
      cfg.MemoryBytes < 0 || !produce || !emit) {
    out.status = Fail(kErrInvalidConfig);
    return out;
  }
  if (cfg.Threshold == 0) cfg.Threshold = 0.85;
  if (cfg.MemoryBytes == 0) cfg.MemoryBytes = 8388608;
  auto fail = [&](Error e) {
    out.status = Fail(std::move(e));
    return std::move(out);
  };
  if (auto d = files::MakePrivateDirs(cfg.OutDir); !d) return fail(d.error());
  auto work = files::WorkFolder::Create(cfg.OutDir, "organize-");
  if (!work) return fail(work.error());
  Report& report = out.report;
  // A row line is its record's JSON form and at most a few hundred bytes
  // of row fields (the group repeats a value of the record).
  deid::RunLadder ladder(ctx, work->fd(), deid::RunOrder{lineKey, true, 2 * kMaxRecordJson + 4096});
  RowSort sort(std::move(ladder), cfg.MemoryBytes);

  const AddFunc add = [&](inventory::Record record) -> Status {
    VEMRA_TRY(ctx.Err());
    const std::string json = detail::recordJson(record);
    if (static_cast<int64_t>(json.size()) > kMaxRecordJson) return Fail(kErrRecordLimit);
    // The copy is the JSON form read back, as every later reader sees it.
    VEMRA_ASSIGN(json::Value parsed, json::Parse(json));
    VEMRA_ASSIGN(const inventory::Record copy, recordOf(parsed));
    std::string_view field;
    if (!cfg.TimestampField.empty()) {
      field = cfg.TimestampField;
    } else {
      for (std::string_view f : kTimeFields) {
        if (!detail::value(copy, f).empty()) {
          field = f;
          break;
        }
      }
    }
    std::optional<Time> time;
    if (!field.empty()) time = detail::timestamp(detail::value(copy, field));
    if (!time) ++report.OrderingConflicts;
    const int64_t seq = report.Input++;
    return sort.add(static_cast<int64_t>(json.size()), seq, detail::value(copy, cfg.EntityKey), time, json);
  };
  if (auto s = produce(add); !s) return fail(s.error());
  if (auto s = sort.flush(); !s) return fail(s.error());
  report.SpillRuns = sort.ladder().spills();
  auto sorted = sort.ladder().Finish();
  if (!sorted) return fail(sorted.error());
  if (sorted->empty()) {
    if (auto s = ctx.Err(); !s) return fail(s.error());
    return out;
  }
  Measurement m{ctx, cfg, report, work->fd()};
  if (auto s = m.walk(*sorted, sort.ladder(), emit); !s) return fail(s.error());
  return out;
}

}  // namespace vemra::organize
