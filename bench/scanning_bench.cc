// Throughput of DetectSpans, the engine every kept value and record passes
// through: (a) 1 MiB of clean ASCII prose and records, (b) text dense with
// personal data, (c) short clean values (~40 bytes, cost per call), and the
// hostile 1 MiB inputs that must stay well under a second each. Then Egress
// on a 64 KiB chat body with a few personal values, beside DetectSpans over
// the same body and over its message texts alone. And the prefilter pass
// alone, 64 bytes at a time against a byte at a time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "scanning/internal.h"
#include "scanning/scanning.h"

namespace {

using namespace vemra;
using scanning::DefaultPolicy;
using scanning::Engine;
using scanning::New;

constexpr size_t kMiB = 1 << 20;

uint32_t nextRandom(uint32_t& seed) {
  seed = seed * 1103515245u + 12345u;
  return seed >> 8;
}

// n random lower-case hex digits, as a pseudonym's.
std::string hexDigits(uint32_t& seed, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back("0123456789abcdef"[nextRandom(seed) % 16]);
  return s;
}

std::string cleanText() {
  static const char* kWords[] = {
      "the", "quarterly", "report", "shows", "steady", "growth", "in", "regional", "sales", "while", "costs",
      "remained", "flat", "across", "most", "stores", "and", "the", "team", "expects", "demand", "to", "rise",
      "during", "spring", "as", "new", "products", "reach", "shelves", "customers", "asked", "for", "larger",
      "sizes", "delivery", "times", "improved", "after", "warehouse", "changes", "were", "made", "last", "year",
  };
  static const char* kCities[] = {"Springfield", "Riverton", "Lakeside", "Oakridge", "Fairview", "Brookfield"};
  static const char* kItems[] = {"blue widget", "garden hose", "desk lamp", "coffee mug", "rain jacket"};
  uint32_t seed = 42;
  std::string out;
  while (out.size() < kMiB) {
    // A paragraph of prose.
    for (int s = 0; s < 4; ++s) {
      int n = 8 + static_cast<int>(nextRandom(seed) % 10);
      for (int w = 0; w < n; ++w) {
        std::string word = kWords[nextRandom(seed) % std::size(kWords)];
        if (w == 0) word[0] = static_cast<char>(word[0] - 32);
        out += word;
        out += w + 1 == n ? ". " : " ";
      }
    }
    out += "\n";
    // A few records, as CSV and as JSON lines.
    for (int r = 0; r < 4; ++r) {
      unsigned id = 1000000 + nextRandom(seed) % 9000000;
      unsigned day = 1 + nextRandom(seed) % 28;
      unsigned cents = nextRandom(seed) % 100000;
      const char* city = kCities[nextRandom(seed) % std::size(kCities)];
      const char* item = kItems[nextRandom(seed) % std::size(kItems)];
      out += Format("%u,2024-03-%02u,%u.%02u,%s,%s\n", id, day, cents / 100, cents % 100, city, item);
      out += Format("{\"order\":%u,\"date\":\"2024-03-%02u\",\"store\":\"%s\",\"qty\":%u}\n", id, day, city,
                    1 + nextRandom(seed) % 20);
    }
  }
  out.resize(kMiB);
  return out;
}

std::string denseText() {
  uint32_t seed = 7;
  std::string out;
  const char* kFirst[] = {"alice", "bob", "carol", "dave", "erin", "frank"};
  while (out.size() < kMiB) {
    unsigned a = nextRandom(seed);
    unsigned b = nextRandom(seed);
    switch (a % 6) {
      case 0:
        out += Format("mail %s.%u@example.org; ", kFirst[b % 6], b % 1000);
        break;
      case 1:
        out += Format("tel (%03u) 555-%04u; ", 201 + b % 700, b % 10000);
        break;
      case 2:
        out += Format("ssn %03u-%02u-%04u; ", 100 + b % 600, 10 + b % 89, 1000 + b % 9000);
        break;
      case 3:
        out += "card 4111 1111 1111 1111; ";
        break;
      case 4:
        out += Format("host 10.%u.%u.%u; ", b % 250, (b >> 8) % 250, 1 + (b >> 16) % 250);
        break;
      default:
        out += Format("intl +4915%09u; ", b % 1000000000);
        break;
    }
  }
  out.resize(kMiB);
  // Do not end inside a value.
  out.resize(out.rfind(';') + 1);
  return out;
}

const Engine& engine() {
  static const Engine e = *New(DefaultPolicy());
  return e;
}

void scan(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto got = engine().DetectSpans(Context::Background(), text);
    if (!got) {
      state.SkipWithError("scan refused");
      return;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_CleanProseAndRecords(benchmark::State& state) {
  static const std::string text = cleanText();
  scan(state, text);
}
BENCHMARK(BM_CleanProseAndRecords)->Unit(benchmark::kMillisecond);

void BM_PiiDense(benchmark::State& state) {
  static const std::string text = denseText();
  scan(state, text);
  auto got = engine().DetectSpans(Context::Background(), text);
  state.counters["spans"] = got ? static_cast<double>(got->size()) : -1;
}
BENCHMARK(BM_PiiDense)->Unit(benchmark::kMillisecond);

void BM_ShortCleanValue(benchmark::State& state) {
  static const std::vector<std::string> values = {
      "Springfield store, aisle 12, blue widget", "Customer asked for a larger size in March",
      "2024-03-15 delivery confirmed by warehouse", "Order 4412907 shipped with garden hose",
  };
  size_t i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string& v = values[i++ % values.size()];
    auto got = engine().DetectSpans(Context::Background(), v);
    benchmark::DoNotOptimize(got);
    bytes += v.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ShortCleanValue)->Unit(benchmark::kMicrosecond);

void BM_ShortPiiValue(benchmark::State& state) {
  static const std::vector<std::string> values = {
      "contact bob.smith@example.org tomorrow", "call (201) 555-0123 after nine",
      "card 4111 1111 1111 1111 on file", "intl +4915112345678 mobile",
  };
  size_t i = 0;
  for (auto _ : state) {
    auto got = engine().DetectSpans(Context::Background(), values[i++ % values.size()]);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ShortPiiValue)->Unit(benchmark::kMicrosecond);

// What the packer scans, about four calls per record: column values and
// whole released records as canonical JSON, and lines of text. With seven
// threads at once, as the packer's workers scan.
const std::vector<std::string>& packerTexts() {
  static const std::vector<std::string> texts = [] {
    uint32_t seed = 11;
    std::vector<std::string> out;
    for (unsigned i = 0; i < 256; ++i) {
      unsigned r = nextRandom(seed);
      out.push_back(Format("u%u@example.org", i));
      out.push_back(Format("+1 415 555 %04u", r % 10000));
      out.push_back(Format("19%02u-0%u-1%u", 40 + r % 59, 1 + r % 9, r % 9));
      out.push_back(Format("%05u", 10000 + r % 89999));
      out.push_back(r % 2 ? "E11.9" : "Springfield");
      out.push_back("{\"city\":\"Springfield\",\"dob\":\"19" + std::to_string(40 + r % 59) + "\",\"email\":\"[EMAIL_" +
                    hexDigits(seed, 32) + "]\",\"icd10\":\"E08-E13 Diabetes mellitus\",\"id\":\"" + std::to_string(i) +
                    "\",\"phone\":\"[PHONE_" + hexDigits(seed, 32) + "]\",\"zip\":\"" + std::to_string(100 + r % 900) + "\"}");
      out.push_back(Format("note %u: the shipment arrived on time, call back at 212-555-%04u", i, r % 10000));
      out.push_back(Format("note %u: the shipment arrived on time and was signed for", i));
    }
    return out;
  }();
  return texts;
}

void BM_PackerTexts(benchmark::State& state) {
  const std::vector<std::string>& texts = packerTexts();
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ % texts.size()];
    auto got = engine().DetectSpans(Context::Background(), t);
    benchmark::DoNotOptimize(got);
    bytes += t.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PackerTexts)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(7)->UseRealTime();

// A pseudonym alone, as the sanitiser scans each one it releases: hex
// digits and letters side by side.
void BM_PseudonymToken(benchmark::State& state) {
  static const std::vector<std::string> tokens = [] {
    uint32_t seed = 5;
    std::vector<std::string> out;
    for (int i = 0; i < 256; ++i) out.push_back("[EMAIL_" + hexDigits(seed, 32) + "]");
    return out;
  }();
  size_t i = 0;
  for (auto _ : state) {
    auto got = engine().DetectSpans(Context::Background(), tokens[i++ % tokens.size()]);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_PseudonymToken)->Unit(benchmark::kNanosecond);

// The prefilter pass alone on each kind of the packer's texts (0 to 7, in
// the order above), 64 bytes at a time against a byte at a time, the two
// alternating within each iteration so that both meet the same machine.
void BM_PrefilterPass(benchmark::State& state) {
  const std::vector<std::string>& texts = packerTexts();
  const size_t kind = static_cast<size_t>(state.range(0));
  double seconds[2] = {0, 0};
  scanning::detail::ViewScan scan;
  if (!scanning::detail::scanTextWide(scan)) {
    state.SkipWithError("no AVX-512 VBMI here");
    return;
  }
  for (auto _ : state) {
    for (int wide = 0; wide < 2; ++wide) {
      const auto start = std::chrono::steady_clock::now();
      for (size_t i = kind; i < texts.size(); i += 8) {
        scan.reset(texts[i]);
        if (wide == 1) {
          scanning::detail::scanTextWide(scan);
        } else {
          scanning::detail::scanTextBytewise(scan);
        }
        benchmark::DoNotOptimize(scan.classSet);
      }
      seconds[wide] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  const double calls = static_cast<double>(state.iterations()) * static_cast<double>(texts.size() / 8);
  state.counters["bytewise_ns"] = seconds[0] * 1e9 / calls;
  state.counters["wide_ns"] = seconds[1] * 1e9 / calls;
}
BENCHMARK(BM_PrefilterPass)->DenseRange(0, 7);

// Hostile inputs of 1 MiB: each must finish well under one second.
std::string repeatTo(std::string_view unit) {
  std::string out;
  while (out.size() + unit.size() <= kMiB) out += unit;
  return out;
}

std::string hostile(int which) {
  uint32_t seed = 3;
  switch (which) {
    case 0:  // one long hex-and-colon run
      return repeatTo("fe80:0db8:");
    case 1:  // thousands of x@1.2.3.4
      return repeatTo("x@1.2.3.4 ");
    case 2:  // the same, without separators
      return repeatTo("x@1.2.3.4");
    case 3:  // dense phone-shaped digits
      return repeatTo("555-123-4567 ");
    case 4: {  // distinct international numbers, each needing a phone-number parse
      std::string out;
      while (out.size() < kMiB - 32) out += Format("+4915%09u ", nextRandom(seed) % 1000000000);
      return out;
    }
    case 5:  // digits and separators without end
      return repeatTo("1 2-3.4 (5) ");
    case 6:  // base64 runs just under the run limit, decoding to text
    {
      std::string run = Base64Encode(std::string(49000, 'a'));
      std::string out;
      while (out.size() + run.size() + 1 <= kMiB) out += run + " ";
      return out;
    }
    case 7:  // one base64 run over the limit (refused at once)
      return std::string(kMiB, 'A');
    case 8:  // spelled-out separators everywhere
      return repeatTo("a [at] b [dot] ");
    case 9:  // an unterminated key block
      return "-----BEGIN PRIVATE KEY-----\n" + repeatTo("QUJD\n").substr(0, kMiB - 40);
    default:  // percent runs
      return repeatTo("a%20b%2F");
  }
}

void BM_Hostile(benchmark::State& state) {
  const std::string text = hostile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto got = engine().DetectSpans(Context::Background(), text);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Hostile)->DenseRange(0, 10)->Unit(benchmark::kMillisecond)->Iterations(1);

// A chat request of 64 KiB: sixteen messages of prose and records, a few
// of them holding an e-mail address, a phone number or an IP address.
struct ChatBody {
  std::string body;
  std::string texts;  // the message contents end to end
};

const ChatBody& chatBody() {
  static const ChatBody chat = [] {
    const std::string prose = cleanText();
    const char* kPersonal[] = {" Write to alice.jones@example.org for details.", " Call (201) 555-0147 today.",
                               " The server at 10.20.30.40 answered.", " Or mail bob@example.com."};
    ChatBody c;
    c.body = R"({"model":"m-1","temperature":0.2,"messages":[)";
    size_t at = 0;
    for (int m = 0; m < 16; ++m) {
      std::string text = prose.substr(at, 3800);
      at += 3800;
      text.resize(text.rfind(' '));  // end on a word
      if (m % 4 == 1) text += kPersonal[m / 4];
      if (m > 0) c.body += ",";
      c.body += m == 0 ? R"({"role":"system","content":)" : m % 2 ? R"({"role":"user","content":)"
                                                                  : R"({"role":"assistant","content":)";
      json::AppendString(c.body, text, json::Escape::kStandard);
      c.body += "}";
      c.texts += text;
    }
    c.body += "]}";
    return c;
  }();
  return chat;
}

void BM_EgressChat64K(benchmark::State& state) {
  const std::string& body = chatBody().body;
  std::vector<uint8_t> key(32, 5);
  scanning::Session session = *scanning::NewSession(key);
  for (auto _ : state) {
    auto [result, status] = engine().Egress(Context::Background(), "openai.chat.v1", body, session);
    if (!status || result.Action != "redact") {
      state.SkipWithError("egress refused");
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_EgressChat64K)->Unit(benchmark::kMillisecond);

void BM_DetectSpansChat64K(benchmark::State& state) { scan(state, chatBody().body); }
BENCHMARK(BM_DetectSpansChat64K)->Unit(benchmark::kMillisecond);

void BM_DetectSpansChatTexts(benchmark::State& state) { scan(state, chatBody().texts); }
BENCHMARK(BM_DetectSpansChatTexts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
