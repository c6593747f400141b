// Signing and verification of statements, and the predicate registry.
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "platform/tidewell/format/format.h"
#include "platform/tidewell/format/shapes.h"
#include "training/training.h"

namespace vemra::format {
namespace {

// A registered extension type.
struct extensionPredicate {
  std::string subject;
  PredicateValidator validator;
};

struct extensionRegistry {
  std::shared_mutex mu;
  std::map<std::string, extensionPredicate, std::less<>> entries;
};

// Never destroyed, so a registration or lookup from another static's
// destructor cannot meet a dead registry.
extensionRegistry& registry() {
  static auto* r = new extensionRegistry;
  return *r;
}

// Decodes a built-in predicate strictly into a fresh record and applies its rules.
template <class T>
Status decodeAndValidate(std::string_view raw) {
  T record{};
  VEMRA_TRY(Decode(raw, &record));
  return Validate(record);
}

struct builtinPredicate {
  std::string_view type;
  std::string_view subject;
  Status (*validate)(std::string_view raw);
};

constexpr builtinPredicate kBuiltins[] = {
    {kCatalogPredicateType, "catalog.json", decodeAndValidate<CatalogPredicate>},
    {kConsentPredicateType, "consent.txt", decodeAndValidate<ConsentPredicate>},
    {kKeyReleasePredicateType, "wrapped-key.json", decodeAndValidate<KeyReleasePredicate>},
    {kVerificationPredicateType, "catalog.json", decodeAndValidate<VerificationPredicate>},
};

const builtinPredicate* builtinFor(std::string_view type) {
  for (const builtinPredicate& b : kBuiltins)
    if (b.type == type) return &b;
  return nullptr;
}

// A copy of the entry, so that its validator runs after the read lock is gone.
std::optional<extensionPredicate> extensionFor(std::string_view type) {
  extensionRegistry& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.entries.find(type);
  if (it == r.entries.end()) return std::nullopt;
  return it->second;
}

// The subject name that `type` fixes, or the empty text for an unknown type.
std::string subjectFor(std::string_view type) {
  if (const builtinPredicate* b = builtinFor(type)) return std::string(b->subject);
  if (std::optional<extensionPredicate> e = extensionFor(type)) return std::move(e->subject);
  return {};
}

Status validatePredicate(std::string_view type, std::string_view raw) {
  if (const builtinPredicate* b = builtinFor(type)) return b->validate(raw);
  if (std::optional<extensionPredicate> e = extensionFor(type)) {
    const std::string copy(raw);  // the validator never sees the caller's buffer
    return e->validator(copy);
  }
  return Fail(kErrPredicateType);
}

// True when the text has white space at either end (Go's strings.TrimSpace
// would change it).
bool hasOuterSpace(std::string_view s) { return TrimSpace(s).size() != s.size(); }

bool isHexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An absolute URL as Go's url.Parse reads one: no control bytes, a scheme
// (a letter, then letters, digits, '+', '-' or '.') before the first ':',
// well-formed %XX escapes, and for an authority a host of host characters
// and an all-digit port.
bool isAbsoluteURL(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHexChar(s[i + 1]) || !isHexChar(s[i + 2])) return false;
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = s[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return true;
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view port = host.substr(close + 1);
    if (!port.empty() && port[0] != ':') return false;
    host = port;  // the bracketed address itself is not judged further
  }
  if (size_t c = host.rfind(':'); c != std::string_view::npos) {
    for (char d : host.substr(c + 1))
      if (d < '0' || d > '9') return false;
    host = host.substr(0, c);
  }
  for (char c : host) {
    bool ok = alpha(c) || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80 ||
              std::string_view("-_.~!$&'()*+,;=%[]<>\"").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The subject's sha256 when the statement binds exactly one subject of the
// expected name, by one sha256 digest, under the expected type; else null.
const std::string* boundDigest(const Statement& st, std::string_view type, std::string_view subject) {
  if (st._type != kStatementType || st.predicateType != type || st.subject.size() != 1) return nullptr;
  const Subject& s = st.subject[0];
  if (s.name != subject || s.digest.size() != 1) return nullptr;
  auto it = s.digest.find("sha256");
  if (it == s.digest.end() || !IsHexDigest(it->second)) return nullptr;
  return &it->second;
}

}  // namespace

namespace detail {

Result<std::string> signStatement(std::string_view signing_key, std::string_view subject_name,
                                  std::string_view subject_sha256, std::string_view predicate_type,
                                  const Result<std::string>& canonical) {
  std::string subject = subjectFor(predicate_type);
  if (signing_key.size() != kEd25519SigningKeySize || subject.empty() || subject != subject_name ||
      !IsHexDigest(subject_sha256)) {
    return Fail(kErrSigningInputs);
  }
  // The stored public half names the signer in the envelope; it must be the
  // seed's own, or the key id would point at a key that did not sign.
  VEMRA_ASSIGN(std::string derived, Ed25519PublicKey(signing_key.substr(0, kEd25519SeedSize)));
  std::string_view public_half = signing_key.substr(kEd25519SeedSize);
  if (derived != public_half) return Fail(kErrSigningInputs);

  if (!canonical) return Fail(canonical.error());
  VEMRA_TRY(validatePredicate(predicate_type, *canonical));

  Statement statement;
  statement._type = std::string(kStatementType);
  statement.subject.push_back(Subject{std::move(subject), {{"sha256", std::string(subject_sha256)}}});
  statement.predicateType = std::string(predicate_type);
  statement.predicate.text = *canonical;
  VEMRA_ASSIGN(std::string payload, Canonical(statement));
  if (payload.size() > kMaxStatementBytes) return Fail(kErrStatementSize);

  VEMRA_ASSIGN(std::string sig, Ed25519Sign(signing_key, training::PAE(kEnvelopePayloadType, payload)));
  Envelope envelope;
  envelope.payloadType = std::string(kEnvelopePayloadType);
  envelope.payload = Base64Encode(payload);
  envelope.signatures.push_back(Signature{KeyID(public_half), Base64Encode(sig)});
  return Canonical(envelope);
}

Result<std::string> verifyStatement(std::string_view envelope_bytes, std::string_view public_key,
                                    std::string_view predicate_type,
                                    const std::function<Status(std::string_view)>& store) {
  std::string subject = public_key.size() == kEd25519PublicKeySize ? subjectFor(predicate_type) : std::string();
  if (subject.empty()) return Fail(kErrVerificationInputs);

  Envelope envelope;
  VEMRA_TRY(Decode(envelope_bytes, &envelope));
  if (envelope.payloadType != kEnvelopePayloadType || envelope.signatures.size() != 1) {
    return Fail(kErrSignatureCountType);
  }
  const Signature& signature = envelope.signatures[0];
  // The key id is compared before any signature work, so an envelope of
  // another signer fails with the reason that says so.
  if (signature.keyid != KeyID(public_key)) return Fail(kErrKeyID);
  std::optional<std::string> payload = Base64Decode(envelope.payload, /*skip_crlf=*/true);
  if (!payload || payload->size() > kMaxStatementBytes) return Fail(kErrPayloadEncoding);
  std::optional<std::string> sig = Base64Decode(signature.sig, /*skip_crlf=*/true);
  if (!sig || sig->size() != kEd25519SignatureSize) return Fail(kErrSignatureEncoding);
  if (!Ed25519Verify(public_key, training::PAE(envelope.payloadType, *payload), *sig)) return Fail(kErrSignature);

  Statement statement;
  VEMRA_TRY(Decode(*payload, &statement));
  const std::string* sha256 = boundDigest(statement, predicate_type, subject);
  if (sha256 == nullptr) return Fail(kErrStatementBinding);
  VEMRA_TRY(validatePredicate(predicate_type, statement.predicate.text));
  if (!store) return Fail(kErrOutputTarget);
  VEMRA_TRY(store(statement.predicate.text));
  return *sha256;
}

}  // namespace detail

Status RegisterExtensionPredicate(std::string_view predicate_type, std::string_view subject_name,
                                  PredicateValidator validator) {
  if (builtinFor(predicate_type) != nullptr) return Fail(kErrBuiltinPredicate);
  if (!isAbsoluteURL(predicate_type) || hasOuterSpace(predicate_type) || subject_name.empty() ||
      hasOuterSpace(subject_name) || !validator) {
    return Fail(kErrExtensionRegistration);
  }
  extensionRegistry& r = registry();
  std::unique_lock lock(r.mu);
  if (r.entries.contains(predicate_type)) return Fail(kErrPredicateRegistered);
  r.entries.emplace(std::string(predicate_type), extensionPredicate{std::string(subject_name), std::move(validator)});
  return Ok();
}

}  // namespace vemra::format
