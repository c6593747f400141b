/*
 * Finds the record files below a folder and turns their contents into records. sourceFiles walks
 * the tree, keeps the known extensions and applies the glob patterns; readFile opens one path and
 * streams it through a hashing reader into readRecords, so digest and records come from the same
 * read. readRecords leaves delimited rows to deid::Read and takes JSON lines one at a time, using
 * flatten for the values and sortedJSON for the lineage hash. When reading fails, readFile returns
 * the error and no records.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files/files.h"
#include "platform/tidewell/sampletest/internal.h"

namespace vemra::sampletest::detail {
namespace {

constexpr size_t kMaxLineBytes = 1 << 20;

// Looks for the dot in the last path component alone, so "v1.csv/data" has no extension. Folding
// ASCII letters makes B.CSV a source like b.csv.
std::string lowerExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// Every regular file below the folder open as `root`, by its relative
// path. Links, FIFOs, sockets and devices are never sources: a FIFO named
// like a record file would block the build on its first read.
Status walk(UniqueFd root, std::vector<std::string>& out) {
  return files::WalkTree(std::move(root), {.entry = [&](const files::TreeEntry& e) -> Result<UniqueFd> {
    struct stat st;
    if (::fstatat(e.dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(SysError("stat", errno));
    if (S_ISREG(st.st_mode)) out.push_back(e.relative);
    if (!S_ISDIR(st.st_mode)) return UniqueFd();
    // The entry can change between the stat and this open; O_NOFOLLOW and O_DIRECTORY make the
    // open fail if it has become a link or is no longer a folder.
    UniqueFd sub(::openat(e.dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) return Fail(SysError("open", errno));
    return sub;
  }});
}

// Go's path.Match class at pattern[*i] (just past '['); nullopt when
// malformed.
std::optional<bool> matchClass(std::string_view p, size_t* i, char32_t r) {
  bool negated = false;
  if (*i < p.size() && p[*i] == '^') {
    negated = true;
    ++*i;
  }
  bool matched = false;
  int n = 0;
  while (true) {
    // Without n > 0, "[]" would be an empty class. As it is, that ']' reaches one(), which refuses
    // it, and the class is malformed.
    if (*i < p.size() && p[*i] == ']' && n > 0) {
      ++*i;
      break;
    }
    auto one = [&](char32_t* out) -> bool {
      if (*i >= p.size() || p[*i] == '-' || p[*i] == ']') return false;
      if (p[*i] == '\\') {
        ++*i;
        if (*i >= p.size()) return false;
      }
      *out = DecodeRune(p, *i);
      return true;
    };
    char32_t lo = 0, hi = 0;
    if (!one(&lo)) return std::nullopt;
    hi = lo;
    if (*i < p.size() && p[*i] == '-') {
      ++*i;
      if (!one(&hi)) return std::nullopt;
    }
    // Both ends are included. A reversed range such as z-a is well-formed but matches nothing.
    if (lo <= r && r <= hi) matched = true;
    ++n;
  }
  return matched != negated;
}

// Whether the whole pattern is well-formed (Go reports a bad pattern even
// when the text already failed to match).
bool wellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      ++i;
      if (!matchClass(p, &i, 0)) return false;
    } else {
      // Stepping by single bytes is enough, because no byte inside a multi-byte UTF-8 character
      // equals a backslash or '['.
      ++i;
    }
  }
  return true;
}

// Matches p from pi against t from ti; the whole rest of the text must be covered. The pattern
// must have passed wellFormed, as globMatch ensures.
bool matchFrom(std::string_view p, size_t pi, std::string_view t, size_t ti) {
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (pi == p.size()) return true;
      // Tries the star at each length from empty to the rest of the text, '/' included. For
      // "*.csv" on "a.csv", k = 0 fails on '.' against 'a' and k = 1 matches.
      for (size_t k = ti; k <= t.size(); ++k) {
        if (matchFrom(p, pi, t, k)) return true;
      }
      return false;
    }
    if (ti >= t.size()) return false;
    if (c == '?') {
      ++pi;
      DecodeRune(t, ti);
    } else if (c == '[') {
      ++pi;
      char32_t r = DecodeRune(t, ti);
      auto m = matchClass(p, &pi, r);
      if (!m || !*m) return false;
    } else {
      if (c == '\\') ++pi;
      if (pi >= p.size() || p[pi] != t[ti]) return false;
      ++pi;
      ++ti;
    }
  }
  return ti == t.size();
}

// A reader that feeds every byte it hands out into a SHA-256.
Reader hashing(Reader inner, Sha256Stream* sum) {
  // sum is borrowed and must outlive the returned reader. Bytes are hashed as they are handed out,
  // so the digest is that of the whole input only if the consumer reads to the end.
  return [inner = std::move(inner), sum](std::span<uint8_t> out) -> Result<size_t> {
    VEMRA_ASSIGN(size_t n, inner(out));
    sum->Update(AsView(out.subspan(0, n)));
    return n;
  };
}

}  // namespace

// nullopt means a malformed pattern, false a text that does not match; sourceFiles treats both as
// no match.
std::optional<bool> globMatch(std::string_view pattern, std::string_view text) {
  if (!wellFormed(pattern)) return std::nullopt;
  return matchFrom(pattern, 0, text, 0);
}

Result<std::vector<std::string>> sourceFiles(std::string_view folder, std::span<const std::string> patterns) {
  // No O_NOFOLLOW here: the folder itself may be a link, unlike the entries below it.
  UniqueFd root(::open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return Fail(SysError("open", errno));
  std::vector<std::string> all;
  VEMRA_TRY(walk(std::move(root), all));
  std::vector<std::string> out;
  for (const std::string& path : all) {
    std::string ext = lowerExtension(path);
    if (ext != ".csv" && ext != ".tsv" && ext != ".jsonl") continue;
    bool keep = patterns.empty();
    for (const std::string& p : patterns) {
      if (keep) break;
      // The literal comparison comes first, so a file named "[a.csv" can be chosen by its exact
      // path although that is a malformed glob.
      keep = p == path || globMatch(p, path).value_or(false);
    }
    if (keep) out.push_back(path);
  }
  // The order of directory entries is unspecified; sorting gives the same list for the same tree.
  std::sort(out.begin(), out.end());
  return out;
}

Result<FileRecords> readFile(std::string_view folder, std::string_view path) {
  std::string full(folder);
  if (!full.empty() && full.back() != '/') full.push_back('/');
  full += path;
  VEMRA_ASSIGN(UniqueFd fd, files::OpenRegularFile(full));
  Sha256Stream sum;
  FileRecords out;
  VEMRA_TRY(readRecords(Context::Background(), hashing(FdReader(fd.get()), &sum), path, [&](record r) {
    out.records.push_back(std::move(r));
    return Ok();
  }));
  Digest d = sum.Finish();
  out.sha256 = HexEncode(d);
  return out;
}

// Indexes start at 0 and count records, not lines of text. fn may already have received records
// when an error comes back, so a caller must be ready to discard them. A name that ends in neither
// .jsonl nor .tsv is read as CSV.
Status readRecords(const Context& ctx, const Reader& r, std::string_view name, const RecordFunc& fn) {
  const std::string ext = lowerExtension(name);
  if (ext != ".jsonl") {
    int64_t index = 0;
    // forwardRow: the header names become the value keys.
    auto forwardRow = [&](std::vector<deid::Value> row) -> Status {
      record rec{std::string(name), index++, {}, "", ""};
      for (deid::Value& v : row) rec.values[v.Path.empty() ? "" : v.Path[0].Name] = std::move(v.Text);
      return fn(std::move(rec));
    };
    return deid::Read(ctx, r, ext == ".tsv" ? "tsv" : "csv", forwardRow).status;
  }
  LineReader lines(r, kMaxLineBytes);
  auto validateOnlyRow = [](std::vector<deid::Value>) { return Ok(); };
  std::string_view line;
  for (int64_t index = 0;; ++index) {
    VEMRA_ASSIGN(bool more, lines.Next(&line));
    if (!more) return Ok();
    // A byte order mark before the first object is no part of it.
    if (index == 0 && line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
    VEMRA_TRY(ctx.Err());
    // Applies deid's own rules to the line, such as the refusal of duplicate keys, before
    // json::Parse builds the tree. The row it yields is dropped.
    VEMRA_TRY(deid::Read(ctx, StringReader(line), "jsonl", validateOnlyRow).status);
    VEMRA_ASSIGN(json::Value object, json::Parse(line));
    if (object.kind != json::Value::Kind::kObject) return Fail(json::kErrKind);
    // The lineage hashes the sorted form, so lines that differ in key order or spacing share it.
    // Delimited rows leave it empty.
    record rec{std::string(name), index, {}, "", Sha256Hex(sortedJSON(object))};
    flatten("", object, rec.values);
    VEMRA_TRY(fn(std::move(rec)));
  }
}

// Collects leaves under dotted names: {"a":{"b":1}} gives a.b = 1. An empty object adds nothing,
// null becomes the same empty text as "", and when two leaves end up with one name the later one
// stays.
void flatten(std::string_view prefix, const json::Value& value, std::map<std::string, std::string>& out) {
  using K = json::Value::Kind;
  switch (value.kind) {
    case K::kNull:
      out.insert_or_assign(std::string(prefix), "");
      return;
    case K::kObject:
      for (const json::Member& m : value.members) {
        flatten(prefix.empty() ? m.key : std::string(prefix) + "." + m.key, m.value, out);
      }
      return;
    case K::kArray:
      // Arrays are not split into elements: [1, "x"] becomes the single text [1,"x"].
      out.insert_or_assign(std::string(prefix), sortedJSON(value));
      return;
    case K::kBool:
      out.insert_or_assign(std::string(prefix), value.boolean ? "true" : "false");
      return;
    case K::kNumber:
    case K::kString:
      out.insert_or_assign(std::string(prefix), value.text);
      return;
  }
}

// Writes objects with their keys in byte order at each depth, with no blanks between tokens. Array
// items keep their order, since that is part of the value.
std::string sortedJSON(const json::Value& value) {
  if (value.kind == json::Value::Kind::kObject) {
    std::vector<const json::Member*> members;
    for (const json::Member& m : value.members) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out.push_back(',');
      json::AppendString(out, members[i]->key, json::Escape::kStandard);
      out.push_back(':');
      out += sortedJSON(members[i]->value);
    }
    return out + "}";
  }
  if (value.kind == json::Value::Kind::kArray) {
    std::string out = "[";
    for (size_t i = 0; i < value.items.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += sortedJSON(value.items[i]);
    }
    return out + "]";
  }
  return json::WriteValue(value);
}

}  // namespace vemra::sampletest::detail
