/*
 * Drives the command-line entry point Run with argument vectors, and pins down its exit codes, its
 * exact text on both writers and the files it leaves. The fixture first saves both key files, then
 * a test builds a package, and a delivery from it where needed, before running the command on the
 * folder. Expected values come from the signed catalog predicate, so the output is held against
 * what the seller committed to. Exit code 0 stands for a verified run, 1 for a refusal and 2 for
 * wrong usage. The last test leaves Run aside and asks a finished Report for its signed statement.
 */
#include <sys/stat.h>

#include "platform/tidewell/verifykit/fixture_test.h"

namespace vemra::verifykit::testing {
namespace {

// Compared whole against the error text, so any change to the command's usage message has to be
// made here too.
constexpr char kUsage[] =
    "usage: verify package DIR --keys F [--out DATA_DIR] [--json]\n"
    "       verify delivery DIR --keys F --seller-sign-key HEX --deal ID [--out DATA_DIR] "
    "[--statement OUT.dsse.json] [--json]\n";

class RunTest : public VerifyTest {
 protected:
  // The base SetUp runs first, since seller_ and buyer_ are used here but not set here. A failed
  // ASSERT in SetUp keeps the test body from running without its key files.
  void SetUp() override {
    VerifyTest::SetUp();
    ASSERT_TRUE(format::SaveKeyFile(seller_, Path("seller.json")).has_value());
    ASSERT_TRUE(format::SaveKeyFile(buyer_, Path("buyer.json")).has_value());
  }
  // Empties both strings first, so that a test can make several calls and compare each one's text
  // whole. The clock is fixed, which lets the delivery test expect exactly 1765000200 as
  // verified_at.
  int Call(std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    return verifykit::Run(Context::Background(), args, StringWriter(&out_), StringWriter(&err_),
               [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1765000200)); });
  }
  std::string SellerHex() const { return HexEncode(SignPublic(seller_)); }
  // Text of the latest Call. A test that calls Run directly must itself see to it that they start
  // empty.
  std::string out_, err_;
};

TEST_F(RunTest, UsageErrors) {
  // A real key file, so that a row naming it is not refused for want of one.
  const std::string k = Path("seller.json");
  // 64 hex digits make 32 bytes. The rows derive bad keys from this: substr(2) leaves 62 digits,
  // which is 31 bytes, and 64 times 'A' has the right length but the wrong case.
  const std::string hex = std::string(64, 'a');
  struct Row {
    std::vector<std::string> args;
    const char* why;
  };
  const std::vector<Row> rows = {
      {{}, "no words"},
      {{"verify", "package"}, "no folder"},
      {{"check", "package", "D", "--keys", k}, "another first word"},
      {{"verify", "bundle", "D", "--keys", k}, "another mode"},
      {{"verify", "package", "D"}, "no key file"},
      {{"verify", "package", "D", "--keys="}, "an empty key file"},
      {{"verify", "package", "D", "--keys"}, "a missing option value"},
      {{"verify", "package", "D", "--keys", k, "--deal", "x"}, "a deal in package mode"},
      {{"verify", "package", "D", "--keys", k, "--seller-sign-key", hex}, "a seller key in package mode"},
      {{"verify", "package", "D", "--keys", k, "--statement", "s"}, "a statement in package mode"},
      {{"verify", "package", "--json", "D", "--keys", k}, "an option before DIR"},
      {{"verify", "package", "D", "--keys", k, "extra"}, "a word after the options"},
      {{"verify", "package", "D", "--keys", k, "--color"}, "an unknown option"},
      {{"verify", "package", "D", "--keys", k, "--json=maybe"}, "a switch with a value"},
      {{"verify", "package", "D", "-h"}, "help"},
      {{"verify", "package", "D", "--help"}, "help"},
      {{"verify", "delivery", "D", "--keys", k, "--deal", "x"}, "no seller key"},
      {{"verify", "delivery", "D", "--keys", k, "--seller-sign-key", std::string(64, 'A'), "--deal", "x"},
       "upper-case hex"},
      {{"verify", "delivery", "D", "--keys", k, "--seller-sign-key", hex.substr(2), "--deal", "x"}, "31 bytes"},
      {{"verify", "delivery", "D", "--keys", k, "--seller-sign-key", hex}, "no deal"},
      {{"verify", "delivery", "D", "--keys", k, "--seller-sign-key", hex, "--deal="}, "an empty deal"},
  };
  for (const Row& row : rows) {
    // The expectations are the same for every row, so only this trace tells which row failed.
    SCOPED_TRACE(row.why);
    // Asking for help counts here as well: it exits with 2 and prints the usage as an error, not
    // as output.
    EXPECT_EQ(Call(row.args), 2);
    EXPECT_EQ(err_, kUsage);
    EXPECT_EQ(out_, "");
  }
}

TEST_F(RunTest, PackageTextJsonAndExitCodes) {
  MakePackage("pkg");
  EXPECT_EQ(Call({"verify", "package", Path("pkg"), "--keys", Path("seller.json")}), 0);
  EXPECT_EQ(err_, "");
  // Eleven lines in the order addChecks reports them; release_signature is added for deliveries
  // only.
  EXPECT_EQ(out_,
            "seller_signature: PASS\nconsent_binding: PASS\nciphertext_digest: PASS\nunwrap: PASS\n"
            "key_commit: PASS\ndecrypt: PASS\nbundle_header: PASS\ndataset_roots: PASS\ntop_root: PASS\n"
            "dataset_counts: PASS\nsamples_in_data: PASS\n");

  // One or two dashes, values after "=", a later repeat winning.
  EXPECT_EQ(Call({"verify", "package", Path("pkg"), "-keys=" + Path("none.json"), "-json", "--keys",
                  Path("seller.json")}),
            0);
  format::CatalogPredicate p = Predicate("pkg");
  std::string want = "{\"result\":\"verified\",\"checks\":[";
  for (const char* id : {"seller_signature", "consent_binding", "ciphertext_digest", "unwrap", "key_commit",
                         "decrypt", "bundle_header", "dataset_roots", "top_root", "dataset_counts",
                         "samples_in_data"})
    want += Format("{\"id\":\"%s\",\"status\":\"pass\"},", id);
  // Each item was written with a trailing comma, and the last comma becomes the closing bracket.
  // This needs at least one item: after an empty list it would overwrite the opening bracket.
  want.back() = ']';
  want += ",\"computed_top_root\":\"" + p.commitment.top_root + "\",\"datasets\":[";
  for (const auto& dc : p.commitment.datasets)
    want += Format("{\"id\":\"%s\",\"count\":%lld,\"root\":\"%s\"},", dc.dataset_id.c_str(),
                   static_cast<long long>(dc.count), dc.root.c_str());
  want.back() = ']';
  want += "}\n";
  EXPECT_EQ(out_, want);

  // A failing run prints every check, then the refusal.
  Write("pkg/consent.txt", "   \n");
  EXPECT_EQ(Call({"verify", "package", Path("pkg"), "--keys", Path("seller.json")}), 1);
  EXPECT_NE(out_.find("consent_binding: FAIL\n"), std::string::npos);
  // Still eleven lines, because a failed check does not stop the others and nothing was
  // interrupted.
  EXPECT_EQ(std::count(out_.begin(), out_.end(), '\n'), 11);
  EXPECT_EQ(err_, "verify: verification failed or output refused\n");

  EXPECT_EQ(Call({"verify", "package", Path("pkg"), "--keys", Path("none.json")}), 1);
  EXPECT_EQ(err_, "verify: key file refused\n");
  EXPECT_EQ(out_, "");

  // A report that cannot be written: exit 1 and no message.
  Write("pkg/consent.txt", kConsentText);
  // Run is called directly below, so the key file message of the last Call must be cleared by
  // hand. The consent text was put back so that the exit code 1 comes from the failing writer, not
  // from a failed check.
  err_.clear();
  EXPECT_EQ(verifykit::Run(Context::Background(), std::vector<std::string>{"verify", "package", Path("pkg"), "--keys", Path("seller.json")},
                [](std::string_view) -> Status { return Fail(kErrShortWrite); }, StringWriter(&err_)),
            1);
  EXPECT_EQ(err_, "");
}

// An interrupted run says so after its refusal, and prints as FAIL no check
// it did not finish.
TEST_F(RunTest, InterruptedRunSaysSo) {
  // Cancelling before the run starts makes the result independent of timing. The seven checks that
  // stream data.sealed or samples.jsonl cannot pass and are left out, so 4 of the 11 remain, those
  // on the small files.
  MakePackage("pkg");
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_EQ(verifykit::Run(ctx, {"verify", "package", Path("pkg"), "--keys", Path("seller.json"), "--out", Path("data")},
                           StringWriter(&out_), StringWriter(&err_)),
            1);
  EXPECT_EQ(out_, "seller_signature: PASS\nconsent_binding: PASS\nunwrap: PASS\nkey_commit: PASS\n");
  EXPECT_EQ(err_, "verify: verification failed or output refused\nverify: interrupted\n");
  // Output is published only after an uninterrupted pass, so the folder never appears.
  EXPECT_FALSE(Exists("data"));
}

TEST_F(RunTest, ExistingOutputIsRefusedAndUntouched) {
  MakePackage("pkg");
  Write("taken/mine", "x");
  EXPECT_EQ(Call({"verify", "package", Path("pkg"), "--keys", Path("seller.json"), "--out", Path("taken")}), 1);
  EXPECT_EQ(std::count(out_.begin(), out_.end(), '\n'), 11);
  // A refused output is not a failed check: all eleven pass, and only the exit code and the error
  // text show the refusal.
  EXPECT_EQ(out_.find("FAIL"), std::string::npos);
  EXPECT_EQ(err_, "verify: verification failed or output refused\n");
  EXPECT_EQ(Content("taken/mine"), "x");
  // The same package with an unused path succeeds, which pins the refusal above on the existing
  // folder.
  EXPECT_EQ(Call({"verify", "package", Path("pkg"), "--keys", Path("seller.json"), "--out", Path("fresh")}), 0);
  EXPECT_TRUE(Exists("fresh"));
}

TEST_F(RunTest, DeliveryStatementIsSignedAndVerifies) {
  MakePackage("pkg");
  MakeDelivery("pkg", "dlv");
  std::vector<std::string> args = {"verify",  "delivery", Path("dlv"),  "--keys",      Path("buyer.json"),
                                   "--seller-sign-key",   SellerHex(), "--deal",      kDeal,
                                   "--statement",         Path("v.dsse.json")};
  EXPECT_EQ(Call(args), 0) << err_;
  // The eleven package checks plus release_signature.
  EXPECT_EQ(std::count(out_.begin(), out_.end(), '\n'), 12);
  EXPECT_EQ(out_.substr(0, out_.find('\n')), "seller_signature: PASS");
  // Searching back from size - 2 skips the final newline and finds the one before the last line.
  // For "a\nb\n", size 4, the search starts at 2, finds 1, and the text from 2 on is "b\n".
  EXPECT_EQ(out_.substr(out_.rfind('\n', out_.size() - 2) + 1), "samples_in_data: PASS\n");
  struct stat st;
  ASSERT_EQ(::stat(Path("v.dsse.json").c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  format::VerificationPredicate vp;
  // The statement is checked under the buyer's key, since the party that ran the verification
  // signs it, not the seller.
  auto subject = format::VerifyStatement(Content("v.dsse.json"), SignPublic(buyer_),
                                         format::kVerificationPredicateType, &vp);
  ASSERT_TRUE(subject.has_value()) << subject.error().text();
  format::CatalogPredicate p = Predicate("pkg");
  EXPECT_EQ(*subject, p.catalog_sha256);
  EXPECT_EQ(vp.deal_id, kDeal);
  EXPECT_EQ(vp.upload_id, p.upload_id);
  EXPECT_EQ(vp.result, "verified");
  EXPECT_EQ(vp.checks.size(), 12u);
  EXPECT_EQ(vp.computed_top_root, p.commitment.top_root);
  EXPECT_EQ(vp.verified_at, 1765000200);

  // The statement file exists now: refused, and left as it was.
  std::string before = Content("v.dsse.json");
  EXPECT_EQ(Call(args), 1);
  EXPECT_EQ(err_, "verify: statement output refused\n");
  EXPECT_EQ(Content("v.dsse.json"), before);
}

TEST_F(RunTest, StatementRefusesAMismatchedReport) {
  MakePackage("pkg");
  MakeDelivery("pkg", "dlv");
  // One passing delivery run fills the report that all the cases below share.
  Report r;
  ASSERT_TRUE(
      VerifyDelivery(Context::Background(), Path("dlv"), buyer_, SignPublic(seller_), kDeal, "", &r).has_value());
  struct Row {
    std::string deal, upload;
    const char* why;
  };
  const std::vector<Row> rows = {
      {"deal0000000000000000000002", r.UploadID(), "another deal than the run's"},
      {"", r.UploadID(), "no deal"},
      {kDeal, "upload00000000000000000009", "another upload"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    auto s = r.Statement(buyer_, row.deal, row.upload, 1);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(kErrVerificationFailed));
  }
  // A report whose checks say "verified" while one failed is never signed.
  Report forged = r;
  // In a delivery report index 3 is ciphertext_digest, after the seller, consent and release
  // checks. Result still says "verified", so only the list of checks gives the change away.
  forged.Checks[3].status = "fail";
  EXPECT_FALSE(forged.Statement(buyer_, kDeal, r.UploadID(), 1).has_value());
  format::KeyFile bad = KeysFrom(11);
  bad.version = 2;
  EXPECT_FALSE(r.Statement(bad, kDeal, r.UploadID(), 1).has_value());
  // The unaltered report with matching arguments is signed, so the refusals above come from what
  // each case changed.
  EXPECT_TRUE(r.Statement(buyer_, kDeal, r.UploadID(), 1).has_value());
}

}  // namespace
}  // namespace vemra::verifykit::testing
