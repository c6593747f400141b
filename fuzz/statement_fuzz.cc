// Statement verification and the catalog rules take outside bytes. The first
// byte picks what the rest is:
//   0: an envelope, verified under a fixed key;
//   1: a statement payload, signed under the fixed key and then verified, so
//      that the statement and predicate checks behind the signature are
//      reached;
//   2: a catalog, strictly decoded and validated.
// Properties: nothing crashes; an accepted statement's predicate signs again
// and verifies to the same digest and the same canonical predicate; a valid
// catalog's canonical form decodes and validates again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/tidewell/format/format.h"
#include "training/training.h"

namespace {

using namespace vemra;
using namespace vemra::format;

const std::string& signingKey() {
  static const std::string key = [] {
    std::string seed(32, '\x5a');
    return seed + Ed25519PublicKey(seed).value();
  }();
  return key;
}
std::string_view publicKey() { return std::string_view(signingKey()).substr(32); }

template <class T>
void verifyAndResign(std::string_view envelope, std::string_view type, std::string_view subject) {
  T got{};
  Result<std::string> sha = VerifyStatement(envelope, publicKey(), type, &got);
  if (!sha) return;
  if (!Validate(got)) abort();
  Result<std::string> again = SignStatement(signingKey(), subject, *sha, type, got);
  if (!again) abort();
  T back{};
  Result<std::string> sha2 = VerifyStatement(*again, publicKey(), type, &back);
  if (!sha2 || *sha2 != *sha || Canonical(back).value() != Canonical(got).value()) abort();
}

void verifyAll(std::string_view envelope, uint8_t pick) {
  switch (pick % 4) {
    case 0: return verifyAndResign<CatalogPredicate>(envelope, kCatalogPredicateType, "catalog.json");
    case 1: return verifyAndResign<ConsentPredicate>(envelope, kConsentPredicateType, "consent.txt");
    case 2: return verifyAndResign<KeyReleasePredicate>(envelope, kKeyReleasePredicateType, "wrapped-key.json");
    default: return verifyAndResign<VerificationPredicate>(envelope, kVerificationPredicateType, "catalog.json");
  }
}

std::string wrap(std::string_view payload) {
  Envelope e;
  e.payloadType = std::string(kEnvelopePayloadType);
  e.payload = Base64Encode(payload);
  Result<std::string> sig = Ed25519Sign(signingKey(), training::PAE(kEnvelopePayloadType, payload));
  e.signatures.push_back(Signature{KeyID(publicKey()), Base64Encode(sig.value())});
  return Canonical(e).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0], pick = data[1];
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (mode % 3) {
    case 0:
      verifyAll(in, pick);
      break;
    case 1:
      if (in.size() <= kMaxStatementBytes) verifyAll(wrap(in), pick);
      break;
    default: {
      Catalog c;
      if (!Decode(in, &c) || !Validate(c)) break;
      const std::string canon = Canonical(c).value();
      Catalog back;
      if (!Decode(canon, &back) || !Validate(back) || Canonical(back).value() != canon) abort();
      break;
    }
  }
  return 0;
}
