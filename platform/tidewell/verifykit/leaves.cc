#include "platform/tidewell/verifykit/internal.h"

namespace vemra::verifykit::detail {
namespace {

// Batch sizes: large enough that handing one over costs nothing beside its
// reading and hashing, small enough that a few in hand stay well under a
// megabyte.
constexpr size_t kBatchBytes = 65536;
constexpr size_t kBatchLines = 1024;

}  // namespace

struct RecordHasher::batch {
  enum class stage { kFree, kQueued, kRead };
  stage at = stage::kFree;  // under mu_; kFree while the caller fills it
  std::string bytes;        // the lines, one after the other
  std::vector<std::pair<size_t, size_t>> lines;  // offset and size in bytes
  std::vector<format::RecordLine> records;       // per line, reused
  std::vector<uint8_t> read;                     // per line: it reads
  std::vector<Digest> leaves;                    // per line that reads

  void clear() {
    Cleanse(bytes.data(), bytes.size());
    bytes.clear();
    for (format::RecordLine& r : records) Cleanse(r.storage.data(), r.storage.size());
    lines.clear();
  }
};

RecordHasher::RecordHasher(const HmacSha256Key& salt_key, size_t threads, Take take)
    : salt_key_(salt_key), take_(std::move(take)) {
  threads = std::max<size_t>(threads, 1);
  for (size_t i = 0; i < 2 * threads; ++i) {
    ring_.push_back(std::make_unique<batch>());
    ring_.back()->bytes.reserve(kBatchBytes);
  }
  filling_ = ring_[0].get();
  for (size_t i = 0; i < threads; ++i) helpers_.emplace_back([this] { help(); });
}

RecordHasher::~RecordHasher() {
  Finish();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& t : helpers_) t.join();
  for (auto& b : ring_) b->clear();
}

bool RecordHasher::Add(std::string_view line) {
  batch& b = *filling_;
  b.lines.emplace_back(b.bytes.size(), line.size());
  b.bytes.append(line);
  if (b.bytes.size() >= kBatchBytes || b.lines.size() >= kBatchLines) submit();
  return !refused_.load(std::memory_order_relaxed);
}

bool RecordHasher::Finish() {
  if (!filling_->lines.empty()) submit();
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return merged_ == submitted_; });
  return !refused_.load(std::memory_order_relaxed);
}

// Hands the batch being filled to the helpers and takes the next one of the
// ring once it is free. Batches are handed over and merged in ring order,
// so the next one is always the oldest in hand.
void RecordHasher::submit() {
  std::unique_lock lock(mu_);
  filling_->at = batch::stage::kQueued;
  queue_.push_back(filling_);
  ++submitted_;
  work_.notify_one();
  batch* next = ring_[submitted_ % ring_.size()].get();
  done_.wait(lock, [&] { return next->at == batch::stage::kFree; });
  filling_ = next;
}

void RecordHasher::read(batch& b) const {
  const size_t n = b.lines.size();
  if (b.records.size() < n) b.records.resize(n);
  b.read.resize(n);
  b.leaves.resize(n);
  // After a refusal nothing of this batch is taken.
  if (refused_.load(std::memory_order_relaxed)) return;
  for (size_t i = 0; i < n; ++i) {
    format::RecordLine& r = b.records[i];
    b.read[i] = format::ReadBundleLine(std::string_view(b.bytes).substr(b.lines[i].first, b.lines[i].second), &r);
    // A negative index is hashed as its bits; the take refuses it.
    if (!b.read[i]) continue;
    Digest salt = commit::Salt(salt_key_, r.d, static_cast<uint64_t>(r.i));
    b.leaves[i] = commit::Leaf(salt, r.canon);
    Cleanse(salt.data(), salt.size());
  }
}

void RecordHasher::merge(batch& b) {
  for (size_t i = 0; i < b.lines.size() && !refused_.load(std::memory_order_relaxed); ++i)
    if (!b.read[i] || !take_(b.records[i], b.leaves[i])) refused_.store(true, std::memory_order_relaxed);
  b.clear();
}

// A helper reads whichever batch comes next; then, unless another helper
// is merging, it merges every read batch that is next in order, its own or
// others'. Merging outside the lock is safe: only the one merging helper
// calls take_ and touches the batches it merges, and the lock passes the
// merging on.
void RecordHasher::help() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    batch* b = queue_.front();
    queue_.pop_front();
    lock.unlock();
    read(*b);
    lock.lock();
    b->at = batch::stage::kRead;
    if (merging_) continue;
    merging_ = true;
    for (;;) {
      batch& m = *ring_[merged_ % ring_.size()];
      if (m.at != batch::stage::kRead) break;
      lock.unlock();
      merge(m);
      lock.lock();
      m.at = batch::stage::kFree;
      ++merged_;
      done_.notify_one();  // only the caller waits for it
    }
    merging_ = false;
  }
}

}  // namespace vemra::verifykit::detail
