// Span detection: the tables over every view, hits mapped back to the
// scanned text, the rule for text that only normalisation made ASCII, and
// the merge of overlapping hits.
#include <re2/re2.h>

#include <time.h>

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "scanning/internal.h"
#include "scanning/regex.h"

namespace vemra::scanning {
namespace detail {
namespace {

// Offsets stay below 2^29 (texts are at most 8 MiB), kinds below 2^5.
uint64_t hitKey(const Hit& h) {
  return (static_cast<uint64_t>(h.start) << 34) | (static_cast<uint64_t>(h.end) << 5) | h.kind;
}

// Keeps the first of each group of equal hits, in order. A few hits are
// compared pairwise in place; more are sorted by key once, cheaper than a
// hash set that allocates per hit.
void keepFirstOfEqual(std::vector<Hit>& hits) {
  if (hits.size() <= 16) {
    size_t w = 0;
    for (size_t i = 0; i < hits.size(); ++i) {
      bool seen = false;
      for (size_t j = 0; j < w && !seen; ++j) seen = hits[j] == hits[i];
      if (!seen) hits[w++] = hits[i];
    }
    hits.resize(w);
    return;
  }
  std::vector<std::pair<uint64_t, uint32_t>> order(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) order[i] = {hitKey(hits[i]), static_cast<uint32_t>(i)};
  std::sort(order.begin(), order.end());
  std::vector<bool> keep(hits.size(), false);
  for (size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || order[i].first != order[i - 1].first) keep[order[i].second] = true;
  }
  size_t w = 0;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (keep[i]) hits[w++] = hits[i];
  }
  hits.resize(w);
}

// The keys of `hits`, sorted.
std::vector<uint64_t> sortedKeys(const std::vector<Hit>& hits) {
  std::vector<uint64_t> keys(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) keys[i] = hitKey(hits[i]);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Drops each uk_nhs hit that lies inside a longer phone hit starting
// strictly before it (an NHS-shaped tail of a number with a prefix).
void dropNhsInsidePhones(std::vector<Hit>& hits) {
  std::vector<std::pair<size_t, size_t>> phones;  // start, end
  for (const Hit& h : hits) {
    if (h.kind == kPhone) phones.emplace_back(h.start, h.end);
  }
  if (phones.empty()) return;
  std::sort(phones.begin(), phones.end());
  // reach[i]: the largest end among phones[0..i]
  std::vector<size_t> reach(phones.size());
  size_t best = 0;
  for (size_t i = 0; i < phones.size(); ++i) reach[i] = best = std::max(best, phones[i].second);
  std::erase_if(hits, [&](const Hit& h) {
    if (h.kind != kUkNhs) return false;
    auto it = std::lower_bound(phones.begin(), phones.end(), std::make_pair(h.start, size_t{0}));
    if (it == phones.begin()) return false;
    return reach[static_cast<size_t>(it - phones.begin()) - 1] >= h.end;
  });
}

// The prefilters of the view being scanned: offsets only, reused by the
// thread's next scan (reset to each view on the way in, so that a scan cut
// short by a fault leaves nothing behind for the next).
ViewScan& threadScan() {
  thread_local ViewScan scan;
  return scan;
}

Result<std::vector<Hit>> detectView(const EngineState& engine, const Deadline& deadline, ViewScan& scan);

Result<std::vector<Hit>> detectUnguarded(const EngineState& engine, const Deadline& deadline, std::string_view text) {
  if (deadline.DoneWithin(text.size()) || text.size() > static_cast<size_t>(engine.policy.MaxBytes)) return Fail(kErrBlocked);
  if (text.size() > kMaxViewBytes) return Fail(kErrBlocked);  // as normalizeView would
  // One pass over the text serves the choice of views and, when the text is
  // its own normalised view, every prefilter of its rows.
  ViewScan& textScan = threadScan();
  textScan.reset(text);
  uint8_t classes = textScan.classes();
  // Plain ASCII (which is valid UTF-8) and nothing else: safeText.
  bool safe = (classes & kClassOther) == 0;
  // Plain ASCII without spelled-out separators is its own normalised view:
  // no copy, identity map.
  MappedView folded;
  std::vector<MappedView> decoded;
  // The views are copies of private text (decoded runs may be credentials):
  // zeroed on every way out.
  Cleanup wipe([&] {
    Cleanse(folded.text.data(), folded.text.size());
    for (MappedView& v : decoded) Cleanse(v.text.data(), v.text.size());
  });
  std::string_view normalText = text;
  RangeMap identity = RangeMap::Identity();
  const RangeMap* normalMap = &identity;
  // A spelled-out separator ends in one of "])}".
  if (!safe || ((classes & kClassClose) != 0 && maySpellSeparators(text))) {
    VEMRA_ASSIGN(folded, normalizeView(text, identity));
    normalText = folded.text;
    normalMap = &folded.map;
  }
  bool withRaw = safe && normalText != text;
  bool textIsNormal = normalText.data() == text.data() && normalText.size() == text.size();
  VEMRA_ASSIGN(decoded, decodedViews(normalText, *normalMap, textIsNormal ? classes : kAllClasses));

  std::vector<Hit> hits;
  bool firstView = true;
  auto scan = [&](std::string_view view, const RangeMap& map, bool fromDecoded) -> Status {
    // Every view is plain ASCII here: the text when safe, or what
    // normalizeView made of it or of a decoded run. The pass over the text
    // above serves the first view when that is the text; every other view
    // is passed over anew.
    ViewScan& viewScan = threadScan();
    if (!firstView || !textIsNormal) viewScan.reset(view);
    firstView = false;
    VEMRA_ASSIGN(std::vector<Hit> found, detectView(engine, deadline, viewScan));
    for (const Hit& h : found) {
      RawRange r = map.cover(h.start, h.end);
      Kind kind = h.kind;
      // Whatever hides inside an encoding is treated as a credential.
      if (fromDecoded && kind != kHomePath && kind != kIpAddress) kind = kCredential;
      hits.push_back({r.start, r.end, kind});
    }
    return Ok();
  };
  VEMRA_TRY(scan(normalText, *normalMap, false));
  if (withRaw) VEMRA_TRY(scan(text, identity, false));
  for (const MappedView& view : decoded) VEMRA_TRY(scan(view.text, view.map, true));

  // A hit equal to one found before is not added again.
  keepFirstOfEqual(hits);
  if (!safe) {
    // Text that only folding made ASCII: nothing found means nothing is
    // known for certain, so it is refused; hits get restricted twins (one
    // per range, none where that exact hit exists).
    if (hits.empty()) return Fail(kErrBlocked);
    std::vector<uint64_t> keys = sortedKeys(hits);
    size_t n = hits.size();
    for (size_t i = 0; i < n; ++i) hits.push_back({hits[i].start, hits[i].end, kRestricted});
    std::vector<Hit> twins(hits.begin() + static_cast<std::ptrdiff_t>(n), hits.end());
    hits.resize(n);
    keepFirstOfEqual(twins);
    for (const Hit& t : twins) {
      if (!std::binary_search(keys.begin(), keys.end(), hitKey(t))) hits.push_back(t);
    }
  }
  return hits;
}

// The hits of a view known to be plain ASCII, `scan` reset to it.
Result<std::vector<Hit>> detectView(const EngineState& engine, const Deadline& deadline, ViewScan& scan) {
  std::string_view text = scan.text;
  if (deadline.DoneWithin(text.size()) || text.size() > static_cast<size_t>(engine.policy.MaxBytes)) return Fail(kErrBlocked);
  const Tables& t = tables();
  thread_local std::vector<Window> windows;
  std::vector<Hit> hits;
  std::unordered_map<std::string, bool> phoneMemo;
  Cleanup wipeMemo([&] {
    for (auto& [number, valid] : phoneMemo) Cleanse(const_cast<char*>(number.data()), number.size());
  });
  size_t phoneFirst = 0;  // the hits of the validator-free phone row
  size_t phoneLast = 0;
  const uint64_t rows = rowsWithWindows(t, scan, engine.packs);
  for (uint64_t m = rows & 0xffffffffu; m != 0; m &= m - 1) {
    const DetectorRow& row = t.detectors[static_cast<size_t>(__builtin_ctzll(m))];
    windows.clear();
    row.windows.windows(scan, windows);
    // Only before a row that runs its pattern, and only in a long view: a
    // row without windows does nothing a time-out could cut short, and the
    // scan looks at the deadline again at its end.
    if (!windows.empty() && deadline.DoneWithin(text.size())) return Fail(kErrBlocked);
    bool checkedPhone = row.kind == kPhone && row.validate != nullptr;
    size_t before = hits.size();
    for (const Window& w : windows) {
      forEachMatch(*row.pattern, text, w.start, w.end, [&](size_t s, size_t e) {
        // A number the first phone row already holds needs no phone-number
        // parse: the hit would be the same.
        if (checkedPhone && std::binary_search(hits.begin() + static_cast<std::ptrdiff_t>(phoneFirst),
                                               hits.begin() + static_cast<std::ptrdiff_t>(phoneLast), Hit{s, e, kPhone},
                                               [](const Hit& a, const Hit& b) {
                                                 return a.start != b.start ? a.start < b.start : a.end < b.end;
                                               })) {
          return true;
        }
        std::string_view m = text.substr(s, e - s);
        bool keep = true;
        if (checkedPhone) {
          // The parse costs tens of microseconds and depends only on a
          // leading "+" and the digits, so each number is parsed once.
          std::string key = m.starts_with('+') ? "+" : "";
          for (char c : m) {
            if (c >= '0' && c <= '9') key.push_back(c);
          }
          auto [it, fresh] = phoneMemo.try_emplace(std::move(key), false);
          if (fresh) it->second = row.validate(m);
          keep = it->second;
        } else if (row.validate != nullptr) {
          keep = row.validate(m);
        }
        if (keep) hits.push_back({s, e, row.kind});
        return true;
      });
    }
    if (row.kind == kPhone && row.validate == nullptr) {
      phoneFirst = before;
      phoneLast = hits.size();
    }
  }
  for (uint64_t m = rows >> 32; m != 0; m &= m - 1) {
    const SegmentRow& row = t.segments[static_cast<size_t>(__builtin_ctzll(m))];
    windows.clear();
    row.windows.windows(scan, windows);
    if (!windows.empty() && deadline.DoneWithin(text.size())) return Fail(kErrBlocked);
    for (const Window& w : windows) {
      forEachMatch(
          *row.pattern, text, w.start, w.end,
          [&](size_t s, size_t e) {
            if (row.validate(text, s, e)) hits.push_back({s, e, row.kind});
            return true;
          },
          row.group);
    }
  }
  dropNhsInsidePhones(hits);
  return hits;
}

}  // namespace

std::chrono::steady_clock::time_point ScanClock(bool coarse) {
  if (!coarse) return std::chrono::steady_clock::now();
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

bool CoarseClockFits(std::chrono::nanoseconds timeout) {
  static const std::chrono::nanoseconds tick = [] {
    timespec r;
    if (::clock_getres(CLOCK_MONOTONIC_COARSE, &r) != 0) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(r.tv_sec) + std::chrono::nanoseconds(r.tv_nsec);
  }();
  return tick <= timeout / 100;
}

Result<std::vector<Hit>> detectASCII(const EngineState& engine, const Context& ctx, std::string_view text) {
  if (ctx.Done() || !safeText(text)) return Fail(kErrBlocked);
  ViewScan& scan = threadScan();
  scan.reset(text);
  return detectView(engine, Deadline{ctx, std::nullopt}, scan);
}

Result<std::vector<Hit>> detect(const EngineState& engine, const Context& ctx, std::string_view text) {
  Result<std::vector<Hit>> hits = detect(engine, Deadline{ctx, std::nullopt}, text);
  if (hits && ctx.Done()) return Fail(kErrBlocked);
  return hits;
}

Result<std::vector<Hit>> detect(const EngineState& engine, const Deadline& deadline, std::string_view text) {
  // A fault anywhere in the scan refuses it; nothing escapes to the caller.
  try {
    return detectUnguarded(engine, deadline, text);
  } catch (...) {
    return Fail(kErrBlocked);
  }
}

std::vector<Hit> mergeSpans(const std::vector<Hit>& hits) {
  if (hits.size() <= 1) return hits;  // most texts: nothing to sort or merge
  std::vector<Hit> sorted = hits;
  // Stable, so equal ranges keep their discovery order at any length.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Hit& a, const Hit& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  std::vector<Hit> out;
  for (const Hit& h : sorted) {
    if (!out.empty() && h.start < out.back().end) {
      out.back().end = std::max(out.back().end, h.end);
    } else {
      out.push_back(h);
    }
  }
  return out;
}

}  // namespace detail

Result<std::vector<Span>> Engine::DetectSpans(const Context& ctx, std::string_view text) const {
  const detail::EngineState& engine = *state_;
  // What a child context with the policy's time-out would decide, without
  // making one per call: the clock is read here and once the scan is done
  // (and on the way only in a long scan).
  const bool coarse = engine.coarseDeadline;
  const detail::Deadline deadline{ctx, detail::ScanClock(coarse) + engine.policy.Timeout, coarse};
  Result<std::vector<detail::Hit>> hits = detail::detect(engine, deadline, text);
  if (!hits || deadline.Done()) return Fail(kErrBlocked);
  std::vector<Span> spans;
  try {
    std::vector<detail::Hit> merged = detail::mergeSpans(*hits);
    spans.reserve(merged.size());
    for (const detail::Hit& h : merged) {
      spans.push_back({std::string(detail::kindName(h.kind)), h.start, h.end, engine.actions[h.kind]});
    }
  } catch (...) {
    return Fail(kErrBlocked);
  }
  return spans;
}

}  // namespace vemra::scanning
