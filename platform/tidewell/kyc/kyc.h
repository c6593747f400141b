// kyc: the buyer declaration of the marketplace's know-your-customer review.
//
// The component holds the one declaration text the tool accepts (version
// "v1"), judges a filled-in Declaration against it and signs it as an
// in-toto statement in a DSSE envelope with the buyer's Ed25519 key:
//
//   Declaration d{.party = id, .legal_name = name, ..., .doj = AllAffirmed(),
//                 .text_version = std::string(kDeclarationVersion),
//                 .text_sha256 = Sha256Hex(kDeclarationText), .declared_at = now};
//   VEMRA_ASSIGN(std::string envelope, SignDeclaration(sign_priv, text, d));
//
// The statement's predicate type is deliberately not in format's predicate
// registry, so format::VerifyStatement refuses it: only the marketplace
// judges a declaration. Every refusal is the one error kErrInvalid, which
// never says which rule failed.
#ifndef VEMRA_PLATFORM_TIDEWELL_KYC_KYC_H_
#define VEMRA_PLATFORM_TIDEWELL_KYC_KYC_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/base.h"
#include "base/json/json.h"
#include "platform/tidewell/format/format.h"

namespace vemra::kyc {

inline constexpr ErrorCode kErrInvalid{"kyc: invalid"};

// The declaration text of version "v1": 366 bytes, four lines joined by
// single newlines, none at the end.
inline constexpr std::string_view kDeclarationText =
    "1. I declare that the buyer is not a covered person and is not owned, controlled or primarily located in a "
    "country of concern under 28 CFR Part 202.\n"
    "2. I will not resell, transfer or give access to the data to a country of concern or covered person.\n"
    "3. I declare that the stated use case is true.\n"
    "4. I acknowledge the DOJ Data Security Program under 28 CFR Part 202.";
inline constexpr std::string_view kDeclarationVersion = "v1";

// The statement's subject name and predicate type.
inline constexpr std::string_view kDeclarationSubject = "declaration.txt";
// "https://" + the marketplace domain + "/tidewell/kyc/buyer-declaration/v1".
inline constexpr std::string_view kDeclarationPredicateType = format::kPredicateType<"kyc/buyer-declaration">;

// Bounds of `use_case`, in code points.
inline constexpr size_t kMinUseCase = 20;
inline constexpr size_t kMaxUseCase = 2000;

// The four affirmations of the DOJ Data Security Program; all must be true.
struct DOJ {
  bool not_covered_person = false;
  bool not_country_of_concern = false;
  bool no_onward_transfer = false;
  bool acknowledge_28cfr202 = false;
};
VEMRA_JSON_FIELDS(DOJ, VEMRA_F(not_covered_person), VEMRA_F(not_country_of_concern), VEMRA_F(no_onward_transfer),
                  VEMRA_F(acknowledge_28cfr202))

// Every affirmation given.
DOJ AllAffirmed();

// The predicate. Rules (judged by SignDeclaration): party and legal_name not
// blank after trimming Unicode white space; entity_type "business" or
// "individual"; country two letters A-Z; subdivision free; use_case 20 to
// 2,000 code points (an invalid UTF-8 byte counts as one); every doj flag
// true; text_version "v1"; text_sha256 the lowercase hex SHA-256 of the
// text; declared_at above 0.
struct Declaration {
  std::string party;
  std::string legal_name;
  std::string entity_type;
  std::string country;
  std::string subdivision;
  std::string use_case;
  DOJ doj;
  std::string text_version;
  std::string text_sha256;
  int64_t declared_at = 0;
};
VEMRA_JSON_FIELDS(Declaration, VEMRA_F(party), VEMRA_F(legal_name), VEMRA_F(entity_type), VEMRA_F(country),
                  VEMRA_F(subdivision), VEMRA_F(use_case), VEMRA_F(doj), VEMRA_F(text_version),
                  VEMRA_F(text_sha256), VEMRA_F(declared_at))

// True for exactly two upper-case ASCII letters.
bool ValidCountry(std::string_view country);

// Signs `declaration` about `text` and returns the canonical DSSE envelope:
// payload type "application/vnd.in-toto+json", the canonical statement
// (subject "declaration.txt" with the text's SHA-256, the predicate type
// above, the canonical Declaration) and one Ed25519 signature over its
// pre-authentication encoding, key id that of the key's public half.
// `signing_key` is the 64-byte private form (seed, then public half).
// kErrInvalid for a key of another length or whose public half is not its
// seed's, a text that is not kDeclarationText byte for byte, or any rule of
// Declaration broken; errors of the canonical form pass unchanged. Equal
// inputs give equal bytes. Nothing is written anywhere.
Result<std::string> SignDeclaration(std::string_view signing_key, std::string_view text,
                                    const Declaration& declaration);

}  // namespace vemra::kyc

#endif  // VEMRA_PLATFORM_TIDEWELL_KYC_KYC_H_
