/*
 * Exercises the quality formula, the rules of Validate and the limits that Decode applies to a
 * catalog. Most cases start from a fresh valid fixture, break or stretch one thing and compare the
 * exact error text, so they fix which rule speaks first as well as whether the catalog passes.
 * Several edits change a second field along with the first, to keep other rules satisfied and
 * leave a single cause for the result. The size tests build catalogs that sit exactly on a limit
 * and then go just beyond it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/tidewell/format/fixtures_test.h"
#include "platform/tidewell/format/format.h"

namespace vemra::format {
namespace {

using testing::ValidCatalog;

// Turns a status into plain text, so that success and each error can be compared with one string
// and a mismatch prints readably.
std::string errorText(const Status& s) { return s ? std::string("ok") : s.error().text(); }

TEST(QualityBP, Boundaries) {
  // The results in want are written by hand. The second row gives 5 + 0 + 20000 = 20005, and a
  // tenth of that rounds down to 2000.
  struct Row {
    int64_t completeness, validity, duplicate, want;
    const char* why;
  } rows[] = {
      {9000, 8000, 500, 8800, "worked example"},
      {1, 0, 0, 2000, "worked example: 20005 rounds down"},
      {0, 0, 0, 2000, "no duplicates still scores the duplicate share"},
      {0, 0, 10000, 0, "lowest possible"},
      {10000, 10000, 0, 10000, "highest possible"},
      {10000, 10000, 10000, 8000, "all duplicates"},
      {1, 1, 9999, 1, "a sum of exactly 10 gives 1"},
      {3, 0, 10000, 1, "15 rounds down to 1"},
      {1, 0, 10000, 0, "5 rounds down to 0"},
      {9999, 9999, 1, 9999, "99998 rounds down"},
  };
  for (const Row& r : rows) {
    int64_t sum = 5 * r.completeness + 3 * r.validity + 2 * (10000 - r.duplicate);
    // Checks the function against the formula first and the handwritten result second, so a
    // failure tells a wrong function from a wrong row. ASSERT ends the test at the first mismatch
    // with the formula.
    ASSERT_EQ(QualityBP(r.completeness, r.validity, r.duplicate), sum / 10) << r.why;
    EXPECT_EQ(QualityBP(r.completeness, r.validity, r.duplicate), r.want) << r.why;
  }
}

// The other cases rest on this one: if the fixture itself broke a rule, their errors could come
// from it and not from their edit.
TEST(CatalogValidate, FixtureIsValid) { EXPECT_EQ(errorText(Validate(ValidCatalog())), "ok"); }

struct CatalogCase {
  const char* why;
  std::function<void(Catalog&)> mutate;
  const char* want;  // "ok" when it must pass
};

void runCatalogCases(const std::vector<CatalogCase>& cases) {
  for (const CatalogCase& c : cases) {
    // Built anew for each case, so no edit carries over to the next.
    Catalog cat = ValidCatalog();
    c.mutate(cat);
    // Copied after the edit, because the comparison below is about what Validate does to the
    // catalog and not about what the case changed.
    const Catalog before = cat;
    EXPECT_EQ(errorText(Validate(cat)), c.want) << c.why;
    EXPECT_EQ(Canonical(cat), Canonical(before)) << c.why << ": Validate changed the record";
  }
}

// Returns a reference, so a case edits the catalog in place. It needs at least one dataset, and
// the reference ends when the list is cleared or grows.
Dataset& first(Catalog& c) { return c.datasets[0]; }
Attribute& firstAttr(Catalog& c) { return c.datasets[0].attributes[0]; }

// The two cases for files_cataloged show that the fixture has files_seen at 3: 4 is refused and 3
// passes. An absent skipped list and an empty one are both valid.
TEST(CatalogValidate, HeaderAndSource) {
  runCatalogCases({
      {"other schema", [](Catalog& c) { c.schema = "vemra-qx-catalog-v2"; }, "tidewell: invalid catalog header"},
      {"25-character upload id", [](Catalog& c) { c.upload_id.pop_back(); }, "tidewell: invalid catalog header"},
      {"upper-case upload id", [](Catalog& c) { c.upload_id[0] = 'A'; }, "tidewell: invalid catalog header"},
      {"negative created_at", [](Catalog& c) { c.created_at = -1; }, "tidewell: invalid catalog header"},
      {"created_at zero is fine", [](Catalog& c) { c.created_at = 0; }, "ok"},
      {"negative files_seen", [](Catalog& c) { c.source.files_seen = -1; }, "tidewell: invalid source counts"},
      {"negative bytes_seen", [](Catalog& c) { c.source.bytes_seen = -1; }, "tidewell: invalid source counts"},
      {"cataloged above seen", [](Catalog& c) { c.source.files_cataloged = 4; }, "tidewell: invalid source counts"},
      {"cataloged equal to seen", [](Catalog& c) { c.source.files_cataloged = 3; }, "ok"},
      {"skipped absent", [](Catalog& c) { c.source.skipped.reset(); }, "ok"},
      {"skipped empty", [](Catalog& c) { c.source.skipped.emplace(); }, "ok"},
      {"skipped without reason", [](Catalog& c) { c.source.skipped->push_back({"", 1}); },
       "tidewell: invalid skipped"},
      {"skipped negative count", [](Catalog& c) { (*c.source.skipped)[0].count = -1; }, "tidewell: invalid skipped"},
      {"the header is judged before the source",
       [](Catalog& c) {
         c.schema.clear();
         // Both faults are present at once, and the header's text is expected because Validate
         // checks the header first.
         c.source.files_seen = -1;
       },
       "tidewell: invalid catalog header"},
  });
}

// `n` copies of the first dataset under ascending ids.
std::function<void(Catalog&)> datasetCount(int n) {
  // The count is captured by value, since the returned function runs after datasetCount has
  // returned.
  return [n](Catalog& c) {
    // A copy, because the list it comes from is cleared on the next line.
    Dataset d = c.datasets[0];
    c.datasets.clear();
    for (int i = 0; i < n; ++i) {
      // Zero padding keeps the ids ascending as bytes: d0009 comes before d0010, while d9 would
      // come after d10. Without it the larger cases would fail on order and not on the count.
      d.dataset_id = Format("d%04d", i);
      c.datasets.push_back(d);
    }
  };
}

TEST(CatalogValidate, DatasetList) {
  runCatalogCases({
      {"no datasets", datasetCount(0), "tidewell: invalid datasets"},
      {"one dataset", datasetCount(1), "ok"},
      {"1,000 datasets", datasetCount(1000), "ok"},
      {"1,001 datasets", datasetCount(1001), "tidewell: invalid datasets"},
  });
}

// Order and spelling share one error text, so the single-id cases test the spelling alone: any
// valid id passes in first place.
TEST(CatalogValidate, DatasetIDOrder) {
  auto ids = [](std::vector<std::string> v) {
    // The list is captured by value because the inner function outlives the call that made it.
    return [v](Catalog& c) {
      Dataset d = c.datasets[0];
      c.datasets.clear();
      for (const std::string& id : v) {
        d.dataset_id = id;
        c.datasets.push_back(d);
      }
    };
  };
  const char* bad = "tidewell: invalid dataset id/order";
  runCatalogCases({
      {"a hyphen sorts before a digit", ids({"a-b", "a0"}), "ok"},
      {"a proper prefix sorts first", ids({"a", "a-"}), "ok"},
      {"digit first is allowed", ids({"0abc"}), "ok"},
      {"64 characters", ids({std::string(64, 'a')}), "ok"},
      {"descending", ids({"b", "a"}), bad},
      {"the same id twice", ids({"a", "a"}), bad},
      {"longer then its prefix", ids({"a-", "a"}), bad},
      {"upper-case letter", ids({"Abc"}), bad},
      {"leading hyphen", ids({"-abc"}), bad},
      {"65 characters", ids({std::string(65, 'a')}), bad},
      {"empty id", ids({""}), bad},
      {"underscore", ids({"a_b"}), bad},
      {"non-ASCII", ids({"caf\xc3\xa9"}), bad},
  });
}

TEST(CatalogValidate, DatasetFields) {
  runCatalogCases({
      {"format parquet", [](Catalog& c) { first(c).format = "parquet"; }, "ok"},
      {"format xml", [](Catalog& c) { first(c).format = "xml"; }, "tidewell: invalid dataset format/title"},
      {"format in upper case", [](Catalog& c) { first(c).format = "CSV"; }, "tidewell: invalid dataset format/title"},
      {"empty title", [](Catalog& c) { first(c).title.clear(); }, "tidewell: invalid dataset format/title"},
      {"record_count 0 even without attributes",
       [](Catalog& c) {
         // Everything else is made consistent with zero records: no samples, no attributes and a
         // matching attribute_count. Only the rule against an empty dataset can refuse it.
         first(c).record_count = 0;
         first(c).sample_count = 0;
         first(c).attributes.clear();
         first(c).attribute_count = 0;
       },
       "tidewell: invalid dataset counts"},
      {"no attributes at all",
       [](Catalog& c) {
         first(c).attributes.clear();
         // Has to follow the list, or the mismatch between count and length would be reported.
         first(c).attribute_count = 0;
       },
       "ok"},
      {"sample_count 6", [](Catalog& c) { first(c).sample_count = 6; }, "tidewell: invalid dataset counts"},
      {"sample_count above record_count",
       [](Catalog& c) {
         // Lowered so that 3 samples exceed the records.
         first(c).record_count = 2;
         first(c).sample_count = 3;
       },
       "tidewell: invalid dataset counts"},
      {"sample_count equal to record_count",
       [](Catalog& c) {
         first(c).record_count = 2;
         first(c).sample_count = 2;
       },
       "ok"},
      {"attribute_count 3 with two attributes", [](Catalog& c) { first(c).attribute_count = 3; },
       "tidewell: invalid dataset counts"},
      {"negative file_count", [](Catalog& c) { first(c).file_count = -1; }, "tidewell: invalid dataset counts"},
      {"negative quarantined", [](Catalog& c) { first(c).quarantined_records = -1; },
       "tidewell: invalid dataset counts"},
      {"negative sample_count", [](Catalog& c) { first(c).sample_count = -1; }, "tidewell: invalid dataset counts"},
      {"2,001 attributes",
       [](Catalog& c) {
         // Copied before the list is cleared, since firstAttr refers to an element of that list.
         Attribute a = firstAttr(c);
         first(c).attributes.clear();
         for (int i = 0; i < 2001; ++i) {
           // Gives every copy its own name, so repeated names are not a second fault.
           a.name = Format("c%d", i);
           first(c).attributes.push_back(a);
         }
         // Matches the length of the list, which leaves the cap of 2,000 as the only rule broken.
         first(c).attribute_count = 2001;
       },
       "tidewell: invalid dataset counts"},
      {"validity_bp -1", [](Catalog& c) { first(c).validity_bp = -1; }, "tidewell: invalid dataset basis points"},
      {"validity_bp 10,001", [](Catalog& c) { first(c).validity_bp = 10001; },
       "tidewell: invalid dataset basis points"},
      {"quality_bp 10,001 is a basis-point fault before the formula", [](Catalog& c) { first(c).quality_bp = 10001; },
       "tidewell: invalid dataset basis points"},
      {"quality one above the formula", [](Catalog& c) { first(c).quality_bp = 8801; },
       "tidewell: invalid quality formula"},
      {"quality one below the formula", [](Catalog& c) { first(c).quality_bp = 8799; },
       "tidewell: invalid quality formula"},
      {"quality at its low edge",
       [](Catalog& c) {
         // The formula gives 0 + 0 + 2 * (10000 - 10000) = 0, so a quality of 0 agrees with it.
         first(c).completeness_bp = 0;
         first(c).validity_bp = 0;
         first(c).duplicate_bp = 10000;
         first(c).quality_bp = 0;
       },
       "ok"},
      {"dataset finding with empty kind", [](Catalog& c) { (*first(c).findings)[0].kind.clear(); },
       "tidewell: invalid dataset findings"},
      {"dataset finding negative count", [](Catalog& c) { (*first(c).findings)[0].count = -1; },
       "tidewell: invalid dataset findings"},
      {"the second dataset is judged too", [](Catalog& c) { c.datasets[1].title.clear(); },
       "tidewell: invalid dataset format/title"},
  });
}

// Names must be unique within one dataset only, and case counts. The cases for max_len show that
// the first attribute's min_len is 5: a max_len of 4 fails and 5 passes.
TEST(CatalogValidate, Attributes) {
  runCatalogCases({
      {"two attributes named email", [](Catalog& c) { first(c).attributes[1].name = "email"; },
       "tidewell: invalid attribute labels"},
      {"the same name in two datasets", [](Catalog& c) { c.datasets[1].attributes[0].name = "email"; }, "ok"},
      {"names differ only in case", [](Catalog& c) { first(c).attributes[1].name = "EMAIL"; }, "ok"},
      {"empty name", [](Catalog& c) { firstAttr(c).name.clear(); }, "tidewell: invalid attribute labels"},
      {"type float", [](Catalog& c) { firstAttr(c).type = "float"; }, "tidewell: invalid attribute labels"},
      {"type empty is a type", [](Catalog& c) { firstAttr(c).type = "empty"; }, "ok"},
      {"action hashed", [](Catalog& c) { firstAttr(c).action = "hashed"; }, "tidewell: invalid attribute labels"},
      {"action dropped", [](Catalog& c) { firstAttr(c).action = "dropped"; }, "ok"},
      {"max_len below min_len", [](Catalog& c) { firstAttr(c).max_len = 4; }, "tidewell: invalid attribute counts"},
      {"max_len equal to min_len", [](Catalog& c) { firstAttr(c).max_len = 5; }, "ok"},
      {"negative min_len",
       [](Catalog& c) {
         firstAttr(c).min_len = -1;
         // Keeps max_len above min_len, so the sign of min_len is the only fault.
         firstAttr(c).max_len = 0;
       },
       "tidewell: invalid attribute counts"},
      {"present_bp 10,001", [](Catalog& c) { firstAttr(c).present_bp = 10001; }, "tidewell: invalid attribute counts"},
      {"negative distinct estimate", [](Catalog& c) { firstAttr(c).distinct_estimate = -1; },
       "tidewell: invalid attribute counts"},
      {"attribute finding with empty kind", [](Catalog& c) { (*firstAttr(c).findings)[0].kind.clear(); },
       "tidewell: invalid attribute counts"},
      {"labels are judged before counts",
       [](Catalog& c) {
         firstAttr(c).type = "float";
         // Would be refused on its own as a bad count; the expected text shows that the type is
         // judged first.
         firstAttr(c).max_len = -5;
       },
       "tidewell: invalid attribute labels"},
  });
}

TEST(CatalogValidate, HonestLimits) {
  runCatalogCases({
      {"reverse order plus a fourth text",
       [](Catalog& c) {
         // The required texts are searched for, not compared by position, so neither the reversal
         // nor the additional text matters.
         std::reverse(c.limits.begin(), c.limits.end());
         c.limits.push_back("sampled on a weekday");
       },
       "ok"},
      {"only two texts", [](Catalog& c) { c.limits.pop_back(); }, "tidewell: invalid honest limits"},
      {"a text with a trailing space", [](Catalog& c) { c.limits[1] += " "; }, "tidewell: invalid honest limits"},
      {"a text in another case", [](Catalog& c) { c.limits[1][0] = 'a'; }, "tidewell: invalid honest limits"},
      {"no limits", [](Catalog& c) { c.limits.clear(); }, "tidewell: invalid honest limits"},
  });
}

// Validate compares these texts byte for byte, so rewording one makes catalogs that carry the old
// wording invalid. Repeating them here makes such a change show up as a failure.
TEST(CatalogValidate, HonestLimitTextsAreExact) {
  EXPECT_EQ(kCatalogLimits[0],
            "rule-based detectors only (ruling C2): names and street addresses in free text are not detected");
  EXPECT_EQ(kCatalogLimits[1], "ASCII-only scanning: unscannable values are removed and counted");
  EXPECT_EQ(kCatalogLimits[2], "quasi-identifiers can still allow re-identification");
}

TEST(CatalogValidate, CanonicalSize) {
  // The title is padded so that the canonical catalog is exactly the limit,
  // then one byte more.
  Catalog c = ValidCatalog();
  Result<std::string> base = Canonical(c);
  ASSERT_TRUE(base) << base.error().text();
  // The fixture has to be smaller than the limit, because this unsigned subtraction would
  // otherwise wrap to a huge number.
  const size_t pad = kMaxCatalogBytes - base->size();
  // The letter t stands for itself in JSON, so each one adds exactly one byte to the canonical
  // form.
  c.datasets[0].title += std::string(pad, 't');
  // Confirms the padding before the limit is tested; otherwise a wrong length could make the next
  // check pass without touching the edge.
  ASSERT_EQ(Canonical(c)->size(), kMaxCatalogBytes);
  EXPECT_EQ(errorText(Validate(c)), "ok");
  c.datasets[0].title += "t";
  EXPECT_EQ(errorText(Validate(c)), "tidewell: invalid catalog size");
}


// Decode limits the bytes it is given, white space included, whereas Validate limits the canonical
// form. A padded catalog can therefore reach the first limit while being far below the second.
TEST(CatalogDecode, SizeLimitAndListCaps) {
  const std::string good = Canonical(ValidCatalog()).value();
  Catalog got;
  // White space pads the catalog to the limit; one byte more is refused.
  std::string padded = good + std::string(kMaxCatalogBytes - good.size(), ' ');
  EXPECT_EQ(errorText(Decode(padded, &got)), "ok");
  // The padding is gone after decoding, so the decoded catalog passes the size rule as well.
  EXPECT_EQ(errorText(Validate(got)), "ok");
  padded += " ";
  EXPECT_EQ(errorText(Decode(padded, &got)), "tidewell: invalid json size");

  Catalog many = ValidCatalog();
  // The added datasets are copies with the same id. Validate would refuse that order, but Decode
  // checks only the number of datasets, which is why 1,000 of them pass below.
  many.datasets.resize(1001, many.datasets[0]);
  EXPECT_EQ(errorText(Decode(Canonical(many).value(), &got)), "tidewell: invalid dataset count");
  many.datasets.resize(1000);
  EXPECT_EQ(errorText(Decode(Canonical(many).value(), &got)), "ok") << "1,000 is within the cap";

  Catalog wide = ValidCatalog();
  // Puts the oversized list in the third dataset, so a check that looked only at the first would
  // miss it.
  wide.datasets.resize(3, wide.datasets[0]);
  // The copies repeat one name and attribute_count is left as it was. Both are matters for
  // Validate, and Decode accepts them once the list is cut to 2,000.
  wide.datasets[2].attributes.resize(2001, wide.datasets[2].attributes[0]);
  EXPECT_EQ(errorText(Decode(Canonical(wide).value(), &got)), "tidewell: invalid attribute count");
  wide.datasets[2].attributes.resize(2000);
  EXPECT_EQ(errorText(Decode(Canonical(wide).value(), &got)), "ok") << "2,000 is within the cap";
}

}  // namespace
}  // namespace vemra::format
