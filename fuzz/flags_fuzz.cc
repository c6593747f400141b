// The command-line flag parser and the table layout on any words: no
// crash, and every accepted integer is its own decimal text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/cmd/vemra-data/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      args.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  bool b = false;
  std::string s;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  const vemra::cli::Flag flags[] = {{"b", &b, "bool"}, {"s", &s, "text"}, {"i", &i, "int"}, {"u", &u, "uint"},
                                    {"d", &d, "float"}};
  std::string messages;
  (void)vemra::cli::ParseFlags("fuzz", flags, args, vemra::StringWriter(&messages));
  for (const std::string& a : args) {
    // An integer is accepted only in its own decimal form (a "+" aside, and
    // "-0"), so no text can be read in another base.
    if (auto v = vemra::cli::ParseInt(a)) {
      std::string plain = a[0] == '+' ? a.substr(1) : a;
      if (plain == "-0") plain = "0";
      if (std::to_string(*v) != plain) abort();
    }
    if (auto v = vemra::cli::ParseUint(a)) {
      if (std::to_string(*v) != a) abort();
    }
    (void)vemra::cli::ParseFloat(a);
  }
  std::string laid = vemra::cli::AlignColumns(input);
  size_t ends = 0, laidEnds = 0;
  for (char c : input) ends += c == '\n' || c == '\f';
  for (char c : laid) laidEnds += c == '\n';
  if (ends != laidEnds) abort();
  return 0;
}
