// Internals of the detection engine, shared by its sources and tests.
// Other components include only scanning.h.
#ifndef VEMRA_SCANNING_INTERNAL_H_
#define VEMRA_SCANNING_INTERNAL_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"
#include "scanning/scanning.h"

namespace re2 {
class RE2;
}

namespace vemra::scanning::detail {

// Kinds by their index in kKinds.
enum Kind : uint8_t {
  kCredential,
  kPrivateKey,
  kEmail,
  kPhone,
  kPaymentCard,
  kUsSsn,
  kCaSin,
  kEuIban,
  kPerson,
  kAddress,
  kSensitive,
  kRestricted,
  kHomePath,
  kIpAddress,
  kAbaRouting,
  kUkNino,
  kUkNhs,
  kInAadhaar,
};
inline std::string_view kindName(Kind k) { return kKinds[k]; }

// Regional packs as bits.
inline constexpr uint8_t kPackUS = 1;
inline constexpr uint8_t kPackCA = 2;
inline constexpr uint8_t kPackEU = 4;

struct EngineState {
  Policy policy;                      // own copies of Packs and Egress
  uint8_t packs = 0;                  // bits of the packs switched on
  std::array<std::string, 18> actions;  // resolved action per kind
  std::optional<Classifier> classifier;
  bool coarseDeadline = false;  // CoarseClockFits(policy.Timeout)
};

// The version texts of an engine (Engine::Versions).
scanning::Versions versionsOf(const EngineState& state);

// The duration text of the policy digest ("0s", "1.5µs", "500ms", "1m0s").
std::string durationText(std::chrono::nanoseconds d);

// ---------------------------------------------------------------------------
// Views
// ---------------------------------------------------------------------------

inline constexpr size_t kMaxViewBytes = 4194304;  // a text into or out of normalizeView; all decoded bytes
inline constexpr size_t kMaxRunBytes = 65536;     // one encoded run; one decoded text

// Bytes of the scanned text that one view byte stands for (end exclusive).
struct RawRange {
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const RawRange&, const RawRange&) = default;
};

// The map from view bytes to ranges of the scanned text. Most views need no
// per-byte table: the view of plain ASCII text is the identity, and every
// byte of a decoded run stands for the whole run.
struct RangeMap {
  enum class Mode : uint8_t { kIdentity, kUniform, kExplicit };
  Mode mode = Mode::kIdentity;
  RawRange uniform;              // kUniform
  std::vector<RawRange> ranges;  // kExplicit: one per view byte

  static RangeMap Identity() { return {}; }
  static RangeMap Uniform(RawRange r) { return {Mode::kUniform, r, {}}; }
  RawRange at(size_t i) const;
  // The smallest start and largest end over bytes s..e-1 (s < e).
  RawRange cover(size_t s, size_t e) const;
};

struct MappedView {
  std::string text;  // bytes 9, 10, 13 and 32..126 only
  RangeMap map;
};

// Valid UTF-8 with every character tab, line feed, carriage return or 32..126.
bool safeText(std::string_view text);
// The UTF-8 forms of the characters the fold makes a hyphen, and of those
// it drops (MayHoldKeyMarker).
const std::vector<std::string>& foldedHyphens();
const std::vector<std::string>& droppedByFold();

// The normalised view of `text`, whose bytes map to `map`. kErrBlocked for
// invalid UTF-8, a text or result above 4 MiB, or a character that does not
// fold to the allowed ASCII set.
Result<MappedView> normalizeView(std::string_view text, const RangeMap& map);

// Whether the text may hold a spelled-out "[at]"/"[dot]" form (a cheap
// test, so that the folding pattern only runs where it can match).
bool maySpellSeparators(std::string_view text);

// The decoded views of a normalised view (its text and map): base64 runs,
// then hex runs, then percent runs. kErrBlocked for oversized runs or
// totals, or percent text that does not normalise.
Result<std::vector<MappedView>> decodedViews(std::string_view text, const RangeMap& map);
// The same, told which byte classes occur in `text` (ViewScan::classes), so
// that searches for bytes that do not occur are left out.
Result<std::vector<MappedView>> decodedViews(std::string_view text, const RangeMap& map, uint8_t classes);

// Lenient standard base64 (non-zero trailing bits accepted), with or
// without "=" fill.
std::optional<std::string> decodeBase64(std::string_view text, bool padded);
// The same into `out` (resized to the decoded bytes); false, with `out`
// wiped and empty, where decodeBase64 gives nullopt.
bool decodeBase64Into(std::string_view text, bool padded, std::string& out);

// ---------------------------------------------------------------------------
// Detector table and validators
// ---------------------------------------------------------------------------

// The digits of `text`, skipping spaces and hyphens; nullopt for any other byte.
std::optional<std::string> decimalDigits(std::string_view text);

bool basicAuth(std::string_view match);
bool validPhone(std::string_view match);
bool luhn(std::string_view match);
bool validSSN(std::string_view match);
bool iban(std::string_view match);
bool validABA(std::string_view match);
bool validNINO(std::string_view match);
bool validNHS(std::string_view match);
bool validAadhaar(std::string_view match);
bool validHomeSegment(std::string_view text, size_t start, size_t end);
bool validIPSegment(std::string_view text, size_t start, size_t end);

// The pattern text of the IBAN row.
std::string ibanCandidate();

// The label of a private-key block's marker lines, with the words that may
// stand before it: "-----BEGIN " or "-----END ", this, "-----".
inline constexpr std::string_view kPrivateKeyLabel = "(?:(?:RSA|EC|OPENSSH|DSA|ENCRYPTED) )?PRIVATE KEY";
// The marker line's pattern, (BEGIN|END) its group 1; shared by threads.
const re2::RE2& keyMarker();
// FindKeyBlockEdges without its cheap test first: the search itself, which
// a test holds MayHoldKeyMarker to.
KeyBlockEdges keyBlockEdges(std::string_view text);
// Where the close of a string literal after a line's text begins: its
// quote, an escaped line end inside it and what joins it to the next
// ("\n" +, ",", ";", ")"), and white space; the line's size when it has none.
size_t literalClose(std::string_view line);
// Whether what follows a begin marker on its line lets the marker open a
// block: a literal's close, or a base64 word (the body's first line glued
// to it). Anything else makes the marker a mention.
bool opensKeyBlock(std::string_view rest);

// kCredentialKeyWords as one pattern alternation, each "_" an optional "_"
// or "-": "password|passwd|...|api[_-]?key|...".
std::string credentialKeyAlternation();

// A part of a view where a row's matches may lie; matches never cross a
// window's end, and none start outside every window.
struct Window {
  size_t start = 0;
  size_t end = 0;
};

// The literals that the windows look for: kCaseLiteralCount matched as
// they are, kFoldLiteralCount in any ASCII letter case.
inline constexpr size_t kCaseLiteralCount = 27;
inline constexpr size_t kFoldLiteralCount = 11;

// One literal of the windows: its table and its place there, fixed when
// the program is compiled.
struct Literal {
  bool folded = false;
  uint8_t index = 0;
  // Its bit in ViewScan::literalMask.
  constexpr uint64_t bit() const { return uint64_t{1} << (folded ? kCaseLiteralCount + index : index); }
};

// Classes of bytes, as ViewScan::classes gathers them over a view.
inline constexpr uint8_t kClassDigit = 1;    // 0-9
inline constexpr uint8_t kClassPhone = 2;    // a byte of a number run: 0-9 and " .()+-"
inline constexpr uint8_t kClassAt = 4;       // "@"
inline constexpr uint8_t kClassColon = 8;    // ":"
inline constexpr uint8_t kClassPercent = 16;  // "%"
inline constexpr uint8_t kClassClose = 32;   // "]", ")" or "}": may close a spelled-out separator
inline constexpr uint8_t kClassHexX = 64;    // "x", of "0x"
inline constexpr uint8_t kClassOther = 128;  // none of tab, line feed, carriage return and 32..126
inline constexpr uint8_t kAllClasses = 255;

// What a view offers the cheap prefilters, all found in one pass over it on
// first use: the byte classes that occur, the literals of the windows, the
// number runs and the letter pairs. One per thread is reused from scan to
// scan (reset keeps the capacity); it holds offsets only, never bytes of
// the text.
struct ViewScan {
  struct NumberRun {
    size_t start = 0;
    size_t end = 0;
    size_t digits = 0;
    size_t dots = 0;
  };
  std::string_view text;
  bool scanned = false;
  uint8_t classSet = 0;      // the kClass bits of the bytes that occur
  uint64_t literalMask = 0;  // Literal::bit of each literal that occurs
  std::array<std::vector<uint32_t>, kCaseLiteralCount> caseHits;  // per literal of the windows
  std::array<std::vector<uint32_t>, kFoldLiteralCount> foldHits;  // the same, in any letter case
  size_t mostDigits = 0;               // the most digits of one number run
  size_t mostDots = 0;                 // the most dots of one number run
  std::vector<NumberRun> numberRuns;   // runs of [0-9 .()+-] with 4+ digits
  std::vector<size_t> letterPairs;     // two letters, an optional space, two digits

  // Starts over on another text.
  void reset(std::string_view t);
  // Inline: every row asks, most after the pass.
  uint8_t classes() {
    if (!scanned) scanText();
    return classSet;
  }
  // The positions of one literal of the windows.
  const std::vector<uint32_t>& occurrences(Literal lit) {
    if (!scanned) scanText();
    return lit.folded ? foldHits[lit.index] : caseHits[lit.index];
  }
  uint64_t literals() {
    if (!scanned) scanText();
    return literalMask;
  }
  const std::vector<NumberRun>& numbers() {
    if (!scanned) scanText();
    return numberRuns;
  }
  const std::vector<size_t>& lettersThenDigits() {
    if (!scanned) scanText();
    return letterPairs;
  }
  void scanText();
};

// The prefilter pass of ViewScan::scanText, a byte at a time, and the same
// pass 64 bytes at a time, which gives the same ViewScan; false (and
// nothing done) on a machine without AVX-512 VBMI. scanText takes the wide
// one where it can.
void scanTextBytewise(ViewScan& scan);
bool scanTextWide(ViewScan& scan);

using WindowFunc = void (*)(ViewScan& scan, std::vector<Window>& out);

// A row's windows and what they need of a view: a row whose literals
// (any of them) do not occur, or whose number runs need more digits or
// dots than any run has, has no windows, and is passed by without calling
// `windows`.
struct RowWindows {
  WindowFunc windows = nullptr;
  uint64_t literals = 0;  // 0: no literal needed
  size_t minDigits = 0;   // 0: no number run needed
  size_t minDots = 0;     // with minDigits: the dots such a run needs
  uint8_t classes = 0;    // byte classes that must all occur
};

struct DetectorRow {
  Kind kind;
  uint8_t pack;  // 0: always on
  const re2::RE2* pattern;
  bool (*validate)(std::string_view match);  // null: every match is kept
  RowWindows windows;
};

struct SegmentRow {
  Kind kind;
  const re2::RE2* pattern;
  int group;  // 0: the whole match
  bool (*validate)(std::string_view text, size_t start, size_t end);
  RowWindows windows;
};

// The rows of the tables by what their RowWindows need of a view, as bits
// (detector row i: bit i, segment row j: bit 32 + j), so that a scan finds
// the rows that may have windows in a few steps instead of asking each row.
struct RowIndex {
  uint64_t withoutLiterals = 0;  // rows that need no literal
  std::array<uint64_t, kCaseLiteralCount + kFoldLiteralCount> byLiteral{};  // rows that a literal lets through
  uint64_t withoutNumbers = 0;   // rows that need no number run
  struct NumberNeed {
    size_t minDigits = 0;
    size_t minDots = 0;
    uint64_t row = 0;
  };
  std::vector<NumberNeed> numberRows;
  std::array<uint64_t, 256> withClasses{};  // rows whose classes are all in the index's set of classes
  std::array<uint64_t, 8> withPacks{};      // rows whose pack is in the index's set of packs (or none)
};

struct Tables {
  std::vector<DetectorRow> detectors;  // 29 rows
  std::vector<SegmentRow> segments;    // 3 rows
  RowIndex index;
};

// The rows that may have windows in the view, with the packs `packs` on: a
// row is left out only when its literals (any of them) do not occur, its
// number runs need more digits or dots than any run has, a byte class it
// needs does not occur, or its pack is off; such a row has no windows.
inline uint64_t rowsWithWindows(const Tables& t, ViewScan& scan, uint8_t packs) {
  const RowIndex& x = t.index;
  uint64_t lit = x.withoutLiterals;
  for (uint64_t m = scan.literals(); m != 0; m &= m - 1) lit |= x.byLiteral[static_cast<size_t>(__builtin_ctzll(m))];
  uint64_t num = x.withoutNumbers;
  if (scan.mostDigits != 0) {
    for (const RowIndex::NumberNeed& n : x.numberRows) {
      if (scan.mostDigits >= n.minDigits && scan.mostDots >= n.minDots) num |= n.row;
    }
  }
  return lit & num & x.withClasses[scan.classes()] & x.withPacks[packs & 7];
}

// The calling thread's copy of the tables (see detectors.cc: each thread
// scans with patterns of its own, taken from a pool on first use and given
// back when the thread ends); a pattern that does not compile stops the
// program. The reference is good until the thread ends.
const Tables& tables();
// Compiles one copy for the pool if none was ever made, so that a pattern
// that does not compile stops the program when the first engine is made.
void compilePatternsOnce();
// The copies compiled so far.
size_t compiledCopiesForTesting();

// ---------------------------------------------------------------------------
// Detection
// ---------------------------------------------------------------------------

struct Hit {
  size_t start = 0;
  size_t end = 0;
  Kind kind = kCredential;
  friend bool operator==(const Hit&, const Hit&) = default;
};

const EngineState& StateOf(const Engine& engine);

// Views up to this size are scanned whole before the time-out is looked
// at again: such a scan takes under a millisecond (a few where every number
// needs a phone parse), so a check between its rows could only stop it that
// much sooner, and the check at the end refuses it all the same. One read
// of the clock costs about a tenth of the scan of a short value. Larger
// views are looked at before each row that runs its pattern, so that a
// long scan is cut short.
inline constexpr size_t kCheckEachRowBytes = 4096;

// The monotonic clock, read exactly or to its coarse tick (a few
// milliseconds, read in a few nanoseconds against some thirty): a long
// time-out is decided to within a tick either way, and the packer asks
// for several scans per record.
std::chrono::steady_clock::time_point ScanClock(bool coarse);
// Whether a scan time-out of `timeout` may be decided on the coarse clock:
// when it is at least a hundred of its ticks.
bool CoarseClockFits(std::chrono::nanoseconds timeout);

// The time-out of one scan without a child context of its own: done when
// the caller's context is, or once `at` has passed (if set). Reads the
// clock only when set, as a child context with that deadline would.
struct Deadline {
  const Context& ctx;
  std::optional<std::chrono::steady_clock::time_point> at;
  bool coarse = false;  // `at` is on the coarse clock
  bool Done() const { return (at && ScanClock(coarse) >= *at) || ctx.Done(); }
  // Done, asked inside the scan of a view of `bytes`: false without a look
  // for views of up to kCheckEachRowBytes.
  bool DoneWithin(size_t bytes) const { return bytes > kCheckEachRowBytes && Done(); }
};

// The hits of one plain ASCII view, offsets into it, in table order.
Result<std::vector<Hit>> detectASCII(const EngineState& engine, const Context& ctx, std::string_view text);
// The hits of a text over all its views, in discovery order, offsets into
// the text.
Result<std::vector<Hit>> detect(const EngineState& engine, const Context& ctx, std::string_view text);
// The same under a deadline that the caller looks at once this returns:
// only a long scan looks at it on the way.
Result<std::vector<Hit>> detect(const EngineState& engine, const Deadline& deadline, std::string_view text);
// A sorted and merged copy of `hits`.
std::vector<Hit> mergeSpans(const std::vector<Hit>& hits);

// ---------------------------------------------------------------------------
// Placeholder session
// ---------------------------------------------------------------------------

inline constexpr size_t kMaxPlaceholders = 4096;
inline constexpr size_t kMaxStoredBytes = 8388608;

// The placeholder of `text`, or the empty text when the session is inactive
// or full.
std::string placeholder(const Session& session, std::string_view text);
// The session was made by NewSession.
bool active(const Session& session);
// The number of placeholders and of text bytes stored (for tests).
std::pair<size_t, size_t> storedForTesting(const Session& session);

// ---------------------------------------------------------------------------
// Transform of request bodies
// ---------------------------------------------------------------------------

inline constexpr int kMaxNesting = 64;
inline constexpr size_t kMaxNodes = 100001;

// The string nodes of a parsed body that may be edited.
using Marked = std::unordered_set<const json::Value*>;
// Picks the free-text fields of a body of one protocol, or kErrBlocked.
using Picker = std::function<Result<Marked>(const json::Value& root, std::string_view protocol)>;

// A node's text: a string's decoded value, a number, boolean or null as
// written; empty for objects and arrays.
std::string_view nodeText(const json::Value& v);

// Egress with any picker.
std::pair<EgressResult, Status> transformProtocol(const EngineState& engine, const Context& ctx,
                                                  std::string_view protocol, std::string_view body,
                                                  const Session& session, const Picker& picker);

// Adds every scalar node at or below a credential-named member to `set`.
void markCredentialValues(const json::Value& node, std::string_view member, bool inherited, Marked& set);

// `text` with every merged hit replaced by f(start, end, kind).
std::string replace(std::string_view text, const std::vector<Hit>& hits,
                    const std::function<std::string(size_t, size_t, Kind)>& f);

// Hits counted per kind, in kKinds order, kinds without hits left out.
std::vector<Finding> summarize(const std::vector<Hit>& hits);

// Appends the JSON string literal of an edited text.
void appendEditedString(std::string& out, std::string_view text);

// Both bodies are JSON, the protocol accepts both with as many free-text
// fields, and they are byte-equal outside those fields.
bool sameOutsideMarkedForTesting(std::string_view protocol, std::string_view in, std::string_view out);

// The free-text fields of a request body of one protocol.
Result<Marked> protocolText(const json::Value& root, std::string_view protocol);
// Accepts a content value (a string, null without tools, or an array of
// text, and with tools tool-use and tool-result, parts), marking its texts.
bool textContent(const json::Value* value, Marked& set, bool tools);

}  // namespace vemra::scanning::detail

#endif  // VEMRA_SCANNING_INTERNAL_H_
