// scanning: the detection engine. It finds secrets and personal data in text
// (credentials, private keys, payment cards, bank and national identifiers,
// e-mail addresses, phone numbers, home-folder paths, IP addresses and
// training-restriction markers) and reports them as byte spans of the text
// with the action the policy attaches to each kind.
//
// Every caller builds one Engine from a Policy, almost always the default:
//
//   VEMRA_ASSIGN(scanning::Engine engine, scanning::New(scanning::DefaultPolicy()));
//   VEMRA_ASSIGN(std::vector<scanning::Span> spans, engine.DetectSpans(ctx, text));
//   // "mail bob@example.com" -> {kind "email", start 5, end 20, action "redact"}
//
// A text is never scanned partly: before the detectors run, it is folded to
// a plain ASCII view (NFKC, look-alike letters, zero-width characters and
// spelled-out "[at]"/"[dot]" forms), and the base64, hex and percent-encoded
// runs inside it are decoded and scanned too. A text that cannot be folded
// with certainty (invalid UTF-8, characters outside printable ASCII after
// folding, a non-ASCII text that yields no hit, oversized input or encoded
// runs), a cancelled context or a scan past the policy's time-out is refused
// whole with kErrBlocked ("scan_blocked") and no spans.
//
// Offsets are byte offsets into the scanned text, end exclusive. Regular
// expressions are RE2 (linear time), so every scan is linear in the text.
//
// An Engine never changes after New and may serve any number of concurrent
// scans; it is cheap to copy (copies share the same immutable state).
//
// Egress rewrites the JSON body of a request to a language model: every
// value whose action is "redact" is replaced in place by a keyed
// placeholder from a Session, and only inside the free-text fields that the
// request protocol defines; anything else sensitive refuses the request:
//
//   VEMRA_ASSIGN(scanning::Session session, scanning::NewSession(buildKey));
//   auto [result, status] = engine.Egress(ctx, "openai.chat.v1", body, session);
//   // {"messages":[{"role":"user","content":"mail bob@example.com"}]}
//   // -> {"messages":[{"role":"user","content":"mail [local_3f0c...]"}]}
//   // {"model":"bob@example.com",...} -> kErrBlocked, findings email 1
#ifndef VEMRA_SCANNING_SCANNING_H_
#define VEMRA_SCANNING_SCANNING_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"

namespace vemra::scanning {

// Every refusal of a scan or transform. Compared by identity, also when
// wrapped. Nothing tells which check failed.
inline constexpr ErrorCode kErrBlocked{"scan_blocked"};
// A policy that New refuses (or a session key that is refused).
inline constexpr ErrorCode kErrConfigurationUnavailable{"scan_configuration_unavailable"};

// An egress action: one of the four texts below.
using Action = std::string;
inline constexpr std::string_view kActionBlock = "block";    // refuse the text or request
inline constexpr std::string_view kActionRedact = "redact";  // replace the span
inline constexpr std::string_view kActionWarn = "warn";      // keep it, report a warning
inline constexpr std::string_view kActionAllow = "allow";    // keep it silently

// The one accepted policy version.
inline constexpr std::string_view kPolicyVersion = "local-policy-1.0.1";
inline constexpr std::string_view kDetectorVersion = "local-normalized-1.1.1";
inline constexpr std::string_view kTransformVersion = "text-splice-1.0.0";
inline constexpr std::string_view kModelUnavailable = "unavailable";

// The 18 kinds, in their fixed order (the order of the policy digest and of
// a transform's findings). person, address and sensitive have no detector.
inline constexpr std::array<std::string_view, 18> kKinds = {
    "credential", "private_key", "email",     "phone",      "payment_card", "us_ssn",
    "ca_sin",     "eu_iban",     "person",    "address",    "sensitive",    "restricted",
    "home_path",  "ip_address",  "aba_routing", "uk_nino",  "uk_nhs",       "in_aadhaar",
};

// The key words of the credential-assignment detector, in any letter case;
// "_" in a word stands for an optional "_" or "-" ("api_key" is also
// "apikey" and "api-key"). A key word, also at the end of a longer word
// ("userpassword"), then an optional quote, white space and "=" or ":"
// open an assignment whose value is a credential.
inline constexpr std::array<std::string_view, 7> kCredentialKeyWords = {
    "password", "passwd", "secret", "api_key", "access_token", "authorization", "client_secret",
};

// Whether a member name of a JSON object reads to that detector as the key
// of an assignment ("name": value), whatever the value, in the plain ASCII
// view a scan folds it to: it ends in a key word, or holds one before
// "=" or ":". Such a name makes any record that shows it a finding.
bool CredentialKeyName(std::string_view name);

// Where a text stands towards a private-key block that runs on past it:
// a file read one record a line holds a key as a begin marker line, its
// body lines and an end marker line, and only the begin line shows the
// key. The markers are those of the private_key detector, looked for in
// the plain ASCII view that a scan folds the text to (in the text itself
// when it does not fold).
struct KeyBlockEdges {
  // The byte offset just past the text's first end marker, npos when it
  // holds none: a block carried in from the texts before ends there at
  // the latest.
  size_t first_end = std::string_view::npos;
  // Whether the text's last marker is a begin marker that opens a block
  // (below) on the text's last line: the block runs on into the texts
  // after it. One with lines after it is the text's own.
  bool leaves_open = false;
  // Every marker in the text's order, its bytes in the text. A begin
  // marker opens a block when the rest of its line holds nothing but the
  // close of a string literal ("\n" +, ",", a quote) or a base64 word (the
  // first body line glued to it); one with other text after it on its
  // line ("see -----BEGIN PRIVATE KEY----- in the wiki") is a mention.
  struct Marker {
    size_t from = 0;
    size_t to = 0;
    bool begin = false;
    bool opens = false;
  };
  std::vector<Marker> markers;
};
KeyBlockEdges FindKeyBlockEdges(std::string_view text);
// Whether `text` may hold such a marker as a scan reads it: in plain ASCII,
// which is its own folded view, the marker itself; in other text a run of
// five hyphens, a character the fold makes a hyphen (full-width and small
// hyphen-minus), or a hyphen beside a character the fold drops (zero-width
// ones). A cheap test, so that long runs of text without markers need no
// fold; never false for a text in which FindKeyBlockEdges finds one.
bool MayHoldKeyMarker(std::string_view text);

// A private key's lines after its begin line, judged one line at a time as
// a file read a record a line hands them on. A key's line is known by its
// own base64 part, whatever stands before it on the line (a time stamp, a
// level, a tag, a line number, a comment or quote mark, a patch's "+" or
// "-": each line's own) and whatever closes a string literal after it
// ("MIIE...\n" +, "MIIE...",). A line of another shape between two of its
// lines (a log line written meanwhile) is no body and the key goes on. So:
//   2024-05-01 12:00:00 app: MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEA   body
//     "AwEHoUQDQgAEdHhTW88MQ+VpQsukkaSd3TwyVmSKhv7HIsTKVppQ\n" +           body
//   12| Proc-Type: 4,ENCRYPTED                                              body
//   2024 INFO heartbeat / done / 1000                                       between
//   e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855       between
//   -----BEGIN CERTIFICATE-----                                             over
// A base64 word of 16 or more characters is body unless it is hex digits
// alone (a digest, a number) or a word of letters (lower case, upper case
// or capitalised). A shorter one, of 4 or more and not such a word either,
// is body once after the begin line or after each body line of 16 or more
// (lines between aside): a key's shorter last line, or a first line that
// lost its start.
// The markers are the caller's to find (FindKeyBlockEdges).

// How far a block reaches without its end line: the lines judged after its
// begin line. The longest key a key tool writes (RSA of 16384 bits) has
// about 200 body lines at 64 columns; this leaves room for a log line
// between every two of them.
inline constexpr size_t kKeyBlockReach = 512;

// Where a block stands after the lines judged so far.
struct KeyBlock {
  size_t lines = 0;      // judged since the block opened
  // No shorter word was taken since the begin line or the last full body line.
  bool short_ok = true;
  // Opened after a line the reader passed over, which may have been a
  // begin line: the first line that is not body ends the block.
  bool doubted = false;
};

enum class KeyLine {
  kBody,     // a line of the key: cut whole, its prefix too
  kBlank,    // white space alone: holds nothing, kept
  kBetween,  // another line: kept, and the key goes on
  kOver,     // kept, and the block is over: past its reach, a marker of
             // another block, or a doubted block's first line of no body
};
// Judges `line` (one line, without its line end) as the next line of
// `block`, and notes it there.
KeyLine NextKeyLine(KeyBlock& block, std::string_view line);

// The plain ASCII view a scan folds `text` to ("ｐａｓｓｗｏｒｄ" reads as
// "password"): `text` itself when it is plain ASCII; nothing when it does
// not fold with certainty (see above).
std::optional<std::string> FoldedText(std::string_view text);

// The engine's settings, filled by the caller (see New for what is accepted).
struct Policy {
  // Must be exactly kPolicyVersion.
  std::string Version;
  // Regional detector packs switched on: each "US", "CA" or "EU", once.
  std::vector<std::string> Packs;
  // Largest text (bytes) one scan accepts; 1 to 8388608.
  int64_t MaxBytes = 0;
  // Time allowed to one DetectSpans call; 1 ns to 60 s.
  std::chrono::nanoseconds Timeout{0};
  // Kind -> action overrides of the default actions; may be empty.
  std::map<std::string, Action> Egress;
};

// Version kPolicyVersion, packs "US", "CA", "EU", 1 MiB, 5 s, no
// overrides. Every caller in the system uses it unchanged.
Policy DefaultPolicy();

// A model-based classifier hook. The engine only asks for its Version; no
// caller in the system supplies one.
struct Entity {
  int64_t start = 0;
  int64_t end = 0;
  std::string type;
};
VEMRA_JSON_FIELDS(Entity, VEMRA_F(start), VEMRA_F(end), VEMRA_F(type))

struct Classification {
  std::string model;
  bool complete = false;
  std::vector<Entity> entities;
};
VEMRA_JSON_FIELDS(Classification, VEMRA_F(model), VEMRA_F(complete), VEMRA_F(entities))

struct Classifier {
  std::function<Result<Classification>(const Context&, std::string_view)> Inspect;
  std::function<std::string()> Version;
};

// The version texts of a scan. The policy text that `policy` digests is
// Version ":" MaxBytes ":" Timeout (Go's duration form: "5s", "1.5µs",
// "1m0s"), then "/" and each pack in byte order, then "/kind:action" for
// each of the 18 kinds in kKinds order; so pack order and overrides equal
// to the defaults do not change it.
struct Versions {
  std::string policy;     // Version ":" 64 hex digits of SHA-256(policy text)
  std::string detector;   // kDetectorVersion
  std::string transform;  // kTransformVersion
  std::string model;      // the classifier's version, else kModelUnavailable
};
VEMRA_JSON_FIELDS(Versions, VEMRA_F(policy), VEMRA_F(detector), VEMRA_F(transform), VEMRA_F(model))

// A count of hits of one kind (the transform's result).
struct Finding {
  std::string type;
  int64_t count = 0;
  friend bool operator==(const Finding&, const Finding&) = default;
};
VEMRA_JSON_FIELDS(Finding, VEMRA_F(type), VEMRA_F(count))

// One detected span of the scanned text and the action taken on it.
struct Span {
  std::string kind;  // one of kKinds
  size_t start = 0;  // byte offset, inclusive
  size_t end = 0;    // byte offset, exclusive
  Action action;     // the engine's action for `kind`
  friend bool operator==(const Span&, const Span&) = default;
};
VEMRA_JSON_FIELDS(Span, VEMRA_F(kind), VEMRA_F(start), VEMRA_F(end), VEMRA_F(action))

// DetectSpans bound to one engine, as a function value.
using DetectFunc = std::function<Result<std::vector<Span>>(const Context&, std::string_view)>;

class Engine;
class Session;
namespace detail {
struct EngineState;
struct SessionState;
const EngineState& StateOf(const Engine& engine);
SessionState* StateOf(const Session& session);
}  // namespace detail

// A keyed placeholder store. Each text it replaces becomes "[local_", the
// first 16 bytes of HMAC-SHA256(key, text) in lowercase hex, and "]" (40
// characters): equal texts give equal placeholders under one key, and the
// placeholder reveals nothing of the text without the key. The store keeps
// each placeholder with its text (zeroed when the last copy of the session
// goes) within fixed limits: 4096 placeholders and 8 MiB of texts. Once a
// limit is reached, only texts seen before still get their placeholder and
// Egress refuses a request that needs a new one.
//
// A Session is a handle: copies share one store, guarded by one lock, so a
// session may serve concurrent Egress calls. A default-constructed Session
// is inactive (no key): Egress refuses every request with it.
class Session {
 public:
  Session() = default;

 private:
  friend Result<Session> NewSession(std::span<const uint8_t> key);
  friend detail::SessionState* detail::StateOf(const Session& session);
  std::shared_ptr<detail::SessionState> state_;
};

// A session keyed with a private copy of `key`, which must be 32 to 64
// bytes; later changes to the caller's bytes do not reach it. Any other
// length gives kErrConfigurationUnavailable and no session.
Result<Session> NewSession(std::span<const uint8_t> key);

// The outcome of Egress, filled on every outcome.
struct EgressResult {
  // "blocked" on a refusal; on success "allow" (nothing edited), "redact"
  // (at least one value replaced) or "warn" (a "warn" hit was kept; also
  // when values were replaced).
  std::string Action;
  bool Done = false;  // true only on success
  // Hits per kind, in kKinds order, kinds without hits left out. On a
  // refusal filled only when a "block" hit or a "redact" hit outside the
  // free-text fields refused it (the hits of the values scanned so far).
  std::vector<Finding> Findings;
  std::string Body;  // the rewritten body; empty on a refusal
  std::string PolicyVersion;     // Versions().policy
  std::string DetectorVersion;   // Versions().detector
  std::string TransformVersion;  // Versions().transform
};

// The detection engine: the policy as New accepted it. Immutable.
class Engine {
 public:
  // Copies share the state; there is no move, so no engine is ever empty.
  Engine(const Engine&) = default;
  Engine& operator=(const Engine&) = default;

  // The sensitive spans of `text`, sorted by start, disjoint (overlapping
  // hits merged; the merged span keeps the kind of the hit that sorts
  // first: the earliest start, then the longest, then the first found).
  // An empty list when nothing is found. The scan runs under a context
  // derived from `ctx` that ends after the policy's Timeout. Every refusal
  // is kErrBlocked with no spans: context done or time-out; text above
  // MaxBytes; invalid UTF-8; a character that does not fold to printable
  // ASCII (tab, line feed and carriage return allowed); an encoded run
  // above 64 KiB or decoded bytes above the limits; percent-encoded text
  // that does not fold; a text that is not plain ASCII yet has no hit.
  Result<std::vector<Span>> DetectSpans(const Context& ctx, std::string_view text) const;

  // DetectSpans bound to a copy of this engine.
  DetectFunc Detector() const;

  // The request `body` of `protocol` ("openai.chat.v1",
  // "anthropic.messages.2023-06-01" or "openai.responses.v1", exactly) with
  // every "redact" hit in its free-text fields replaced by the session's
  // placeholder. Only the edited strings change: they are written back as
  // JSON string literals (\" \\ \t \n \r escapes; letters, marks, numbers,
  // punctuation, symbols and the space as UTF-8; other characters as \u
  // escapes); every other byte of the body is copied as it was. Every string
  // (member names included), number, boolean and null is scanned; a
  // non-empty value under a credential-named member (password, secret,
  // api_key, token and the like, any letter case, at any depth below it) is
  // a credential hit over its whole value. A second scan over the free-text
  // fields joined end to end catches a value split across two of them.
  //
  // The whole call runs under the policy's Timeout. The second value is
  // kErrBlocked on every refusal, and the result is then "blocked", not
  // done, with no body: a body above MaxBytes, not one JSON value, nested
  // deeper than 64, of more than 100001 values or with a duplicate member
  // name; an inactive session; a body whose shape the protocol does not
  // accept, an unknown protocol; any value the scan refuses; a "block" hit;
  // a "redact" hit outside the free-text fields or in a member name; a
  // "block" or "redact" value split across two free-text fields; time-out
  // or cancellation; a session that issues no more placeholders; an output
  // above MaxBytes. Placeholders issued before a refusal stay in the
  // session.
  std::pair<EgressResult, Status> Egress(const Context& ctx, std::string_view protocol, std::string_view body,
                                         const Session& session) const;

  // The version texts; the policy digest is computed on each call.
  scanning::Versions Versions() const;

  // The action for `kind`: the policy's Egress entry when there is one,
  // else "block" for credential, private_key, payment_card and restricted
  // and "redact" for every other text (also for a text that is no kind).
  std::string_view ActionFor(std::string_view kind) const;

 private:
  friend Result<Engine> New(const Policy& policy, std::optional<Classifier> classifier);
  friend const detail::EngineState& detail::StateOf(const Engine& engine);
  explicit Engine(std::shared_ptr<const detail::EngineState> state) : state_(std::move(state)) {}
  std::shared_ptr<const detail::EngineState> state_;
};

// An engine from `policy`, which is checked in this order: Version is
// exactly kPolicyVersion; 1 <= MaxBytes <= 8388608; 1 ns <= Timeout <= 60 s;
// at least one pack; every pack "US", "CA" or "EU" and not repeated; every
// Egress key a kind and value an action, and credential or private_key not
// "redact". The engine keeps its own copies of Packs and Egress. Any failed
// check gives kErrConfigurationUnavailable and no engine.
Result<Engine> New(const Policy& policy, std::optional<Classifier> classifier = std::nullopt);

}  // namespace vemra::scanning

#endif  // VEMRA_SCANNING_SCANNING_H_
