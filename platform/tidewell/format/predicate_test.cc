/*
 * Breaks valid predicate records one way at a time and compares the error text that Validate gives
 * with the text expected. The tables run through runCases, which builds a new valid record for
 * every row, so no row depends on another. The expected text tells which part of the record was
 * refused, and rows with two faults fix the order in which the parts are judged. The last test
 * goes through Decode instead, which has a dataset limit and an error text of its own.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/tidewell/format/fixtures_test.h"
#include "platform/tidewell/format/format.h"

namespace vemra::format {
namespace {

using testing::Hex64;

// Success becomes "ok", so one column of expected text can hold both refusals and edits that must
// still pass.
std::string errorText(const Status& s) { return s ? std::string("ok") : s.error().text(); }

// The edit in mutate is applied in place to a valid record; want is the whole error text, compared
// exactly, or "ok".
template <class T>
struct Case {
  const char* why;
  std::function<void(T&)> mutate;
  const char* want;
};

// valid is a factory rather than a record, so an edit made for one row cannot leak into the next.
template <class T>
void runCases(T (*valid)(), const std::vector<Case<T>>& cases) {
  // The unedited record has to pass first. Otherwise a row could get its expected error from a
  // fault in the fixture instead of from its own edit. A failure here returns before any row runs.
  ASSERT_EQ(errorText(Validate(valid())), "ok");
  for (const Case<T>& c : cases) {
    T p = valid();
    c.mutate(p);
    // Copied after the edit and before the second look, so a difference at the end can only come
    // from Validate.
    const T before = p;
    EXPECT_EQ(errorText(Validate(p)), c.want) << c.why;
    // Comparing the canonical text covers the record without an operator== for each predicate
    // type.
    EXPECT_EQ(Canonical(p), Canonical(before)) << c.why << ": Validate changed the record";
  }
}

// The parts have separate texts: head for the record's own fields, commit for the commitment as a
// whole, dsc for a single dataset entry in it, and one each for seal and sanitizer.
TEST(PredicateValidate, Catalog) {
  const char* head = "tidewell: invalid catalog predicate";
  const char* commit = "tidewell: invalid commitment";
  const char* dsc = "tidewell: invalid dataset commitment";
  runCases<CatalogPredicate>(
      testing::ValidCatalogPredicate,
      {
          {"empty consent_sha256", [](auto& p) { p.consent_sha256.clear(); }, head},
          {"upper-case seller key", [](auto& p) { p.seller_sign_key = std::string(64, 'A'); }, head},
          {"63-digit catalog digest", [](auto& p) { p.catalog_sha256.pop_back(); }, head},
          {"65-digit wrap key", [](auto& p) { p.seller_wrap_key += "0"; }, head},
          {"non-hex samples digest", [](auto& p) { p.samples_sha256[10] = 'g'; }, head},
          {"short upload id", [](auto& p) { p.upload_id = "abc"; }, head},
          {"negative created_at", [](auto& p) { p.created_at = -1; }, head},
          {"other merkle scheme", [](auto& p) { p.commitment.scheme = "vemra-qx-merkle-v2"; }, commit},
          {"bad top root", [](auto& p) { p.commitment.top_root.clear(); }, commit},
          {"no commitment datasets", [](auto& p) { p.commitment.datasets.clear(); }, commit},
          {"1,001 commitment datasets",
           [](auto& p) {
             p.commitment.datasets.clear();
             // The zero-padded number keeps the ids in ascending text order, d0000 to d1000, so
             // the count of 1,001 is the only rule broken. With unpadded numbers "d10" would sort
             // before "d9" and the order rule would be broken too.
             for (int i = 0; i < 1001; ++i) p.commitment.datasets.push_back({Format("d%04d", i), 1, Hex64('7')});
           },
           commit},
          {"1,000 commitment datasets",
           [](auto& p) {
             p.commitment.datasets.clear();
             // The limit is inclusive: ids d0000 to d0999 make exactly 1,000 entries and pass.
             for (int i = 0; i < 1000; ++i) p.commitment.datasets.push_back({Format("d%04d", i), 1, Hex64('7')});
           },
           "ok"},
          {"count 0", [](auto& p) { p.commitment.datasets[1].count = 0; }, dsc},
          {"the same id twice", [](auto& p) { p.commitment.datasets[1].dataset_id = "customers-1"; }, dsc},
          {"ids descending", [](auto& p) { std::swap(p.commitment.datasets[0], p.commitment.datasets[1]); }, dsc},
          {"id with a leading hyphen", [](auto& p) { p.commitment.datasets[0].dataset_id = "-a"; }, dsc},
          {"bad root", [](auto& p) { p.commitment.datasets[0].root = Hex64('G'); }, dsc},
          {"ciphertext_size 0", [](auto& p) { p.seal.ciphertext_size = 0; }, "tidewell: invalid seal"},
          {"other seal scheme", [](auto& p) { p.seal.scheme = "vemra-qx-seal-v0"; }, "tidewell: invalid seal"},
          {"bad key commit", [](auto& p) { p.seal.key_commit = "00"; }, "tidewell: invalid seal"},
          {"empty policy_version", [](auto& p) { p.sanitizer.policy_version.clear(); },
           "tidewell: invalid sanitizer"},
          {"empty detector_version", [](auto& p) { p.sanitizer.detector_version.clear(); },
           "tidewell: invalid sanitizer"},
          {"bad ruleset digest", [](auto& p) { p.sanitizer.ruleset_sha256.clear(); }, "tidewell: invalid sanitizer"},
          {"header is judged before the seal",
           [](auto& p) {
             // Two faults at once. The seal alone would give the seal error, so getting head shows
             // that created_at is judged first.
             p.seal.ciphertext_size = 0;
             p.created_at = -1;
           },
           head},
      });
}

// A wrong number of scope entries gives the general consent error, while three entries with a
// repeat or an unknown name give the scope error. So {"catalog", "samples"} and {"catalog",
// "samples", "samples"} fail with different texts.
TEST(PredicateValidate, Consent) {
  const char* consent = "tidewell: invalid consent";
  const char* scope = "tidewell: invalid consent scope";
  // The inner lambda holds its own copy of the list, because the parameter is gone by the time
  // runCases calls it.
  auto scopeOf = [](std::vector<std::string> s) { return [s](ConsentPredicate& p) { p.scope = s; }; };
  runCases<ConsentPredicate>(testing::ValidConsentPredicate,
                             {
                                 {"any order", scopeOf({"ciphertext", "catalog", "samples"}), "ok"},
                                 {"samples twice", scopeOf({"catalog", "samples", "samples"}), scope},
                                 {"an unknown entry", scopeOf({"catalog", "samples", "records"}), scope},
                                 {"two entries", scopeOf({"catalog", "samples"}), consent},
                                 {"four entries", scopeOf({"catalog", "samples", "ciphertext", "catalog"}), consent},
                                 {"no scope", scopeOf({}), consent},
                                 {"purpose marketplace-listing",
                                  [](auto& p) { p.purpose = "marketplace-listing"; }, consent},
                                 {"bad text digest", [](auto& p) { p.text_sha256.clear(); }, consent},
                                 {"negative accepted_at", [](auto& p) { p.accepted_at = -1; }, consent},
                                 {"bad upload id", [](auto& p) { p.upload_id[25] = '_'; }, consent},
                             });
}

// The refusals share one text, so only the row's description tells which field was at fault. The
// time limit is inclusive at zero: -1 is refused and 0 passes.
TEST(PredicateValidate, KeyRelease) {
  const char* bad = "tidewell: invalid key release";
  runCases<KeyReleasePredicate>(testing::ValidKeyReleasePredicate,
                                {
                                    {"25-character deal id", [](auto& p) { p.deal_id.pop_back(); }, bad},
                                    {"upper-case key_commit", [](auto& p) { p.key_commit = Hex64('A'); }, bad},
                                    {"bad upload id", [](auto& p) { p.upload_id.clear(); }, bad},
                                    {"bad ciphertext digest", [](auto& p) { p.ciphertext_sha256 += "a"; }, bad},
                                    {"bad buyer key", [](auto& p) { p.buyer_wrap_key = Hex64('z'); }, bad},
                                    {"bad wrapped digest", [](auto& p) { p.wrapped_sha256.clear(); }, bad},
                                    {"negative released_at", [](auto& p) { p.released_at = -1; }, bad},
                                    {"released_at zero", [](auto& p) { p.released_at = 0; }, "ok"},
                                });
}

// Three stages with three texts: the record's own fields, then the list of checks, then whether
// the result agrees with them. Agreement is required one way only: "verified" may not stand beside
// a failing check, but "failed" may stand beside checks that all pass.
TEST(PredicateValidate, Verification) {
  const char* ver = "tidewell: invalid verification";
  const char* checks = "tidewell: invalid verification checks";
  runCases<VerificationPredicate>(
      testing::ValidVerificationPredicate,
      {
          {"no checks", [](auto& p) { p.checks.clear(); }, ver},
          {"no deal id", [](auto& p) { p.deal_id.clear(); }, ver},
          {"result ok", [](auto& p) { p.result = "ok"; }, ver},
          {"bad computed root", [](auto& p) { p.computed_top_root.pop_back(); }, ver},
          {"negative verified_at", [](auto& p) { p.verified_at = -1; }, ver},
          {"two checks with id signature", [](auto& p) { p.checks[1].id = "signature"; }, checks},
          {"status skipped", [](auto& p) { p.checks[0].status = "skipped"; }, checks},
          {"empty check id", [](auto& p) { p.checks[0].id.clear(); }, checks},
          {"verified with one failing check", [](auto& p) { p.checks[1].status = "fail"; },
           "tidewell: invalid verification result"},
          {"failed with a failing check",
           [](auto& p) {
             p.result = "failed";
             p.checks[1].status = "fail";
           },
           "ok"},
          {"failed with only passing checks", [](auto& p) { p.result = "failed"; }, "ok"},
          {"a bad check is reported before the result",
           [](auto& p) {
             // The fixture's result stays "verified", so this failing check alone would give the
             // result error. The unknown status in the second check must win, which means the
             // whole list is judged before the result.
             p.checks[0].status = "fail";
             p.checks[1].status = "maybe";
           },
           checks},
      });
}


TEST(PredicateDecode, CommitmentDatasetCap) {
  CatalogPredicate p = testing::ValidCatalogPredicate();
  // The added entries are copies of the first, so their ids repeat. Decode still answers with its
  // count error, which differs from the text Validate uses for too many datasets.
  p.commitment.datasets.resize(1001, p.commitment.datasets[0]);
  CatalogPredicate got;
  EXPECT_EQ(errorText(Decode(Canonical(p).value(), &got)), "tidewell: invalid commitment dataset count");
  // The repeated ids are still there at 1,000 entries, yet Decode accepts them: unique and
  // ascending ids are for Validate to judge.
  p.commitment.datasets.resize(1000);
  EXPECT_EQ(errorText(Decode(Canonical(p).value(), &got)), "ok");
}

}  // namespace
}  // namespace vemra::format
