// Finding the sidecar, checking what it prints, and the two sub-commands.
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "platform/tidewell/duckprofile/internal.h"

namespace vemra::duckprofile {
namespace detail {
namespace {

// A profile line as printed: "columns" must be present and not null, which
// the plain record cannot tell from an empty list.
struct ProfileLine {
  std::string file;
  std::string kind;
  int64_t row_count = 0;
  // Empty after reading means the line gave no list, so DecodeProfile can refuse it; a present but
  // empty list is accepted.
  std::optional<std::vector<Column>> columns;
  int64_t elapsed_ms = 0;
};
VEMRA_JSON_FIELDS(ProfileLine, VEMRA_F(file), VEMRA_F(kind), VEMRA_F(row_count), VEMRA_F(columns),
                  VEMRA_F(elapsed_ms))

struct Summary {
  // Optional so that a count left out of the summary can be told from a printed 0; ValidSummary
  // wants both.
  std::optional<int64_t> oversize_records;
  std::optional<int64_t> malformed_records;
};
VEMRA_JSON_FIELDS(Summary, VEMRA_F(oversize_records), VEMRA_F(malformed_records))

constexpr json::ReadOptions kStrict{.refuse_unknown = true};

}  // namespace

Result<FileProfile> DecodeProfile(std::string_view line) {
  auto read = json::Read<ProfileLine>(line, kStrict);
  if (!read || !read->columns) return Fail(kErrInvalidOutput);
  // The initialisers are positional, so their order has to follow the order in which FileProfile
  // declares its members.
  return FileProfile{std::move(read->file), std::move(read->kind), read->row_count, std::move(*read->columns),
                     read->elapsed_ms};
}

bool ValidProfile(const FileProfile& p) {
  static const std::set<std::string, std::less<>> kinds{"csv", "tsv", "json", "jsonl", "parquet"};
  if (p.File.empty() || p.RowCount < 0 || p.ElapsedMS < 0 || !kinds.contains(p.Kind)) return false;
  for (const Column& c : p.Columns) {
    // NullBP runs from 0 to 10000 inclusive. MaxLen needs no sign test of its own: MinLen is
    // already known to be at least 0, so a MaxLen of -1 fails the comparison, while lengths 3 and
    // 3 pass.
    if (c.DuckDBType.empty() || c.NullBP < 0 || c.NullBP > 10000 || c.ApproxDistinct < 0 || c.MinLen < 0 ||
        c.MaxLen < c.MinLen) {
      return false;
    }
  }
  return true;
}

// Works in two passes: the first checks limits and exact repeats on the names as printed, the
// second strips the names and looks for those that have become equal. A failure in the first is
// kErrInvalidOutput, in the second kErrDuplicateHeader, which RowsRun::next hands on unchanged.
Result<inventory::Record> DecodeRecord(std::string_view line) {
  auto tree = json::Parse(line);
  if (!tree || tree->kind != json::Value::Kind::kObject ||
      tree->members.size() > static_cast<size_t>(inventory::kMaxRecordNames)) {
    return Fail(kErrInvalidOutput);
  }
  inventory::Record rec;
  int64_t bytes = 0;
  for (json::Member& m : tree->members) {
    std::optional<std::string> value;
    if (m.value.kind == json::Value::Kind::kString) {
      value = std::move(m.value.text);
    } else if (m.value.kind != json::Value::Kind::kNull) {
      return Fail(kErrInvalidOutput);
    }
    // Counts the parsed names and values; a null adds only its name, so {"id":"42","x":null} comes
    // to 4 + 1 = 5. The sizes must be taken before the emplace below moves both strings away.
    bytes += static_cast<int64_t>(m.key.size() + (value ? value->size() : 0));
    // A name twice would leave which value counts to the decoder.
    if (bytes > inventory::kMaxRecordBytes || !rec.emplace(std::move(m.key), std::move(value)).second) {
      return Fail(kErrInvalidOutput);
    }
  }
  // Names pass the built-in reader's rule: without format characters, and
  // two that are one without them are a duplicate header.
  inventory::Record named;
  for (auto& [name, value] : rec) {
    std::string key = name;
    inventory::StripFormat(key);
    if (!named.emplace(std::move(key), std::move(value)).second) return Fail(inventory::kErrDuplicateHeader);
  }
  return named;
}

Status StripNames(FileProfile& p) {
  // The file's header as the sidecar read it, judged as the built-in
  // reader judges a header line: the file's fault, not the sidecar's.
  if (p.Columns.size() > kMaxColumns) return Fail(inventory::kErrTooManyHeaderNames);
  // Measured on the names as received, so format characters still count towards the limit;
  // stripping first would let longer headers through.
  size_t text = 0;
  for (const Column& c : p.Columns) text += c.Name.size() + c.DuckDBType.size();
  if (text > kMaxColumnTextBytes) return Fail(inventory::kErrOversizedHeader);
  std::set<std::string, std::less<>> names;
  for (Column& c : p.Columns) {
    inventory::StripFormat(c.Name);
    // Stripping happens in place, so a failure here leaves p with some names already changed;
    // Profile drops it in that case.
    if (!names.insert(c.Name).second) return Fail(inventory::kErrDuplicateHeader);
  }
  return Ok();
}

bool ValidSummary(std::string_view err) {
  auto s = json::Read<Summary>(TrimSpace(err), kStrict);
  return s && s->oversize_records && s->malformed_records && *s->oversize_records >= 0 &&
         *s->malformed_records >= 0;
}

}  // namespace detail

// Wants an absolute path to a regular file, following symbolic links. One execute bit for owner,
// group or others is enough; whether this process may run the file shows only when it is started.
bool Executable(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  struct stat st {};
  // The copy supplies the terminating zero that stat needs and a string_view does not promise.
  if (stat(std::string(path).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

Found Find(const Getenv& getenv) {
  // A set variable decides alone: if its path is not usable, it is still returned, marked as such,
  // and the directory of the running program is not tried.
  if (std::string set = getenv(kSidecarEnv); !set.empty()) return {set, Executable(set)};
  std::string self(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  // readlink cuts a long path silently and adds no terminator, so a completely filled buffer is
  // taken as cut off.
  if (n <= 0 || static_cast<size_t>(n) >= self.size()) return {};
  self.resize(static_cast<size_t>(n));
  // Keeps the last slash: /opt/app/tool gives /opt/app/ followed by the sidecar's name.
  std::string path = self.substr(0, self.rfind('/') + 1) + std::string(kSidecarName);
  // Checked before the return, because the braces there are evaluated left to right and path would
  // already be moved from.
  bool usable = Executable(path);
  return {std::move(path), usable};
}

// All or nothing: line k must describe files[k], and one bad line, a missing line or a failed exit
// discards the profiles collected so far.
Result<std::vector<FileProfile>> Profile(const Context& ctx, std::string_view sidecar, std::string_view root,
                                         const std::vector<std::string>& files) {
  if (files.empty()) return Fail(kErrInvalidOutput);
  VEMRA_ASSIGN(auto child, detail::Start(ctx, sidecar, "profile", root, files));
  std::vector<FileProfile> profiles;
  std::string_view line;
  for (;;) {
    auto more = child->lines->Next(&line);
    if (!more) {
      (void)detail::Finish(*child, true);
      return Fail(kErrInvalidOutput);
    }
    if (!*more) break;
    // Linux rules: the path is compared byte for byte, a backslash being
    // an ordinary character of a file name.
    auto p = profiles.size() < files.size() ? detail::DecodeProfile(line) : Fail(kErrInvalidOutput);
    if (!p || !detail::ValidProfile(*p) || p->File != files[profiles.size()]) {
      (void)detail::Finish(*child, true);
      return Fail(kErrInvalidOutput);
    }
    if (auto named = detail::StripNames(*p); !named) {
      (void)detail::Finish(*child, true);
      return Fail(named.error());
    }
    profiles.push_back(std::move(*p));
  }
  // The exit is judged before the count, so a sidecar that fails after printing too few lines
  // gives kErrSidecarFailed, not kErrInvalidOutput.
  VEMRA_TRY(detail::Finish(*child, false));
  if (profiles.size() != files.size()) return Fail(kErrInvalidOutput);
  return profiles;
}

namespace {

// One "rows" run seen through the iterator; the child is finished when the
// run ends, fails or the last copy of the iterator goes.
struct RowsRun {
  std::unique_ptr<detail::Child> child;
  // Empty while the run goes on. Once set it holds either an error or, for a proper end, a success
  // whose inner optional is empty.
  std::optional<Result<std::optional<inventory::Record>>> final;

  Result<std::optional<inventory::Record>> fail(const ErrorCode& code) {
    (void)detail::Finish(*child, true);
    final = Fail(code);
    return *final;
  }

  Result<std::optional<inventory::Record>> next() {
    // Repeats the stored outcome; going on would call Finish a second time, which fails even after
    // a good run.
    if (final) return *final;
    std::string_view line;
    auto more = child->lines->Next(&line);
    if (!more) return fail(kErrInvalidOutput);
    if (*more) {
      auto rec = detail::DecodeRecord(line);
      if (!rec) return fail(rec.error().Is(inventory::kErrDuplicateHeader) ? inventory::kErrDuplicateHeader
                                                                          : kErrInvalidOutput);
      return std::optional<inventory::Record>(std::move(*rec));
    }
    // Finish must come first: it joins the watcher, so the summary read from err afterwards is
    // complete.
    if (auto done = detail::Finish(*child, false); !done) {
      final = Fail(done.error());
    } else if (!detail::ValidSummary(child->watch->err.Bytes())) {
      final = Fail(kErrInvalidOutput);
    } else {
      final = std::optional<inventory::Record>();
    }
    return *final;
  }
};

}  // namespace

ExternalReader Reader(std::string sidecar, std::string root) {
  return [sidecar = std::move(sidecar), root = std::move(root)](const Context& ctx,
                                                                const std::string& file) -> Result<RecordIterator> {
    // Each call starts a sidecar of its own for the one file, and a failed start is reported here,
    // before a record is asked for.
    VEMRA_ASSIGN(auto child, detail::Start(ctx, sidecar, "rows", root, {file}));
    // Shared, so copies of the iterator advance one common run and see the same final outcome.
    auto run = std::make_shared<RowsRun>();
    run->child = std::move(child);
    return RecordIterator([run] { return run->next(); });
  };
}

}  // namespace vemra::duckprofile
