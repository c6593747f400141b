/*
 * Checks that the spelling of a bundle's record lines does not affect verification. The test
 * verifies a package, rewrites each record line in an equivalent but non-canonical form, puts the
 * bundle back and verifies once more, then compares both sets of output files.
 */
#include "platform/tidewell/verifykit/fixture_test.h"

namespace vemra::verifykit::testing {
namespace {

// Bundle lines that are valid but not canonical take the strict reading and
// verify exactly as their canonical forms do.
TEST_F(VerifyTest, NonCanonicalRecordLinesVerifyAsTheirCanonicalForms) {
  MakePackage("pkg");
  Report r;
  ASSERT_TRUE(VerifyPackage(Context::Background(), Path("pkg"), seller_, Path("canonical"), &r).has_value());
  const std::string bundle = Plaintext("pkg");
  std::string rewritten = bundle.substr(0, bundle.find('\n') + 1);
  int lines = 0;
  // The rewritten text starts as the header line alone, so its size is also the offset of the
  // first record.
  for (size_t at = rewritten.size(); at < bundle.size(); ++lines) {
    size_t nl = bundle.find('\n', at);
    format::BundleLine bl;
    ASSERT_TRUE(format::Decode(bundle.substr(at, nl - at), &bl).has_value());
    at = nl + 1;
    // Fields and members in reverse order, white space, a needless escape.
    std::string line = "{\"r\": { ";
    for (auto it = bl.r->rbegin(); it != bl.r->rend(); ++it) {
      if (it != bl.r->rbegin()) line += " , ";
      json::AppendString(line, it->first, json::Escape::kStandard);
      line += " : ";
      if (it->second) {
        json::AppendString(line, *it->second, json::Escape::kStandard);
      } else {
        line += "null";
      }
    }
    line += "}, \"i\": " + std::to_string(bl.i) + ", \"d\": \"\\u" +
            Format("%04x", static_cast<unsigned char>(bl.d[0])) + bl.d.substr(1) + "\"}";
    format::RecordLine rl;
    // The quick reader has to refuse the line, or the strict reading would go untested.
    EXPECT_FALSE(format::QuickBundleLine(line, &rl));
    ASSERT_TRUE(format::StrictBundleLine(line, &rl));
    EXPECT_EQ(rl.canon, *format::Canonical(*bl.r));
    rewritten += line + "\n";
  }
  // Guards against a loop that ran over too few records.
  ASSERT_EQ(lines, 10);
  Reseal("pkg", rewritten);
  EXPECT_TRUE(VerifyPackage(Context::Background(), Path("pkg"), seller_, Path("rewritten"), &r).has_value())
      << json::Write(r);
  for (const auto& dc : Predicate("pkg").commitment.datasets)
    EXPECT_EQ(Content("rewritten/" + dc.dataset_id + ".jsonl"), Content("canonical/" + dc.dataset_id + ".jsonl"));
}

}  // namespace
}  // namespace vemra::verifykit::testing
