// Built items: the join of tasks and hidden answers, and the contamination
// scan over them.
#include "platform/tidewell/sampletest/builtitems.h"

#include <unicode/uchar.h>

#include <cinttypes>

#include "base/files/files.h"
#include "platform/tidewell/sampletest/internal.h"
#include "platform/tidewell/sampletest/tasks.h"

namespace vemra::sampletest {
namespace detail {

// Hands each line of a file to `fn` together with the byte offset at which it starts. Only an
// error of `fn` gets the path and that offset put in front; open and read errors come back without
// them, and a cancelled context comes back as its own error.
Status lines(const Context& ctx, std::string_view path, bool reference, size_t max_line,
             const std::function<Status(std::string_view line, int64_t offset)>& fn) {
  // The user's file, unlike built items, can be at fault: the command says so.
  auto unreadable = [reference](const Error& e) { return reference ? e.Under(kErrReferenceUnreadable) : e; };
  // A reference document is the user's own file, wherever a link puts it;
  // built items are read only where they lie in their folder.
  Result<UniqueFd> fd = reference ? files::OpenInputFile(path) : files::OpenRegularFile(path);
  if (!fd) return Fail(unreadable(fd.error()));
  // Carriage returns stay: in a reference line they separate words like any
  // other non-letter, and the JSON reader passes over them.
  LineReader reader(FdReader(fd->get()), max_line, kErrLineTooLong, LastLine::kRest, LineCr::kKeep);
  int64_t offset = 0;
  for (;;) {
    VEMRA_TRY(ctx.Err());
    std::string_view line;
    Result<bool> more = reader.Next(&line);
    if (!more) return Fail(unreadable(more.error()));
    if (!*more) return Ok();
    if (Status s = fn(line, offset); !s) {
      const Error& e = s.error();
      return Fail(e.WithText(Format("%.*s at byte %" PRId64 ": %s", static_cast<int>(path.size()), path.data(), offset,
                                    e.text().c_str())));
    }
    // The added 1 is the line feed the reader took off. Because carriage returns are kept, the
    // line's size is its full length in the file: after "header" and its line feed the next line
    // starts at 6 + 1 = 7. Were returns dropped here, offsets would drift by one byte for each
    // such line.
    offset += static_cast<int64_t>(line.size()) + 1;
  }
}

// Gives the texts of an item that take part in the comparison; kind, field, scoring and population
// stay out of it. The base is 0, so match offsets count within the text itself. A "city" key in
// the first context record is named "context/0/city".
std::vector<field> fields(const Item& item) {
  std::vector<field> out{{item.ID, "prompt", item.Prompt, 0}, {item.ID, "answer", item.Answer, 0}};
  for (size_t j = 0; j < item.Context.size(); ++j) {
    for (const auto& [key, value] : item.Context[j]) {
      out.push_back({item.ID, Format("context/%zu/%s", j, key.c_str()), value, 0});
    }
  }
  return out;
}

// Splits text into lower-cased words with their byte ranges. The ranges point into the original
// text, not the lowered copy, whose length may differ: "Hello, WORLD" gives "hello" at 0 to 5 and
// "world" at 7 to 12.
std::vector<token> tokens(std::string_view text) {
  std::vector<token> out;
  std::string run;
  size_t start = 0;
  size_t i = 0;
  // Ends the current word, if there is one; a second separator in a row finds `run` empty and adds
  // nothing. The clear gives the moved-from string a known state again.
  auto close = [&](size_t end) {
    if (!run.empty()) out.push_back({std::move(run), start, end});
    run.clear();
  };
  while (i < text.size()) {
    const size_t at = i;
    char32_t r = DecodeRune(text, i);
    // A malformed byte decodes as U+FFFD, a symbol: it separates.
    if ((U_GET_GC_MASK(static_cast<UChar32>(r)) & (U_GC_L_MASK | U_GC_N_MASK)) == 0) {
      close(at);
      continue;
    }
    if (run.empty()) start = at;
    AppendRune(run, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
  }
  // A word that reaches the end of the text has no separator after it to close it.
  close(text.size());
  return out;
}

// Builds the keys under which two texts are compared: one for the whole word sequence, then one
// per window of `n` words. The prefixes keep the two kinds apart, so a short field equal to part
// of a longer one does not match through its exact key. `n` must be at least 1, which Scan checks.
std::vector<span> signatures(std::string_view text, int64_t n) {
  const std::vector<token> toks = tokens(text);
  std::vector<span> out;
  if (toks.empty()) return out;
  auto joined = [&](std::string prefix, size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      if (k > from) prefix.push_back(' ');
      prefix += toks[k].text;
    }
    return prefix;
  };
  out.push_back({joined("e:", 0, toks.size()), toks.front().start, toks.back().end, "exact"});
  const size_t width = static_cast<size_t>(n);
  // Adding on the left avoids subtracting from an unsigned size: with 2 words and a width of 3, 0
  // + 3 <= 2 fails at once, whereas 2 - 3 would wrap.
  for (size_t k = 0; k + width <= toks.size(); ++k) {
    out.push_back({joined("n:", k, k + width), toks[k].start, toks[k + width - 1].end, "ngram"});
  }
  return out;
}

// Derives seven bit positions from one digest, as a start h1 and a step h2, each read
// little-endian from eight bytes. `bits` must not be empty, since the remainder is taken by its
// size in bits.
std::array<uint64_t, 7> bloom::positions(std::string_view key) const {
  const Digest d = Sha256(key);
  uint64_t h1 = 0, h2 = 0;
  for (int k = 7; k >= 0; --k) {
    h1 = (h1 << 8) | d[static_cast<size_t>(k)];
    h2 = (h2 << 8) | d[static_cast<size_t>(8 + k)];
  }
  // An odd step keeps the seven positions distinct: m is a multiple of 8, and h1 + i * h2 leaves
  // seven different remainders modulo 8 for i from 0 to 6.
  h2 |= 1;
  const uint64_t m = static_cast<uint64_t>(bits.size()) * 8;
  std::array<uint64_t, 7> out;
  for (uint64_t i = 0; i < 7; ++i) out[i] = (h1 + i * h2) % m;
  return out;
}

void bloom::add(std::string_view key) {
  for (uint64_t p : positions(key)) bits[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
}

// False is certain, while true may come from bits that other keys set, which is why Scan confirms
// each hit on the source itself.
bool bloom::has(std::string_view key) const {
  for (uint64_t p : positions(key)) {
    if ((bits[p / 8] & (1u << (p % 8))) == 0) return false;
  }
  return true;
}

// Lets Scan read both kinds of source alike. A reference line becomes a single field without an
// id, and its base is the line's offset, which later turns positions in the line into positions in
// the file.
Status eachField(const Context& ctx, std::string_view path, bool reference, size_t max_line,
                 const std::function<Status(const field&)>& fn) {
  if (reference) {
    return lines(ctx, path, /*reference=*/true, max_line, [&](std::string_view line, int64_t offset) {
      return fn(field{"", "text", std::string(line), static_cast<size_t>(offset)});
    });
  }
  return EachItem(ctx, path, max_line, [&](const Item& item, int64_t) -> Status {
    for (const field& f : fields(item)) VEMRA_TRY(fn(f));
    return Ok();
  });
}

}  // namespace detail

using namespace detail;

// Pairs the files by position, not by looking up ids, so both must be in the same order; only the
// current line of each is needed at a time.
Status WriteBuiltItems(const Context& ctx, const Reader& tasks, const Reader& answers, const Writer& out) {
  LineReader task_lines(tasks, kMaxItemLine);
  LineReader answer_lines(answers, kMaxItemLine);
  for (;;) {
    std::string_view line;
    Result<bool> more = task_lines.Next(&line);
    if (!more) return Fail(std::move(more).error());
    if (!*more) break;
    VEMRA_TRY(ctx.Err());
    VEMRA_ASSIGN(sampletest::Task task, json::Read<sampletest::Task>(line));
    VEMRA_ASSIGN(bool answered, answer_lines.Next(&line));
    if (!answered) return Fail(kErrMissingAnswer);
    VEMRA_ASSIGN(sampletest::Answer answer, json::Read<sampletest::Answer>(line));
    // Two lines that both lack an id would compare equal, hence the separate test for an empty
    // one.
    if (task.ID.empty() || task.ID != answer.ID) return Fail(kErrAnswerIdentity);
    Item item{std::move(task.ID),    std::move(task.Kind),    std::move(task.Prompt), std::move(task.Context),
              std::move(task.Field), std::move(task.Scoring), task.Population,        std::move(answer.Answer)};
    VEMRA_ASSIGN(std::string text, json::TryWrite(item));
    text.push_back('\n');
    VEMRA_TRY(out(text));
  }
  // Only one more read after the last task shows whether answers are left over.
  std::string_view rest;
  VEMRA_ASSIGN(bool extra, answer_lines.Next(&rest));
  if (extra) return Fail(kErrExtraAnswers);
  // The loop looks at the context only after it has read a task, so a cancellation with no tasks,
  // or after the last one, is caught here.
  return ctx.Err();
}

Status EachItem(const Context& ctx, std::string_view path, size_t max_line,
                const std::function<Status(const Item&, int64_t offset)>& fn) {
  return lines(ctx, path, /*reference=*/false, max_line, [&](std::string_view line, int64_t offset) -> Status {
    VEMRA_ASSIGN(Item item, json::Read<Item>(line));
    if (item.ID.empty() || item.Kind.empty()) return Fail(kErrItemShape);
    return fn(item, offset);
  });
}

Status Scan(const Context& ctx, const std::vector<SplitFile>& splits, const std::vector<std::string>& references,
            const MatchFunc& on_match, int64_t n, int64_t bloom_bytes, int64_t max_line) {
  VEMRA_TRY(ctx.Err());
  if (n < 1 || n > kMaxNgram || bloom_bytes < 1 || bloom_bytes > kMaxBloomBytes || max_line < kMinScanLine ||
      max_line > kMaxScanLine || !on_match) {
    return Fail(kErrScanOptions);
  }
  std::vector<source> sources;
  for (const SplitFile& s : splits) {
    // Names must be unique because the scan skips a split's own source by name; two splits sharing
    // one would never be compared with each other.
    bool seen = std::any_of(sources.begin(), sources.end(), [&](const source& o) { return o.split == s.Split; });
    if (s.Split.empty() || s.Path.empty() || seen) return Fail(kErrSplit);
    sources.push_back({s.Path, s.Split, false});
  }
  for (const std::string& r : references) sources.push_back({r, "", true});
  const size_t line_limit = static_cast<size_t>(max_line);

  for (const source& src : sources) {
    // Each source starts with an empty filter, so a hit speaks for this source alone.
    bloom filter{std::vector<uint8_t>(static_cast<size_t>(bloom_bytes), 0)};
    VEMRA_TRY(eachField(ctx, src.path, src.reference, line_limit, [&](const field& g) -> Status {
      for (const span& s : signatures(g.text, n)) filter.add(s.key);
      return Ok();
    }));
    for (const SplitFile& checked : splits) {
      if (!src.reference && checked.Split == src.split) continue;
      VEMRA_TRY(EachItem(ctx, checked.Path, line_limit, [&](const Item& item, int64_t) -> Status {
        for (const field& f : fields(item)) {
          // Keyed by signature, and try_emplace keeps the first entry, so a window that the field
          // repeats is held once, with its first position.
          std::map<std::string, span> hits;
          for (span& s : signatures(f.text, n)) {
            if (filter.has(s.key)) hits.try_emplace(s.key, std::move(s));
          }
          // Without a hit the source need not be read again for this field; with one, it is read
          // once more for each such field.
          if (hits.empty()) continue;
          VEMRA_TRY(eachField(ctx, src.path, src.reference, line_limit, [&](const field& g) -> Status {
            for (const span& s : signatures(g.text, n)) {
              // This leaves only the current source field; later lines are still read, so a
              // decoding error in them still ends the scan.
              if (hits.empty()) return Ok();
              auto it = hits.find(s.key);
              if (it == hits.end()) continue;
              const int64_t base = static_cast<int64_t>(g.base);
              Match m{checked.Split,
                      item.ID,
                      f.name,
                      it->second.method,
                      src.path,
                      src.split,
                      g.id,
                      g.name,
                      static_cast<int64_t>(it->second.start),
                      static_cast<int64_t>(it->second.end),
                      static_cast<int64_t>(s.start) + base,
                      static_cast<int64_t>(s.end) + base};
              // Erasing makes a later occurrence in the source pass unreported. It must follow the
              // building of `m`, which reads through `it`. Keys still left when the source ends
              // were false hits of the filter and are dropped silently.
              hits.erase(it);
              VEMRA_TRY(on_match(m));
            }
            return Ok();
          }));
        }
        return Ok();
      }));
    }
  }
  return Ok();
}

}  // namespace vemra::sampletest
