// Grouping files into datasets by kind and attribute names, and profiling
// one dataset.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "base/json/json.h"
#include "platform/tidewell/inventory/internal.h"

namespace vemra::inventory {

namespace {

// A JSON document that holds no one array of records.
bool noRecordList(const Error& e) { return e.Is(kErrMultipleWrapperArrays) || e.Is(kErrWrapperArrayMissing); }

}  // namespace

// Sorting puts repeated names side by side, which std::unique needs: {"b","a","b"} becomes
// ["a","b"]. The list is taken by value, so the caller's copy keeps its order. DatasetIDFor hashes
// these exact bytes, so any change in how they are written changes the ids.
std::string Fingerprint(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return json::Write(names);
}

// Four digest bytes give eight hex digits after the kind. Two different fingerprints can share
// them, which Group checks for at its end.
std::string DatasetIDFor(std::string_view kind, std::string_view fingerprint) {
  Digest d = Sha256(fingerprint);
  return std::string(kind) + "-" + HexEncode(std::span<const uint8_t>(d.data(), 4));
}

GroupResult Group(const Context& ctx, const std::vector<File>& files) {
  GroupResult out;
  std::vector<const File*> sorted;
  for (const File& f : files) sorted.push_back(&f);
  // Files join their dataset in this order, so the result does not depend on the order of the
  // input.
  std::sort(sorted.begin(), sorted.end(), [](const File* a, const File* b) { return a->Relative < b->Relative; });
  std::map<std::string, size_t> by_key;  // kind NUL fingerprint -> dataset
  std::vector<Dataset> datasets;
  for (const File* f : sorted) {
    if (f->Kind == kKindParquet) continue;
    std::set<std::string> names;
    ReadResult r = Read(ctx, *f, [&](Record record) -> Status {
      for (auto& [name, value] : record) names.insert(name);
      if (static_cast<int64_t>(names.size()) > kMaxRecordNames) return Fail(kErrSchemaLimit);
      return Ok();
    });
    if (!r.status && r.status.error().Is(kErrSchemaLimit)) {
      ++out.header_faults[std::string(kSkipTooManyNames)];
      continue;
    }
    if (!r.status && noRecordList(r.status.error())) {
      ++out.unreadable;
      continue;
    }
    if (!r.status) {
      if (std::string_view why = HeaderSkip(r.status.error()); !why.empty()) {
        ++out.header_faults[std::string(why)];
        continue;
      }
    }
    // Files passed over above never get here, so their counts stay out of the totals; a file whose
    // error ends the grouping still adds its own.
    Add(out.stats, r.stats);
    if (!r.status) {
      out.status = r.status;
      return out;
    }
    if (r.stats.Records == 0) continue;
    std::vector<std::string> list(names.begin(), names.end());
    std::string fingerprint = Fingerprint(list);
    std::string key = f->Kind + '\0' + fingerprint;
    // The map holds an index because push_back may move the datasets; the indexes hold only until
    // the sort below.
    auto [it, fresh] = by_key.try_emplace(key, datasets.size());
    if (fresh) {
      datasets.push_back(Dataset{DatasetIDFor(f->Kind, fingerprint), "dataset", f->Kind, std::move(list), {}});
    }
    datasets[it->second].Files.push_back(*f);
  }
  std::sort(datasets.begin(), datasets.end(),
            [](const Dataset& a, const Dataset& b) { return a.DatasetID < b.DatasetID; });
  // Equal ids are neighbours after the sort. Files of one kind and fingerprint already share a
  // dataset, so a match means two different keys, and no datasets are returned.
  for (size_t i = 1; i < datasets.size(); ++i) {
    if (datasets[i].DatasetID == datasets[i - 1].DatasetID) {
      out.status = Fail(kErrIdCollision);
      return out;
    }
  }
  out.datasets = std::move(datasets);
  return out;
}

DatasetProfile ProfileDataset(const Context& ctx, const Dataset& dataset) {
  DatasetProfile out;
  Profiler p = NewProfiler();
  // Registered before any record is read, so the profile does not depend on the records to learn
  // the names.
  for (const std::string& name : dataset.Attributes) Register(p, name);
  for (const File& f : dataset.Files) {
    ReadResult r = Read(ctx, f, [&](Record record) -> Status {
      Add(p, record);
      return Ok();
    });
    Add(out.stats, r.stats);
    if (!r.status) {
      out.status = r.status;
      break;
    }
  }
  // Reached after a failed read too, so the metrics then cover the records added before it.
  out.metrics = Metrics(p);
  return out;
}

}  // namespace vemra::inventory
