/*
 * Pins the package builder's output by digest, so that a change in any compared byte fails a test.
 * Each generated folder is written to disk, scanned with the fixture's options, and reduced to a
 * map from output name to digest, which must equal the entry stored under that folder's name. One
 * test goes through the public Scan, the other through detail::ScanWithWorkers with several thread
 * counts, and both compare against the same table. The folder list and the table are therefore
 * kept in step by name.
 */
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/tidewell/pack/fixture_test.h"
#include "platform/tidewell/pack/folders_test.h"
#include "platform/tidewell/pack/internal.h"

namespace vemra::pack {
namespace {

using Digests = std::map<std::string, std::string>;

// Bytes of a run of scan and seal known to be right, for each generated
// folder with the fixture's seed and keys: however the work is done, the
// package must come out the same.
const std::map<std::string, Digests>& Known() {
  // Keyed by folder name, then by output name. It is built once, on the first call, and every call
  // returns that same object, which is what lets the tests compare an iterator from one call's
  // find() with end() from another.
  static const std::map<std::string, Digests> known = {
      {"generated",
       {
           {"catalog.json", "22688916618aea22d117e90bd26d03fef8297b860246c736edcf8f65cb99a41e"},
           {"data.sealed plaintext", "2b856884caaca8c245893a612f9ee706906fc7f92a3709a0506206c9c22fe874"},
           {"leaves", "a20f58cc650fb1b89e43b50b6e5f91301c151bc9c2f6807877bf0b5fcf73ab49"},
           {"pack-report.json", "fecd29f2e43d3e646025ef3474210155b712f7f98a48555f24daa7c0f8863fdd"},
           {"records.jsonl", "c4f18d2f27ddefb026d7889466fa1cb0bc3f49fee561f3b95b2705f8a0c72234"},
           {"samples.jsonl", "0d601fab50c70914be81baef7d55a9b843c937750100caf3a8b028453263e617"},
           {"state", "3ee77053ae0b77623be78e840efdfe7de3f8439f8d274e1699f7e4b80cdfc73d"},
       }},
      {"health",
       {
           {"catalog.json", "14b982e2a6e3c78bd799558a03e5f61a3ba452c21591f5b98b63d7d652b8e661"},
           {"data.sealed plaintext", "3bcd5fe2ccf5c8ce3981f0b9b316d4063952dafd7a6b1a757f116005a579889e"},
           {"leaves", "fb84a4cc793211cb5681eb09c3045ca668f73cbb27f35581b876bc6245081931"},
           {"pack-report.json", "80a1f2704ccc31f24a80483f0bc54e699ce056a63ac0e750d814cae11dc8b7e6"},
           {"records.jsonl", "8cc7345215a7b94faad9958028814c849a93f84a84b98e3ca08dde5e066fa15d"},
           {"samples.jsonl", "cdd83fbb7664aeb97f78ce0a994a1e450c35e2a76ad93e74448bf8d14cbb4204"},
           {"state", "3fecd10813dd24d96a89b2012757829fd06982da4f1793f248b849c410798175"},
       }},
      {"json",
       {
           {"catalog.json", "cb01416cd2af61d7cf61278a6790a83712b0af28139d7a64b95efef3cb312ee4"},
           {"data.sealed plaintext", "f1fa1481f06c5340276f782b13f21b9cc18f42648365d3936df008973ef8ece0"},
           {"leaves", "ce5148c2b84ff17d36d6c0e58956a68a2469fed7cb57c8a784d0a3c94d1a1dfc"},
           {"pack-report.json", "c0a54ba259b449b3200bca8f81ba9cb9b8fed3245f5a0332ac4c561be9bc8dfe"},
           {"records.jsonl", "be53492727c39e5346da3ccbafc40fa9743035d693bbbb11cb4e06a1de3c6efb"},
           {"samples.jsonl", "f65cc475f0c5a1331b72f6786fef2b986c14d0edff00b46baec7d26edb66f382"},
           {"state", "7b0515b335230628cca6a5ec80180fce6a8b702f9c6dda74b772335cf6adeb96"},
       }},
      {"text",
       {
           {"catalog.json", "ba9a333a136ae4556cc3a8260c3477c48ec459e2d6283fa619bb57113b1cd8a2"},
           {"data.sealed plaintext", "12903d787c7e2786d4459ded9a537fe7b34cf31366655cc60abd7f70a0143ea2"},
           {"leaves", "70966865712e7763c61458bba516121b41664bddbc34799d2e87400cd10e5e5f"},
           {"pack-report.json", "96df384c198544281e9325cd2aa7a6076113ed92ca83c9da851101873da42014"},
           {"records.jsonl", "001695773509e5be8a5c5bb16df14247311678659b2d6a09d4ac17e84f709038"},
           {"samples.jsonl", "680553962a639d45b54ae03a0696ad65b89dba89e60c80d140df90c17268deb9"},
           {"state", "07d272a171ef10af0ef1b723064424e7595006e5a29721ecf209a1127df34637"},
       }},
      {"oversize",
       {
           {"catalog.json", "b57b6f22405687217fd39c791289126fcfd498a6b52171be6936af40400c52c1"},
           {"data.sealed plaintext", "5b0af3ca15e111e2f5c07b6dbd8f91f71c3ec20348156fa734211e72ff25b1c2"},
           {"leaves", "c3a62ac739673ac5a77825708b48afa7f12412ddd3e125a8d3337eaca9fe947d"},
           {"pack-report.json", "5a8434d369e1e95da15447f4fbf79b1b7005651a2f03c6467673042737e3745a"},
           {"records.jsonl", "a9e709c8b1f9bcb3bf1a790edb23a8d96ca066267f583c1f032abb4cb5fe6db7"},
           {"samples.jsonl", "3766d78c728d37c60996d61e378194b98cf5fb85ac1c33afbce799981addd25b"},
           {"state", "6d7de1ade6c1ff831e54ad9c817148930a3e79b09d35d9947bcc22a44d1900b6"},
       }},
  };
  return known;
}

// Each folder and test pair gets a fresh fixture object, with the folder to generate as its
// parameter.
class GoldenTest : public testing::PackTest, public ::testing::WithParamInterface<testing::GoldenFolder> {};

TEST_P(GoldenTest, PackageBytesStayKnown) {
  GetParam().make([this](const std::string& rel, const std::string& bytes) { Write(rel, bytes); });
  Options opt = BaseOptions();
  auto r = Scan(Context::Background(), Path("src"), opt);
  // Fatal, because the lines below dereference r.
  ASSERT_TRUE(r.has_value()) << r.error().text();
  Digests got = testing::PackageDigests(root_, *r, keys_, *opt.TestDEK);
  auto want = Known().find(GetParam().name);
  // Stops before want->second could be read through end(). A folder added to GoldenFolders()
  // without an entry in the table lands here, and the message prints the digests just computed.
  ASSERT_NE(want, Known().end()) << "no known bytes for " << GetParam().name << ":\n"
                                 << ::testing::PrintToString(got);
  // Map equality covers names as well as digests, so an output that is missing or extra fails just
  // as a changed one does.
  EXPECT_EQ(got, want->second);
}

// The records of a dataset are sanitised on several threads and committed
// in order: any count gives the package of one.
TEST_P(GoldenTest, AnyWorkerCountGivesTheSameBytes) {
  GetParam().make([this](const std::string& rel, const std::string& bytes) { Write(rel, bytes); });
  auto want = Known().find(GetParam().name);
  ASSERT_NE(want, Known().end());
  // A count of 1 sanitises on the calling thread, while 2, 4 and 8 use worker threads, so both
  // ways are held to the same digests. The counts are fixed here so that coverage doesn't depend
  // on how many cores the machine has free.
  for (int workers : {1, 2, 4, 8}) {
    Options opt = BaseOptions();
    // The options are taken by value, so opt.TestDEK is still there for the digests afterwards.
    auto r = detail::ScanWithWorkers(Context::Background(), Path("src"), opt, workers);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // Not fatal: a mismatch at 2 workers still lets 4 and 8 run, and the message says which counts
    // differ.
    EXPECT_EQ(testing::PackageDigests(root_, *r, keys_, *opt.TestDEK), want->second) << workers << " workers";
    // The source folder is written once and reused, but the output has to go before the next
    // round, since the builder creates files such as those of detail::writeJSON exclusively.
    std::filesystem::remove_all(Path("out"));
  }
}

// The folder's name becomes the test's suffix, as in
// Folders/GoldenTest.PackageBytesStayKnown/json. GoogleTest needs these suffixes to be unique and
// made of letters, digits and underscores, so folder names must be too.
INSTANTIATE_TEST_SUITE_P(Folders, GoldenTest, ::testing::ValuesIn(testing::GoldenFolders()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vemra::pack
