#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "scanning/internal.h"
#include "scanning/regex.h"
#include "scanning/scanning.h"

namespace vemra::scanning::detail {
namespace {

// Fake tokens of the documented shapes: a deterministic filler over an
// alphabet, never a real secret.
std::string filler(std::string_view alphabet, size_t n, uint32_t seed = 7) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out.push_back(alphabet[(seed >> 16) % alphabet.size()]);
  }
  return out;
}
const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const std::string kUrlSafe = kAlnum + "_-";
const std::string kHexLower = "0123456789abcdef";

const EngineState& defaultEngine() {
  static const Engine e = *New(DefaultPolicy());
  return StateOf(e);
}

std::vector<std::string> hitsOf(std::string_view text, Kind kind, const EngineState& engine = defaultEngine()) {
  auto hits = detectASCII(engine, Context::Background(), text);
  EXPECT_TRUE(hits.has_value()) << text;
  std::vector<std::string> out;
  if (!hits) return out;
  for (const Hit& h : *hits) {
    if (h.kind == kind) out.emplace_back(text.substr(h.start, h.end - h.start));
  }
  return out;
}

struct RowCase {
  const char* why;
  std::string text;
  Kind kind;
  std::string want;  // the one hit of `kind`, or empty for none
};

void runRows(const std::vector<RowCase>& cases) {
  for (const RowCase& c : cases) {
    std::vector<std::string> got = hitsOf(c.text, c.kind);
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.why << ": " << (got.empty() ? "" : got[0]);
    } else {
      EXPECT_EQ(got, std::vector<std::string>{c.want}) << c.why;
    }
  }
}

TEST(DetectorRows, VendorCredentials) {
  std::string google = "AIza" + filler(kUrlSafe, 35);
  std::string stripe = "sk_live_" + filler(kAlnum, 24);
  std::string restricted = "rk_test_" + filler(kAlnum, 40);
  std::string webhook = "whsec_" + filler(kAlnum, 32);
  std::string slack = "https://hooks.slack.com/services/T" + filler(kAlnum, 8) + "/B" + filler(kAlnum, 8) + "/" +
                      filler(kAlnum, 24);
  std::string twilio = "SK" + filler(kHexLower, 32);
  std::string sendgrid = "SG." + filler(kUrlSafe, 22) + "." + filler(kUrlSafe, 43);
  std::string npm = "npm_" + filler(kAlnum, 36);
  std::string pypi = "pypi-AgEIcHlwaS5vcmc" + filler(kUrlSafe, 60);
  std::string azure = "DefaultEndpointsProtocol=https;AccountName=acct01;AccountKey=" + filler(kAlnum + "+/", 86) + "==";
  std::string aws = "AKIA" + filler("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16);
  std::string github = "ghp_" + filler(kAlnum, 36);
  std::string fine = "github_pat_" + filler(kAlnum + "_", 40);
  std::string anthropic = "sk-ant-" + filler(kUrlSafe, 40);
  std::string slackBot = "xoxb-" + filler("0123456789", 12) + "-" + filler(kAlnum, 24);
  runRows({
      {"google key after an equals sign", "key=" + google + " end", kCredential, google},
      {"google key alone", " " + google + " ", kCredential, google},
      {"google key one char long", " " + google + "x ", kCredential, ""},
      {"google key one char short", " " + google.substr(0, 38) + " ", kCredential, ""},
      {"stripe secret", " " + stripe + " ", kCredential, stripe},
      {"stripe restricted test", " " + restricted + " ", kCredential, restricted},
      {"stripe wrong mode", " sk_demo_" + filler(kAlnum, 24) + " ", kCredential, ""},
      {"stripe too short", " sk_live_" + filler(kAlnum, 23) + " ", kCredential, ""},
      {"webhook secret", " " + webhook + " ", kCredential, webhook},
      {"webhook too short", " whsec_" + filler(kAlnum, 31) + " ", kCredential, ""},
      {"slack webhook", " " + slack + " ", kCredential, slack},
      {"slack other path", " https://hooks.slack.com/other/" + filler(kAlnum, 24) + " ", kCredential, ""},
      {"twilio key id", " " + twilio + " ", kCredential, twilio},
      {"twilio one digit long", " " + twilio + "a ", kCredential, ""},
      {"twilio upper-case hex", " SK" + filler("0123456789ABCDEF", 32) + " ", kCredential, ""},
      {"sendgrid", " " + sendgrid + " ", kCredential, sendgrid},
      {"sendgrid one char long", " " + sendgrid + "x ", kCredential, ""},
      {"npm", " " + npm + " ", kCredential, npm},
      {"npm one char long", " " + npm + "x ", kCredential, ""},
      {"pypi", " " + pypi + " ", kCredential, pypi},
      {"pypi too short", " pypi-AgEIcHlwaS5vcmc" + filler(kUrlSafe, 49) + " ", kCredential, ""},
      {"azure connection string", " " + azure + " ", kCredential, azure},
      {"azure key too short",
       " DefaultEndpointsProtocol=https;AccountName=a;AccountKey=" + filler(kAlnum, 39) + " ", kCredential, ""},
      {"aws key id inside a word", "x" + aws + "x", kCredential, aws},
      {"aws key id too short", " AKIA" + filler("ABCDEFGHIJ", 15) + " ", kCredential, ""},
      {"github token", " " + github + " ", kCredential, github},
      {"github fine-grained", " " + fine + " ", kCredential, fine},
      {"github unknown type letter", " ghx_" + filler(kAlnum, 36) + " ", kCredential, ""},
      {"anthropic key", " " + anthropic + " ", kCredential, anthropic},
      {"slack bot token", " " + slackBot + " ", kCredential, slackBot},
      {"slack unknown type", " xoxz-" + filler(kAlnum, 20) + " ", kCredential, ""},
  });
}

TEST(DetectorRows, GenericCredentials) {
  std::string basic = "Basic " + Base64Encode("alice:" + filler(kAlnum, 12));
  std::string jwt = "eyJhbGciOiJIUzI1NiJ9." + filler(kUrlSafe, 30) + "." + filler(kUrlSafe, 43);
  runRows({
      {"quoted password", "cfg password = \"hunter2 x\" end", kCredential, "password = \"hunter2 x\""},
      {"escaped quote inside", R"(secret:"a\"b" c)", kCredential, R"(secret:"a\"b")"},
      {"unterminated quote runs to the end", "passwd='abc def", kCredential, "passwd='abc def"},
      {"dangling backslash at the end", "password=\"abc\\", kCredential, "password=\"abc\\"},
      {"json key", R"({"api_key": "k-123"})", kCredential, R"(api_key": "k-123")"},
      {"bare value stops at a comma", "access-token:tok123,next", kCredential, "access-token:tok123"},
      {"client secret starts at client", "client_secret=xyz", kCredential, "client_secret=xyz"},
      {"key word inside a longer word", "mypassword=abc", kCredential, "password=abc"},
      {"no assignment", "reset your password today", kCredential, ""},
      {"basic auth", "Authorization " + basic, kCredential, basic},
      {"basic without colon", " Basic " + Base64Encode("alicebob1234") + " ", kCredential, ""},
      {"basic not base64", " Basic abc ", kCredential, ""},
      {"bearer", " Bearer abcdefgh12345678 ", kCredential, "Bearer abcdefgh12345678"},
      {"bearer too short", " Bearer abc1234 ", kCredential, ""},
      {"jwt", " " + jwt + " ", kCredential, jwt},
      {"jwt two parts", " eyJabc.def ", kCredential, ""},
      {"database url", " postgres://app:pw1@db.example.com/x ", kCredential, "postgres://app:pw1@db.example.com/x"},
      {"mongodb srv", " mongodb+srv://u:p@h ", kCredential, "mongodb+srv://u:p@h"},
      {"database url without password", " postgres://app@db.example.com/x ", kCredential, ""},
  });
}

// Every mark that assigns a value to a key word, in every language's form
// (":" and "=", Go's ":=", the "=>" of PHP, Perl and Ruby), takes the value
// with the key word: a bare, a double-quoted and a single-quoted value, with
// and without spaces around the mark, the key quoted or not.
TEST(DetectorRows, EveryAssignmentMarkTakesTheValue) {
  const std::string marks[] = {"=", ":", ":=", "=>"};
  const std::string spaces[] = {"", " ", "  \t"};
  const std::string values[] = {"hunter2xyz", "\"hunter2 xyz\"", "'hunter2 xyz'"};
  std::vector<RowCase> cases;
  std::vector<std::string> whys;
  whys.reserve(std::size(kCredentialKeyWords) * std::size(marks) * std::size(spaces) * std::size(values) * 2);
  for (std::string_view word : kCredentialKeyWords) {
    for (const std::string& mark : marks) {
      for (const std::string& space : spaces) {
        for (const std::string& value : values) {
          for (const std::string quote : {"", "'"}) {
            const std::string assignment =
                std::string(word) + quote + space + mark + space + value;
            whys.push_back(std::string(word) + " " + mark);
            cases.push_back({whys.back().c_str(), "cfg " + quote + assignment + " end", kCredential, assignment});
          }
        }
      }
    }
  }
  runRows(cases);
}

// A member name reads as a credential key exactly when the scan of a JSON
// object under it finds a credential, whatever the value.
TEST(DetectorRows, CredentialKeyNames) {
  struct Case {
    std::string name;
    bool key;
    const char* why;
  };
  std::vector<Case> cases = {
      {"password", true, "key word"},
      {"userpassword", true, "run together with other letters"},
      {"dbpassword", true, "run together"},
      {"clientsecret", true, "client secret without separator"},
      {"appsecret", true, "secret at the end"},
      {"prior_authorization", true, "after a separator"},
      {"http_authorization", true, "after a separator"},
      {"headers.Authorization", true, "dotted member, any letter case"},
      {"API-Key", true, "optional separator of a key word"},
      {"access_token", true, "key word with separator"},
      {"note password=x", true, "an assignment inside the name"},
      {"\xef\xbd\x90" "assword", true, "folded full-width letter"},
      {"authorization_code", false, "key word not at the end"},
      {"passwordhint", false, "key word not at the end"},
      {"password ", false, "white space before the quote"},
      {"token", false, "not a key word of the detector"},
      {"note", false, "plain"},
      {"", false, "empty"},
  };
  // Every key word, so that the windows of the row cannot leave one out.
  for (std::string_view word : kCredentialKeyWords) cases.push_back({"my" + std::string(word), true, "each key word"});
  const Engine engine = *New(DefaultPolicy());
  for (const Case& c : cases) {
    EXPECT_EQ(CredentialKeyName(c.name), c.key) << c.why << ": " << c.name;
    for (std::string_view value : {"\"approved\"", "\"\"", "null"}) {
      const std::string text = "{\"" + c.name + "\":" + std::string(value) + "}";
      auto spans = engine.DetectSpans(Context::Background(), text);
      ASSERT_TRUE(spans.has_value()) << text;
      bool credential = std::any_of(spans->begin(), spans->end(), [](const Span& s) { return s.kind == "credential"; });
      EXPECT_EQ(credential, c.key) << c.why << ": " << text;
    }
  }
}

// A text folds to the view a scan reads, or to nothing when it cannot.
TEST(DetectorRows, FoldedText) {
  const struct {
    std::string text;
    std::optional<std::string> folded;
    const char* why;
  } cases[] = {
      {"user password", "user password", "plain ASCII stays"},
      {"\xef\xbd\x90\xef\xbd\x81\xef\xbd\x93\xef\xbd\x93 1", "pass 1", "full-width letters"},
      {"pass\xe2\x80\x8bword", "password", "a zero-width space goes"},
      {"Stra\xc3\x9f" "e", std::nullopt, "a letter outside ASCII"},
      {"a\xff", std::nullopt, "invalid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldedText(c.text), c.folded) << c.why;
}

TEST(DetectorRows, PrivateKeyBlock) {
  std::string body = filler(kAlnum, 64) + "\n" + filler(kAlnum, 64) + "\n";
  std::string block = "-----BEGIN RSA PRIVATE KEY-----\n" + body + "-----END RSA PRIVATE KEY-----";
  runRows({
      {"rsa block", "x\n" + block + "\ntail", kPrivateKey, block},
      {"plain label",
       "-----BEGIN PRIVATE KEY-----\n" + body + "-----END PRIVATE KEY-----",
       kPrivateKey,
       "-----BEGIN PRIVATE KEY-----\n" + body + "-----END PRIVATE KEY-----"},
      {"unterminated block runs to the end", "a -----BEGIN EC PRIVATE KEY-----\n" + body, kPrivateKey,
       "-----BEGIN EC PRIVATE KEY-----\n" + body},
      {"public key is not private", "-----BEGIN PUBLIC KEY-----\n" + body + "-----END PUBLIC KEY-----", kPrivateKey,
       ""},
  });
  // Two blocks are two hits: the block ends at its first end marker.
  std::string two = block + "\n" + block;
  EXPECT_EQ(hitsOf(two, kPrivateKey), (std::vector<std::string>{block, block}));
}

// The edges of a key block that runs on over the lines of a file: offsets
// of the text as given, markers as the scan sees them.
TEST(KeyBlockEdges, MarkersAsTheScanSeesThem) {
  constexpr size_t kNone = std::string_view::npos;
  const std::string begin = "-----BEGIN PRIVATE KEY-----";
  const std::string end = "-----END PRIVATE KEY-----";
  const std::string wide = "\xef\xbc\x8d";  // a fullwidth hyphen-minus, which folds to "-"
  std::string wideBegin;
  for (int i = 0; i < 5; ++i) wideBegin += wide;
  wideBegin += "BEGIN EC PRIVATE KEY" + wideBegin;
  struct Case {
    const char* why;
    std::string text;
    size_t first_end;
    bool leaves_open;
  };
  const Case cases[] = {
      {"no marker", "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49", kNone, false},
      {"a begin line opens", begin, kNone, true},
      {"after a log prefix", "2024-05-01 key " + begin, kNone, true},
      {"white space after it", begin + " \r\n", kNone, true},
      {"a line of a list of lines", "  \"" + begin + "\",", kNone, true},
      {"a begin inside its line opens nothing", "see " + begin + " in the wiki", kNone, false},
      {"a C or JavaScript string's close", "  \"" + begin + "\\n\" +", kNone, true},
      {"a Python list's item", "    '" + begin + "',", kNone, true},
      {"the first body line glued to it", begin + "MIGHAgEAMBMGByqGSM49", kNone, true},
      {"a word after it is a mention", begin + " MIGHAgEAMBMGByqGSM49", kNone, false},
      {"a begin with body lines after it", begin + "\nMIGHAgEAMBMGByqGSM49", kNone, false},
      {"an end line closes", end + " tail", end.size(), false},
      {"each label", "-----END OPENSSH PRIVATE KEY-----", 33, false},
      {"a whole block leaves nothing open", begin + "\nAAAA\n" + end, begin.size() + 6 + end.size(), false},
      {"an end then a begin", end + " " + begin, end.size(), true},
      {"a begin then an end then a begin", begin + end + begin, begin.size() + end.size(), true},
      {"a public key is no key", "-----BEGIN PUBLIC KEY-----", kNone, false},
      {"lower case is no marker", "-----begin private key-----", kNone, false},
      {"folded look-alikes", "x " + wideBegin, kNone, true},
      {"an end in look-alikes, mapped back",
       wideBegin.substr(0, 15) + "END PRIVATE KEY" + wideBegin.substr(0, 15) + "!", 45, false},
      {"a text that does not fold is read as it is", "\x01" + begin, kNone, true},
      {"small hyphen-minus look-alikes", "\xef\xb9\xa3\xef\xb9\xa3\xef\xb9\xa3\xef\xb9\xa3\xef\xb9\xa3" "BEGIN PRIVATE KEY-----",
       kNone, true},
      {"hyphens split by a zero-width space", "--\xe2\x80\x8b---BEGIN PRIVATE KEY-----", kNone, true},
      {"letters outside ASCII, no hyphen", "Z\xc3\xbcrich caf\xc3\xa9 MIGHAgEAMBMG", kNone, false},
  };
  for (const Case& c : cases) {
    KeyBlockEdges e = FindKeyBlockEdges(c.text);
    EXPECT_EQ(e.first_end, c.first_end) << c.why;
    EXPECT_EQ(e.leaves_open, c.leaves_open) << c.why;
    // The cheap test never misses a marker the fold shows.
    const bool marked = e.leaves_open || e.first_end != kNone;
    if (marked) {
      EXPECT_TRUE(MayHoldKeyMarker(c.text)) << c.why;
    }
  }
  EXPECT_FALSE(MayHoldKeyMarker("MIGHAgEAMBMGByqGSM49AgEGCCqGSM49"));
  EXPECT_FALSE(MayHoldKeyMarker("Z\xc3\xbcrich caf\xc3\xa9 - one hyphen"));
  // The scan sees the look-alike begin line as the block it opens.
  auto spans = New(DefaultPolicy())->DetectSpans(Context::Background(), "x " + wideBegin);
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 1u);
  EXPECT_EQ((*spans)[0].kind, "private_key");
}

// The cheap test never misses a marker the search finds: every marker form
// the fold reads as a marker, each checked by the search itself.
TEST(KeyBlockEdges, CheapTestSeesEveryMarkerTheSearchFinds) {
  auto utf8 = [](char32_t c) {
    std::string s;
    AppendRune(s, c);
    return s;
  };
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  std::vector<std::pair<std::string, std::string>> hyphens = {{"hyphen-minus", "-----"}};
  for (const std::string& h : foldedHyphens()) hyphens.push_back({"folded hyphen", repeat(h, 5)});
  for (const std::string& z : droppedByFold()) hyphens.push_back({"split by a dropped character", "--" + z + "---"});
  hyphens.push_back({"mixed", "-" + foldedHyphens().back() + "---"});
  // Letters as they are, full-width, and as the look-alikes the fold maps.
  const std::pair<char, char32_t> kLookAlike[] = {{'A', 0x0410}, {'B', 0x0412}, {'C', 0x0421}, {'E', 0x0415},
                                                  {'H', 0x041D}, {'I', 0x0399}, {'K', 0x041A}, {'M', 0x041C},
                                                  {'N', 0x039D}, {'O', 0x041E}, {'P', 0x0420}, {'T', 0x0422}};
  auto letters = [&](std::string_view text, int form) {
    std::string out;
    for (char c : text) {
      char32_t r = static_cast<char32_t>(c);
      if (form == 1 && c >= 'A' && c <= 'Z') r = 0xFF21 + static_cast<char32_t>(c - 'A');
      for (auto [from, to] : kLookAlike) {
        if (form == 2 && c == from) r = to;
      }
      out += utf8(r);
    }
    return out;
  };
  const std::string kAround[] = {"", "2024-05-01 key: ", "Z\xc3\xbcrich ", "\x01"};
  int found = 0, cases = 0;
  for (const auto& [why, h] : hyphens) {
    for (const char* word : {"BEGIN ", "END "}) {
      for (const char* label : {"", "RSA ", "EC ", "OPENSSH ", "DSA ", "ENCRYPTED "}) {
        for (int form = 0; form < 3; ++form) {
          const std::string marker = h + letters(std::string(word) + label + "PRIVATE KEY", form) + h;
          for (const std::string& around : kAround) {
            // A begin marker opens a block only at the end of its text;
            // an end marker ends one wherever it stands.
            const std::string text = around + marker + (std::string_view(word) == "END " ? " tail" : "");
            KeyBlockEdges e = keyBlockEdges(text);
            const bool marked = e.leaves_open || e.first_end != std::string_view::npos;
            ++cases;
            found += marked ? 1 : 0;
            if (marked) {
              EXPECT_TRUE(MayHoldKeyMarker(text)) << why << ", letter form " << form << ": " << text;
            }
            if (around.empty()) {
              EXPECT_TRUE(marked) << why << ", letter form " << form << ": " << text;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(found, cases / 2);
  // A run of hyphens in plain ASCII is a marker only where the marker is.
  const std::pair<const char*, bool> kRuns[] = {
      {"----- shipped -----", false},
      {"-----BEGIN PUBLIC KEY-----", false},
      {"-------------------- ", false},
      {"-----begin private key-----", false},
      {"id,-----BEGIN RSA PRIVATE KEY-----,x", true},
      {"Z\xc3\xbcrich ----- shipped -----", true},  // outside ASCII the run alone decides
  };
  for (const auto& [text, may] : kRuns) EXPECT_EQ(MayHoldKeyMarker(text), may) << text;
}

// The characters the fold reads as a hyphen are kept as data: they are the
// normaliser's, asked about every code point.
TEST(KeyBlockEdges, FoldedHyphensAreTheNormalisersOwn) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFKCInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  std::vector<std::string> want;
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    icu::UnicodeString d;
    if (!norm->getDecomposition(c, d) || d.indexOf(static_cast<char16_t>('-')) < 0) continue;
    std::string s;
    AppendRune(s, static_cast<char32_t>(c));
    want.push_back(std::move(s));
  }
  EXPECT_EQ(foldedHyphens(), want);
}

TEST(DetectorRows, PersonalData) {
  runRows({
      {"email", "mail bob.smith+tag@mail.example.org now", kEmail, "bob.smith+tag@mail.example.org"},
      {"email ends inside a longer label", "x@ab.cd9", kEmail, "x@ab.cd"},
      {"email without dot", "bob@localhost", kEmail, ""},
      {"phone us", "call (201) 555-0123 now", kPhone, "(201) 555-0123"},
      {"phone too short", "call 555-0123 now", kPhone, ""},
      {"card", "card 4111 1111 1111 1111 ok", kPaymentCard, "4111 1111 1111 1111"},
      {"card wrong check digit", "card 4111 1111 1111 1112 ok", kPaymentCard, ""},
      {"card all zero", "0000000000000000000", kPaymentCard, ""},
      {"ssn", "ssn 123-45-6789.", kUsSsn, "123-45-6789"},
      {"ssn area 000", "000-12-3456", kUsSsn, ""},
      {"ssn area 666", "666-12-3456", kUsSsn, ""},
      {"ssn area 9xx", "900-12-3456", kUsSsn, ""},
      {"ssn group 00", "123-00-4567", kUsSsn, ""},
      {"ssn serial 0000", "123-45-0000", kUsSsn, ""},
      {"sin", "sin 046 454 286", kCaSin, "046 454 286"},
      {"sin wrong check digit", "sin 046 454 287", kCaSin, ""},
      {"iban grouped", "iban DE89 3704 0044 0532 0130 00 ok", kEuIban, "DE89 3704 0044 0532 0130 00"},
      {"iban lower case", "de89370400440532013000", kEuIban, "de89370400440532013000"},
      {"iban digit changed", "DE89 3704 0044 0532 0130 01", kEuIban, ""},
      {"iban country outside the table", "CH93 0076 2011 6238 5295 7", kEuIban, ""},
      {"aba", "routing 011000015", kAbaRouting, "011000015"},
      {"aba prefix 13", "routing 131000015", kAbaRouting, ""},
      {"nino", "AB123456C", kUkNino, "AB123456C"},
      {"nino spaced", "ab 12 34 56 c", kUkNino, "ab 12 34 56 c"},
      {"nino prefix GB", "GB123456C", kUkNino, ""},
      {"nino letter Q", "QQ123456C", kUkNino, ""},
      {"nino suffix E", "AB123456E", kUkNino, ""},
      {"nhs", "nhs 943 476 5919", kUkNhs, "943 476 5919"},
      {"nhs all zero", "0000000000", kUkNhs, ""},
      {"aadhaar", "2345 6789 0124", kInAadhaar, "2345 6789 0124"},
      {"aadhaar check digit", "2345 6789 0125", kInAadhaar, ""},
      {"aadhaar leading 1", "1345 6789 0124", kInAadhaar, ""},
      {"restricted marker", "DO NOT TRAIN on this", kRestricted, "DO NOT TRAIN"},
      {"restricted hyphens", "do-not-train", kRestricted, "do-not-train"},
      {"restricted word", "x Confidential y", kRestricted, "Confidential"},
      {"restricted inside a word", "untrained NOTRAINING", kRestricted, ""},
  });
}

TEST(DetectorRows, PhoneValidatorRow) {
  runRows({
      {"international without separators", "tel +4915112345678", kPhone, "+4915112345678"},
      {"international too few digits", "tel +1234567", kPhone, ""},
      {"spaced", "tel 55 1234 5678", kPhone, "55 1234 5678"},
      {"invalid number", "tel +10000000000", kPhone, ""},
  });
  // The uk_nhs hit inside a longer phone number with a prefix is dropped;
  // the one with the same start stays.
  EXPECT_TRUE(hitsOf("+44 943 476 5919", kUkNhs).empty());
  EXPECT_EQ(hitsOf("+44 943 476 5919", kPhone), std::vector<std::string>{"+44 943 476 5919"});
  EXPECT_EQ(hitsOf("943 476 5919", kUkNhs), std::vector<std::string>{"943 476 5919"});
}

TEST(DetectorRows, PacksSwitchRowsOff) {
  Policy p = DefaultPolicy();
  p.Packs = {"CA", "EU"};
  Engine noUS = *New(p);
  EXPECT_TRUE(hitsOf("123-45-6789", kUsSsn, StateOf(noUS)).empty());
  EXPECT_TRUE(hitsOf("routing 011000015", kAbaRouting, StateOf(noUS)).empty());
  p.Packs = {"US"};
  Engine usOnly = *New(p);
  EXPECT_TRUE(hitsOf("DE89 3704 0044 0532 0130 00", kEuIban, StateOf(usOnly)).empty());
  EXPECT_TRUE(hitsOf("sin 046 454 286", kCaSin, StateOf(usOnly)).empty());
  // Always on, whatever the packs.
  EXPECT_FALSE(hitsOf("2345 6789 0124", kInAadhaar, StateOf(usOnly)).empty());
}

TEST(SegmentRows, HomePath) {
  runRows({
      {"linux home", "/home/alice/x", kHomePath, "alice"},
      {"mac home at the end", "see /Users/bob", kHomePath, "bob"},
      {"windows home", "C:\\Users\\carol\\Desktop", kHomePath, "carol"},
      {"escaped windows home", R"("C:\\Users\\dave\\x")", kHomePath, "dave"},
      {"service account root", "/home/root/", kHomePath, ""},
      {"service account ubuntu", "/home/ubuntu", kHomePath, ""},
      {"service account any case", "/home/Jenkins/", kHomePath, ""},
      {"all users", "C:\\Users\\All Users\\x", kHomePath, ""},
      {"colon after the name", "/home/alice:", kHomePath, ""},
      {"prefix is case-sensitive", "/HOME/alice/", kHomePath, ""},
  });
}

TEST(SegmentRows, IpAddress) {
  runRows({
      {"dotted", "host 10.1.2.3 up", kIpAddress, "10.1.2.3"},
      {"end of a sentence", "host 10.1.2.3.", kIpAddress, "10.1.2.3"},
      {"loopback", "127.0.0.1", kIpAddress, ""},
      {"unspecified", "0.0.0.0", kIpAddress, ""},
      {"broadcast", "255.255.255.255", kIpAddress, ""},
      {"leading zero", "010.1.2.3", kIpAddress, ""},
      {"field above 255", "10.1.2.256", kIpAddress, ""},
      {"version word", "version 1.2.3.4", kIpAddress, ""},
      {"version assignment", "Version=\"1.2.3.4\"", kIpAddress, ""},
      {"version suffix", "v=1.2.3.4-beta", kIpAddress, ""},
      {"five fields", "1.2.3.4.5", kIpAddress, ""},
      {"after a letter", "x1.2.3.4", kIpAddress, ""},
      {"after an at sign", "bob@10.1.2.3", kIpAddress, ""},
      {"ssh command", "ssh deploy@10.1.2.3", kIpAddress, "10.1.2.3"},
      {"ssh on a later line", "x\n  ssh deploy@10.1.2.3", kIpAddress, "10.1.2.3"},
      {"ssh not at the line start", "run ssh deploy@10.1.2.3", kIpAddress, ""},
      {"clock time", "12:34:56", kIpAddress, ""},
      {"two groups", "fe80::1", kIpAddress, ""},
      {"ipv6", "addr 2001:db8::1 up", kIpAddress, "2001:db8::1"},
      {"ipv6 loopback", "0:0:0:0:0:0:0:1", kIpAddress, ""},
      {"ipv6 unspecified", "0:0:0::0", kIpAddress, ""},
  });
}

TEST(Validators, Checksums) {
  EXPECT_TRUE(luhn("4111-1111-1111-1111"));
  EXPECT_FALSE(luhn("4111111111111112"));
  EXPECT_FALSE(luhn("00000000000"));
  EXPECT_FALSE(luhn("42"));          // under nine digits
  EXPECT_FALSE(luhn("4111x111111111111"));  // not a digit, space or hyphen
  EXPECT_TRUE(iban("GB82 WEST 1234 5698 7654 32"));
  EXPECT_FALSE(iban("GB82 WEST 1234 5698 7654 33"));
  EXPECT_FALSE(iban("GB82 WEST 1234 5698 7654 3"));  // length of the country
  EXPECT_FALSE(iban("GB8"));
  EXPECT_TRUE(validABA("011000015"));
  EXPECT_TRUE(validABA("021000021"));
  EXPECT_FALSE(validABA("011000016"));  // weighted sum
  EXPECT_FALSE(validABA("131000015"));  // prefix 13
  EXPECT_FALSE(validABA("000000000"));
  EXPECT_TRUE(validNHS("943 476 5919"));
  EXPECT_FALSE(validNHS("943 476 5918"));
  EXPECT_FALSE(validNHS("0000000000"));
  EXPECT_TRUE(validAadhaar("498372615405"));
  EXPECT_FALSE(validAadhaar("498372615406"));
  EXPECT_FALSE(validAadhaar("098372615405"));  // first digit 0
  EXPECT_TRUE(validNINO("ab 123456 c"));
  EXPECT_FALSE(validNINO("DA123456C"));  // D is no first letter
  EXPECT_FALSE(validNINO("AO123456C"));  // O is no second letter
  EXPECT_TRUE(validSSN("123-45-6789"));
  EXPECT_FALSE(validSSN("123456789"));
  EXPECT_TRUE(basicAuth("Basic " + Base64Encode("a:b")));
  EXPECT_FALSE(basicAuth("Basic " + Base64Encode("a:b") + " extra"));
}

TEST(Validators, DecimalDigits) {
  EXPECT_EQ(decimalDigits("12 3-4"), "1234");
  EXPECT_EQ(decimalDigits(""), "");
  EXPECT_FALSE(decimalDigits("12.3").has_value());
}

TEST(Validators, IbanCandidate) {
  std::string p = ibanCandidate();
  EXPECT_TRUE(p.starts_with("(?i)\\b(?:AT[0-9]{2}(?: ?[A-Z0-9]){16}|BE[0-9]{2}(?: ?[A-Z0-9]){12}|")) << p;
  EXPECT_TRUE(p.ends_with("|PT[0-9]{2}(?: ?[A-Z0-9]){21})\\b")) << p;
}

}  // namespace
}  // namespace vemra::scanning::detail

namespace vemra::scanning::detail {
namespace {

// The windows only decide where a row's pattern runs; they must never change
// what it finds. Oracle: every row run over the whole text.
std::vector<Hit> wholeTextHits(const EngineState& engine, std::string_view text) {
  std::vector<Hit> hits;
  for (const DetectorRow& row : tables().detectors) {
    if (row.pack != 0 && (engine.packs & row.pack) == 0) continue;
    forEachMatch(*row.pattern, text, 0, text.size(), [&](size_t s, size_t e) {
      if (row.validate == nullptr || row.validate(text.substr(s, e - s))) hits.push_back({s, e, row.kind});
      return true;
    });
  }
  for (const SegmentRow& row : tables().segments) {
    forEachMatch(
        *row.pattern, text, 0, text.size(),
        [&](size_t s, size_t e) {
          if (row.validate(text, s, e)) hits.push_back({s, e, row.kind});
          return true;
        },
        row.group);
  }
  return hits;
}

std::vector<Hit> canonical(std::vector<Hit> hits) {
  auto less = [](const Hit& a, const Hit& b) {
    return std::tie(a.start, a.end, a.kind) < std::tie(b.start, b.end, b.kind);
  };
  std::sort(hits.begin(), hits.end(), less);
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  return hits;
}

// Pieces that every row, literal and number run of the prefilters meets.
const char* const kTokens[] = {
    "0",     "1",    "4",      "9",     "12",    "555",   "2345",  "4111", " ",      "  ",    "-",     ".",
    ":",     "::",   "@",      "(",     ")",     "+",     "/",     "\\",   "\n",     "=",     "\"",    "'",
    "a",     "f",    "x",      "Z",     "AB",    "DE",    "89",    "GB",   "ab",     "SK",    "AKIA",  "ASIA",
    "sk-",   "ghp_", "xoxb-",  "npm_",  "AIza",  "eyJ",   "SG.",   "%",    "%41",    "%2",    "0x",    "hex:",
    "ssh ",  "user", "version ", "/home/", "/Users/", "C:\\Users\\", "password", "secret", "api_key", "client_",
    "basic ", "Bearer ", "do not train", "confidential", "postgres://", "://", "_live_", "mail.com", "==",
    "-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----", "10.1.2.3", "2001:db8", "943 476 5919",
    "046 454 286", "+44 ", "011000015", "AB 12 34 56 C", "ab123456d", "CE 12 34 56D", "CD 12 34", "1.2.3",
    // Bare digits against word bytes, as in hex digests and ids.
    "_", "be", "b", "123456789", "4111111111111111", "4012888888881881", "9f",
  };
TEST(DetectorRows, WindowsMatchWholeTextOracle) {

  uint32_t seed = 1;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  const EngineState& engine = defaultEngine();
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    size_t tokens = 1 + next() % 40;
    for (size_t i = 0; i < tokens; ++i) text += kTokens[next() % std::size(kTokens)];
    auto got = detectASCII(engine, Context::Background(), text);
    ASSERT_TRUE(got.has_value()) << Quote(text);
    std::vector<Hit> want = wholeTextHits(engine, text);
    // The same rule between NHS and phone hits applies to both.
    std::vector<Hit> wantKept = canonical(want);
    std::vector<Hit> gotKept = canonical(*got);
    std::vector<Hit> phones;
    for (const Hit& h : wantKept) {
      if (h.kind == kPhone) phones.push_back(h);
    }
    std::erase_if(wantKept, [&](const Hit& h) {
      return h.kind == kUkNhs && std::any_of(phones.begin(), phones.end(), [&](const Hit& p) {
               return p.start < h.start && p.end >= h.end;
             });
    });
    ASSERT_EQ(gotKept, wantKept) << Quote(text);
  }
}

// Everything a prefilter pass leaves in a ViewScan, for comparing two.
auto passResult(const ViewScan& v) {
  std::vector<std::tuple<size_t, size_t, size_t, size_t>> runs;
  for (const ViewScan::NumberRun& r : v.numberRuns) runs.emplace_back(r.start, r.end, r.digits, r.dots);
  return std::make_tuple(v.classSet, v.literalMask, v.caseHits, v.foldHits, v.mostDigits, v.mostDots, runs,
                         v.letterPairs);
}

TEST(ViewScanPasses, WideGivesTheBytewiseScan) {
  ViewScan probe;
  probe.reset("x");
  if (!scanTextWide(probe)) GTEST_SKIP() << "no AVX-512 VBMI here";
  uint32_t seed = 3;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  // Bytes outside ASCII and controls, among the pieces; and texts of every
  // length around the 64-byte blocks, so that runs, pairs and literals
  // straddle them.
  static const char* kOdd[] = {"\xc3\xa9", "\x80", "\xff", "\t", "\x01", "\x7f", "\xe2\x80\x8b"};
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    const size_t want = round < 400 ? static_cast<size_t>(round) : next() % 400;
    while (text.size() < want) {
      text += next() % 16 == 0 ? kOdd[next() % std::size(kOdd)] : kTokens[next() % std::size(kTokens)];
    }
    if (round < 400) text.resize(want);
    ViewScan bytewise;
    bytewise.reset(text);
    scanTextBytewise(bytewise);
    ViewScan wide;
    wide.reset(text);
    ASSERT_TRUE(scanTextWide(wide));
    ASSERT_EQ(passResult(wide), passResult(bytewise)) << Quote(text);
  }
  // Reused from text to text, as each thread's is.
  ViewScan reused;
  for (std::string_view text : {"call 555 123 4567 now", "", "AKIA and 12345678 and pass", "1"}) {
    ViewScan fresh;
    fresh.reset(text);
    scanTextBytewise(fresh);
    reused.reset(text);
    ASSERT_TRUE(scanTextWide(reused));
    ASSERT_EQ(passResult(reused), passResult(fresh)) << Quote(text);
  }
}

}  // namespace
}  // namespace vemra::scanning::detail
