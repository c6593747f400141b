// The duplicate measurement: records into walk order through an external
// sort of row lines, then one walk with the disk index and the file of kept
// records with text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/files/files.h"
#include "base/json/json.h"
#include "platform/tidewell/format/format.h"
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

// One record on its way through the sort and the walk.
struct Row {
  inventory::Record record;
  std::string recordJson;  // the record's JSON form
  std::string group;
  std::optional<Time> time;
  int64_t seq = 0;
  std::string cluster;
  Signature sig{};
  bool hasText = false;
};

// The row line: {"Record":…,"Group":…,"Time":…,"Valid":…,"Seq":…,
// "Cluster":…,"Sig":[…],"HasText":…}.
std::string rowLine(const Row& r) {
  std::string out = "{\"Record\":";
  out += r.recordJson;
  out += ",\"Group\":";
  json::AppendString(out, r.group, json::Escape::kStandard);
  out += ",\"Time\":";
  json::AppendString(out, detail::formatTime(r.time.value_or(Time{})), json::Escape::kStandard);
  out += r.time ? ",\"Valid\":true" : ",\"Valid\":false";
  out += ",\"Seq\":";
  out += std::to_string(r.seq);
  out += ",\"Cluster\":\"";
  out += r.cluster;
  out += "\",\"Sig\":[";
  for (int i = 0; i < 64; ++i) {
    if (i) out.push_back(',');
    out += std::to_string(r.sig[i]);
  }
  out += r.hasText ? "],\"HasText\":true}" : "],\"HasText\":false}";
  return out;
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
  r.recordJson = std::string(line.substr(m[0].value.begin, m[0].value.end - m[0].value.begin));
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

// The row sort: rows buffered as (walk key, line) within the budget, each
// accounting its record's JSON length as the caller gives it.
struct RowSort {
  deid::RunLadder ladder;
  int64_t budget;
  int64_t bytes = 0;
  std::vector<std::pair<std::string, std::string>> chunk;

  Status add(int64_t size, std::string key, std::string line) {
    if (!chunk.empty() && bytes + size > budget) VEMRA_TRY(flush());
    chunk.emplace_back(std::move(key), std::move(line));
    bytes += size;
    return Ok();
  }
  Status flush() {
    if (chunk.empty()) return Ok();
    // Keys end with the unique Seq, so no two compare equal.
    std::sort(chunk.begin(), chunk.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Status s = ladder.Spill([&](deid::RunWriter& w) -> Status {
      for (const auto& [k, line] : chunk) VEMRA_TRY(w.Line(line));
      return Ok();
    });
    chunk.clear();
    chunk.shrink_to_fit();
    bytes = 0;
    return s;
  }
};

struct Measurement {
  const Context& ctx;
  const Config& cfg;
  Report& report;
  int workDir;

  Status walk(const std::string& sortedName, deid::RunLadder& ladder, const Emit& emit) {
    VEMRA_ASSIGN(deid::RunReader sorted, ladder.OpenRun(sortedName));
    VEMRA_ASSIGN(UniqueFd retainedOut, files::CreatePrivateFileAt(workDir, "retained"));
    VEMRA_ASSIGN(UniqueFd retainedIn, files::OpenPrivateFileAt(workDir, "retained"));
    VEMRA_ASSIGN(UniqueFd indexDir, files::CreatePrivateDirAt(workDir, "index"));
    detail::DiskIndex index(ctx, indexDir.get(), cfg.MemoryBytes);
    int64_t retainedSize = 0;
    std::string prevGroup;
    int64_t prevSeq = 0;
    bool first = true;
    std::string_view line;
    std::string kept;
    while (true) {
      VEMRA_TRY(ctx.Err());
      VEMRA_ASSIGN(bool more, sorted.lines.Next(&line));
      if (!more) return Ok();
      VEMRA_ASSIGN(Row row, parseRow(line));
      if (first || row.group != prevGroup) {
        ++report.Groups;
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
        for (const auto& b : bandKeys) {
          VEMRA_TRY(index.Visit(indexKey('n', detail::digest(row.group + "/" + b)), [&](std::string_view v) -> Status {
            int64_t off;
            if (!integer(v, &off)) return Fail(kErrCorruptIndex);
            VEMRA_ASSIGN(Row cand, readRetained(retainedIn.get(), off, retainedSize));
            if (detail::similar(row.sig, cand.sig) >= cfg.Threshold && off < best) {
              best = off;
              match = cand.cluster;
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
        const int64_t off = retainedSize;
        kept = rowLine(row);
        kept.push_back('\n');
        VEMRA_TRY(WriteAll(retainedOut.get(), kept));
        retainedSize += static_cast<int64_t>(kept.size());
        for (const auto& b : bandKeys) {
          VEMRA_TRY(index.Append(indexKey('n', detail::digest(row.group + "/" + b)), std::to_string(off)));
        }
      }
      VEMRA_TRY(emit(row.record, row.cluster));
      ++report.Output;
    }
  }

  // The kept row whose line starts at `off` of the retained file.
  static Result<Row> readRetained(int fd, int64_t off, int64_t size) {
    if (off < 0 || off >= size) return Fail(kErrCorruptIndex);
    std::string line, buf(65536, '\0');
    while (off < size) {
      ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("read", errno));
      }
      if (n == 0) break;
      std::string_view got(buf.data(), static_cast<size_t>(n));
      const size_t nl = got.find('\n');
      if (nl != std::string_view::npos) {
        line.append(got.substr(0, nl));
        return parseRow(line);
      }
      line.append(got);
      off += n;
    }
    return Fail(kErrRowLine);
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
  auto work = deid::WorkFolder::Create(cfg.OutDir, "organize-");
  if (!work) return fail(work.error());
  Report& report = out.report;
  // A row line is its record's JSON form and at most a few hundred bytes
  // of row fields (the group repeats a value of the record).
  deid::RunLadder ladder(ctx, work->fd(), deid::RunOrder{lineKey, true, 2 * kMaxRecordJson + 4096});
  RowSort sort{std::move(ladder), cfg.MemoryBytes, 0, {}};

  const AddFunc add = [&](inventory::Record record) -> Status {
    VEMRA_TRY(ctx.Err());
    Row row;
    row.recordJson = detail::recordJson(record);
    if (static_cast<int64_t>(row.recordJson.size()) > kMaxRecordJson) return Fail(kErrRecordLimit);
    // The copy is the JSON form read back, as every later reader sees it.
    VEMRA_ASSIGN(json::Value parsed, json::Parse(row.recordJson));
    VEMRA_ASSIGN(row.record, recordOf(parsed));
    std::string_view field;
    if (!cfg.TimestampField.empty()) {
      field = cfg.TimestampField;
    } else {
      for (std::string_view f : kTimeFields) {
        if (!detail::value(row.record, f).empty()) {
          field = f;
          break;
        }
      }
    }
    if (!field.empty()) row.time = detail::timestamp(detail::value(row.record, field));
    if (!row.time) ++report.OrderingConflicts;
    row.group = std::string(detail::value(row.record, cfg.EntityKey));
    row.seq = report.Input;
    row.cluster = detail::digest(row.recordJson);
    ++report.Input;
    const int64_t size = static_cast<int64_t>(row.recordJson.size());
    std::string key = detail::walkKey(row.group, row.time, row.seq);
    return sort.add(size, std::move(key), rowLine(row));
  };
  if (auto s = produce(add); !s) return fail(s.error());
  if (auto s = sort.flush(); !s) return fail(s.error());
  report.SpillRuns = sort.ladder.spills();
  auto sorted = sort.ladder.Finish();
  if (!sorted) return fail(sorted.error());
  if (sorted->empty()) {
    if (auto s = ctx.Err(); !s) return fail(s.error());
    return out;
  }
  Measurement m{ctx, cfg, report, work->fd()};
  if (auto s = m.walk(*sorted, sort.ladder, emit); !s) return fail(s.error());
  return out;
}

}  // namespace vemra::organize
