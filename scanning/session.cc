// The keyed placeholder store of Egress.
#include <mutex>
#include <string>
#include <unordered_map>

#include "scanning/internal.h"

namespace vemra::scanning {
namespace detail {

struct SessionState {
  explicit SessionState(std::span<const uint8_t> k) : key(k) {}

  std::mutex mu;  // guards everything below
  // The key's hashed pad blocks: the store's own copy of the key material.
  const HmacSha256Key key;
  // placeholder -> the text it stands for. Nothing reads the texts back;
  // they stay in buffers that are zeroed when the store goes.
  std::unordered_map<std::string, SecretBytes> values;
  size_t storedBytes = 0;
};

SessionState* StateOf(const Session& session) { return session.state_.get(); }

std::string placeholder(const Session& session, std::string_view text) {
  SessionState* s = StateOf(session);
  if (s == nullptr) return {};
  Digest mac = s->key.Sum(text);
  std::string p = "[local_" + HexEncode(std::span<const uint8_t>(mac.data(), 16)) + "]";
  std::lock_guard<std::mutex> lock(s->mu);
  // A text seen before gets its placeholder again, even in a full store.
  if (s->values.contains(p)) return p;
  if (s->values.size() >= kMaxPlaceholders || text.size() > kMaxStoredBytes - s->storedBytes) return {};
  s->values.emplace(p, SecretBytes(text));
  s->storedBytes += text.size();
  return p;
}

bool active(const Session& session) {
  // Only NewSession makes a store, and only with a key of 32 bytes or more.
  return StateOf(session) != nullptr;
}

std::pair<size_t, size_t> storedForTesting(const Session& session) {
  SessionState* s = StateOf(session);
  if (s == nullptr) return {0, 0};
  std::lock_guard<std::mutex> lock(s->mu);
  return {s->values.size(), s->storedBytes};
}

}  // namespace detail

Result<Session> NewSession(std::span<const uint8_t> key) {
  if (key.size() < 32 || key.size() > 64) return Fail(kErrConfigurationUnavailable);
  Session s;
  s.state_ = std::make_shared<detail::SessionState>(key);
  return s;
}

}  // namespace vemra::scanning
