/*
 * Turns a caller's policy into a ready engine and names the settings it runs with. New checks the
 * policy, resolves one action per kind into an EngineState, and hands that shared state to the
 * Engine. ActionFor then reads the action in the slot that kindIndex finds, Versions hashes a
 * canonical text of the settings, and Detector wraps scanning in a callable. No code here alters
 * the state once New has returned. The output of durationText and the order of kKinds both feed
 * the policy digest, so changing either changes the digests.
 */
#include <algorithm>
#include <array>
#include <string>

#include "scanning/internal.h"
#include "scanning/scanning.h"

namespace vemra::scanning {
namespace detail {

// Hands out a reference, not a copy: it is good only while an Engine holding this state lives.
const EngineState& StateOf(const Engine& engine) { return *engine.state_; }

namespace {

// Writes v / 10^prec with its fraction, trailing zeros and a bare point
// dropped, as Go's duration text does.
std::string fraction(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  // Digits come off the low end, so each goes to the front of frac. Zeros are skipped until the
  // first non-zero digit: 1500 with prec 3 reads 0, 0, 5, leaving "5" and v = 1, hence "1.5".
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // Negating in unsigned arithmetic keeps the lowest int64_t value defined, where -n would
  // overflow.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = fraction(u, 3) + "\xc2\xb5s";  // micro sign U+00B5
    } else {
      out = fraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t nanos = u % 1000000000ULL;
    // Seconds modulo 60 with up to nine fraction digits.
    out = fraction((secs % 60) * 1000000000ULL + nanos, 9) + "s";
    uint64_t mins = secs / 60;
    // Larger units are put in front only when reached, but the smaller ones then stay even at
    // zero: 3600 s gives "1h0m0s".
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace detail

namespace {

constexpr int64_t kMaxMaxBytes = 8388608;
constexpr std::chrono::nanoseconds kMaxTimeout = std::chrono::seconds(60);

bool isAction(std::string_view a) {
  return a == kActionBlock || a == kActionRedact || a == kActionWarn || a == kActionAllow;
}

// The index found here is also the kind's slot in EngineState::actions.
std::optional<size_t> kindIndex(std::string_view kind) {
  for (size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] == kind) return i;
  }
  return std::nullopt;
}

std::string_view defaultAction(std::string_view kind) {
  if (kind == "credential" || kind == "private_key" || kind == "payment_card" || kind == "restricted") {
    return kActionBlock;
  }
  return kActionRedact;
}

uint8_t packBit(std::string_view pack) {
  if (pack == "US") return detail::kPackUS;
  if (pack == "CA") return detail::kPackCA;
  if (pack == "EU") return detail::kPackEU;
  return 0;
}

}  // namespace

Policy DefaultPolicy() {
  Policy p;
  p.Version = std::string(kPolicyVersion);
  p.Packs = {"US", "CA", "EU"};
  p.MaxBytes = 1048576;
  p.Timeout = std::chrono::seconds(5);
  return p;
}

Result<Engine> New(const Policy& policy, std::optional<Classifier> classifier) {
  if (policy.Version != kPolicyVersion) return Fail(kErrConfigurationUnavailable);
  if (policy.MaxBytes < 1 || policy.MaxBytes > kMaxMaxBytes) return Fail(kErrConfigurationUnavailable);
  if (policy.Timeout < std::chrono::nanoseconds(1) || policy.Timeout > kMaxTimeout) {
    return Fail(kErrConfigurationUnavailable);
  }
  if (policy.Packs.empty()) return Fail(kErrConfigurationUnavailable);
  auto state = std::make_shared<detail::EngineState>();
  for (const std::string& pack : policy.Packs) {
    uint8_t bit = packBit(pack);
    // A zero bit means an unknown name, matched by exact case. A bit already set means a repeated
    // pack, so {"US", "US"} fails on its second entry.
    if (bit == 0 || (state->packs & bit) != 0) return Fail(kErrConfigurationUnavailable);
    state->packs |= bit;
  }
  for (const auto& [kind, action] : policy.Egress) {
    // The loop below looks up only names in kKinds, so an override under another key would be
    // dropped silently if it passed here.
    if (!kindIndex(kind) || !isAction(action)) return Fail(kErrConfigurationUnavailable);
    // These two kinds may be blocked, warned or allowed, but not redacted.
    if ((kind == "credential" || kind == "private_key") && action == kActionRedact) {
      return Fail(kErrConfigurationUnavailable);
    }
  }
  // The engine owns copies: later changes to the caller's policy reach nothing.
  state->policy = policy;
  for (size_t i = 0; i < kKinds.size(); ++i) {
    auto it = policy.Egress.find(std::string(kKinds[i]));
    state->actions[i] = it != policy.Egress.end() ? it->second : std::string(defaultAction(kKinds[i]));
  }
  state->classifier = std::move(classifier);
  state->coarseDeadline = detail::CoarseClockFits(policy.Timeout);
  // Compile the patterns now, so that a fault shows at once.
  detail::compilePatternsOnce();
  return Engine(std::move(state));
}

// The view may point into the engine's state, so it must not outlive the engine. A name outside
// kKinds gets the default, "redact".
std::string_view Engine::ActionFor(std::string_view kind) const {
  if (auto i = kindIndex(kind)) return state_->actions[*i];
  return defaultAction(kind);
}

scanning::Versions Engine::Versions() const { return detail::versionsOf(*state_); }

scanning::Versions detail::versionsOf(const EngineState& state) {
  const Policy& p = state.policy;
  std::string text = p.Version + ":" + std::to_string(p.MaxBytes) + ":" + detail::durationText(p.Timeout);
  std::vector<std::string> packs = p.Packs;
  // Sorting a copy makes the digest independent of the order in which the caller listed the packs.
  std::sort(packs.begin(), packs.end());
  for (const std::string& pack : packs) text += "/" + pack;
  // Resolved actions are hashed, not the Egress map, so an override equal to the default leaves
  // the digest as it was.
  for (size_t i = 0; i < kKinds.size(); ++i) {
    text += "/";
    text += kKinds[i];
    text += ":";
    text += state.actions[i];
  }
  scanning::Versions v;
  v.policy = p.Version + ":" + Sha256Hex(text);
  v.detector = std::string(kDetectorVersion);
  v.transform = std::string(kTransformVersion);
  // Asked anew on each call. A classifier without a Version function counts as unavailable.
  v.model = state.classifier && state.classifier->Version ? state.classifier->Version()
                                                          : std::string(kModelUnavailable);
  return v;
}

DetectFunc Engine::Detector() const {
  // The callable captures an Engine by value, so it keeps working after the engine it came from is
  // gone.
  Engine self = *this;
  return [self](const Context& ctx, std::string_view text) { return self.DetectSpans(ctx, text); };
}

}  // namespace vemra::scanning
