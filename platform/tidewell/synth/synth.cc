/*
 * Writes a synthetic corpus of contact, billing, event, settings and log files under `dump`, with
 * planted personal data and credentials, and describes the plantings in truth.json. Generate
 * drives it: it claims the output folder, then has one Generator write the record sources through
 * writeFile and a BufferedFile, adding to its truth as the records are made. A few fixed files and
 * a symlink follow, and the truth goes in last. Values derive from the seed, the record index and
 * fixed text, so the same seed and scale give the same corpus.
 */
#include "platform/tidewell/synth/synth.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cinttypes>

#include "base/files/files.h"

namespace vemra::synth {
namespace {

constexpr size_t kBufferBytes = 4096;

// Reserved example names (RFC 2606 .invalid) and a dotless local host: no
// planted address can ever reach anyone.
constexpr std::string_view kMailDomain = "fable-harbor.invalid";
constexpr std::string_view kDatabaseHost = "ledger-vault.invalid";
constexpr std::string_view kLocalMail = "billing@ledgerhost";

constexpr std::string_view kAccessKeyID = "QMXN0MBX7FLNI8PIDPRI";
constexpr std::string_view kPassword = "brisk-otter-pebbles";
constexpr std::string_view kLogPassword = "ravenwick";
constexpr std::string_view kBearerToken = "quartz.fjord.maple7x";

struct Source {
  std::string_view path;
  std::string_view kind;
  std::string_view grouping;
  // In the order the file carries them; empty for the kinds that are not delimited.
  std::vector<std::string_view> columns;
};

const std::vector<Source>& recordSources() {
  static const std::vector<Source> kSources = {
      {"crm/contacts_2024.csv", "csv", "contacts",
       {"id", "first_name", "last_name", "email", "phone", "city", "signup_date", "plan", "notes", "seat_band",
        "industry"}},
      {"crm/contacts_2025.csv", "csv", "contacts",
       {"id", "first_name", "last_name", "email", "phone", "city", "signup_date", "plan", "notes", "seat_band",
        "industry"}},
      {"crm/contacts_legacy.csv", "csv", "contacts-legacy",
       {"email", "id", "last_name", "first_name", "notes", "plan", "city", "phone", "signup_date", "source",
        "seat_band", "industry"}},
      {"billing/invoices.tsv", "tsv", "invoices", {"id", "account_id", "amount_cents", "date", "description"}},
      {"app/events.jsonl", "jsonl", "events", {}},
      {"app/settings.json", "json", "settings", {}},
      {"logs/server.log", "text", "server-log", {}},
      {"exports/survey.csv", "csv", "survey", {"id", "answer", "comment", "optional"}},
  };
  return kSources;
}

// The 1,024 fixed name pairs: three letters from i / 676, (i / 26) mod 26
// and i mod 26.
const std::array<std::string, 1024>& namePairs() {
  // Index 27 gives 0, 1 and 1, so "abb"; the last, 1023, gives 1, 13 and 9, so "bnj". Built once,
  // on first use.
  static const std::array<std::string, 1024> kLetters = [] {
    std::array<std::string, 1024> out;
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = {static_cast<char>('a' + i / 676), static_cast<char>('a' + (i / 26) % 26),
                static_cast<char>('a' + i % 26)};
    }
    return out;
  }();
  return kLetters;
}

// Records of the JSON files, in the field order the files carry.
struct EventUser {
  std::string id, email;
};
VEMRA_JSON_FIELDS(EventUser, VEMRA_F(id), VEMRA_F(email))
struct EventContext {
  std::string ip;
};
VEMRA_JSON_FIELDS(EventContext, VEMRA_F(ip))
struct Event {
  std::string id;
  EventUser user;
  EventContext context;
  std::vector<std::string> props;
};
VEMRA_JSON_FIELDS(Event, VEMRA_F(id), VEMRA_F(user), VEMRA_F(context), VEMRA_F(props))
struct SettingsConfig {
  std::string api_key, assignment;
};
VEMRA_JSON_FIELDS(SettingsConfig, VEMRA_F(api_key), VEMRA_F(assignment))
struct Settings {
  std::string id;
  SettingsConfig config;
  std::string description;
};
VEMRA_JSON_FIELDS(Settings, VEMRA_F(id), VEMRA_F(config), VEMRA_F(description))

struct Generator {
  int64_t seed;
  uint64_t mix;
  int64_t n;
  std::string context;
  Truth truth;

  // SHA-256 of "seed|label|index", first byte mod n.
  int64_t pick(std::string_view label, int64_t index, int64_t modulus) const {
    // With seed 7, pick("plan", 3, 5) hashes "7|plan|3"; a first byte of 203 gives 3. The label
    // keeps one column's draw apart from another's for the same record. One byte is used, so a
    // modulus above 256 would leave its upper values out of reach.
    Digest d = Sha256(Format("%" PRId64 "|%.*s|%" PRId64, seed, static_cast<int>(label.size()), label.data(), index));
    return d[0] % modulus;
  }

  std::string contactEmail(int64_t i) const {
    // Depends on i and mix alone, so record i has the same address in each contacts file and in
    // the events.
    return Format("contact%" PRId64 "-%" PRIx64 "@%.*s", i, mix, static_cast<int>(kMailDomain.size()),
                  kMailDomain.data());
  }

  void addFinding(std::string_view file, int64_t i, std::string_view attribute, std::string_view kind,
                  std::string value) {
    truth.findings.push_back({std::string(file), i, std::string(attribute), std::string(kind), std::move(value)});
    ++truth.totals_by_kind[std::string(kind)];
  }
  void addHardNegative(std::string_view file, int64_t i, std::string_view attribute, std::string value) {
    truth.hard_negatives.push_back({std::string(file), i, std::string(attribute), "inert", std::move(value)});
  }

  // The cells of record i of a delimited file, by column name, with its
  // plantings recorded.
  std::map<std::string_view, std::string> cells(const Source& s, int64_t i) {
    // Also appends to the truth, so it must run once for each record written; a second call for a
    // contact or invoice would enter its plantings twice.
    std::map<std::string_view, std::string> c;
    std::string id = std::to_string(i);
    if (s.grouping == "contacts" || s.grouping == "contacts-legacy") {
      // The unsigned sum may wrap, but 1024 divides 2^64, so neighbouring records still get
      // neighbouring pairs; the pairs repeat after 1024 records.
      const std::string& letters = namePairs()[(mix + static_cast<uint64_t>(i)) % 1024];
      static constexpr std::string_view kPlans[] = {"free", "starter", "pro", "team", "enterprise"};
      static constexpr std::string_view kOrigins[] = {"legacy", "web", "partner", "referral", "event", "import"};
      std::string email = contactEmail(i);
      std::string phone = Format("+1-555-01%02" PRId64, i % 100);
      std::string date = Format("%" PRId64 "-06-15", 2017 + pick("signup-year", i, 8));
      std::string notes = context;
      // Records 0, 20 and 40 repeat the email in their notes, and 1, 21 and 41 carry a card
      // number. The same tests on i further down enter these in the truth, so the two places must
      // stay in step.
      if (i % 20 == 0) notes += " Follow up " + email;
      if (i % 20 == 1) notes += " Test card 4242 4242 4242 4242";
      c["id"] = id;
      c["first_name"] = "Nova-" + letters;
      c["last_name"] = "Quill-" + letters;
      c["email"] = email;
      c["phone"] = phone;
      c["city"] = "Fable Harbor";
      c["signup_date"] = date;
      c["plan"] = std::string(kPlans[pick("plan", i, 5)]);
      c["notes"] = notes;
      c["seat_band"] = "band" + std::to_string(pick("seats", i, 8));
      c["industry"] = "sector" + std::to_string(pick("industry", i, 12));
      c["source"] = std::string(kOrigins[pick("source", i, 6)]);
      addFinding(s.path, i, "email", "email", email);
      addFinding(s.path, i, "phone", "phone", phone);
      addHardNegative(s.path, i, "signup_date", date);
      if (i % 20 == 0) addFinding(s.path, i, "notes", "email", email);
      if (i % 20 == 1) addFinding(s.path, i, "notes", "payment_card", "4242 4242 4242 4242");
    } else if (s.grouping == "invoices") {
      static constexpr std::string_view kAmounts[] = {"1200", "2400", "4900", "7500", "9900", "15000", "25000"};
      c["id"] = id;
      c["account_id"] = "acct-" + id;
      c["amount_cents"] = std::string(kAmounts[pick("amount", i, 7)]);
      c["date"] = "2025-02-03";
      // Three look-alikes: a version number, a card number whose last digit fails the Luhn check
      // (its sum is 79, where one ending in 4242 gives 80), and an address with no dot in its
      // host. Each is entered below as a hard negative.
      c["description"] = context + " version 1.2.3 order 4242 4242 4242 4241 " + std::string(kLocalMail);
      addHardNegative(s.path, i, "description", "1.2.3");
      addHardNegative(s.path, i, "description", "4242 4242 4242 4241");
      addHardNegative(s.path, i, "description", std::string(kLocalMail));
      addHardNegative(s.path, i, "date", "2025-02-03");
    } else {  // survey
      c["id"] = id;
      // The comma here, the line break in the comment and the empty `optional` of every fifth
      // record make a CSV reader handle quoting and blanks; survey rows add no findings.
      c["answer"] = "yes, sometimes";
      c["comment"] = "First line\nSecond line " + context;
      c["optional"] = i % 5 == 0 ? "" : "present";
    }
    return c;
  }

  // Follows the source's column order and ignores cells it does not list; a column with no cell
  // becomes an empty field. The header goes through here too, as a map from each name to itself.
  std::string row(const Source& s, const std::map<std::string_view, std::string>& c) const {
    const char sep = s.kind == "tsv" ? '\t' : ',';
    std::string line;
    for (size_t k = 0; k < s.columns.size(); ++k) {
      if (k > 0) line.push_back(sep);
      auto it = c.find(s.columns[k]);
      AppendCsvField(line, it == c.end() ? std::string_view() : std::string_view(it->second), sep);
    }
    line.push_back('\n');
    return line;
  }

  // Checked every kCheckEvery records: a demo-scale corpus takes most of a
  // second to write, and an interrupt must not wait for it.
  static constexpr int64_t kCheckEvery = 256;

  // Writes n records and enters their plantings in the same pass. A failed write does not stop the
  // loop: BufferedFile keeps the first error and ignores later writes, and out.error() returns it
  // at the end.
  Status writeRecords(const Context& ctx, const Source& s, BufferedFile& out) {
    if (s.kind == "csv" || s.kind == "tsv") {
      std::map<std::string_view, std::string> header;
      for (std::string_view col : s.columns) header[col] = std::string(col);
      out.Write(row(s, header));
      std::string first;
      for (int64_t i = 0; i < n; ++i) {
        if (i % kCheckEvery == 0) VEMRA_TRY(ctx.Err());
        std::string line = row(s, cells(s, i));
        out.Write(line);
        // Kept so that the survey can repeat record 0 byte for byte; Generate counts that file as
        // n + 2 records with 2 duplicates.
        if (i == 0) first = std::move(line);
      }
      if (s.grouping == "survey") {
        out.Write(first);  // the two duplicate rows of record 0
        out.Write(first);
      }
    } else if (s.kind == "jsonl") {
      for (int64_t i = 0; i < n; ++i) {
        if (i % kCheckEvery == 0) VEMRA_TRY(ctx.Err());
        std::string id = std::to_string(i);
        // The last octet runs from 1 to 254 and then starts again, inside a range reserved for
        // documentation: record 253 gets 254 and record 254 gets 1.
        Event e{id, {id, contactEmail(i)}, {Format("192.0.2.%" PRId64, i % 254 + 1)}, {"demo", context}};
        out.Write(json::Write(e));
        out.Write("\n");
        addFinding(s.path, i, "user.email", "email", e.user.email);
        addFinding(s.path, i, "context.ip", "ip_address", e.context.ip);
      }
    } else if (s.kind == "json") {
      out.Write("[\n");
      for (int64_t i = 0; i < n; ++i) {
        if (i % kCheckEvery == 0) VEMRA_TRY(ctx.Err());
        Settings r{std::to_string(i), {std::string(kAccessKeyID), "password=" + std::string(kPassword)}, context};
        if (i > 0) out.Write(",\n");
        out.Write(json::Write(r));
        addFinding(s.path, i, "config.api_key", "credential", r.config.api_key);
        addFinding(s.path, i, "config.assignment", "credential", r.config.assignment);
      }
      out.Write("\n]\n");
    } else {  // text
      for (int64_t i = 0; i < n; ++i) {
        if (i % kCheckEvery == 0) VEMRA_TRY(ctx.Err());
        std::string line = "entry=" + std::to_string(i) + context;
        if (i % 2 == 1) {
          std::string url = "postgres://demo:" + std::string(kLogPassword) + "@" + std::string(kDatabaseHost) + "/demo";
          line += " " + url;
          addFinding(s.path, i, "text", "credential", url);
          // The password, '@' and host inside the URL also read as an email address, so one odd
          // line counts as two findings.
          addFinding(s.path, i, "text", "email", std::string(kLogPassword) + "@" + std::string(kDatabaseHost));
        } else {
          std::string bearer = "Bearer " + std::string(kBearerToken);
          line += " " + bearer;
          addFinding(s.path, i, "text", "credential", bearer);
        }
        out.Write(line + "\n");
      }
    }
    return out.error();
  }
};

// mkdir -p with 0755 (less the umask); an existing folder is fine, anything
// else at a name is the error mkdir reports.
Status makeDirs(const std::string& path) {
  // Makes each prefix that ends at a slash or at the end: "a/b" gives "a" and then "a/b". Starting
  // at 1 passes over a leading slash, which would otherwise give an empty name.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0755) == 0) continue;
    if (errno != EEXIST) return Fail(SysError("mkdir", errno));
    struct stat st;
    // stat follows symlinks, so a link to a folder passes as one, while a plain file in the way
    // gives ENOTDIR.
    if (::stat(part.c_str(), &st) != 0) return Fail(SysError("stat", errno));
    if (!S_ISDIR(st.st_mode)) return Fail(SysError("mkdir", ENOTDIR));
  }
  return Ok();
}

// truth.json goes in last, whole and durable, readable by all as the rest
// of the corpus: an interrupted run never leaves a truth record that a
// later verification could half-read, nor a temporary copy beside it.
Status publishTruth(const std::string& out, std::string_view bytes) {
  UniqueFd dir(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Fail(SysError("open", errno));
  return files::PublishPrivateFileAt(dir.get(), "truth.json", bytes, {.temp_prefix = ".truth.json.", .mode = 0644});
}

}  // namespace

void BufferedFile::Write(std::string_view bytes) {
  if (!err_) return;
  // With 4000 bytes held, 200 more would pass 4096, so the 4000 go out first and the 200 are
  // buffered. A block of 4096 or more finds the buffer empty by then and is written directly,
  // which keeps the bytes in order.
  if (buf_.size() + bytes.size() > kBufferBytes && !buf_.empty()) {
    err_ = WriteAll(fd_, buf_);
    buf_.clear();
    if (!err_) return;
  }
  if (bytes.size() >= kBufferBytes) {
    err_ = WriteAll(fd_, bytes);
    return;
  }
  buf_ += bytes;
}

Status BufferedFile::Flush() {
  if (err_ && !buf_.empty()) err_ = WriteAll(fd_, buf_);
  buf_.clear();
  return err_;
}

Status writeFile(std::string_view root, std::string_view path, const std::function<Status(BufferedFile&)>& writer) {
  const std::string full = JoinPath(root, path);
  if (size_t slash = full.rfind('/'); slash != std::string::npos && slash > 0) {
    VEMRA_TRY(makeDirs(full.substr(0, slash)));
  }
  VEMRA_ASSIGN(UniqueFd fd, files::CreatePublicFile(full));
  BufferedFile out(fd.get());
  Status s = writer(out);
  Status flushed = out.Flush();
  // Closed by hand, not left to UniqueFd, so that a close error is seen; it happens even after a
  // failed write. The first failure in the order of writer, flush and close is the one reported.
  int closed = ::close(fd.Release());
  if (!s) return s;
  if (!flushed) return flushed;
  if (closed != 0) return Fail(SysError("close", errno));
  return Ok();
}

Result<int64_t> RecordsOf(std::string_view scale) {
  if (scale == "small") return kSmallRecords;
  if (scale == "demo") return kDemoRecords;
  return Fail(Error(kErrScale, "invalid scale " + Quote(scale)));
}

Result<Truth> Generate(std::string_view out, int64_t seed, std::string_view scale) {
  return Generate(Context::Background(), out, seed, scale);
}

Result<Truth> Generate(const Context& ctx, std::string_view out, int64_t seed, std::string_view scale) {
  VEMRA_ASSIGN(int64_t n, RecordsOf(scale));
  const std::string root(out);
  // lstat does not follow links, so even a dangling symlink at either name counts as existing
  // output.
  for (std::string_view name : {"dump", "truth.json"}) {
    struct stat st;
    std::string p = JoinPath(root, name);
    if (::lstat(p.c_str(), &st) == 0) {
      return Fail(Error(kErrOutputExists, "output already exists: " + std::string(name)));
    }
    if (errno != ENOENT) return Fail(SysError("lstat", errno));
  }
  // The run claims `dump` by making it: of two runs into one folder at
  // once, the second is refused before it writes into the first's corpus.
  VEMRA_TRY(makeDirs(root));
  const std::string dump = JoinPath(root, "dump");
  if (::mkdir(dump.c_str(), 0755) != 0) {
    if (errno == EEXIST) return Fail(Error(kErrOutputExists, "output already exists: dump"));
    return Fail(SysError("mkdir", errno));
  }

  // Unsigned arithmetic wraps modulo 2^64, so negative seeds work too; as the multiplier is odd,
  // different seeds give different mixes. Seed 0 gives the added constant itself.
  Generator g{seed, static_cast<uint64_t>(seed) * 6364136223846793005ULL + 1442695040888963407ULL, n, "", {}};
  for (int k = 0; k < 7; ++k) g.context += " Fictional export context for repeatable local evaluation.";
  g.truth.seed = seed;
  g.truth.scale = std::string(scale);

  for (const Source& s : recordSources()) {
    VEMRA_TRY(writeFile(dump, s.path, [&](BufferedFile& f) { return g.writeRecords(ctx, s, f); }));
    const bool survey = s.grouping == "survey";
    g.truth.files.push_back({std::string(s.path), std::string(s.kind), std::string(s.grouping), survey ? n + 2 : n, 0,
                             survey ? 2 : 0});
  }
  struct Plain {
    std::string_view path, kind, grouping;
    std::string content;
    int64_t records;
  };
  // The French text is split after some escapes because a hex escape takes in each hex digit that
  // follows, and the next letters there, 'e' and 'a', are hex digits.
  const Plain plain[] = {
      {"misc/photo.png", "binary", "binary", std::string("\x89PNG\r\n\x1a\n", 8), 0},
      {"misc/archive.zip", "unsupported", "unsupported", std::string("PK\x03\x04", 4) + "synthetic unsupported archive", 0},
      {"misc/notes_fr.txt", "quarantine", "quarantine", "Donn\xc3\xa9" "es fictives, \xc3\xa9t\xc3\xa9 \xc3\xa0 Montr\xc3\xa9" "al.\n", 1},
  };
  for (const Plain& p : plain) {
    VEMRA_TRY(writeFile(dump, p.path, [&](BufferedFile& f) {
      f.Write(p.content);
      return f.error();
    }));
    g.truth.files.push_back({std::string(p.path), std::string(p.kind), std::string(p.grouping), p.records, 0, 0});
  }
  // The target is read relative to the link's own folder, so ../crm leads from misc to crm. misc
  // exists by now because the files above were written there.
  const std::string link = JoinPath(dump, "misc/contacts-link.csv");
  if (::symlink("../crm/contacts_2024.csv", link.c_str()) != 0) return Fail(SysError("symlink", errno));
  g.truth.files.push_back({"misc/contacts-link.csv", "symlink", "skip", 0, 0, 0});

  // An interrupt seen here, or just after the text is built, still ends the run with no
  // truth.json.
  VEMRA_TRY(ctx.Err());
  std::string truth = json::Write(g.truth, {.indent = true, .trailing_newline = true});
  VEMRA_TRY(ctx.Err());
  VEMRA_TRY(publishTruth(root, truth));
  return std::move(g.truth);
}

}  // namespace vemra::synth
