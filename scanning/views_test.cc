/*
 * Checks how raw text is folded into a plain ASCII view and how base64, hex and percent runs
 * inside such a view are decoded into further views. Each view pairs its text with a map from text
 * bytes to half-open ranges of the raw input. The helpers chain the two stages: normalising starts
 * from an identity map, and the resulting map is handed on to the decoder, so the ranges asserted
 * for decoded views still count raw bytes. The randomised tests compare the decoder with slower,
 * simpler references and use fixed seeds, so a failing round comes back on the next run.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "scanning/internal.h"
#include "scanning/regex.h"

namespace vemra::scanning::detail {
namespace {

// An ASSERT macro needs a function returning void, so a refusal is recorded with EXPECT and an
// empty view is returned; the calling test then carries on with that.
MappedView mustNormalise(std::string_view text) {
  auto v = normalizeView(text, RangeMap::Identity());
  EXPECT_TRUE(v.has_value()) << Quote(text);
  return v ? *v : MappedView{};
}

Result<std::vector<MappedView>> decodedOf(const MappedView& v) { return decodedViews(v.text, v.map); }

// One range per byte of the view, so a range repeats where several bytes come from one source
// character.
std::vector<RawRange> rangesOf(const MappedView& v) {
  std::vector<RawRange> out;
  for (size_t i = 0; i < v.text.size(); ++i) out.push_back(v.map.at(i));
  return out;
}

TEST(SafeText, Bytes) {
  EXPECT_TRUE(safeText(""));
  EXPECT_TRUE(safeText("a\tb\r\nc ~"));
  EXPECT_FALSE(safeText("a\x01"));
  EXPECT_FALSE(safeText("a\x7f"));
  EXPECT_FALSE(safeText("caf\xc3\xa9"));
}

TEST(SafeText, EveryByteAtEveryPlaceOfTheWordLoop) {
  // Against a byte-by-byte reference: each byte value at each place of
  // two words and a tail.
  auto allowed = [](unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c <= 126); };
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) {
    // 19 places are two words of 8 bytes and a tail of 3.
    for (size_t at = 0; at < 19; ++at) {
      std::string text(19, 'x');
      text[at] = static_cast<char>(b);
      EXPECT_EQ(safeText(text), allowed(static_cast<unsigned char>(b))) << b << " at " << at;
    }
  }
}

TEST(NormalizeView, PlainAsciiIsIdentity) {
  MappedView v = mustNormalise("hello, world");
  EXPECT_EQ(v.text, "hello, world");
  EXPECT_EQ(v.map.mode, RangeMap::Mode::kIdentity);
  EXPECT_EQ(v.map.cover(3, 7), (RawRange{3, 7}));
}

TEST(NormalizeView, FullwidthMapsToItsSourceBytes) {
  // U+FF21 U+FF11: fullwidth A and 1, three bytes each.
  MappedView v = mustNormalise("x\xef\xbc\xa1\xef\xbc\x91y");
  EXPECT_EQ(v.text, "xA1y");
  EXPECT_EQ(rangesOf(v), (std::vector<RawRange>{{0, 1}, {1, 4}, {4, 7}, {7, 8}}));
}

TEST(NormalizeView, LigatureGivesTwoBytesOverOneCharacter) {
  MappedView v = mustNormalise("\xef\xac\x81x");  // U+FB01 "fi"
  EXPECT_EQ(v.text, "fix");
  EXPECT_EQ(rangesOf(v), (std::vector<RawRange>{{0, 3}, {0, 3}, {3, 4}}));
}

TEST(NormalizeView, LookAlikesAndZeroWidth) {
  // Cyrillic a (U+0430) in a Latin word; a zero-width space between digits.
  MappedView v = mustNormalise("p\xd0\xb0ss 41\xe2\x80\x8b" "11");
  EXPECT_EQ(v.text, "pass 4111");
  EXPECT_EQ(v.map.at(1), (RawRange{1, 3}));
  // Text index 7 is raw byte 11: the Cyrillic letter takes one byte more than its fold, and the
  // dropped space took three.
  EXPECT_EQ(v.map.at(7), (RawRange{11, 12}));  // the digit after the dropped space
  // Greek capital omicron and a byte order mark.
  EXPECT_EQ(mustNormalise("\xce\x9f\xef\xbb\xbfK").text, "OK");
}

TEST(NormalizeView, Refusals) {
  struct Case {
    const char* why;
    std::string text;
  } cases[] = {
      {"precomposed e acute", "caf\xc3\xa9"},
      {"e with a combining acute", "cafe\xcc\x81"},
      {"control character", "a\x01"},
      {"delete", "a\x7f"},
      {"invalid UTF-8", "a\xff"},
      {"lone continuation byte", "a\x80"},
      {"CJK ideograph", "\xe4\xb8\xad"},
      {"over 4 MiB", std::string(kMaxViewBytes + 1, 'a')},
  };
  for (const Case& c : cases) {
    auto v = normalizeView(c.text, RangeMap::Identity());
    // ASSERT rather than EXPECT, since the next line reads the error and there is none when the
    // text was accepted.
    ASSERT_FALSE(v.has_value()) << c.why;
    EXPECT_TRUE(v.error().Is(kErrBlocked)) << c.why;
  }
  // The bound is inclusive: exactly kMaxViewBytes passes, while the table above has one byte more
  // refused.
  EXPECT_TRUE(normalizeView(std::string(kMaxViewBytes, 'a'), RangeMap::Identity()).has_value());
}

TEST(NormalizeView, SpelledOutSeparators) {
  std::string text = "jane [at] example (dot) com";
  MappedView v = mustNormalise(text);
  EXPECT_EQ(v.text, "jane@example.com");
  EXPECT_EQ(v.map.at(4), (RawRange{4, 10}));  // "@" stands for " [at] " with its spaces
  // The "." at index 12 covers raw bytes 17 to 24: a space, the five bytes of "(dot)" and a space.
  EXPECT_EQ(v.map.at(12), (RawRange{17, 24}));
  EXPECT_EQ(v.map.cover(0, v.text.size()), (RawRange{0, 27}));
  EXPECT_EQ(mustNormalise("a[AT]b{Dot}c").text, "a@b.c");
  EXPECT_EQ(mustNormalise("a\t{at}\tb").text, "a@b");
  EXPECT_EQ(mustNormalise("[a t] (at (dot").text, "[a t] (at (dot");  // no complete form
}

TEST(DecodedViews, Base64) {
  // Bytes that are no text: no view, no error.
  std::string binary = Base64Encode(std::string("\x01\x02\xff\xfe\x80\x81\x90\x00\x10", 9));
  auto none = decodedOf(mustNormalise("x " + binary + " y"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Printable text: one view, every byte standing for the whole run.
  std::string run = Base64Encode("id 123-45-6789");
  auto views = decodedOf(mustNormalise("x " + run + " y"));
  ASSERT_TRUE(views.has_value());
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ((*views)[0].text, "id 123-45-6789");
  // 14 bytes encode to 20 characters and the run starts after "x ", so even two decoded bytes
  // cover raw 2 to 22.
  EXPECT_EQ((*views)[0].map.cover(3, 5), (RawRange{2, static_cast<uint32_t>(2 + run.size())}));
  // Without fill.
  std::string unpadded = Base64Encode("hello world!!");
  while (unpadded.ends_with("=")) unpadded.pop_back();
  auto raw = decodedOf(mustNormalise(unpadded));
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->size(), 1u);
  EXPECT_EQ((*raw)[0].text, "hello world!!");
}

// The decoder works four characters at a time; the reference takes six
// bits per character, a byte whenever eight are there.
std::optional<std::string> referenceBase64(std::string_view in, bool padded) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t n = in.size();
  if (padded) {
    if (n % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && n > pad && in[n - 1 - pad] == '=') ++pad;
    // At most two fill signs are taken off. A third stays in the input and fails the alphabet
    // lookup below.
    n -= pad;
  } else if (n % 4 == 1) {
    // One character left over carries six bits, too few for a byte.
    return std::nullopt;
  }
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t v = kAlphabet.find(in[i]);
    if (v == std::string::npos) return std::nullopt;
    // Example: "QU" is 16 and 20, so acc is 1044 with 12 bits; shifting right by 4 gives 65, "A",
    // and 4 bits wait for the next character. Bits still waiting at the end are dropped, whatever
    // their value.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

TEST(DecodeBase64, AgreesWithTheBitwiseReference) {
  std::mt19937 rng(11);
  const std::string kChars = "AQgw/+09azZ=-_ \x80";
  // Shared by all rounds on purpose: decodeBase64Into must replace the old content, and leave the
  // string empty when it fails.
  std::string reused = "left over from before";
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    size_t n = rng() % 23;
    bool valid = rng() % 2 == 0;  // mostly base64 characters, so that most decode
    for (size_t i = 0; i < n; ++i) {
      // The first ten characters of kChars are all in the alphabet. Even a "valid" input draws
      // about one in eight from the full set, so fill signs and foreign bytes also turn up in
      // mid-run.
      in.push_back(valid && rng() % 8 != 0 ? kChars[rng() % 10] : kChars[rng() % kChars.size()]);
    }
    for (bool padded : {true, false}) {
      std::optional<std::string> want = referenceBase64(in, padded);
      EXPECT_EQ(decodeBase64(in, padded), want) << Quote(in) << padded;
      EXPECT_EQ(decodeBase64Into(in, padded, reused), want.has_value()) << Quote(in) << padded;
      EXPECT_EQ(reused, want.value_or("")) << Quote(in) << padded;
    }
  }
}

TEST(DecodedViews, Base64RunsAsThePatternFindsThemInTheWholeText) {
  // The runs are found without the pattern; the pattern run over the whole
  // text must find the same ones, in the same order.
  std::mt19937 rng(7);
  const std::string pieces[] = {"=", "==", "===", " ", ":", "\"", "-", "_", "abc", "QUJD", "x1y2z3w4v5u6"};
  for (int round = 0; round < 2000; ++round) {
    std::string t;
    while (t.size() < 120) {
      if (rng() % 3 == 0) {
        std::string plain;
        for (size_t n = 8 + rng() % 20; n > 0; --n) plain.push_back(static_cast<char>(' ' + rng() % 95));
        std::string run = Base64Encode(plain);
        if (rng() % 2 == 0) while (run.ends_with('=')) run.pop_back();
        // Cutting up to two characters leaves runs whose length no longer fits their fill.
        t += run.substr(0, run.size() - rng() % 3);
      } else {
        t += pieces[rng() % std::size(pieces)];
      }
    }
    std::vector<MappedView> want;
    forEachMatch(*patterns().base64Run, t, 0, t.size(), [&](size_t s, size_t e) {
      std::string_view run(t.data() + s, e - s);
      // Read as padded first, then as unpadded. A run that fails both, decodes to nothing or does
      // not normalise adds no view.
      std::optional<std::string> decoded = decodeBase64(run, true);
      if (!decoded) decoded = decodeBase64(run, false);
      if (decoded && !decoded->empty()) {
        RawRange r{static_cast<uint32_t>(s), static_cast<uint32_t>(e)};
        if (auto v = normalizeView(*decoded, RangeMap::Uniform(r))) want.push_back(std::move(*v));
      }
      return true;
    });
    auto got = decodedViews(t, RangeMap::Identity());
    ASSERT_TRUE(got.has_value()) << t;
    // At least as many, not equal: views of other encodings may follow the base64 ones. ASSERT
    // keeps the indexing below in range.
    ASSERT_GE(got->size(), want.size()) << t;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*got)[i].text, want[i].text) << t;
      EXPECT_EQ((*got)[i].map.uniform, want[i].map.uniform) << t;
    }
  }
}

TEST(DecodedViews, RunLimits) {
  std::string atLimit(kMaxRunBytes, 'A');
  EXPECT_TRUE(decodedOf(mustNormalise(atLimit)).has_value());
  // One character over the limit refuses the whole text instead of skipping the run.
  auto over = decodedOf(mustNormalise(atLimit + "A"));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(kErrBlocked));
  auto hex = decodedOf(mustNormalise("0x" + std::string(kMaxRunBytes, '4')));
  EXPECT_FALSE(hex.has_value());  // prefix and digits together exceed one run
}

TEST(DecodedViews, Hex) {
  auto v = decodedOf(mustNormalise("a 0x4142 b"));
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].text, "AB");
  // The second byte also stands for the whole run, prefix included.
  EXPECT_EQ((*v)[0].map.at(1), (RawRange{2, 8}));
  auto h = decodedOf(mustNormalise("hex:4142"));
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0].text, "AB");
  // An odd number of digits gives no view and no error.
  auto odd = decodedOf(mustNormalise("0x414"));
  ASSERT_TRUE(odd.has_value());
  EXPECT_TRUE(odd->empty());
  auto upper = decodedOf(mustNormalise("0X4142"));
  ASSERT_TRUE(upper.has_value());
  EXPECT_TRUE(upper->empty());
}

TEST(DecodedViews, Percent) {
  auto v = decodedOf(mustNormalise("q=%41%42 a+b%20c"));
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 2u);
  // "=" is outside the run alphabet, so "q" is a run of its own (no "%": skipped).
  EXPECT_EQ((*v)[0].text, "AB");
  // Unlike base64 and hex, percent decoding maps byte by byte: each escape keeps its own three raw
  // bytes.
  EXPECT_EQ((*v)[0].map.at(0), (RawRange{2, 5}));
  EXPECT_EQ((*v)[0].map.at(1), (RawRange{5, 8}));
  EXPECT_EQ((*v)[1].text, "a+b c");  // "+" stays "+"
  EXPECT_EQ((*v)[1].map.at(3), (RawRange{12, 15}));
}

TEST(DecodedViews, Order) {
  std::string b64 = Base64Encode("first view!!");
  // The input has the encodings in the reverse of the expected order: views are grouped by
  // encoding, not by position.
  auto v = decodedOf(mustNormalise("%41%42 0x4344 " + b64));
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[0].text, "first view!!");
  EXPECT_EQ((*v)[1].text, "CD");
  EXPECT_EQ((*v)[2].text, "AB");
}

TEST(DecodedViews, PercentRefusesTextThatDoesNotFold) {
  // The escapes decode to a precomposed e acute. Here that is an error for the whole text, whereas
  // base64 of unreadable bytes is passed over.
  auto v = decodedOf(mustNormalise("caf%C3%A9"));
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Is(kErrBlocked));
  EXPECT_FALSE(decodedOf(mustNormalise("a%00b")).has_value());
}

}  // namespace
}  // namespace vemra::scanning::detail
