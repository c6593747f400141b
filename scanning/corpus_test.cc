// The whole engine held to recorded digests of its answers (spans, kinds,
// actions, refusals) over a fixed generated corpus: any change to the
// engine that is meant to make it cheaper must leave every digest as it is.
// DISABLED_Dump prints every answer, so that two builds can be compared
// text by text (--gtest_also_run_disabled_tests --gtest_filter=*Dump*).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "scanning/internal.h"
#include "scanning/scanning.h"

namespace vemra::scanning {
namespace {

// The same numbers on every platform.
struct Draw {
  SplitMix64 gen;
  uint64_t next() { return gen.Next(); }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool chance(size_t percent) { return below(100) < percent; }
  template <class T, size_t N>
  const T& pick(const T (&a)[N]) {
    return a[below(N)];
  }
  std::string digits(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + below(10)));
    return s;
  }
  std::string from(std::string_view alphabet, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(alphabet[below(alphabet.size())]);
    return s;
  }
};

const std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const std::string_view kHex = "0123456789abcdefABCDEF";

// A card number that passes the Luhn check, from a random body.
std::string luhnNumber(Draw& d, std::string_view prefix, size_t length) {
  std::string s(prefix);
  s += d.digits(length - 1 - prefix.size());
  int sum = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    int v = s[s.size() - 1 - i] - '0';
    if (i % 2 == 0) {
      v *= 2;
      if (v > 9) v -= 9;
    }
    sum += v;
  }
  s.push_back(static_cast<char>('0' + (10 - sum % 10) % 10));
  return s;
}

std::string grouped(Draw& d, const std::string& digits, size_t group) {
  static const char* kSeps[] = {" ", "-", "", " "};
  const char* sep = d.pick(kSeps);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && i % group == 0) out += sep;
    out.push_back(digits[i]);
  }
  return out;
}

const char* kWords[] = {
    "note", "the", "shipment", "arrived", "on", "time", "call", "back", "at", "Springfield", "city", "dob", "zip",
    "id", "email", "phone", "icd10", "E11.9", "E08-E13", "Diabetes", "mellitus", "order", "shipped", "login", "view",
    "user", "version", "ssh", "password", "secret", "api_key", "client_secret", "access_token", "Authorization",
    "Basic", "Bearer", "do not train", "NOTRAIN", "confidential", "Proprietary", "train", "pass", "api", "access",
    "basic", "bearer", "home", "Users", "mail", "example", "org", "com", "x", "a", "Z", "GB", "DE", "AB", "SK",
};

const char* kPieces[] = {
    " ", " ", " ", "  ", "\t", "\n", "\r\n", ",", ";", ":", "::", "=", ": ", "\"", "'", "(", ")", "[", "]", "{", "}",
    "-", "_", ".", "..", "/", "\\", "@", "+", "%", "%41", "%2", "%40", "%2e", "0x", "hex:", "==", "=", "#", "!", "?",
    "[at]", "(at)", "{dot}", " [dot] ", "[AT]", "://", "postgres://", "mysql://", "redis://", "/home/", "/Users/",
    "C:\\Users\\", "C:\\\\Users\\\\", "https://hooks.slack.com/services/", "-----BEGIN ", "-----BEGIN PRIVATE KEY-----",
    "-----END PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----", "AIza", "_live_", "_test_", "whsec_", "SG.",
    "npm_", "pypi-AgEIcHlwaS5vcmc", "DefaultEndpointsProtocol=", "AKIA", "ASIA", "ghp_", "gho_", "github_pat_",
    "sk-", "sk-ant-", "xoxb-", "xox", "eyJ", "sk_live_", "rk_test_",
};

// Characters that fold to ASCII lead, then those that refuse the text.
const char* kUnicode[] = {
    "\xef\xbd\x85\xef\xbd\x8d",              // fullwidth em
    "\xef\xbc\xa0",                          // fullwidth @
    "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93",  // fullwidth 123
    "\xef\xac\x81",                          // fi ligature
    "\xe2\x80\x8b",                          // zero width space
    "\xef\xbb\xbf",                          // BOM
    "\xd0\xb0",                              // Cyrillic a
    "\xd0\x95",                              // Cyrillic E
    "\xce\x9f",                              // Greek O
    "\xe2\x84\x96",                          // numero sign
    "\xe2\x91\xa0",                          // circled one
    "\xc2\xa0",                              // no-break space
    "\xc3\xa9",                              // e acute
    "e\xcc\x81",                             // e + combining acute
    "\xf0\x9f\x98\x80",                      // emoji
    "\xe4\xb8\xad",                          // CJK
    "\xe2\x80\x93",                          // en dash
    "\xff",                                  // invalid
    "\xc3",                                  // truncated
    "\xed\xa0\x80",                          // surrogate
    "\x01",                                  // control
    "\x7f",                                  // delete
};

constexpr size_t kFoldingUnicode = 12;

// One token of personal, credential or structural shape; `plain`: never a
// byte that refuses the whole text.
std::string token(Draw& d, bool plain) {
  switch (d.below(34)) {
    case 0: return d.from("abcdefghijklmnopqrstuvwxyz0123456789._", 1 + d.below(10)) + "@" + d.pick(kWords) + "." + d.from("abcdefghijklmnopqrstuvwxyz", 2 + d.below(3));
    case 1: return "u" + d.digits(1 + d.below(5)) + "@example.org";
    case 2: return "+1 415 555 " + d.digits(4);
    case 3: return d.digits(3) + "-555-" + d.digits(4);
    case 4: return "(" + d.digits(3) + ") " + d.digits(3) + "-" + d.digits(4);
    case 5: return "+" + d.digits(1 + d.below(3)) + d.from(" .-", 1) + d.digits(2 + d.below(3)) + d.from(" .-", 1) + d.digits(3 + d.below(2)) + d.from(" .-", 1) + d.digits(4);
    case 6: return "+44" + d.digits(10);
    case 7: return grouped(d, luhnNumber(d, d.chance(50) ? "4" : "5", 13 + d.below(7)), 4);
    case 8: return grouped(d, d.digits(13 + d.below(6)), 4);
    case 9: return d.digits(3) + "-" + d.digits(2) + "-" + d.digits(4);
    case 10: return grouped(d, luhnNumber(d, "", 9), 3);
    case 11: return grouped(d, d.digits(12), 4);
    case 12: return grouped(d, d.digits(10), d.chance(50) ? 3 : 10);
    case 13: return d.digits(9);
    case 14: {
      static const char* kIbans[] = {"DE89 3704 0044 0532 0130 00", "GB82WEST12345698765432", "GB82 WEST 1234 5698 7654 32",
                                     "FR1420041010050500013M02606", "NL91ABNA0417164300", "de89370400440532013000",
                                     "ES9121000418450200051332", "IT60X0542811101000000123456", "BE68539007547034"};
      if (d.chance(70)) return d.pick(kIbans);
      static const char* kCodes[] = {"DE", "GB", "FR", "NL", "ES", "IT", "BE", "AT", "FI", "GR", "IE", "LU", "PT", "XX"};
      return std::string(d.pick(kCodes)) + d.digits(2) + d.from("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ", 12 + d.below(20));
    }
    case 15: {
      static const char* kNinos[] = {"AB 12 34 56 C", "AB123456C", "ab123456d", "CE 12 34 56D", "BG123456A", "ZZ 12 34 56 A"};
      if (d.chance(60)) return d.pick(kNinos);
      return d.from("ABCEGHJKLMNPRSTWXYZ", 2) + (d.chance(50) ? " " : "") + d.digits(2) + " " + d.digits(2) + " " + d.digits(2) + " " + d.from("ABCDE", 1);
    }
    case 16: return d.digits(1 + d.below(3)) + "." + d.digits(1 + d.below(3)) + "." + d.digits(1 + d.below(3)) + "." + d.digits(1 + d.below(3));
    case 17: {
      static const char* kV6[] = {"2001:db8::1", "fe80::1ff:fe23:4567:890a", "::1", "2001:0db8:85a3:0000:0000:8a2e:0370:7334", "a:b", "1:2:3"};
      return d.pick(kV6);
    }
    case 18: return "AKIA" + d.from("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16);
    case 19: return "ghp_" + d.from(kAlnum, 36);
    case 20: return "sk-" + d.from(kAlnum, 20 + d.below(30));
    case 21: return "xoxb-" + d.from("0123456789-abcdef", 12 + d.below(20));
    case 22: return "eyJ" + d.from(kAlnum, 10) + "." + d.from(kAlnum, 20) + "." + d.from(kAlnum, 16);
    case 23: return "AIza" + d.from(kAlnum, 35);
    case 24: return std::string(d.pick(kWords)) + (d.chance(50) ? "=" : ": ") + d.from(kAlnum, 4 + d.below(20));
    case 25: return "Basic " + std::string(d.chance(50) ? "dXNlcjpwYXNz" : d.from(kB64, 8 + d.below(12)));
    case 26: return "Bearer " + d.from(kAlnum, 8 + d.below(30));
    case 27: return d.from(kB64, 8 + d.below(40)) + (d.chance(30) ? "==" : "");
    case 28: return (d.chance(50) ? "0x" : "hex:") + d.from(kHex, 2 * (1 + d.below(20)) + (d.chance(20) ? 1 : 0));
    case 29: return "/home/" + d.from("abcdefghijklmnopqrstuvwxyz_.-0123456789", 1 + d.below(12));
    case 30: return std::string(kUnicode[d.below(plain ? kFoldingUnicode : std::size(kUnicode))]);
    case 31: return "ssh " + d.from("abcdefgh", 4) + "@" + d.digits(2) + ".1.2." + d.digits(1);
    case 32: return "whsec_" + d.from(kAlnum, 32 + d.below(4));
    default: return d.digits(1 + d.below(14));
  }
}

std::string tokenText(Draw& d, size_t tokens, bool plain = false) {
  std::string s;
  for (size_t i = 0; i < tokens; ++i) {
    switch (d.below(4)) {
      case 0: s += token(d, plain); break;
      case 1: s += d.pick(kWords); break;
      case 2: s += d.pick(kPieces); break;
      default: s += " "; break;
    }
  }
  return s;
}

std::string base64(std::string_view in, bool pad) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(kB64[(v >> (6 * k)) & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kB64[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::string encoded(Draw& d, bool plain = false) {
  std::string inner = tokenText(d, 1 + d.below(6), plain);
  std::string body;
  switch (d.below(3)) {
    case 0: body = base64(inner, d.chance(60)); break;
    case 1: {
      body = d.chance(50) ? "0x" : "hex:";
      for (unsigned char c : inner) {
        body.push_back("0123456789abcdef"[c >> 4]);
        body.push_back("0123456789ABCDEF"[c & 15]);
      }
      break;
    }
    default:
      for (unsigned char c : inner) {
        if (d.chance(40) || c == ' ' || c == '@' || c >= 0x80) {
          body.push_back('%');
          body.push_back("0123456789ABCDEF"[c >> 4]);
          body.push_back("0123456789abcdef"[c & 15]);
        } else {
          body.push_back(static_cast<char>(c));
        }
      }
  }
  return tokenText(d, d.below(3), plain) + (d.chance(50) ? " " : "") + body + (d.chance(50) ? " " : "") +
         tokenText(d, d.below(3), plain);
}

// The shapes the packer scans: column values, released records as canonical
// JSON, and lines of text.
std::string record(Draw& d, size_t i) {
  static const char* kCities[] = {"Springfield", "Shelbyville", "Ogdenville", "North Haverbrook", "Capital City"};
  static const char* kCodes[] = {"E11.9", "E08-E13 Diabetes mellitus", "I10", "J45.909", "Z00.00"};
  std::string hex32 = d.from("0123456789abcdef", 32);
  switch (d.below(12)) {
    case 0: return "u" + std::to_string(i) + "@example.org";
    case 1: return "+1 415 555 " + d.digits(4);
    case 2: return "19" + d.digits(2) + "-0" + d.digits(1) + "-1" + d.digits(1);
    case 3: return d.digits(5);
    case 4: return d.pick(kCodes);
    case 5: return d.pick(kCities);
    case 6: return std::to_string(d.below(100000));
    case 7:
      return "{\"city\":\"" + std::string(d.pick(kCities)) + "\",\"dob\":\"19" + d.digits(2) + "\",\"email\":\"[EMAIL_" + hex32 +
             "]\",\"icd10\":\"" + d.pick(kCodes) + "\",\"id\":\"" + std::to_string(i) + "\",\"phone\":\"[PHONE_" +
             d.from("0123456789abcdef", 32) + "]\",\"zip\":\"" + d.digits(3) + "\"}";
    case 8:
      return "{\"event\":\"login\",\"msg\":\"order " + std::to_string(i) + " shipped\",\"n\":" + d.digits(3) +
             ",\"user\":{\"email\":\"v" + std::to_string(i) + "@example.com\",\"id\":\"" + std::to_string(i) + "\"}}";
    case 9:
      return "note " + std::to_string(i) + ": the shipment arrived on time, call back at 212-555-" + d.digits(4);
    case 10: return "note " + std::to_string(i) + ": the shipment arrived on time and was signed for";
    default:
      return std::to_string(i) + ",u" + std::to_string(i) + "@example.org,+1 415 555 " + d.digits(4) + ",19" +
             d.digits(2) + "-0" + d.digits(1) + "-1" + d.digits(1) + "," + d.digits(5) + ",E" + d.digits(2) + "." +
             d.digits(1) + "," + d.digits(5) + ",Springfield";
  }
}

struct Category {
  const char* name;
  std::vector<std::string> texts;
};

std::vector<Category> corpus() {
  std::vector<Category> out;
  Draw d{20240611};
  auto add = [&](const char* name, size_t n, auto&& make) {
    Category c{name, {}};
    for (size_t i = 0; i < n; ++i) c.texts.push_back(make(i));
    out.push_back(std::move(c));
  };
  add("printable", 4000, [&](size_t) {
    return d.from(" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\t\n\r",
                  d.below(120));
  });
  add("bytes", 3000, [&](size_t) {
    std::string s;
    size_t n = d.below(60);
    for (size_t i = 0; i < n; ++i) {
      if (d.chance(85)) {
        s.push_back(static_cast<char>(32 + d.below(95)));
      } else if (d.chance(60)) {
        s += d.pick(kUnicode);
      } else {
        s.push_back(static_cast<char>(d.below(256)));
      }
    }
    return s;
  });
  add("tokens", 40000, [&](size_t) { return tokenText(d, 1 + d.below(24)); });
  add("numbers", 15000, [&](size_t) {
    std::string s;
    size_t n = 1 + d.below(12);
    for (size_t i = 0; i < n; ++i) {
      if (d.chance(60)) {
        s += d.digits(1 + d.below(6));
      } else if (d.chance(80)) {
        s += d.from(" .-()+ ", 1 + d.below(2));
      } else {
        s += d.from("abxGBDE:/#", 1 + d.below(2));
      }
    }
    return s;
  });
  add("encoded", 10000, [&](size_t) { return encoded(d); });
  add("unicode", 6000, [&](size_t) {
    std::string s;
    size_t n = 1 + d.below(12);
    bool plain = d.chance(60);
    for (size_t i = 0; i < n; ++i) {
      s += d.chance(35) ? std::string(kUnicode[d.below(plain ? kFoldingUnicode : std::size(kUnicode))])
                        : tokenText(d, 1, plain);
    }
    return s;
  });
  add("records", 30000, [&](size_t i) { return record(d, i); });
  add("long", 160, [&](size_t i) {
    // Both sides of the size above which scans look at the clock per row;
    // a few with bytes that refuse the whole text.
    size_t target = i < 140 ? 1000 + d.below(12000) : 100000 + d.below(150000);
    bool plain = i % 10 != 9;
    std::string s;
    while (s.size() < target) s += d.chance(20) ? encoded(d, plain) : tokenText(d, 8, plain) + "\n";
    return s;
  });
  return out;
}

struct Engines {
  std::vector<std::pair<const char*, Engine>> all;
  Engines() {
    all.emplace_back("default", *New(DefaultPolicy()));
    Policy us = DefaultPolicy();
    us.Packs = {"US"};
    us.Egress = {{"email", "warn"}, {"phone", "allow"}, {"ip_address", "block"}};
    all.emplace_back("us", *New(us));
    Policy eu = DefaultPolicy();
    eu.Packs = {"EU"};
    eu.MaxBytes = 4096;
    all.emplace_back("eu4k", *New(eu));
  }
};

std::string answer(const Engine& e, std::string_view text) {
  auto got = e.DetectSpans(Context::Background(), text);
  if (!got) return "refused " + got.error().text();
  std::string s = "ok";
  for (const Span& sp : *got) {
    s += " " + sp.kind + ":" + std::to_string(sp.start) + "-" + std::to_string(sp.end) + ":" + sp.action;
  }
  return s;
}

// Recorded from the engine before its prefilters and time checks were
// reworked; a change here is a change of what the engine finds.
struct Recorded {
  const char* category;
  const char* engine;
  const char* digest;
};
const Recorded kRecorded[] = {
    {"printable", "default", "2dc1cf0083daf3538c5b9cc67b355f28c2335d4886feca1e0dca0d5236f99440"},  // 4000 texts, 9 spans, 93 refused
    {"printable", "us", "557b3d76b6f4be50c6f650ea13b6b99c3a5186b8f8eed94d44ce82d597fe4b47"},  // 4000 texts, 9 spans, 93 refused
    {"printable", "eu4k", "2dc1cf0083daf3538c5b9cc67b355f28c2335d4886feca1e0dca0d5236f99440"},  // 4000 texts, 9 spans, 93 refused
    {"bytes", "default", "6a183a6d6306b4131b1250ad39488d0854165d08bf14e9e5582cad2903662694"},  // 3000 texts, 0 spans, 2578 refused
    {"bytes", "us", "6a183a6d6306b4131b1250ad39488d0854165d08bf14e9e5582cad2903662694"},  // 3000 texts, 0 spans, 2578 refused
    {"bytes", "eu4k", "6a183a6d6306b4131b1250ad39488d0854165d08bf14e9e5582cad2903662694"},  // 3000 texts, 0 spans, 2578 refused
    {"tokens", "default", "c9fc1d2164a09d6a6fd072301d021ee678c75aee1b63791719013103576bff6a"},  // 40000 texts, 44202 spans, 2142 refused
    {"tokens", "us", "b27398af30b1e9e83fe28b464c96c1b9a792934e6f892cf56067b5c1cebff04a"},  // 40000 texts, 42168 spans, 2160 refused
    {"tokens", "eu4k", "5ec26169c4f4b73f77bdaf2a0e9f2f5b4b11e58fc2c84cee0e876729724ab5ed"},  // 40000 texts, 42595 spans, 2165 refused
    {"numbers", "default", "e3028d24b092cc188c49ccdc00ff8c199de1be1de82ef143c03e635ea10988be"},  // 15000 texts, 639 spans, 0 refused
    {"numbers", "us", "659e0756a43ff7904b149ecdfa36c1fdc798aa5b382c12539061b285d827a0bc"},  // 15000 texts, 444 spans, 0 refused
    {"numbers", "eu4k", "8c479a9919c5f13d5c30db19a1cbefab8ccfd9dfce85eebe41569e58dea89be9"},  // 15000 texts, 483 spans, 0 refused
    {"encoded", "default", "c9f18b84edeab51524c3a8ee39fc4fca709ad7f10893aa10a6be316f19a11d44"},  // 10000 texts, 5366 spans, 133 refused
    {"encoded", "us", "2714771c54f1605cf5af0421dea1b4aa6f6d2a9cba3b452591ca2d6f35e6e028"},  // 10000 texts, 5060 spans, 136 refused
    {"encoded", "eu4k", "f99703606f70687c14db3a5fe8bd130f4bfd4bbda43a370659f08b46f9612974"},  // 10000 texts, 5122 spans, 136 refused
    {"unicode", "default", "11e995435d8f3700fb3a6fc41728e0bceecbde0883a111ea4162c2c96c93f638"},  // 6000 texts, 1784 spans, 3823 refused
    {"unicode", "us", "513c01d8d05347b3825962a5b90217e84c6e0239337ee0553cd4dae06c247e0b"},  // 6000 texts, 1709 spans, 3850 refused
    {"unicode", "eu4k", "155773a09f911c58dca532c138eafbdd289e9a8d99bc92430f4be6979779b9d1"},  // 6000 texts, 1705 spans, 3855 refused
    {"records", "default", "ec08f43d6767e6922e4f7eb38e4fba22f60399c84bd3763f7f753d36adb35e4a"},  // 30000 texts, 14976 spans, 0 refused
    {"records", "us", "6f49f148b834f2f4dab0fb13edac8e8694eafaa266eb4c0f8ea8bebc482decad"},  // 30000 texts, 14976 spans, 0 refused
    {"records", "eu4k", "ec08f43d6767e6922e4f7eb38e4fba22f60399c84bd3763f7f753d36adb35e4a"},  // 30000 texts, 14976 spans, 0 refused
    {"long", "default", "11be67e060beabd116b651eba1c7e31ff27856d503bf19d985e196858c7a6d05"},  // 160 texts, 3486 spans, 60 refused
    {"long", "us", "edc1b432decd0bcd3dad1e3e1b4cb3912d3ca6d0d43a7e5e08b59bf9e26688de"},  // 160 texts, 3309 spans, 60 refused
    {"long", "eu4k", "88eebfabcc38427707600de35a271bdd147f45ec27f7e512f90205bff25f352e"},  // 160 texts, 462 spans, 132 refused
};

TEST(Corpus, AnswersMatchRecordedDigests) {
  static const Engines engines;
  std::vector<Category> texts = corpus();
  size_t checked = 0;
  for (const Category& c : texts) {
    for (const auto& [engineName, engine] : engines.all) {
      std::string all;
      size_t spans = 0;
      size_t refused = 0;
      for (const std::string& t : c.texts) {
        std::string a = answer(engine, t);
        spans += static_cast<size_t>(std::count(a.begin(), a.end(), ':')) / 2;
        refused += a.starts_with("refused");
        all += a;
        all += '\n';
      }
      std::string digest = Sha256Hex(all);
      const Recorded* want = nullptr;
      for (const Recorded& r : kRecorded) {
        if (std::string_view(r.category) == c.name && std::string_view(r.engine) == engineName) want = &r;
      }
      // Printed in the form of the table above, to record it anew.
      std::printf("    {\"%s\", \"%s\", \"%s\"},  // %zu texts, %zu spans, %zu refused\n", c.name, engineName,
                  digest.c_str(), c.texts.size(), spans, refused);
      if (want == nullptr) {
        ADD_FAILURE() << "no recorded digest for " << c.name << " " << engineName;
        continue;
      }
      EXPECT_EQ(digest, want->digest) << c.name << " " << engineName;
      ++checked;
    }
  }
  EXPECT_EQ(checked, std::size(kRecorded));
}

TEST(Corpus, DISABLED_Dump) {
  static const Engines engines;
  for (const Category& c : corpus()) {
    for (const auto& [engineName, engine] : engines.all) {
      for (size_t i = 0; i < c.texts.size(); ++i) {
        std::printf("%s %s %zu %s\n", c.name, engineName, i, answer(engine, c.texts[i]).c_str());
      }
    }
  }
}

}  // namespace
}  // namespace vemra::scanning
