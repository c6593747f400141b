#include "platform/tidewell/kyc/kyc.h"

#include "training/training.h"

namespace vemra::kyc {
namespace {

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// Code points, an invalid UTF-8 byte counting as one.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) DecodeRune(s, i);
  return n;
}

bool valid(const Declaration& d, std::string_view text) {
  const DOJ& j = d.doj;
  size_t use = codePoints(d.use_case);
  return text == kDeclarationText && d.text_version == kDeclarationVersion && d.text_sha256 == Sha256Hex(text) &&
         !blank(d.party) && !blank(d.legal_name) && (d.entity_type == "business" || d.entity_type == "individual") &&
         ValidCountry(d.country) && use >= kMinUseCase && use <= kMaxUseCase && d.declared_at > 0 &&
         j.not_covered_person && j.not_country_of_concern && j.no_onward_transfer && j.acknowledge_28cfr202;
}

}  // namespace

DOJ AllAffirmed() { return {true, true, true, true}; }

bool ValidCountry(std::string_view c) {
  return c.size() == 2 && c[0] >= 'A' && c[0] <= 'Z' && c[1] >= 'A' && c[1] <= 'Z';
}

// The type is outside format's predicate registry, so format::SignStatement
// cannot be used; the statement and envelope are built from format's own
// records and primitives in the same way.
Result<std::string> SignDeclaration(std::string_view signing_key, std::string_view text,
                                    const Declaration& declaration) {
  if (signing_key.size() != format::kEd25519SigningKeySize) return Fail(kErrInvalid);
  if (!valid(declaration, text)) return Fail(kErrInvalid);
  VEMRA_ASSIGN(std::string predicate, format::Canonical(declaration));

  format::Statement statement;
  statement._type = std::string(format::kStatementType);
  statement.subject.push_back({std::string(kDeclarationSubject), {{"sha256", Sha256Hex(text)}}});
  statement.predicateType = std::string(kDeclarationPredicateType);
  statement.predicate.text = std::move(predicate);
  VEMRA_ASSIGN(std::string payload, format::Canonical(statement));

  // Ed25519Sign refuses a public half that is not the seed's own.
  auto sig = format::Ed25519Sign(signing_key, training::PAE(format::kEnvelopePayloadType, payload));
  if (!sig) return Fail(kErrInvalid);
  format::Envelope envelope;
  envelope.payloadType = std::string(format::kEnvelopePayloadType);
  envelope.payload = Base64Encode(payload);
  envelope.signatures.push_back(
      {format::KeyID(signing_key.substr(format::kEd25519SeedSize)), Base64Encode(*sig)});
  return format::Canonical(envelope);
}

}  // namespace vemra::kyc
