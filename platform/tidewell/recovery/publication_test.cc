/*
 * Builds signed publication logs with the fixture, breaks them in one place and compares the
 * verifier's message with the expected one. GoodLog gives two receipts, "listing-a" signed by key
 * version 1 and "listing-b" by version 3, with a trust whose checkpoint is the hash of the second.
 * Because the verifier stops at its first failure, a case names both the rule and the index that
 * must be reported. An edit to a signed member needs a new signature only if a check after the
 * binding rules is to be reached, or to show that a good signature does not help.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/tidewell/recovery/fixture_test.h"
#include "platform/tidewell/recovery/recovery.h"

namespace vemra::recovery {
namespace {

using testing::GoodLog;
using testing::GoodState;
using testing::Log;
using testing::MakeLog;
using testing::Signed;
using testing::SigningKeyOf;

// Turns a Status into a string, so that success and failure can go through the same EXPECT_EQ and
// a mismatch prints both messages.
std::string text(const Status& s) { return s ? "ok" : s.error().text(); }

// The signed bytes and the link, against their definition written out.
TEST(Publication, SignedBytesAndLink) {
  PublicationReceipt r{.version = 1,
                       .account = "a<b>&c",
                       .origin = "https://m.example",
                       .key_version = "1",
                       .sequence = 2,
                       .previous = std::string(64, 'e'),
                       .artifact_id = "x\"\\\n\x01\xff",
                       .artifact_root = std::string(64, 'f'),
                       .signature = "ab"};
  // Stops just after the quote that opens the signature. The signed bytes close it at once, and
  // the hashed form puts "ab" in first, so both expectations share one text.
  const std::string form =
      "{\"version\":1,\"account\":\"a\\u003cb\\u003e\\u0026c\",\"origin\":\"https://m.example\",\"key_version\":\"1\","
      "\"sequence\":2,\"previous\":\"" + std::string(64, 'e') +
      "\",\"artifact_id\":\"x\\\"\\\\\\n\\u0001\\ufffd\",\"artifact_root\":\"" + std::string(64, 'f') +
      "\",\"signature\":\"";
  // The length 28 is given because the literal holds a zero byte: 27 bytes of tag and the zero.
  // Without it the string would end before the zero.
  EXPECT_EQ(PublicationBytes(r), std::string("vemra-seller-publication-v1\0", 28) + form + "\"}");
  EXPECT_EQ(PublicationHash(r), Sha256Hex(form + "ab\"}"));
}

TEST(Publication, GoodHistoryAndArtifacts) {
  BackupState s = GoodState();
  Log log = GoodLog(s);
  EXPECT_EQ(text(VerifyPublicationHistory(log.history, log.trust)), "ok");
  EXPECT_EQ(text(VerifyPublishedArtifacts(log.history, log.artifacts, log.trust)), "ok");
}

// Every rule of the history, each broken once. Receipts edited after
// signing are signed again where the point is the binding, not the
// signature.
TEST(Publication, HistoryRulesRefused) {
  const BackupState s = GoodState();
  const std::string key1 = SigningKeyOf(s.keys[0].keys);
  const std::string key3 = SigningKeyOf(s.keys[1].keys);
  struct Case {
    const char* why;
    std::function<void(Log&)> edit;
    std::string want;
  };
  // Signs with the key that the receipt's own key_version names, so after an edit the signature is
  // right and only the binding can be at fault.
  auto resign = [&](Log& log, size_t i) { log.history[i] = Signed(log.history[i], log.history[i].key_version == "1" ? key1 : key3); };
  // Messages follow the order of the checks. The swapped receipts fail at 0 because the first one
  // now carries sequence 2. The empty key version needs no new signature, as the binding rules
  // come before the signature. The fork's head is a well-formed digest, so it passes the
  // checkpoint rule and is refused only after the whole chain has verified.
  std::vector<Case> cases = {
      {"empty history", [](Log& l) { l.history.clear(); }, "publication current checkpoint/length mismatch"},
      {"checkpoint of sequence 0", [](Log& l) { l.trust.current.sequence = 0; },
       "publication current checkpoint/length mismatch"},
      {"history one receipt shorter than the checkpoint", [](Log& l) { l.history.pop_back(); },
       "publication current checkpoint/length mismatch"},
      {"history one receipt longer", [](Log& l) { l.history.push_back(l.history.back()); },
       "publication current checkpoint/length mismatch"},
      {"trust without an account", [](Log& l) { l.trust.account = ""; }, "publication current checkpoint/length mismatch"},
      {"checkpoint of another origin", [](Log& l) { l.trust.current.origin = "https://other.example"; },
       "publication current checkpoint/length mismatch"},
      {"upper-case head", [](Log& l) {
         for (char& c : l.trust.current.head) c = static_cast<char>(std::toupper(c));
       },
       "publication current checkpoint/length mismatch"},
      {"first receipt with a previous link", [&](Log& l) {
         l.history[0].previous = std::string(64, '0');
         resign(l, 0);
       },
       "publication binding/history mismatch at 0"},
      {"two receipts swapped", [](Log& l) { std::swap(l.history[0], l.history[1]); },
       "publication binding/history mismatch at 0"},
      {"broken chain: second receipt links elsewhere", [&](Log& l) {
         l.history[1].previous = std::string(64, 'a');
         resign(l, 1);
       },
       "publication binding/history mismatch at 1"},
      {"receipt of version 2", [&](Log& l) {
         l.history[1].version = 2;
         resign(l, 1);
       },
       "publication binding/history mismatch at 1"},
      {"receipt of another account", [&](Log& l) {
         l.history[1].account = "seller-8";
         resign(l, 1);
       },
       "publication binding/history mismatch at 1"},
      {"receipt of another origin", [&](Log& l) {
         l.history[1].origin = "https://other.example";
         resign(l, 1);
       },
       "publication binding/history mismatch at 1"},
      {"empty artifact id", [&](Log& l) {
         l.history[1].artifact_id = "";
         resign(l, 1);
       },
       "publication binding/history mismatch at 1"},
      {"empty key version", [](Log& l) { l.history[1].key_version = ""; },
       "publication binding/history mismatch at 1"},
      {"upper-case artifact root", [&](Log& l) {
         for (char& c : l.history[1].artifact_root) c = static_cast<char>(std::toupper(c));
         resign(l, 1);
       },
       "publication binding/history mismatch at 1"},
      {"upper-case signature of the right bytes", [](Log& l) {
         // HexDecode refuses upper-case digits, so one signature cannot be written in several
         // ways, each with a different receipt hash.
         for (char& c : l.history[1].signature) c = static_cast<char>(std::toupper(c));
       },
       "publication signature/key mismatch at 1"},
      {"signature of 63 bytes", [](Log& l) { l.history[1].signature.resize(126); },
       "publication signature/key mismatch at 1"},
      {"key version the trust lacks", [&](Log& l) {
         l.history[1].key_version = "2";
         l.history[1] = Signed(l.history[1], key3);
       },
       "publication signature/key mismatch at 1"},
      {"trust key of 31 bytes", [](Log& l) { l.trust.keys["3"].data.pop_back(); },
       "publication signature/key mismatch at 1"},
      {"signed by the other key version", [&](Log& l) { l.history[1] = Signed(l.history[1], key1); },
       "publication signature/key mismatch at 1"},
      {"artifact root changed after signing", [](Log& l) { l.history[0].artifact_root = Sha256Hex("other"); },
       "publication signature/key mismatch at 0"},
      {"fork: valid chain, another head", [](Log& l) { l.trust.current.head = Sha256Hex("fork"); },
       "publication substituted/replayed head"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new log for each case; the state and keys are shared, because the edits do not touch them.
    Log log = GoodLog(s);
    c.edit(log);
    EXPECT_EQ(text(VerifyPublicationHistory(log.history, log.trust)), c.want);
    // The artifact check passes the history's error on unchanged.
    EXPECT_EQ(text(VerifyPublishedArtifacts(log.history, log.artifacts, log.trust)), c.want);
  }
}

TEST(Publication, ErrorIdentities) {
  const BackupState s = GoodState();
  Log log = GoodLog(s);
  // The empty signature fails the signature check of the second receipt. Its message carries an
  // index, so callers should compare the code with Is() and not the text.
  log.history[1].signature.clear();
  Status st = VerifyPublicationHistory(log.history, log.trust);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrHistorySignature));
}

// A receipt signed over the unescaped form of its text does not verify.
TEST(Publication, SignedOverEscapedForm) {
  BackupState s = GoodState();
  // Set before GoodLog, which copies the account into the trust, the checkpoint and both receipts
  // before signing.
  s.account = "seller <7> & co";
  Log log = GoodLog(s);
  EXPECT_EQ(text(VerifyPublicationHistory(log.history, log.trust)), "ok");
  // An ASSERT, since the replace below relies on this text being there: with find at npos, replace
  // would throw.
  ASSERT_NE(PublicationBytes(log.history[0]).find("seller \\u003c7\\u003e \\u0026 co"), std::string::npos);

  const std::string escaped = "seller \\u003c7\\u003e \\u0026 co";
  std::string raw = PublicationBytes(log.history[0]);
  raw.replace(raw.find(escaped), escaped.size(), "seller <7> & co");
  // Uses the right key for the receipt and leaves its members alone, so the signed bytes are the
  // only thing that differs from a good log.
  log.history[0].signature = HexEncode(*format::Ed25519Sign(SigningKeyOf(s.keys[0].keys), raw));
  EXPECT_EQ(text(VerifyPublicationHistory(log.history, log.trust)), "publication signature/key mismatch at 0");
}

TEST(Publication, ArtifactRules) {
  const BackupState s = GoodState();
  struct Case {
    const char* why;
    std::function<void(Log&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one artifact file more", [](Log& l) { l.artifacts["listing-c"] = "x"; }, "publication artifact set mismatch"},
      {"one artifact file fewer", [](Log& l) { l.artifacts.erase("listing-a"); }, "publication artifact set mismatch"},
      {"artifact digest differs", [](Log& l) { l.artifacts["listing-b"] += "!"; },
       "publication artifact bytes mismatch for \"listing-b\""},
      {"right count, one id unknown", [](Log& l) {
         // One file goes and one comes, so the count stays 2 and the set check passes. The missing
         // "listing-a" is then found by looking up each id, and the message names the id from the
         // log, not the unknown file.
         l.artifacts.erase("listing-a");
         l.artifacts["listing-\n"] = "artifact A";
       },
       "publication artifact bytes mismatch for \"listing-a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Log log = GoodLog(s);
    c.edit(log);
    EXPECT_EQ(text(VerifyPublishedArtifacts(log.history, log.artifacts, log.trust)), c.want);
  }
  // The id is quoted with escapes in the message.
  Log log = MakeLog(s, {{"id\t\"q\"", "bytes", 1}});
  // The key exists already, so the set is unchanged and only the bytes are wrong.
  log.artifacts["id\t\"q\""] = "changed";
  EXPECT_EQ(text(VerifyPublishedArtifacts(log.history, log.artifacts, log.trust)),
            "publication artifact bytes mismatch for \"id\\t\\\"q\\\"\"");
}

// An artifact published twice: only its later root counts, and one file
// stands for it.
TEST(Publication, RepublishedArtifactCountsOnce) {
  const BackupState s = GoodState();
  Log log = MakeLog(s, {{"listing-a", "old A", 1}, {"listing-b", "artifact B", 3}, {"listing-a", "artifact A", 3}});
  // Three receipts but two files, as MakeLog overwrites the bytes of an id that is published
  // again. The third receipt also moves "listing-a" from key version 1 to 3, which is allowed.
  ASSERT_EQ(log.artifacts.size(), 2u);
  EXPECT_EQ(text(VerifyPublishedArtifacts(log.history, log.artifacts, log.trust)), "ok");
  // These bytes match the root of the first receipt, which is validly signed. They are still
  // refused, so an artifact cannot be put back to an earlier published version.
  log.artifacts["listing-a"] = "old A";
  EXPECT_EQ(text(VerifyPublishedArtifacts(log.history, log.artifacts, log.trust)),
            "publication artifact bytes mismatch for \"listing-a\"");
}

}  // namespace
}  // namespace vemra::recovery
