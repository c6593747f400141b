// Stratified, seeded selection of the build's records.
#include <algorithm>

#include "platform/tidewell/sampletest/internal.h"

namespace vemra::sampletest::detail {

// Decides whether a source keeps a record when several sources of a cohort may hold the same
// subject. The subject's hash picks one position in the cohort, and the record stays if this path
// stands there. The first cohort that lists the path decides; a source outside the cohorts keeps
// its records.
bool cohortMember(const std::optional<RiskPlan>& plan, std::string_view path,
                  const std::map<std::string, std::string>& values) {
  if (!plan) return true;
  for (const std::vector<std::string>& cohort : plan->Cohorts) {
    if (std::find(cohort.begin(), cohort.end(), path) == cohort.end()) continue;
    // Sorting a copy makes the position independent of the order in which the plan lists the
    // cohort.
    std::vector<std::string> sorted = cohort;
    std::sort(sorted.begin(), sorted.end());
    const uint64_t p = std::find(sorted.begin(), sorted.end(), path) - sorted.begin();
    std::string subject;
    if (auto key = plan->SubjectKeys.find(std::string(path)); key != plan->SubjectKeys.end()) {
      if (auto v = values.find(key->second); v != values.end()) subject = v->second;
    }
    if (TrimSpace(subject).empty()) return true;
    Digest d = Sha256(subject);
    uint64_t h = 0;
    // First 8 digest bytes, big-endian. With two sorted paths an even hash selects position 0 and
    // an odd one position 1.
    for (int i = 0; i < 8; ++i) h = (h << 8) | d[i];
    return h % sorted.size() == p;
  }
  return true;
}

std::vector<record> stratified(const std::map<std::string, std::vector<record>>& sources, int64_t n, int64_t seed,
                               const std::optional<RiskPlan>& plan) {
  struct stratum {
    const std::string* path;
    std::vector<const record*> leftover;  // rank order
    size_t next = 0;
    int64_t remainder = 0;
  };
  int64_t total = 0;
  for (const auto& [path, recs] : sources) total += static_cast<int64_t>(recs.size());
  std::vector<const record*> chosen;
  std::vector<stratum> strata;
  // Also keeps a zero total from reaching the divisions below.
  if (total == 0 || n <= 0) return {};
  for (const auto& [path, recs] : sources) {  // std::map: byte-wise path order
    std::vector<std::pair<std::string, const record*>> ranked;
    for (const record& r : recs) {
      if (cohortMember(plan, path, r.values)) ranked.emplace_back(rank(seed, path, r.index), &r);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // n x population fits easily: n <= 100,000 and the records are in memory.
    const int64_t product = n * static_cast<int64_t>(recs.size());
    // Quotas use the unfiltered source size, are raised to 1 and then capped at the records that
    // passed cohortMember. For n = 3 over a with 4 records and b with 6, the products 12 and 18
    // over 10 give quota 1 for both, with remainders 2 and 8.
    int64_t quota = std::max<int64_t>(product / total, 1);
    quota = std::min<int64_t>(quota, static_cast<int64_t>(ranked.size()));
    stratum s{&path, {}, 0, product % total};
    for (size_t i = 0; i < ranked.size(); ++i) {
      (static_cast<int64_t>(i) < quota ? chosen : s.leftover).push_back(ranked[i].second);
    }
    strata.push_back(std::move(s));
  }
  // Stable, so equal remainders keep path order.
  std::stable_sort(strata.begin(), strata.end(),
                   [](const stratum& a, const stratum& b) { return a.remainder > b.remainder; });
  // A pass takes at most one leftover per source, largest remainder first; in the example above b
  // supplies the third record. The minimum of 1 may already have put more than n into chosen, and
  // then nothing is added or cut.
  while (static_cast<int64_t>(chosen.size()) < n) {
    bool took = false;
    for (stratum& s : strata) {
      if (static_cast<int64_t>(chosen.size()) >= n) break;
      if (s.next >= s.leftover.size()) continue;
      chosen.push_back(s.leftover[s.next++]);
      took = true;
    }
    if (!took) break;
  }
  std::vector<record> out;
  out.reserve(chosen.size());
  for (const record* r : chosen) out.push_back(*r);
  std::sort(out.begin(), out.end(), [](const record& a, const record& b) {
    return a.file != b.file ? a.file < b.file : a.index < b.index;
  });
  return out;
}

}  // namespace vemra::sampletest::detail
