// A sidecar for the adapter's tests: it speaks the profiler protocol over a
// simple table format and misbehaves on request.
//
//   duckprofile-testsidecar profile|rows --root ROOT -- FILE...
//
// Each FILE (below ROOT) is a table: a first line of names and then one
// line per record, fields separated by tabs, "\N" standing for null. The
// kind reported is the file's extension when it is one of csv, tsv, json,
// jsonl, parquet, else "csv".
//
// The file ROOT/.sidecar-mode, when present, holds one word that makes the
// run misbehave; without it the run is correct. The words:
//   hang, crash                       before any output: sleep for ever; abort
//   hang-rows                         a "rows" run sleeps for ever before any
//                                     output; a "profile" run is correct
//   flood, flood-exact                200,000 / exactly 65,536 bytes on stderr
//   grandchild, escape                leave a sleeping helper holding both
//                                     streams, in the group / in a new session
//   extra, missing, reorder           one line more, one fewer, first two swapped
//   malformed, long-line, no-newline  a line that is not JSON, one of 2 MiB + 2,
//                                     the last line without its line feed
//   crlf                              every line ends CR LF (valid)
//   unknown-key, null-bp, dup-column, fraction, backslash
//                                     profile lines breaking one rule each
//   rows-number, rows-null, rows-empty, rows-dup
//                                     a first record line breaking one rule
//   no-summary, bad-summary, summary-extra, summary-null, summary-missing
//                                     the rows summary missing or wrong
//   hang-after-output, close-and-hang after valid output: sleep with the
//                                     streams open / closed
//   exit1                             valid output, then exit status 1
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace {

std::string quote(const std::string& s) {
  std::string out;
  vemra::json::AppendString(out, s, vemra::json::Escape::kStandard);
  return out;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> f;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    f.push_back(line.substr(at, tab - at));
    if (tab == std::string::npos) return f;
    at = tab + 1;
  }
}

struct Table {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;  // "\N" is null
};

bool readTable(const std::string& path, Table* t) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  if (!std::getline(in, line)) return true;
  t->names = split(line);
  while (std::getline(in, line)) {
    auto f = split(line);
    if (f.size() == t->names.size()) t->rows.push_back(std::move(f));
  }
  return true;
}

std::string kindOf(const std::string& file) {
  static const std::set<std::string> kinds{"csv", "tsv", "json", "jsonl", "parquet"};
  size_t dot = file.rfind('.');
  std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
  return kinds.count(ext) ? ext : "csv";
}

std::string profileLine(const std::string& file, const Table& t, const std::string& mode) {
  std::ostringstream o;
  o << "{\"file\":" << quote(file) << ",\"kind\":\"" << kindOf(file) << "\",\"row_count\":" << t.rows.size()
    << ",\"columns\":[";
  for (size_t c = 0; c < t.names.size(); ++c) {
    int64_t nulls = 0, minLen = -1, maxLen = 0;
    std::set<std::string> distinct;
    for (const auto& r : t.rows) {
      if (r[c] == "\\N") {
        ++nulls;
        continue;
      }
      distinct.insert(r[c]);
      int64_t n = static_cast<int64_t>(r[c].size());
      if (minLen < 0 || n < minLen) minLen = n;
      if (n > maxLen) maxLen = n;
    }
    int64_t bp = t.rows.empty() ? 0 : nulls * 10000 / static_cast<int64_t>(t.rows.size());
    if (mode == "null-bp") bp = 10001;
    std::string name = mode == "dup-column" && c > 0 ? t.names[0] : t.names[c];
    o << (c ? "," : "") << "{\"name\":" << quote(name) << ",\"duckdb_type\":\"VARCHAR\",\"null_bp\":" << bp
      << ",\"approx_distinct\":" << distinct.size() << ",\"min_len\":" << (minLen < 0 ? 0 : minLen)
      << ",\"max_len\":" << maxLen << "}";
  }
  o << "]";
  if (mode == "unknown-key") o << ",\"extra\":1";
  if (mode == "fraction") o << ",\"elapsed_ms\":1.5}";
  else o << ",\"elapsed_ms\":0}";
  return o.str();
}

std::string rowLine(const Table& t, const std::vector<std::string>& r) {
  std::string o = "{";
  for (size_t c = 0; c < t.names.size(); ++c) {
    if (c) o += ",";
    o += quote(t.names[c]) + ":" + (r[c] == "\\N" ? "null" : quote(r[c]));
  }
  return o + "}";
}

void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void hang() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::string(argv[2]) != "--root" || std::string(argv[4]) != "--") return 2;
  const std::string sub = argv[1], root = argv[3];
  std::vector<std::string> files(argv + 5, argv + argc);
  std::string mode;
  {
    std::ifstream m(root + "/.sidecar-mode");
    if (m) m >> mode;
  }
  // Modes that act before any output.
  if (mode == "hang" || (mode == "hang-rows" && sub == "rows")) hang();
  if (mode == "crash") abort();
  if (mode == "flood") {
    std::string junk(200000, 'e');
    std::fwrite(junk.data(), 1, junk.size(), stderr);
  }
  if (mode == "flood-exact") {
    std::string junk(65536, 'e');  // exactly the bound: still accepted
    std::fwrite(junk.data(), 1, junk.size(), stderr);
  }
  if (mode == "grandchild" && fork() == 0) {
    hang();  // keeps standard output and error open, in the sidecar's group
  }
  if (mode == "escape") {
    // The helper leaves the group and keeps the streams open; the sidecar
    // goes on only once it has left, or the group's kill at the sidecar's
    // exit could still reach it.
    int left[2];
    if (pipe(left) != 0) return 1;
    if (fork() == 0) {
      close(left[0]);
      setsid();
      char one = 1;
      (void)!write(left[1], &one, 1);
      close(left[1]);
      hang();
    }
    close(left[1]);
    char one = 0;
    (void)!read(left[0], &one, 1);
    close(left[0]);
  }

  std::vector<std::string> lines;
  std::string summary = "{\"oversize_records\":0,\"malformed_records\":0}\n";
  for (const auto& f : files) {
    Table t;
    if (!readTable(root + "/" + f, &t)) {
      std::fprintf(stderr, "cannot read\n");
      return 1;
    }
    std::string reported = f;
    if (mode == "backslash") {
      for (char& c : reported) c = c == '/' ? '\\' : c == '\\' ? '/' : c;
    }
    if (sub == "profile") {
      lines.push_back(profileLine(reported, t, mode));
    } else if (sub == "rows") {
      for (const auto& r : t.rows) lines.push_back(rowLine(t, r));
    } else {
      return 2;
    }
  }
  if (mode == "extra") lines.push_back(lines.empty() ? "{}" : lines.back());
  if (mode == "missing" && !lines.empty()) lines.pop_back();
  if (mode == "reorder" && lines.size() >= 2) std::swap(lines[0], lines[1]);
  if (mode == "malformed") lines.insert(lines.begin(), "{\"file\":");
  if (mode == "rows-number") lines.insert(lines.begin(), "{\"a\":1}");
  if (mode == "rows-null") lines.insert(lines.begin(), "null");
  if (mode == "rows-empty") lines.insert(lines.begin(), "");
  if (mode == "rows-dup") lines.insert(lines.begin(), "{\"a\":\"1\",\"a\":\"2\"}");
  if (mode == "long-line") lines.insert(lines.begin(), "\"" + std::string(2097152, 'x') + "\"");
  if (mode == "crlf") {
    for (auto& l : lines) l += "\r";
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    out(lines[i]);
    if (!(mode == "no-newline" && i + 1 == lines.size())) out("\n");
  }
  std::fflush(stdout);
  if (sub == "rows") {
    if (mode == "no-summary") summary.clear();
    if (mode == "bad-summary") summary = "{\"oversize_records\":-1,\"malformed_records\":0}";
    if (mode == "summary-extra") summary = "{\"oversize_records\":0,\"malformed_records\":0,\"x\":0}";
    if (mode == "summary-null") summary = "{\"oversize_records\":null,\"malformed_records\":0}";
    if (mode == "summary-missing") summary = "{\"malformed_records\":0}";
    std::fwrite(summary.data(), 1, summary.size(), stderr);
  }
  std::fflush(stderr);
  if (mode == "hang-after-output") hang();
  if (mode == "close-and-hang") {
    fclose(stdout);
    fclose(stderr);
    hang();
  }
  if (mode == "exit1") return 1;
  return 0;
}
