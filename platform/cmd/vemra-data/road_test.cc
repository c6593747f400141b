// The whole road from a seller's private folder to a buyer's verified
// delivery, run with the built program as two users (two data directories)
// against the stand-in marketplace, and the steps where it must stop.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "platform/cmd/vemra-data/market_fixture_test.h"
#include "platform/cmd/vemra-data/release.h"
#include "platform/cmd/vemra-data/upload.h"
#include "platform/tidewell/client/client.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/pack/pack.h"
#include "training/training.h"

namespace vemra::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

struct idAnswer {
  std::string id;
  std::string offer_id;
  std::string listing_id;
  std::string state;
};
VEMRA_JSON_FIELDS(idAnswer, VEMRA_F(id), VEMRA_F(offer_id), VEMRA_F(listing_id), VEMRA_F(state))

idAnswer Answer(const Ran& ran) {
  auto a = json::ReadLenient<idAnswer>(ran.out);
  EXPECT_TRUE(a.has_value()) << ran.out << ran.err;
  return a ? *a : idAnswer{};
}

class Road : public MarketFixture {
 protected:
  // Seller: pack and upload. Buyer: declare and offer. Seller: accept.
  // Leaves the deal accepted, not funded.
  // The sample folder packed into `out` with the party's keys.
  void Pack(const Party& p, const std::string& out) {
    auto packed = RunProgram({"pack", std::string(VEMRA_SOURCE_DIR) + "/testdata/sample", "--out", out,
                              "--yes-i-agree"},
                             {{"VEMRA_DATA_HOME", p.home}});
    ASSERT_EQ(packed.code, 0) << packed.err;
  }
  void Agree() {
    pkg_ = dir_ + "/package";
    ASSERT_NO_FATAL_FAILURE(Pack(seller_, pkg_));
    auto uploaded = Run(seller_, {"upload", pkg_, "--title", "Clinic visits", "--attest-rights"});
    ASSERT_EQ(uploaded.code, 0) << uploaded.err;
    listing_ = Answer(uploaded).listing_id;
    ASSERT_FALSE(listing_.empty());

    auto declared = Run(buyer_, {"declare", "--legal-name", "Ada Buyer", "--entity-type", "business", "--country",
                                 "US", "--subdivision", "CA", "--use", "fraud model evaluation", "--yes-i-declare"});
    ASSERT_EQ(declared.code, 0) << declared.err;
    auto offered = Run(buyer_, {"offer", listing_, "--price-cents", "2500", "--non-exclusive", "--term-days", "90",
                                "--use", "fraud model evaluation"});
    ASSERT_EQ(offered.code, 0) << offered.err;
    offer_ = Answer(offered).offer_id;
    auto accepted = Run(seller_, {"accept", offer_});
    ASSERT_EQ(accepted.code, 0) << accepted.err;
    deal_ = Answer(accepted).id;
    ASSERT_FALSE(deal_.empty());
  }
  void Fund() {
    auto funded = Run(buyer_, {"fund", deal_});
    ASSERT_EQ(funded.code, 0) << funded.err;
    EXPECT_EQ(Answer(funded).state, "funded");
  }
  void Release() {
    auto released = Run(seller_, {"release", deal_, pkg_});
    ASSERT_EQ(released.code, 0) << released.err;
    EXPECT_EQ(Answer(released).state, "funded");
  }
  size_t Count(const std::string& method, const std::string& target) const {
    size_t n = 0;
    for (const auto& s : standin::Requests(market_)) n += s.method == method && s.target == target;
    return n;
  }
  std::string SellerSignKey() const { return standin::KeysOf(market_, seller_.id).sign; }

  std::string pkg_, listing_, offer_, deal_;
};

TEST_F(Road, SellerToBuyerEndToEnd) {
  ASSERT_NO_FATAL_FAILURE(Agree());
  ASSERT_NO_FATAL_FAILURE(Fund());
  ASSERT_NO_FATAL_FAILURE(Release());

  const std::string out = dir_ + "/delivery";
  auto fetched = Run(buyer_, {"fetch", deal_, "--out", out});
  ASSERT_EQ(fetched.code, 0) << fetched.err;
  const auto predicate = *pack::SignedCatalog(pkg_);
  EXPECT_EQ(fetched.out, R"({"ciphertext_sha256":")" + predicate.seal.ciphertext_sha256 + R"(","deal_id":")" +
                             deal_ + R"(","files":9})" + "\n");
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(out)) {
    ++files;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path().filename();
  }
  EXPECT_EQ(files, 9u);
  // The seller's signed files arrive byte for byte; the sealed data too.
  for (const char* name : {"catalog.json", "catalog.dsse.json", "consent.dsse.json", "consent.txt", "samples.jsonl",
                           "data.sealed"}) {
    EXPECT_EQ(Slurp(out + "/" + name), Slurp(pkg_ + "/" + name)) << name;
  }
  EXPECT_EQ(Slurp(out + "/delivery.json"), R"({"deal_id":")" + deal_ + R"(","listing_id":")" + listing_ +
                                               R"(","seller_sign_key":")" + SellerSignKey() + R"("})");

  // Offline, with the seller key the marketplace reported.
  auto verified = Run(buyer_, {"verify", out});
  EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, Not(HasSubstr(": fail")));
  EXPECT_THAT(verified.out, HasSubstr("release_signature: pass\n"));
  auto asJson = Run(buyer_, {"verify", out, "--json"});
  EXPECT_EQ(asJson.code, 0);
  EXPECT_THAT(asJson.out, HasSubstr(R"({"ok":true,"top_root":")" + predicate.commitment.top_root +
                                    R"(","layout":"delivery","result":"verified","checks":[)"));

  // Independently, with the seller's key as the seller gave it, writing the
  // signed verification statement and the verified records.
  auto sellerKeys = Run(seller_, {"keys", "show", "--json"});
  ASSERT_EQ(sellerKeys.code, 0);
  EXPECT_THAT(sellerKeys.out, HasSubstr(SellerSignKey()));
  const std::string statement = dir_ + "/verification.dsse.json";
  const std::string records = dir_ + "/records";
  auto independent = Run(buyer_, {"verify", "delivery", out, "--keys", buyer_.home + "/keys.json",
                                  "--seller-sign-key", SellerSignKey(), "--deal", deal_, "--statement", statement,
                                  "--out", records});
  EXPECT_EQ(independent.code, 0) << independent.out << independent.err;
  ASSERT_TRUE(fs::exists(statement));
  auto buyerKey = HexDecode(standin::KeysOf(market_, buyer_.id).sign);
  format::VerificationPredicate found;
  ASSERT_TRUE(format::VerifyStatement(Slurp(statement), *buyerKey, format::kVerificationPredicateType, &found)
                  .has_value());
  EXPECT_EQ(found.result, "verified");
  EXPECT_EQ(found.deal_id, deal_);
  EXPECT_EQ(found.upload_id, predicate.upload_id);
  EXPECT_EQ(found.computed_top_root, predicate.commitment.top_root);
  EXPECT_FALSE(fs::is_empty(records));

  // A buyer told another seller key refuses the same delivery.
  auto wrongSeller = Run(buyer_, {"verify", "delivery", out, "--keys", buyer_.home + "/keys.json",
                                  "--seller-sign-key", standin::KeysOf(market_, buyer_.id).sign, "--deal", deal_});
  EXPECT_EQ(wrongSeller.code, 1);

  // The uploaded package is spent: its work folder is gone.
  auto again = Run(seller_, {"upload", pkg_, "--title", "again"});
  EXPECT_EQ(again.code, 1);
  EXPECT_THAT(again.err, HasSubstr("network command refused: "));
}

// Each refusal on the road names the step that is missing, and only where
// the command is sure of it: from the deal it read, the folder's own files
// or the marketplace's code for exactly that case.
TEST_F(Road, RefusalsNameTheirCause) {
  ASSERT_NO_FATAL_FAILURE(Agree());
  const std::string records = dir_ + "/records";
  fs::copy(std::string(VEMRA_SOURCE_DIR) + "/testdata/sample", records, fs::copy_options::recursive);
  // A seller who never registered keys, and a package of theirs; another
  // package of the deal's seller, never uploaded.
  const Party unregistered = Join("seller-2", false);
  const std::string foreignPkg = dir_ + "/foreign", secondPkg = dir_ + "/second";
  ASSERT_NO_FATAL_FAILURE(Pack(unregistered, foreignPkg));
  ASSERT_NO_FATAL_FAILURE(Pack(seller_, secondPkg));
  struct Step {
    const char* why;
    bool fund_first;  // fund the deal before this step
    const Party* party;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string refused = "network command refused: ";
  const Step steps[] = {
      {"fetch before fund: the missing step is fund", false, &buyer_, {"fetch", deal_, "--out", dir_ + "/d1"},
       refused + kErrFundFirst.text},
      {"a second accept", false, &seller_, {"accept", offer_}, refused + client::kErrOfferAccepted.text},
      {"fetch after fund, before release", true, &buyer_, {"fetch", deal_, "--out", dir_ + "/d2"},
       refused + kErrAwaitRelease.text},
      {"a second fund", false, &buyer_, {"fund", deal_}, refused + client::kErrDealFunded.text},
      {"upload of a records folder", false, &seller_,
       {"upload", records, "--title", "T"}, refused + kErrNotPackage.text},
      {"upload of a package already uploaded", false, &seller_, {"upload", pkg_, "--title", "T"},
       refused + kErrNoWorkFolder.text},
      {"release of a records folder", false, &seller_, {"release", deal_, records},
       refused + kErrReleaseNotPackage.text},
      {"upload before keys register", false, &unregistered, {"upload", foreignPkg, "--title", "T"},
       refused + client::kErrKeysNotRegistered.text},
      {"upload of a package packed with another data directory's keys", false, &seller_,
       {"upload", foreignPkg, "--title", "T"}, refused + client::kErrOtherSellerKeys.text},
      {"release from another package of the deal's seller", false, &seller_, {"release", deal_, secondPkg},
       refused + client::kErrOtherPackage.text},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    if (step.fund_first) {
      ASSERT_NO_FATAL_FAILURE(Fund());
    }
    auto ran = Run(*step.party, step.args);
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, step.err + "\n");
    EXPECT_EQ(ran.out, "");
  }
  EXPECT_FALSE(fs::exists(dir_ + "/d1"));
  EXPECT_FALSE(fs::exists(dir_ + "/d2"));
  EXPECT_FALSE(fs::exists(records + "/review-metadata.json"));
}

TEST_F(Road, ReleaseBeforeFundingPostsNothing) {
  ASSERT_NO_FATAL_FAILURE(Agree());
  const std::string release = "/qx/v1/deals/" + deal_ + "/release";
  auto early = Run(seller_, {"release", deal_, pkg_});
  EXPECT_EQ(early.code, 1);
  EXPECT_EQ(early.err, "network command refused: deal is not funded for these seller keys\n");
  EXPECT_EQ(Count("POST", release), 0u);
  // Nor can the buyer take a delivery before the key is released.
  auto fetched = Run(buyer_, {"fetch", deal_, "--out", dir_ + "/delivery"});
  EXPECT_EQ(fetched.code, 1);
  EXPECT_EQ(fetched.err, "network command refused: " + std::string(kErrFundFirst.text) + "\n");
  EXPECT_FALSE(fs::exists(dir_ + "/delivery"));

  ASSERT_NO_FATAL_FAILURE(Fund());
  // Another seller's keys: the deal is not funded for them.
  auto other = Join("seller-2");
  auto foreign = Run(other, {"release", deal_, pkg_});
  EXPECT_EQ(foreign.code, 1);
  EXPECT_EQ(foreign.err, "network command refused: tidewell: invalid keyid: the local keys are not the ones this "
                        "package was packed with\n");
  EXPECT_EQ(Count("POST", release), 0u);
  ASSERT_NO_FATAL_FAILURE(Release());
  EXPECT_EQ(Count("POST", release), 1u);
  // Released again: a fresh wrapping with its own statement.
  ASSERT_NO_FATAL_FAILURE(Release());
  std::vector<std::string> bodies;
  for (const auto& s : standin::Requests(market_)) {
    if (s.method == "POST" && s.target == release) bodies.push_back(s.body);
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0], bodies[1]);
  // The posted record keeps declaration order; the statement covers its
  // canonical form, which the buyer reproduces.
  EXPECT_THAT(bodies[1], HasSubstr(R"("wrapped_key":{"purpose":"buyer-release","upload_id":")"));
}

// The delivery folder holds what the verifier hashes: the catalog in
// canonical form whatever the marketplace's layout, the statements as
// received, an empty samples file when there are none.
TEST_F(Road, FetchWritesCanonicalCatalogAndReceivedStatements) {
  ASSERT_NO_FATAL_FAILURE(Agree());
  ASSERT_NO_FATAL_FAILURE(Fund());
  ASSERT_NO_FATAL_FAILURE(Release());
  const std::string path = "/qx/v1/deals/" + deal_;
  auto c = client::New(market_.url, buyer_.key);
  ASSERT_TRUE(c.has_value());
  auto real = client::Exchange(*c, Context::Background(), "GET", path + "/delivery", std::nullopt);
  ASSERT_TRUE(real.has_value());
  // The catalog pretty-printed, the samples dropped.
  std::string loose = *real;
  const std::string catalog = Slurp(pkg_ + "/catalog.json");
  size_t at = loose.find(catalog);
  ASSERT_NE(at, std::string::npos);
  loose.replace(at, catalog.size(), json::Indent(catalog));
  size_t from = loose.find(R"("samples":[)");
  size_t to = loose.find(R"(],"wrapped_key")");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
  loose.replace(from, to + 1 - from, R"("samples":[])");
  standin::Inject(market_, {.method = "GET", .path = path + "/delivery", .status = 200, .body = loose});
  const std::string out = dir_ + "/delivery";
  auto fetched = Run(buyer_, {"fetch", deal_, "--out", out});
  ASSERT_EQ(fetched.code, 0) << fetched.err;
  EXPECT_THAT(fetched.out, HasSubstr(R"("files":9})"));
  EXPECT_EQ(Slurp(out + "/catalog.json"), catalog);
  EXPECT_EQ(Slurp(out + "/samples.jsonl"), "");
  for (const char* name : {"catalog.dsse.json", "consent.dsse.json"}) {
    EXPECT_EQ(Slurp(out + "/" + name), Slurp(pkg_ + "/" + name)) << name;
  }
}

TEST_F(Road, FetchRefusalsLeaveNoDelivery) {
  ASSERT_NO_FATAL_FAILURE(Agree());
  ASSERT_NO_FATAL_FAILURE(Fund());
  ASSERT_NO_FATAL_FAILURE(Release());
  const std::string path = "/qx/v1/deals/" + deal_;

  // An existing folder is refused after the checks, and left as it was.
  const std::string taken = dir_ + "/taken";
  fs::create_directory(taken);
  std::ofstream(taken + "/mine.txt") << "keep";
  auto refused = Run(buyer_, {"fetch", deal_, "--out", taken});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "network command refused: mkdir: File exists\n");
  EXPECT_EQ(Count("GET", path + "/delivery"), 1u) << "read and checked first";
  EXPECT_EQ(Count("GET", path + "/ciphertext"), 0u);
  EXPECT_EQ(Slurp(taken + "/mine.txt"), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(taken), fs::directory_iterator()), 1);

  // An interrupt during the download: the folder is gone.
  const std::string out = dir_ + "/delivery";
  standin::Inject(market_, {.method = "GET", .path = path + "/ciphertext", .stall = true});
  std::thread interrupt = InterruptWhen([&] { return Count("GET", path + "/ciphertext") > 0; }, "fetch");
  auto stopped = Run(buyer_, {"fetch", deal_, "--out", out});
  interrupt.join();
  EXPECT_EQ(stopped.code, 1);
  EXPECT_EQ(stopped.err, "network command refused: client: download transport failed\nfetch: interrupted\n");
  EXPECT_FALSE(fs::exists(out));
  standin::ClearFaults(market_);

  // Sealed data one byte short of the signed size: written files removed.
  const std::string sealed = Slurp(pkg_ + "/data.sealed");
  standin::Inject(market_, {.method = "GET",
                            .path = path + "/ciphertext",
                            .status = 200,
                            .body = sealed.substr(0, sealed.size() - 1)});
  auto shortData = Run(buyer_, {"fetch", deal_, "--out", out});
  EXPECT_EQ(shortData.code, 1);
  EXPECT_THAT(shortData.err, HasSubstr("network command refused: client: "));
  EXPECT_FALSE(fs::exists(out));
  standin::ClearFaults(market_);

  // A catalog statement signed by someone other than the deal's seller.
  auto c = client::New(market_.url, buyer_.key);
  ASSERT_TRUE(c.has_value());
  auto real = client::Exchange(*c, Context::Background(), "GET", path + "/delivery", std::nullopt);
  ASSERT_TRUE(real.has_value());
  auto foreignPkg = dir_ + "/foreign";
  auto other = Join("seller-2");
  ASSERT_EQ(RunProgram({"pack", std::string(VEMRA_SOURCE_DIR) + "/testdata/sample", "--out", foreignPkg,
                        "--yes-i-agree"},
                       {{"VEMRA_DATA_HOME", other.home}})
                .code,
            0);
  std::string delivered = *real;
  const std::string ownStatement = Slurp(pkg_ + "/catalog.dsse.json");
  size_t at = delivered.find(ownStatement);
  ASSERT_NE(at, std::string::npos);
  delivered.replace(at, ownStatement.size(), Slurp(foreignPkg + "/catalog.dsse.json"));
  standin::Inject(market_, {.method = "GET", .path = path + "/delivery", .status = 200, .body = delivered});
  auto forged = Run(buyer_, {"fetch", deal_, "--out", out});
  EXPECT_EQ(forged.code, 1);
  EXPECT_THAT(forged.err, HasSubstr("network command refused: tidewell: "));
  EXPECT_FALSE(fs::exists(out));
  standin::ClearFaults(market_);

  // A wrapped key delivered in another JSON form than the signed canonical
  // one is written as received, and the verifier's release check fails.
  const std::string canonicalStart = R"("wrapped_key":{"ct":")";
  at = real->find(canonicalStart);
  ASSERT_NE(at, std::string::npos) << "the stand-in delivers the canonical form";
  std::string spaced = *real;
  spaced.insert(at + canonicalStart.size() - 6, " ");  // {"ct" -> { "ct"
  standin::Inject(market_, {.method = "GET", .path = path + "/delivery", .status = 200, .body = spaced});
  auto loose = Run(buyer_, {"fetch", deal_, "--out", out});
  ASSERT_EQ(loose.code, 0) << loose.err;
  auto verified = Run(buyer_, {"verify", out});
  EXPECT_EQ(verified.code, 1);
  EXPECT_THAT(verified.out, HasSubstr("release_signature: fail\n"));
}

// Writes `files` CSV files of about `bytes` each into a new folder `dir`:
// an id and a note of made-up words per record, every record different and
// nothing in it that reads as personal data. Cheap to make; packing it is
// what takes the time.
void WriteNotes(const std::string& dir, int files, uint64_t bytes) {
  fs::create_directories(dir);
  static constexpr const char* kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "si", "pe", "da",
                                               "gu", "ze", "bo", "fi", "ha", "ju", "wy", "xo", "qe", "co"};
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&] {  // xorshift64
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  uint64_t id = 0;
  for (int f = 0; f < files; ++f) {
    std::ofstream out(dir + "/notes-" + std::to_string(f) + ".csv", std::ios::binary);
    std::string line = "id,note\n";
    for (uint64_t written = 0; written < bytes;) {
      out << line;
      written += line.size();
      line = std::to_string(id++) + ",";
      for (int w = 0; w < 150; ++w) {
        uint64_t r = next();
        for (int k = 0; k < 2 + static_cast<int>(r % 3); ++k) line += kSyllables[(r >> (8 + 5 * k)) % 20];
        line += w == 149 ? '\n' : ' ';
      }
    }
  }
}

// A package whose sealed data is larger than any body a marketplace would
// hold in memory travels the whole road through the built programs: the
// stand-in as its own process, the seller and the buyer as vemra-data.
TEST(LargeRoad, PackageAboveTheOldBodyCapUploadsAndFetches) {
  if (Sanitized()) {
    GTEST_SKIP() << "packing ~270 MB takes minutes under the sanitizers; the stand-in's streaming is tested there "
                    "by the standin tests";
  }
  std::string dir = "/tmp/vemra-large-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  Cleanup removeDir([&] { fs::remove_all(dir); });
  std::map<std::string, std::string> keys;
  for (const char* who : {"seller-1", "buyer-1"}) {
    std::array<uint8_t, 16> raw{};
    ASSERT_TRUE(SystemRandom(raw));
    keys[who] = "fhk_" + HexEncode(raw);
  }
  auto market = standin::StartProgram(VEMRA_STANDIN_BINARY, dir + "/market",
                                      {{"seller-1", keys["seller-1"]}, {"buyer-1", keys["buyer-1"]}});
  ASSERT_TRUE(market.has_value()) << market.error().text();
  Cleanup stopMarket([&] { standin::StopProgram(*market); });
  auto run = [&](const std::string& who, const std::vector<std::string>& args, const std::string& input = "") {
    return RunProgram(args, {{"VEMRA_DATA_HOME", dir + "/" + who}}, input);
  };
  for (const char* who : {"seller-1", "buyer-1"}) {
    ASSERT_EQ(run(who, {"keys", "init"}).code, 0);
    ASSERT_EQ(run(who, {"login", "--market", market->url, "--key-stdin"}, keys[who]).code, 0);
    ASSERT_EQ(run(who, {"keys", "register"}).code, 0);
  }

  // Four files of 68 MB: sealed, above 256 MiB.
  constexpr uint64_t kOldCap = 256ull * 1024 * 1024;
  WriteNotes(dir + "/notes", 4, 68'000'000);
  const std::string pkg = dir + "/package";
  auto packed = run("seller-1", {"pack", dir + "/notes", "--out", pkg, "--yes-i-agree"});
  ASSERT_EQ(packed.code, 0) << packed.err;
  fs::remove_all(dir + "/notes");
  const uint64_t sealedSize = fs::file_size(pkg + "/data.sealed");
  ASSERT_GT(sealedSize, kOldCap);

  auto uploaded = run("seller-1", {"upload", pkg, "--title", "Field notes"});
  ASSERT_EQ(uploaded.code, 0) << uploaded.err;
  const std::string listing = Answer(uploaded).listing_id;
  ASSERT_FALSE(listing.empty());
  auto declared = run("buyer-1", {"declare", "--legal-name", "Ada Buyer", "--entity-type", "business", "--country",
                                  "US", "--subdivision", "CA", "--use", "fraud model evaluation", "--yes-i-declare"});
  ASSERT_EQ(declared.code, 0) << declared.err;
  auto offered = run("buyer-1", {"offer", listing, "--price-cents", "2500", "--non-exclusive", "--term-days", "90",
                                 "--use", "fraud model evaluation"});
  ASSERT_EQ(offered.code, 0) << offered.err;
  auto accepted = run("seller-1", {"accept", Answer(offered).offer_id});
  ASSERT_EQ(accepted.code, 0) << accepted.err;
  const std::string deal = Answer(accepted).id;
  ASSERT_EQ(run("buyer-1", {"fund", deal}).code, 0);
  auto released = run("seller-1", {"release", deal, pkg});
  ASSERT_EQ(released.code, 0) << released.err;

  const std::string out = dir + "/delivery";
  auto fetched = run("buyer-1", {"fetch", deal, "--out", out});
  ASSERT_EQ(fetched.code, 0) << fetched.err;
  const auto predicate = *pack::SignedCatalog(pkg);
  EXPECT_EQ(fetched.out, R"({"ciphertext_sha256":")" + predicate.seal.ciphertext_sha256 + R"(","deal_id":")" + deal +
                             R"(","files":9})" + "\n");
  EXPECT_EQ(fs::file_size(out + "/data.sealed"), sealedSize);
  auto verified = run("buyer-1", {"verify", out});
  EXPECT_EQ(verified.code, 0) << verified.out << verified.err;

  // The stand-in never held the data: its peak memory is far below it.
  std::ifstream status("/proc/" + std::to_string(market->pid) + "/status");
  uint64_t peakKiB = 0;
  for (std::string key; status >> key;) {
    if (key == "VmHWM:") status >> peakKiB;
  }
  EXPECT_GT(peakKiB, 0u);
  EXPECT_LT(peakKiB * 1024, sealedSize / 4) << "VmHWM " << peakKiB << " KiB";
  ::testing::Test::RecordProperty("standin_vmhwm_kib", std::to_string(peakKiB));
  ::testing::Test::RecordProperty("sealed_bytes", std::to_string(sealedSize));
}

}  // namespace
}  // namespace vemra::cli::testing
