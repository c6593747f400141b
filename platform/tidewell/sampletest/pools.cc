// Dealing the selected records into context, fill-in and holdout pools, and
// the field cards of the context records.
#include <algorithm>
#include <set>

#include "platform/tidewell/sampletest/internal.h"

namespace vemra::sampletest::detail {
namespace {

// Stable, so records with the same index keep the order in which they arrived.
void sortByIndex(std::vector<record>& list) {
  std::stable_sort(list.begin(), list.end(), [](const record& a, const record& b) { return a.index < b.index; });
}

}  // namespace

std::string fingerprint(const Values& values) { return json::Write(values); }

Pools split(const std::vector<record>& selected, int64_t seed) {
  Pools pools;
  for (const record& r : selected) {
    // The residue depends on the seed and the content only, so equal records
    // always share a pool and a duplicate never straddles context and holdout.
    Digest d = Sha256(Format("%lld|pool|%s", static_cast<long long>(seed), fingerprint(r.values).c_str()));
    // Two residues in five go to context, two to fill-in and one to holdout. A first byte of 44
    // leaves 4 and lands in holdout; 45 leaves 0 and lands in context.
    switch (d[0] % 5) {
      case 0:
      case 1:
        pools.context[r.file].push_back(r);
        break;
      case 2:
      case 3:
        pools.fill_in[r.file].push_back(r);
        break;
      default:
        pools.holdout[r.file].push_back(r);
    }
  }
  for (Pool* pool : {&pools.context, &pools.fill_in, &pools.holdout}) {
    for (auto& [name, list] : *pool) sortByIndex(list);
  }
  return pools;
}

void settleHoldout(Pools& pools) {
  // The index holds copies: moved records must not join it, and the context
  // lists grow while it is read.
  std::vector<Values> shown;
  for (const Pool* pool : {&pools.context, &pools.fill_in}) {
    for (const auto& [name, list] : *pool) {
      for (const record& r : list) shown.push_back(r.values);
    }
  }
  std::vector<const Values*> rows;
  // Pointers are taken only once shown is complete, because a later push_back could move its
  // elements and leave them dangling.
  rows.reserve(shown.size());
  for (const Values& v : shown) rows.push_back(&v);
  const recIndex index = newIndex(rows);
  for (auto& [name, list] : pools.holdout) {
    std::vector<record> stay;
    bool moved = false;
    for (record& r : list) {
      if (holding(index, r.values)) {
        // The move comes after holding has read the values. The lookup by name creates the context
        // list if the file had none.
        pools.context[name].push_back(std::move(r));
        moved = true;
      } else {
        stay.push_back(std::move(r));
      }
    }
    // A file whose holdout records all moved keeps its entry with an empty list.
    list = std::move(stay);
    if (moved) sortByIndex(pools.context[name]);
  }
}

std::vector<FileCard> cards(const std::map<std::string, int64_t>& records_seen, const std::vector<record>& selected,
                            const Pool& context, const std::map<std::string, std::string>& digests) {
  std::map<std::string, int64_t> chosen;
  for (const record& r : selected) ++chosen[r.file];
  std::vector<FileCard> out;
  // Files without a selected record get no card, and the map gives the cards in name order.
  for (const auto& [name, count] : chosen) {
    FileCard card;
    card.Path = name;
    if (auto d = digests.find(name); d != digests.end()) card.SourceSHA = d->second;
    if (auto s = records_seen.find(name); s != records_seen.end()) card.RecordsSeen = s->second;
    card.Selected = count;
    std::map<std::string, std::vector<std::string>> fields;
    if (auto c = context.find(name); c != context.end()) {
      card.Context = static_cast<int64_t>(c->second.size());
      for (const record& r : c->second) {
        // Only context records feed the field cards, so values found just in fill-in or holdout
        // records do not show up in them.
        for (const auto& [f, v] : r.values) fields[f].push_back(v);
      }
    }
    if (card.Context > 0) {
      card.Fields.emplace();
      for (const auto& [f, list] : fields) {
        FieldCard fc{f, fieldType(list), 0, 0, std::nullopt};
        // The views point into list, which stays unchanged while the set is in use.
        std::set<std::string_view> distinct;
        for (const std::string& v : list) {
          if (!v.empty()) ++fc.NonEmpty;
          // The insert runs before the empty check, so an empty value counts as distinct but is no
          // example. The values a, empty, a, b give NonEmpty 3, Distinct 3 and the examples a and
          // b.
          if (!distinct.insert(v).second || v.empty()) continue;
          if (!fc.Examples) fc.Examples.emplace();
          if (fc.Examples->size() < 3) fc.Examples->push_back(clip(v));
        }
        fc.Distinct = static_cast<int64_t>(distinct.size());
        card.Fields->push_back(std::move(fc));
      }
    }
    out.push_back(std::move(card));
  }
  return out;
}

}  // namespace vemra::sampletest::detail
