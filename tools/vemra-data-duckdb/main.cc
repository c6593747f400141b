// vemra-data-duckdb: the columnar profiler sidecar, on DuckDB's C library.
//
//   vemra-data-duckdb profile --root ROOT -- FILE...
//       one JSON line per file: kind, row count and per column its DuckDB
//       type, null share in basis points, approximate distinct count and
//       shortest and longest value in bytes.
//   vemra-data-duckdb rows --root ROOT -- FILE
//       the records of FILE as JSON objects of strings and nulls, one per
//       line, then {"oversize_records":N,"malformed_records":M} on standard
//       error (M: csv and tsv lines that do not parse, passed over).
//   vemra-data-duckdb convert --root ROOT -- FILE OUT
//       writes FILE's records, read as "rows" reads them, to OUT as parquet
//       (test fixtures and benchmarks).
//
// FILE is relative to ROOT; an absolute FILE or one with a ".." component
// is refused. Each file is read as csv or tsv (every value text; an empty
// field is the empty text, never null, as the tool's own reader has it),
// JSON lines, a JSON array or parquet: parquet by its magic bytes, the
// others by extension (".tsv", ".jsonl"/".ndjson", ".json"; anything else
// as csv). Values are their text form in DuckDB (nested values included).
// A value is counted null in null_bp when it is null or the empty text, and
// lengths and distinct estimates are over the other values, so that the
// numbers read as the tool's own profiler counts presence.
//
// DuckDB runs in memory with extension loading off and file access limited
// to the one file being read (and the one being written), so a file name
// can never reach anything else. Text goes out by the system's standard
// JSON writer, which the adapter reads back. Failures print one fixed line on standard
// error and exit 1; usage errors exit 2.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "platform/tidewell/inventory/inventory.h"
#include "tools/vemra-data-duckdb/duckdb_capi.h"

namespace {

// The adapter's bounds of one record line, kept here so that no line is
// ever refused: records beyond them are counted and passed over.
constexpr size_t kMaxNames = 4096;
constexpr size_t kMaxRecordBytes = 1048576;

// Concatenation by appending (GCC 12 misreads chains of operator+ at -O3).
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

[[noreturn]] void die(const char* why) {
  std::fprintf(stderr, "vemra-data-duckdb: %s\n", why);
  std::exit(1);
}

// Standard SQL quoting: doubled quotes are the only escape in DuckDB's
// plain string literals and quoted identifiers.
std::string sqlQuoted(std::string_view s, char q) {
  std::string out(1, q);
  for (char c : s) {
    out += c;
    if (c == q) out += q;
  }
  return out + q;
}

bool safeRelative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  size_t at = 0;
  for (;;) {
    size_t slash = rel.find('/', at);
    if (rel.substr(at, slash - at) == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

std::string extension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string kindOf(const std::string& path) {
  char magic[4] = {};
  std::ifstream in(path, std::ios::binary);
  if (in.read(magic, 4) && std::memcmp(magic, "PAR1", 4) == 0) return "parquet";
  std::string ext = extension(path);
  if (ext == ".tsv" || ext == ".tab") return "tsv";
  if (ext == ".jsonl" || ext == ".ndjson") return "jsonl";
  if (ext == ".json") return "json";
  return "csv";
}

// The table function that reads one file of a kind; its one parameter is
// the path.
std::string readerOf(const std::string& kind) {
  if (kind == "parquet") return "read_parquet(?)";
  if (kind == "jsonl") return "read_json(?, format='newline_delimited', ignore_errors=true)";
  if (kind == "json") return "read_json(?, format='array', ignore_errors=true)";
  std::string delim = kind == "tsv" ? "'\\t'" : "','";
  return cat({"read_csv(?, header=true, delim=", delim,
              ", quote='\"', escape='\"', all_varchar=true, ignore_errors=true, null_padding=false, store_rejects=true)"});
}

struct Db {
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
  ~Db() {
    if (conn) duckdb_disconnect(&conn);
    if (db) duckdb_close(&db);
  }
};

void exec(Db& d, const std::string& sql) {
  duckdb_result r;
  bool ok = duckdb_query(d.conn, sql.c_str(), &r) == DuckDBSuccess;
  duckdb_destroy_result(&r);
  if (!ok) die("configuration refused");
}

// An in-memory database that may touch only `paths`.
void open(Db& d, const std::vector<std::string>& paths) {
  duckdb_config cfg;
  if (duckdb_create_config(&cfg) != DuckDBSuccess) die("cannot start the engine");
  duckdb_set_config(cfg, "autoinstall_known_extensions", "false");
  duckdb_set_config(cfg, "autoload_known_extensions", "false");
  char* err = nullptr;
  bool ok = duckdb_open_ext(nullptr, &d.db, cfg, &err) == DuckDBSuccess;
  duckdb_destroy_config(&cfg);
  if (err) duckdb_free(err);
  if (!ok || duckdb_connect(d.db, &d.conn) != DuckDBSuccess) die("cannot start the engine");
  std::string set = "SET allowed_paths=[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) set += ',';
    set += sqlQuoted(paths[i], '\'');
  }
  set += ']';
  exec(d, set);
  exec(d, "SET enable_external_access=false");
  exec(d, "SET lock_configuration=true");
}

// A prepared query over one file, streamed chunk by chunk.
struct Query {
  duckdb_prepared_statement stmt = nullptr;
  duckdb_result result{};
  bool have_result = false;
  ~Query() {
    if (have_result) duckdb_destroy_result(&result);
    if (stmt) duckdb_destroy_prepare(&stmt);
  }
};

void run(Db& d, Query& q, const std::string& sql, const std::string& path) {
  if (duckdb_prepare(d.conn, sql.c_str(), &q.stmt) != DuckDBSuccess) die("cannot read the file");
  if (!path.empty() && duckdb_bind_varchar(q.stmt, 1, path.c_str()) != DuckDBSuccess) die("cannot read the file");
  q.have_result = true;
  if (duckdb_execute_prepared_streaming(q.stmt, &q.result) != DuckDBSuccess) die("cannot read the file");
}

// Every value of a result is VARCHAR (the queries cast them).
struct Cell {
  bool valid;
  std::string_view text;
};
Cell cell(duckdb_vector v, idx_t row) {
  uint64_t* validity = duckdb_vector_get_validity(v);
  if (validity && !duckdb_validity_row_is_valid(validity, row)) return {false, {}};
  auto* s = static_cast<duckdb_string_t*>(duckdb_vector_get_data(v)) + row;
  uint32_t len = s->value.inlined.length;
  return {true, {len <= 12 ? s->value.inlined.inlined : s->value.pointer.ptr, len}};
}

struct ColumnInfo {
  std::string name, type;
};

std::vector<ColumnInfo> describe(Db& d, const std::string& reader, const std::string& path) {
  Query q;
  run(d, q, cat({"SELECT column_name::VARCHAR, column_type::VARCHAR FROM (DESCRIBE SELECT * FROM ", reader, ")"}), path);
  std::vector<ColumnInfo> cols;
  while (duckdb_data_chunk ch = duckdb_fetch_chunk(q.result)) {
    idx_t n = duckdb_data_chunk_get_size(ch);
    duckdb_vector names = duckdb_data_chunk_get_vector(ch, 0), types = duckdb_data_chunk_get_vector(ch, 1);
    for (idx_t i = 0; i < n; ++i) {
      cols.push_back({std::string(cell(names, i).text), std::string(cell(types, i).text)});
    }
    duckdb_destroy_data_chunk(&ch);
  }
  return cols;
}

// The text of a column as the records carry it: csv and tsv values are
// never null.
std::string valueExpr(const ColumnInfo& c, const std::string& kind) {
  std::string v = cat({"CAST(", sqlQuoted(c.name, '"'), " AS VARCHAR)"});
  return kind == "csv" || kind == "tsv" ? cat({"COALESCE(", v, ", '')"}) : v;
}

std::string rowsSelect(const std::vector<ColumnInfo>& cols, const std::string& kind, const std::string& reader) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < cols.size(); ++i) {
    sql += cat({i ? ", " : "", valueExpr(cols[i], kind), " AS ", sqlQuoted(cols[i].name, '"')});
  }
  if (cols.empty()) sql += "NULL";
  return cat({sql, " FROM ", reader});
}

std::string jsonString(std::string_view s) {
  std::string out;
  vemra::json::AppendString(out, s, vemra::json::Escape::kStandard);
  return out;
}

// One file opened for reading: where it is, how it is read and its columns.
struct Source {
  std::string path, kind, reader;
  std::vector<ColumnInfo> cols;
  // An empty csv or tsv file holds no record and no name (DuckDB would
  // make up a column for it).
  bool empty = false;
};

// Opens `d` on ROOT/REL (and `also`, a file to be written, when given).
Source openSource(Db& d, const std::string& root, const std::string& rel, const std::string& also = "") {
  if (!safeRelative(rel)) die("refused file path");
  Source s;
  s.path = cat({root, root.empty() || root.back() == '/' ? "" : "/", rel});
  std::vector<std::string> allowed{s.path};
  if (!also.empty()) allowed.push_back(also);
  open(d, allowed);
  s.kind = kindOf(s.path);
  s.reader = readerOf(s.kind);
  std::error_code ec;
  s.empty = (s.kind == "csv" || s.kind == "tsv") && std::filesystem::file_size(s.path, ec) == 0 && !ec;
  if (!s.empty) s.cols = describe(d, s.reader, s.path);
  return s;
}

void profile(const std::string& root, const std::vector<std::string>& files) {
  for (const std::string& rel : files) {
    auto began = std::chrono::steady_clock::now();
    Db d;
    const Source src = openSource(d, root, rel);
    const std::string &path = src.path, &kind = src.kind, &reader = src.reader;
    const std::vector<ColumnInfo>& cols = src.cols;
    // One pass, in memory bounded by the number of columns: every value
    // becomes a row (column, register), where the register is the top 14
    // bits of DuckDB's 64-bit hash of its text, or -1 for a null or empty
    // value. Per group: the count, the smallest remaining 50 hash bits and
    // the byte lengths. From these the same HyperLogLog as the tool's own
    // profiler is filled (the rank of a register is that of its smallest
    // remainder) and estimated the same way, so distinct counts carry that
    // sketch's error. (DuckDB's approx_count_distinct strays by several
    // per cent at a few thousand values.)
    struct Stats {
      int64_t present = 0, nulls = 0, lo = -1, hi = 0;
      vemra::inventory::HLL sketch;
    };
    std::vector<Stats> stats(cols.size());
    int64_t rows = 0;
    if (src.empty) {
      rows = 0;
    } else if (cols.empty()) {
      Query q;
      run(d, q, cat({"SELECT CAST(count(*) AS VARCHAR) FROM ", reader}), path);
      if (duckdb_data_chunk ch = duckdb_fetch_chunk(q.result)) {
        if (duckdb_data_chunk_get_size(ch) > 0) rows = std::stoll(std::string(cell(duckdb_data_chunk_get_vector(ch, 0), 0).text));
        duckdb_destroy_data_chunk(&ch);
      }
    } else {
      std::string values = "[";
      for (size_t i = 0; i < cols.size(); ++i) {
        values += cat({i ? ", " : "", "{'c': ", std::to_string(i), ", 'v': ", valueExpr(cols[i], kind), "}"});
      }
      values += "]";
      const std::string sql = cat({
          "SELECT CAST(c AS VARCHAR), CAST(r AS VARCHAR), CAST(count(*) AS VARCHAR), "
          "CAST(min(hash(v) & 1125899906842623) AS VARCHAR), CAST(min(strlen(v)) AS VARCHAR), "
          "CAST(max(strlen(v)) AS VARCHAR) FROM (SELECT c, v, CASE WHEN v IS NULL OR v = '' THEN -1 "
          "ELSE CAST(hash(v) >> 50 AS BIGINT) END AS r FROM (SELECT unnest(",
          values, ", recursive := true) FROM ", reader, ")) GROUP BY c, r"});
      Query q;
      run(d, q, sql, path);
      while (duckdb_data_chunk ch = duckdb_fetch_chunk(q.result)) {
        idx_t n = duckdb_data_chunk_get_size(ch);
        duckdb_vector vec[6];
        for (idx_t k = 0; k < 6; ++k) vec[k] = duckdb_data_chunk_get_vector(ch, k);
        for (idx_t row = 0; row < n; ++row) {
          auto num = [&](int k) {
            Cell c = cell(vec[k], row);
            return c.valid ? std::stoull(std::string(c.text)) : 0ull;
          };
          const size_t c = num(0);
          const int64_t reg = std::stoll(std::string(cell(vec[1], row).text));
          const int64_t count = static_cast<int64_t>(num(2));
          if (c >= cols.size()) die("cannot read the file");
          Stats& st = stats[c];
          if (reg < 0) {
            st.nulls += count;
            continue;
          }
          st.present += count;
          const uint64_t rest = num(3);
          const int rank = rest == 0 ? 51 : __builtin_clzll(rest) - 13;
          uint8_t& r = st.sketch.registers[static_cast<size_t>(reg)];
          r = std::max<uint8_t>(r, static_cast<uint8_t>(rank));
          const auto lo = static_cast<int64_t>(num(4)), hi = static_cast<int64_t>(num(5));
          if (st.lo < 0 || lo < st.lo) st.lo = lo;
          st.hi = std::max(st.hi, hi);
        }
        duckdb_destroy_data_chunk(&ch);
      }
      rows = stats[0].present + stats[0].nulls;
    }
    std::string line = "{\"file\":";
    line += jsonString(rel);
    line += cat({",\"kind\":\"", kind, "\",\"row_count\":", std::to_string(rows), ",\"columns\":["});
    for (size_t i = 0; i < cols.size(); ++i) {
      const Stats& st = stats[i];
      int64_t nullBP = rows > 0 ? st.nulls * 10000 / rows : 0;
      if (i) line += ',';
      line += "{\"name\":";
      line += jsonString(cols[i].name);
      line += ",\"duckdb_type\":";
      line += jsonString(cols[i].type);
      line += cat({",\"null_bp\":", std::to_string(nullBP), ",\"approx_distinct\":",
                   std::to_string(vemra::inventory::Estimate(st.sketch)), ",\"min_len\":",
                   std::to_string(std::max<int64_t>(st.lo, 0)), ",\"max_len\":", std::to_string(st.hi), "}"});
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    line += cat({"],\"elapsed_ms\":", std::to_string(ms.count()), "}\n"});
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) die("cannot write");
  }
}

void rows(const std::string& root, const std::string& rel) {
  Db d;
  const Source src = openSource(d, root, rel);
  const std::vector<ColumnInfo>& cols = src.cols;
  std::vector<std::string> keys;
  for (const ColumnInfo& c : cols) keys.push_back(cat({jsonString(c.name), ":"}));
  if (src.empty) {
    std::fprintf(stderr, "{\"oversize_records\":0,\"malformed_records\":0}\n");
    return;
  }
  Query q;
  run(d, q, rowsSelect(cols, src.kind, src.reader), src.path);
  int64_t oversize = 0;
  std::string line;
  while (duckdb_data_chunk ch = duckdb_fetch_chunk(q.result)) {
    idx_t n = duckdb_data_chunk_get_size(ch);
    std::vector<duckdb_vector> vecs;
    for (idx_t c = 0; c < cols.size(); ++c) vecs.push_back(duckdb_data_chunk_get_vector(ch, c));
    for (idx_t r = 0; r < n; ++r) {
      line.assign(1, '{');
      size_t bytes = 0;
      for (size_t c = 0; c < cols.size(); ++c) {
        Cell v = cell(vecs[c], r);
        bytes += cols[c].name.size() + v.text.size();
        if (c) line += ',';
        line += keys[c];
        if (v.valid) {
          vemra::json::AppendString(line, v.text, vemra::json::Escape::kStandard);
        } else {
          line += "null";
        }
      }
      line += "}\n";
      // Escapes at most sextuple a byte; a line past the adapter's bound
      // would end the run, so such a record is counted instead.
      if (cols.size() > kMaxNames || bytes > kMaxRecordBytes || line.size() > 2097152) {
        ++oversize;
        continue;
      }
      if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) die("cannot write");
    }
    duckdb_destroy_data_chunk(&ch);
  }
  if (std::fflush(stdout) != 0) die("cannot write");
  int64_t malformed = 0;
  if (src.kind == "csv" || src.kind == "tsv") {
    // The lines the reader passed over, as the tool's reader counts them.
    Query rejects;
    run(d, rejects, "SELECT CAST(count(DISTINCT line) AS VARCHAR) FROM reject_errors", "");
    if (duckdb_data_chunk ch = duckdb_fetch_chunk(rejects.result)) {
      if (duckdb_data_chunk_get_size(ch) > 0) {
        Cell c = cell(duckdb_data_chunk_get_vector(ch, 0), 0);
        if (c.valid) malformed = std::stoll(std::string(c.text));
      }
      duckdb_destroy_data_chunk(&ch);
    }
  }
  std::fprintf(stderr, "{\"oversize_records\":%lld,\"malformed_records\":%lld}\n", static_cast<long long>(oversize),
               static_cast<long long>(malformed));
}

void convert(const std::string& root, const std::string& rel, const std::string& out) {
  Db d;
  const Source src = openSource(d, root, rel, out);
  if (src.empty) die("nothing to convert");
  std::string select = rowsSelect(src.cols, src.kind, src.reader);
  // COPY takes no parameter for its target: the path goes in as a quoted
  // literal (and is the only path besides the source that may be written).
  std::string sql = cat({"COPY (", select, ") TO ", sqlQuoted(out, '\''), " (FORMAT parquet)"});
  Query q;
  run(d, q, sql, src.path);
}

}  // namespace

int main(int argc, char** argv) {
  static char buf[1 << 20];
  std::setvbuf(stdout, buf, _IOFBF, sizeof buf);
  if (argc < 5 || std::strcmp(argv[2], "--root") != 0 || std::strcmp(argv[4], "--") != 0) {
    std::fprintf(stderr, "usage: vemra-data-duckdb profile|rows|convert --root ROOT -- FILE...\n");
    return 2;
  }
  const std::string sub = argv[1], root = argv[3];
  std::vector<std::string> files(argv + 5, argv + argc);
  if (sub == "profile" && !files.empty()) {
    profile(root, files);
  } else if (sub == "rows" && files.size() == 1) {
    rows(root, files[0]);
  } else if (sub == "convert" && files.size() == 2) {
    convert(root, files[0], files[1]);
  } else {
    std::fprintf(stderr, "usage: vemra-data-duckdb profile|rows|convert --root ROOT -- FILE...\n");
    return 2;
  }
  if (std::fflush(stdout) != 0) die("cannot write");
  return 0;
}
