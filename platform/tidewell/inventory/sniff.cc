// Deciding the kind of a record file from its first bytes and its name.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "platform/tidewell/inventory/internal.h"

namespace vemra::inventory::detail {
namespace {

std::string_view extension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

bool isScalar(Tok t) {
  return t == Tok::kString || t == Tok::kNumber || t == Tok::kTrue || t == Tok::kFalse || t == Tok::kNull;
}

bool skip(json::Lexer& lx, Tok first) {
  bool deep;
  return json::SkipValue(lx, first, -1, &deep);
}

// After '[': the elements up to ']' are all objects.
bool arrayOfObjects(json::Lexer& lx) {
  Tok t = lx.Next();
  if (t == Tok::kEndArray) return true;
  while (true) {
    if (t != Tok::kBeginObject || !skip(lx, t)) return false;
    t = lx.Next();
    if (t == Tok::kEndArray) return true;
    if (t != Tok::kComma) return false;
    t = lx.Next();
  }
}

// The whole body is an array of objects, or an object with exactly one
// array-valued member, every array-valued member holding only objects.
bool jsonDocument(std::string_view body) {
  json::Lexer lx{body};
  Tok t = lx.Next();
  if (t == Tok::kBeginArray) return arrayOfObjects(lx) && lx.Next() == Tok::kEnd;
  if (t != Tok::kBeginObject) return false;
  int arrays = 0;
  t = lx.Next();
  if (t != Tok::kEndObject) {
    while (true) {
      if (t != Tok::kString || lx.Next() != Tok::kColon) return false;
      Tok v = lx.Next();
      if (v == Tok::kBeginArray) {
        ++arrays;
        if (!arrayOfObjects(lx)) return false;
      } else if (!skip(lx, v)) {
        return false;
      }
      t = lx.Next();
      if (t == Tok::kEndObject) break;
      if (t != Tok::kComma) return false;
      t = lx.Next();
    }
  }
  return lx.Next() == Tok::kEnd && arrays == 1;
}

// One JSON object with at least one member, and nothing else.
bool objectLine(std::string_view piece) {
  json::Lexer lx{piece};
  if (lx.Next() != Tok::kBeginObject) return false;
  json::Lexer probe = lx;
  if (probe.Next() != Tok::kString) return false;
  return skip(lx, Tok::kBeginObject) && lx.Next() == Tok::kEnd;
}

// The pieces of the body between line feeds; for a cut file the last piece
// (likely incomplete) is dropped when there is more than one.
std::vector<std::string_view> pieces(std::string_view body, bool cut) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t j = body.find('\n', i);
    if (j == std::string_view::npos) {
      out.push_back(body.substr(i));
      break;
    }
    out.push_back(body.substr(i, j - i));
    i = j + 1;
  }
  if (cut && out.size() > 1) out.pop_back();
  return out;
}

// A cut document that begins like an array of records: '[' then '{' or ']',
// directly or as the first array-valued member of a wrapper object reached
// over scalar members only.
bool jsonPrefix(std::string_view body) {
  json::Lexer lx{body};
  Tok t = lx.Next();
  auto arrayStart = [&] {
    Tok n = lx.Next();
    return n == Tok::kBeginObject || n == Tok::kEndArray;
  };
  if (t == Tok::kBeginArray) return arrayStart();
  if (t != Tok::kBeginObject) return false;
  while (true) {
    if (lx.Next() != Tok::kString || lx.Next() != Tok::kColon) return false;
    Tok v = lx.Next();
    if (v == Tok::kBeginArray) return arrayStart();
    if (!isScalar(v) || lx.Next() != Tok::kComma) return false;
  }
}

struct Candidate {
  bool qualifies = false;
  size_t width = 0;
};

Candidate delimitedCandidate(std::string_view sample, bool cut, char delim) {
  size_t pos = 0, width = 0;
  int64_t records = 0;
  bool consistent = false;
  std::vector<std::string> fields;
  while (true) {
    auto r = nextDelimited(sample, &pos, delim, &fields);
    if (!r) {
      consistent = cut;
      break;
    }
    if (!*r) {
      consistent = true;
      break;
    }
    if (cut && pos == sample.size() && sample.back() != '\n') {
      consistent = true;  // the record the cut broke off is not judged
      break;
    }
    if (records == 0) {
      width = fields.size();
    } else if (fields.size() != width) {
      break;
    }
    ++records;
  }
  return {consistent && width >= 2 && records >= 2, width};
}

}  // namespace

Kind sniffSample(std::string_view head, std::string_view path) {
  const bool cut = head.size() > kSniffBytes;
  const std::string_view sample = head.substr(0, kSniffBytes);
  auto begins = [&](std::string_view p) { return sample.substr(0, p.size()) == p; };
  if (begins("PK\x03\x04") || begins("PK\x05\x06") || begins("PK\x07\x08") || begins("\x1f\x8b") ||
      (sample.size() > 262 && sample.substr(257, 5) == "ustar")) {
    return Kind(kKindArchive);
  }
  std::string_view text = sample;
  // A cut can split the last character; up to three of its bytes may go.
  for (int k = 0; cut && k < 3 && !text.empty() && !ValidUtf8(text); ++k) text.remove_suffix(1);
  if (!ValidUtf8(text)) return Kind(kKindBinary);
  for (unsigned char c : text) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') return Kind(kKindBinary);
  }
  // The record readers take a byte order mark as no part of the first line,
  // name or record: so is it judged (a quoted first name would otherwise be
  // a bare quote, a first object no object).
  std::string_view rows = sample;
  if (rows.starts_with(kByteOrderMark)) rows.remove_prefix(kByteOrderMark.size());
  const std::string_view body = TrimSpace(rows);
  const std::string_view ext = extension(path);
  const bool jsonlName = json::FoldEqual(ext, ".jsonl");
  if (!body.empty() && (body.front() == '[' || body.front() == '{')) {
    if (jsonDocument(body)) return Kind(kKindJson);
    int64_t good = 0, bad = 0;
    for (std::string_view p : pieces(body, cut)) {
      std::string_view t = TrimSpace(p);
      if (t.empty()) continue;
      (objectLine(t) ? good : bad) += 1;
    }
    if (good > 0 && (bad == 0 || jsonlName)) return Kind(kKindJsonl);
    if (cut && jsonPrefix(body)) return Kind(kKindJson);
  }
  if (jsonlName) {
    for (std::string_view p : pieces(body, cut)) {
      if (objectLine(p)) return Kind(kKindJsonl);
    }
    if (cut && !body.empty() && body.front() == '{') {
      json::Lexer lx{body};
      if (lx.Next() == Tok::kBeginObject && lx.Next() == Tok::kString) return Kind(kKindJsonl);
    }
  }
  Candidate csv = delimitedCandidate(rows, cut, ',');
  Candidate tsv = delimitedCandidate(rows, cut, '\t');
  if (csv.qualifies && (!tsv.qualifies || csv.width >= tsv.width)) return Kind(kKindCsv);
  if (tsv.qualifies) return Kind(kKindTsv);
  return Kind(kKindText);
}

Kind sniff(int fd, std::string_view path) {
  std::string head(kSniffBytes + 1, '\0');
  size_t got = 0;
  while (got < head.size()) {
    ssize_t n = read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error ends the reading; what was read is used
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  if (head.size() >= 4 && head.compare(0, 4, "PAR1") == 0) {
    off_t end = lseek(fd, -4, SEEK_END);
    if (end < 4) return Kind(kKindBinary);
    char tail[4];
    size_t have = 0;
    while (have < sizeof tail) {
      ssize_t n = read(fd, tail + have, sizeof tail - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    return Kind(have == 4 && std::string_view(tail, 4) == "PAR1" ? kKindParquet : kKindBinary);
  }
  return sniffSample(head, path);
}

}  // namespace vemra::inventory::detail
