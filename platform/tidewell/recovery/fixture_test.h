// Shared fixtures of the recovery tests: deterministic key versions, a
// valid backup state with the policy that matches it, and a signed
// publication log.
#ifndef VEMRA_PLATFORM_TIDEWELL_RECOVERY_FIXTURE_TEST_H_
#define VEMRA_PLATFORM_TIDEWELL_RECOVERY_FIXTURE_TEST_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/tidewell/format/format.h"
#include "platform/tidewell/recovery/recovery.h"

namespace vemra::recovery::testing {

inline constexpr std::string_view kPassword = "correct horse battery staple";

// A key file from 64 bytes of `fill`-derived entropy (seed, then wrap key).
inline format::KeyFile KeyFileOf(uint8_t fill) {
  std::string entropy(64, '\0');
  for (size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<char>(fill * 31 + i);
  return format::GenerateKeys(FixedEntropy(entropy)).key_file;
}

// The 64-byte Ed25519 signing key of a key file.
inline std::string SigningKeyOf(const format::KeyFile& k) { return *HexDecode(k.sign_priv); }

// Key versions 1 and 3 and two artifacts, one per version.
inline BackupState GoodState() {
  BackupState s;
  s.account = "seller-7";
  s.origin = "https://market.example";
  s.epoch = 5;
  s.keys = {{1, KeyFileOf(1)}, {3, KeyFileOf(3)}};
  s.artifacts = {{"listing-a", 1, Sha256Hex("artifact A")}, {"listing-b", 3, Sha256Hex("artifact B")}};
  return s;
}

inline RestorePolicy PolicyFor(const BackupState& s) {
  RestorePolicy p{s.account, s.origin, s.epoch, {}, s.artifacts};
  for (const KeyVersion& k : s.keys) p.keys.push_back({k.version, *format::PublicKeysOf(k.keys)});
  return p;
}

// `r` with its signature made by `signing_key`.
inline PublicationReceipt Signed(PublicationReceipt r, std::string_view signing_key) {
  r.signature = HexEncode(*format::Ed25519Sign(signing_key, PublicationBytes(r)));
  return r;
}

// One published artifact: id, bytes, and the key version that signs it.
struct Publication {
  std::string id;
  std::string bytes;
  uint64_t key_version = 0;
};

// A valid log of `pubs` in order, signed by the state's key versions, with
// the trust that ends at it and the artifact files (the latest bytes of
// each id).
struct Log {
  PublicationTrust trust;
  std::vector<PublicationReceipt> history;
  std::map<std::string, std::string> artifacts;
};

inline Log MakeLog(const BackupState& s, const std::vector<Publication>& pubs) {
  Log log;
  log.trust.account = s.account;
  log.trust.origin = s.origin;
  std::map<uint64_t, std::string> signers;
  for (const KeyVersion& k : s.keys) {
    signers[k.version] = SigningKeyOf(k.keys);
    log.trust.keys[std::to_string(k.version)] = json::Bytes{signers[k.version].substr(32)};
  }
  std::string link;
  for (const Publication& p : pubs) {
    PublicationReceipt r{.version = 1,
                         .account = s.account,
                         .origin = s.origin,
                         .key_version = std::to_string(p.key_version),
                         .sequence = log.history.size() + 1,
                         .previous = link,
                         .artifact_id = p.id,
                         .artifact_root = Sha256Hex(p.bytes),
                         .signature = ""};
    log.history.push_back(Signed(r, signers[p.key_version]));
    link = PublicationHash(log.history.back());
    log.artifacts[p.id] = p.bytes;
  }
  log.trust.current = {s.account, s.origin, log.history.size(), link};
  return log;
}

// The log that matches GoodState: each artifact published by its version.
inline Log GoodLog(const BackupState& s) { return MakeLog(s, {{"listing-a", "artifact A", 1}, {"listing-b", "artifact B", 3}}); }

}  // namespace vemra::recovery::testing

#endif  // VEMRA_PLATFORM_TIDEWELL_RECOVERY_FIXTURE_TEST_H_
