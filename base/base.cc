/*
 * Builds error values, checks and converts text (UTF-8, quoting, hex, base64), hashes through
 * OpenSSL, and turns SIGINT and SIGTERM into a cancellation that blocking calls notice. Failures
 * come back as a Status, an empty optional or false. ValidUtf8 and Quote both read text through
 * DecodeRune and lean on how far it advances to tell bad bytes from real characters. The mutable
 * process-wide state is the interrupt globals: InterruptContext fills them before it installs
 * onInterrupt, the handler sets the context's own flag, and Interrupted reads it for FdWriter and
 * WaitUnlessInterrupted. Until InterruptContext has run, nothing counts as interrupted.
 */
#include "base/base.h"

// For HmacSha256Key's copyable hash states (below).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace vemra {

// ---------------------------------------------------------------------------
// Errors

Error Error::Wrap(std::string_view prefix) const {
  Error e = *this;
  e.text_ = std::string(prefix) + ": " + text_;
  return e;
}

Error Error::WithText(std::string text) const {
  Error e = *this;
  e.text_ = std::move(text);
  return e;
}

Error Error::Under(const ErrorCode& outer) const {
  Error e = *this;
  e.text_ = outer.text;
  // The outer identity goes in front, so ids_ runs from outermost to innermost. The order matters
  // to operator==, which compares the lists element by element.
  e.ids_.insert(e.ids_.begin(), &outer);
  return e;
}

bool Error::Is(const ErrorCode& code) const {
  // Addresses are compared, not texts: two codes with the same wording stay distinct, and an error
  // made by Error::Text matches no code.
  return std::find(ids_.begin(), ids_.end(), &code) != ids_.end();
}

// ---------------------------------------------------------------------------
// Text

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The measuring call below uses up ap, so the call that writes needs its own copy, taken before
  // that.
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    // vsnprintf also writes a closing NUL, so the buffer is one byte longer until the last resize
    // cuts it off. An empty result or a formatting error (n <= 0) gives the empty string.
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

// The caller must keep i < s.size(), as the first byte is read unchecked. The lead byte sets the
// length and the first bits, and each following byte adds six: E2 82 AC gives 0x2, then 0x82, then
// 0x20AC. Every failure advances by exactly one byte, so decoding picks up again at the very next
// byte, and a U+FFFD that advanced by one is an error while one that advanced by three was really
// in the text.
char32_t DecodeRune(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len;
  char32_t r;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // The length is checked before any continuation byte is read, so a sequence cut off by the end
  // of the text never reads past it.
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k < len; ++k) {
    uint8_t cc = b(i + k);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  // min is the smallest value that needs this length, which refuses overlong forms: C0 80 decodes
  // to 0, below 0x80. Values past U+10FFFF and surrogates fall here too.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return r;
}

bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  // The sizes are compared first because std::equal takes b's length on trust.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII runs eight bytes at a time.
    if (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // The mask picks the top bit of each of the eight bytes, so the test does not depend on byte
      // order. One non-ASCII byte among them sends the loop on byte by byte until it has been
      // decoded.
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t start = i;
    char32_t r = DecodeRune(s, i);
    // U+FFFD is both DecodeRune's error value and a legal character. Only its own encoding, EF BF
    // BD, is let through here.
    if (r == 0xFFFD && !(i - start == 3 && static_cast<uint8_t>(s[start]) == 0xEF &&
                         static_cast<uint8_t>(s[start + 1]) == 0xBF &&
                         static_cast<uint8_t>(s[start + 2]) == 0xBD)) {
      return false;
    }
  }
  return true;
}

// Picks the shortest form for the value: U+00E9 becomes C3 A9, from 0xC0 | 3 and 0x80 | 0x29. The
// value is not checked, so the caller must pass a valid code point that is no surrogate.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

// Go's unicode.IsPrint, approximated for the characters a quoted error or
// usage line can meet: control characters, the C1 range, surrogates' place,
// the line and paragraph separators, and the format characters commonly
// used to hide text are escaped; other code points print.
bool printableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;                      // soft hyphen
  if (r >= 0x200B && r <= 0x200F) return false;     // zero-width, marks
  if (r >= 0x2028 && r <= 0x202E) return false;     // separators, bidi
  if (r >= 0x2060 && r <= 0x206F) return false;     // invisible operators
  if (r == 0xFEFF) return false;                    // BOM
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;     // private use
  if (r >= 0xF0000) return false;                   // private use planes
  // Matches the last two code points of every plane, such as U+FFFE, U+FFFF and U+1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;         // non-characters
  return true;
}

const char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t r = DecodeRune(s, i);
    // An advance of one marks a byte that did not decode, which is shown as that byte's value. A
    // U+FFFD present in the text advances by three and is printed as it stands.
    if (r == 0xFFFD && i - start == 1) {
      uint8_t c = static_cast<uint8_t>(s[start]);
      out += "\\x";
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 15]);
      continue;
    }
    // Each continue here belongs to the while loop, so a character with a short escape skips the
    // printable test below.
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printableRune(r)) {
      // The source bytes are copied rather than encoded anew; they decoded cleanly, so they are
      // already the character's UTF-8 form.
      out.append(s.substr(start, i - start));
    } else if (r < 0x80) {
      out += "\\x";
      out.push_back(kHexDigits[r >> 4]);
      out.push_back(kHexDigits[r & 15]);
    } else if (r < 0x10000) {
      out += Format("\\u%04x", static_cast<unsigned>(r));
    } else {
      out += Format("\\U%08x", static_cast<unsigned>(r));
    }
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------------------
// Hex and base64

std::string HexEncode(std::string_view bytes) { return HexEncode(AsBytes(bytes)); }

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  AppendHex(out, bytes);
  return out;
}

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
  // The size is the one asked for, not the operation's second argument:
  // GCC 12 passes the grown capacity there when the string grows.
  const size_t at = out.size();
  const size_t size = at + 2 * bytes.size();
  // The first `at` bytes survive the resize, and writing starts just after them. Growing may move
  // the string's storage, so `bytes` must not point into `out`.
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    char* w = p + at;
    for (uint8_t c : bytes) {
      *w++ = kHexDigits[c >> 4];
      *w++ = kHexDigits[c & 15];
    }
    return size;
  });
}

namespace {
int lowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

// Digits are checked as they are converted, so on false `out` may already hold the bytes before
// the bad digit. Callers must not use it then.
bool HexDecodeInto(std::string_view hex, std::span<uint8_t> out) {
  if (hex.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = lowerHexValue(hex[2 * i]);
    int lo = lowerHexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool IsHexDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return lowerHexValue(c) >= 0; });
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

// Empty text is valid and gives an empty string, which is distinct from nullopt.
std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  if (!HexDecodeInto(hex, {reinterpret_cast<uint8_t*>(out.data()), out.size()})) return std::nullopt;
  return out;
}

namespace {
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  // One or two bytes may be left over. They are placed at the top of the 24 bits with zeros below:
  // "Ma" is 4D 61 00, which gives the values 19, 22 and 4 and so "TWE=".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, bool skip_crlf) {
  // Declared outside the block because `text` may be pointed at it for the rest of the function.
  std::string cleaned;
  if (skip_crlf && text.find_first_of("\r\n") != std::string_view::npos) {
    cleaned.reserve(text.size());
    for (char c : text)
      if (c != '\r' && c != '\n') cleaned.push_back(c);
    text = cleaned;
  }
  // Tested after the line breaks are gone, so that wrapped text is judged by its base64 characters
  // alone.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding may stand only in the third and fourth places of the last group, since one byte
        // already needs two characters.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = b64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t w = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                 static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
    // One byte fills the top 8 of the 12 bits that two characters carry. "TQ==" decodes to "M",
    // while "TR==" leaves 0x1000 in the low bits and is refused, so no two padded texts decode to
    // the same bytes.
    if (pad == 2 && (w & 0xFFFF) != 0) return std::nullopt;  // unused bits must be zero
    if (pad == 1 && (w & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<char>(w >> 16));
    if (pad < 2) out.push_back(static_cast<char>((w >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(w & 0xFF));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Hashing and randomness

// The low-level SHA-256 functions are deprecated in OpenSSL 3 but run the
// same code, and their state is a plain value: a copy costs no allocation
// and stays in memory of ours that we zero. EVP has no such state.
static_assert(sizeof(SHA256_CTX) == 112 && alignof(SHA256_CTX) <= 8);

// ctx_ is plain bytes in the header, which keeps OpenSSL's types out of it. The static_assert
// above ties their size and alignment to the real struct that the casts here assume.
Sha256State::Sha256State() { SHA256_Init(reinterpret_cast<SHA256_CTX*>(ctx_.data())); }

Sha256State& Sha256State::Add(std::string_view bytes) {
  SHA256_Update(reinterpret_cast<SHA256_CTX*>(ctx_.data()), bytes.data(), bytes.size());
  return *this;
}

Sha256State& Sha256State::Add(std::span<const uint8_t> bytes) { return Add(AsView(bytes)); }

Digest Sha256State::Finish() {
  Digest d;
  SHA256_Final(d.data(), reinterpret_cast<SHA256_CTX*>(ctx_.data()));
  return d;
}

Digest Sha256(std::string_view data) {
  // The one-shot EVP form fetches the digest under a lock on every call,
  // which costs more than hashing the short texts most callers pass.
  return Sha256State().Add(data).Finish();
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Digest HmacSha256(std::span<const uint8_t> key, std::string_view data) {
  Digest d;
  unsigned int len = 0;
  // SHA-256's output always fills the 32 bytes of `d`, so the length written to `len` is not
  // needed.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U8(data), data.size(), d.data(), &len);
  return d;
}

// The pad states are the state that HMAC's own setup reaches, so copying
// one and hashing on gives HMAC's digest:
//   K' = K if |K| <= 64 else SHA-256(K), zero-filled to 64 bytes
//   HMAC(K, m) = SHA-256((K' ^ opad) || SHA-256((K' ^ ipad) || m))
struct HmacSha256Key::States {
  Sha256State inner;  // after K' ^ ipad
  Sha256State outer;  // after K' ^ opad
  Sha256Midstate inner_words, outer_words;  // the same, for Sha256Many
};

// Builds K' in `block`, then hashes each pad as exactly one 64-byte block. That whole-block
// boundary is what lets Sum and SumMany start from the saved states.
HmacSha256Key::HmacSha256Key(std::span<const uint8_t> key) : s_(std::make_unique<States>()) {
  std::array<uint8_t, 64> block{};
  std::array<uint8_t, 64> pad{};
  if (key.size() > block.size()) {
    // The digest fills the first 32 bytes and the rest keep the zeros of the initialiser. A key of
    // exactly 64 bytes is used as it is.
    SHA256(key.data(), key.size(), block.data());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  for (size_t k = 0; k < pad.size(); ++k) pad[k] = block[k] ^ 0x36;
  s_->inner.Add(pad);
  s_->inner_words = Sha256MidstateOf(pad);
  for (size_t k = 0; k < pad.size(); ++k) pad[k] = block[k] ^ 0x5c;
  s_->outer.Add(pad);
  s_->outer_words = Sha256MidstateOf(pad);
  Cleanse(block.data(), block.size());
  Cleanse(pad.data(), pad.size());
}

// The body runs before s_ is destroyed, so the states are zeroed while their memory is still
// owned.
HmacSha256Key::~HmacSha256Key() { Cleanse(s_.get(), sizeof *s_); }

// Works on copies and leaves s_ untouched, which is what allows concurrent calls. Both the copied
// state and the inner digest depend on the key, so they are zeroed before returning.
Digest HmacSha256Key::Sum(std::initializer_list<std::string_view> parts) const {
  Sha256State c = s_->inner;
  for (std::string_view p : parts) c.Add(p);
  Digest inner = c.Finish();
  c = s_->outer;
  Digest out = c.Add(inner).Finish();
  Cleanse(&c, sizeof c);
  Cleanse(inner.data(), inner.size());
  return out;
}

// `out` needs room for at least parts.size() digests. Work goes in runs of up to 64 so that the
// scratch arrays have a fixed size: 150 parts run as 64, 64 and 22.
void HmacSha256Key::SumMany(std::span<const Sha256Pieces> parts, std::span<Digest> out) const {
  constexpr size_t kRun = 64;
  std::array<Sha256Message, kRun> messages;
  std::array<Digest, kRun> inner;
  for (size_t from = 0; from < parts.size(); from += kRun) {
    const size_t n = std::min(kRun, parts.size() - from);
    for (size_t i = 0; i < n; ++i) messages[i] = {&s_->inner_words, parts[from + i]};
    Sha256Many(std::span(messages).first(n), inner);
    // The same message slots now carry the outer pass, each with one 32-byte piece and three empty
    // ones. They are views into `inner`, which must stay unchanged until the next call returns.
    for (size_t i = 0; i < n; ++i) messages[i] = {&s_->outer_words, {AsView(inner[i])}};
    Sha256Many(std::span(messages).first(n), out.subspan(from, n));
  }
  Cleanse(inner.data(), sizeof inner);
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Stream::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
Digest Sha256Stream::Finish() {
  Digest d;
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  // Starts a new digest at once, so unlike a Sha256State the stream can be used again after
  // Finish.
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
  return d;
}

void Cleanse(void* p, size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

inline constexpr ErrorCode kErrRandom{"random source failed"};

Status SystemRandom(std::span<uint8_t> out) {
  if (out.empty()) return Ok();
  // RAND_bytes reports success only as 1; both 0 and -1 are failures, and the contents of `out`
  // must not be used then.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Fail(kErrRandom);
  return Ok();
}

void ReserveWiped(std::string* s, size_t n) {
  if (s->capacity() >= n) return;
  std::string grown;
  // At least doubling keeps repeated small requests from copying each time: with capacity 100, a
  // request for 101 reserves 200.
  grown.reserve(std::max(n, 2 * s->capacity()));
  grown.assign(*s);
  // The old bytes are zeroed after the copy and before the swap, which hands the old buffer to
  // `grown` to be freed on return.
  Cleanse(s->data(), s->size());
  s->swap(grown);
}

// ---------------------------------------------------------------------------
// Cancellation

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto s = std::make_shared<State>();
  // The link runs from child to parent only. Cancelling a parent touches no child; a child finds
  // out when Err walks up the chain, and the shared pointer keeps the parent's state alive for
  // that.
  s->parent = state_;
  return Context(std::move(s));
}

Context Context::WithDeadline(std::chrono::steady_clock::time_point deadline) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = deadline;
  return Context(std::move(s));
}

void Context::Cancel() const { state_->cancelled.store(true, std::memory_order_release); }

// The nearest state decides, and within one state a cancel comes before a deadline. So a child
// past its own deadline reports kErrDeadline even when its parent was cancelled.
Status Context::Err() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancelled.load(std::memory_order_acquire)) return Fail(kErrCanceled);
    if (s->deadline && std::chrono::steady_clock::now() >= *s->deadline) return Fail(kErrDeadline);
  }
  return Ok();
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  std::optional<std::chrono::steady_clock::time_point> best;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  }
  return best;
}

namespace {
std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};
// The signal that interrupted, sent again to a waiting thread.
std::atomic<int> g_interrupt_signal{0};
pthread_t g_interrupt_thread;

// Runs in signal context, so it keeps to atomics and thread calls that are allowed there. When
// another thread got the signal, the handler runs a second time on the installing thread, where
// the threads match and the forwarding stops.
void onInterrupt(int sig) {
  // Only the first interrupt matters; the flag is sticky.
  std::atomic<bool>* flag = g_interrupt_flag.load(std::memory_order_acquire);
  if (flag != nullptr) flag->store(true, std::memory_order_release);
  int none = 0;
  // Swaps only from 0, so the first signal's number stays. It is stored after the flag, so a
  // watcher that sees the number finds the flag set too.
  g_interrupt_signal.compare_exchange_strong(none, sig);
  // The kernel may pick any thread; the call to end is the command's own.
  if (!pthread_equal(pthread_self(), g_interrupt_thread)) pthread_kill(g_interrupt_thread, sig);
}
}  // namespace

Context InterruptContext() {
  static Context* ctx = [] {
    // Never deleted: the handler keeps a pointer into this context's state and may run as late as
    // process exit.
    auto* c = new Context(Context::Background().WithCancel());
    return c;
  }();
  static std::once_flag once;
  std::call_once(once, [] {
    // The handler may only touch an atomic; the context's own flag is one.
    g_interrupt_thread = pthread_self();
    // The thread and the flag are published before sigaction below, since the handler can run the
    // moment it is installed.
    g_interrupt_flag.store(&ctx->state_->cancelled, std::memory_order_release);
    // No SA_RESTART: a call blocked when the interrupt comes must end.
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    // A signal ignored at start stays ignored, as the shell asks of a
    // background job: a Ctrl-C meant for the foreground is not ours.
    for (int sig : {SIGINT, SIGTERM}) {
      struct sigaction was {};
      if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
      sigaction(sig, &sa, nullptr);
    }
    // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE, which FdWriter can report,
    // instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
  });
  return *ctx;
}

bool Interrupted() {
  std::atomic<bool>* flag = g_interrupt_flag.load(std::memory_order_acquire);
  return flag != nullptr && flag->load(std::memory_order_acquire);
}

// Only the signal actions change. An interrupt already recorded stays visible through Interrupted.
void StopListening() {
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
}

bool ReadyUnlessInterrupted(int fd, short events) {
  if (!Interrupted()) return true;
  struct pollfd p {fd, events, 0};
  // A zero timeout asks without waiting. A hang-up or an error on the descriptor also counts as
  // ready, so the caller's own read or write meets it and reports the cause.
  return ::poll(&p, 1, 0) > 0;
}

namespace {

// How often a watcher looks for an interrupt while a call waits.
constexpr auto kWatchTick = std::chrono::milliseconds(20);

// Lives on the waiting thread's stack and is shared with the watcher, so the waiter must join the
// watcher before it returns. `over` is guarded by mu.
struct waitWatch {
  pthread_t waiter = ::pthread_self();
  std::mutex mu;
  std::condition_variable cv;
  bool over = false;
};

void* watchWait(void* arg) {
  auto* w = static_cast<waitWatch*>(arg);
  std::unique_lock lock(w->mu);
  // Sends the signal again on every tick until `over` is set. One that lands just before the call
  // blocks has no effect on it, but the next follows about 20 ms later and finds it blocked. An
  // early wake-up only repeats the check.
  while (!w->over) {
    if (int sig = g_interrupt_signal.load(std::memory_order_acquire); sig != 0 && Interrupted()) {
      ::pthread_kill(w->waiter, sig);
    }
    w->cv.wait_for(lock, kWatchTick);
  }
  return nullptr;
}

}  // namespace

Status WaitUnlessInterrupted(std::string_view what, const std::function<int()>& wait) {
  if (Interrupted()) return Fail(kErrCanceled);
  waitWatch watch;  // made by the waiting thread, which it names
  // The watcher takes no signal itself: each is this thread's to handle.
  sigset_t all, old;
  // A new thread inherits its creator's signal mask, so everything is blocked just around
  // pthread_create and restored after it. A signal that comes in between stays pending.
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t watcher;
  const bool watched = ::pthread_create(&watcher, nullptr, watchWait, &watch) == 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  int err = 0;
  for (;;) {
    if (Interrupted()) {
      // errno values are positive, so -1 can stand for the interrupt until the result is chosen at
      // the end.
      err = -1;
      break;
    }
    // Success wins over an interrupt that came during the call: a lock that was obtained is
    // reported as obtained.
    if (wait() == 0) break;
    if (errno != EINTR) {
      err = errno;
      break;
    }
    // Without a watcher (no thread could be made) a wait is ended only by
    // an interrupt that finds it blocked.
  }
  if (watched) {
    {
      // Set under the mutex so that the watcher cannot test `over`, miss the change and then sleep
      // through the notify. The join that follows ends its use of `watch`.
      std::lock_guard lock(watch.mu);
      watch.over = true;
    }
    watch.cv.notify_one();
    ::pthread_join(watcher, nullptr);
  }
  if (err < 0) return Fail(kErrCanceled);
  if (err > 0) return Fail(SysError(what, err));
  return Ok();
}

// ---------------------------------------------------------------------------
// Function values

Writer FdWriter(int fd) {
  // The descriptor is borrowed, never closed here, and must stay open as long as the writer is
  // used.
  return [fd](std::string_view data) -> Status {
    while (!data.empty()) {
      if (!ReadyUnlessInterrupted(fd, POLLOUT)) return Fail(Error(kErrCanceled).Under(kErrShortWrite));
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        // Going round again passes the readiness check, so a write ended by the interrupt fails
        // there if it would still block.
        if (errno == EINTR) continue;
        // A refused write is still a short write to those who only ask
        // that; the text and the system's identities give the cause.
        Error cause = SysError("write", errno);
        // Under puts kErrShortWrite in front but also replaces the text, so the system's own
        // wording is put back.
        return Fail(cause.Under(kErrShortWrite).WithText(cause.text()));
      }
      if (n == 0) return Fail(kErrShortWrite);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  };
}

Writer StringWriter(std::string* out) {
  // Holds only the pointer: the string must outlive the writer and every copy of it.
  return [out](std::string_view data) -> Status {
    out->append(data);
    return Ok();
  };
}

Writer DiscardWriter() {
  return [](std::string_view) -> Status { return Ok(); };
}

void InterruptedLine(const Context& ctx, const Writer& to, std::string_view command) {
  // `to` is tested because calling an empty std::function throws. A failed write is dropped, as
  // this line is itself the last report.
  if (ctx.Done() && to) (void)to(std::string(command) + ": interrupted\n");
}

Getenv ProcessGetenv() {
  return [](std::string_view name) {
    // getenv needs a NUL-terminated name, which a view does not promise. An unset variable and one
    // set to nothing look the same to the caller.
    std::string n(name);
    const char* v = ::getenv(n.c_str());
    return std::string(v == nullptr ? "" : v);
  };
}

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

Entropy SystemEntropy() { return SystemRandom; }

inline constexpr ErrorCode kErrEntropyExhausted{"entropy exhausted"};

Entropy FixedEntropy(std::string bytes) {
  // The position is shared because a std::function may be copied; every copy draws on from the
  // same place instead of repeating bytes.
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(bytes), 0);
  return [state](std::span<uint8_t> out) -> Status {
    auto& [buf, pos] = *state;
    // A request that cannot be met in full takes nothing: of 40 bytes, a draw of 32 leaves 8, a
    // second draw of 32 fails, and those 8 can still be drawn.
    if (buf.size() - pos < out.size()) return Fail(kErrEntropyExhausted);
    std::memcpy(out.data(), buf.data() + pos, out.size());
    pos += out.size();
    return Ok();
  };
}

// Closes the held descriptor before taking the new one, so `fd` must not be the one already held.
// With the default -1 it only closes.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace vemra
