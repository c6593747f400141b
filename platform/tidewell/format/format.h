// format: the trust formats of the system. Strict decoding of records and
// their canonical record form; signed in-toto statements in DSSE envelopes
// with one Ed25519 signature and the registry of predicate types; the key
// file (kept with base/files' owner-only layer); validation of the catalog
// and of the predicates; the package layout (file names, read limits, the
// bundle and sample records) with the one codec of bundle lines.
#ifndef VEMRA_PLATFORM_TIDEWELL_FORMAT_FORMAT_H_
#define VEMRA_PLATFORM_TIDEWELL_FORMAT_FORMAT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"
#include "base/json/json.h"
#include "training/training.h"

namespace vemra::format {

// ===========================================================================
// Strict decoding and canonical record form
// ===========================================================================
//
// Decode is the one strict reader of every record the tool reads from a
// package, a delivery, the key file or a signed statement; Canonical is the
// record form of canonical JSON that those records are hashed and signed in
// (the standard JSON writer, then training::Canonical).
//
//   VEMRA_TRY(Decode(bytes, &envelope));
//   VEMRA_ASSIGN(std::string canon, Canonical(statement));
//
// Decode checks, in this order, stopping at the first failure:
//   1. the size limit of the record type ("tidewell: invalid json size");
//   2. training::Canonical's reader (its bare codes, e.g. "json.duplicate");
//   3. the platform reader's value tree (its errors as they are);
//   4. no number anywhere, raw members included, written with '.', 'e' or
//      'E' ("tidewell: invalid float");
//   5. a target: not null, and T a described record ("tidewell: invalid
//      decode target");
//   6. the exact-field rules below;
//   7. the platform reader filling the record with undeclared keys refused
//      (its errors as they are, e.g. json::kErrRange for an int that
//      overflows its width);
//   8. nothing but white space after the value ("tidewell: invalid trailing
//      data"; the reader of step 2 already refuses it);
//   9. the list caps of the record type.
// Exact-field rules, by member type: std::optional<T>: null or as T;
// json::Raw, json::Value: anything; bool: true/false ("tidewell: invalid
// bool"); int, int64_t: a number of any sign ("tidewell: invalid integer");
// maps: null or an object ("tidewell: invalid map"); lists, and json::Bytes
// as a list of 8-bit numbers: null or an array ("tidewell: invalid array");
// std::string: a string ("tidewell: invalid string"); records: an object
// ("tidewell: invalid object") whose keys are all declared, compared exactly
// ("tidewell: invalid unknown field " and the key: the one error that
// carries input); anything else (unsigned, narrow, floating point, 8-bit
// elements): "tidewell: invalid type". Missing fields keep their zero value.
// On failure the target is partly filled or untouched: discard it.
//
// Per record type, beside its VEMRA_JSON_FIELDS line, the record's owner may
// declare in the record's namespace:
//   inline constexpr size_t VemraDecodeLimit(const KeyFile*) { return 4096; }
//   Status VemraDecodeCaps(const Catalog& c);   // the list caps, step 9
// A type without VemraDecodeLimit gets kDefaultDecodeLimit.

inline constexpr size_t kDefaultDecodeLimit = 262144;

inline constexpr ErrorCode kErrInvalidJSONSize{"tidewell: invalid json size"};
inline constexpr ErrorCode kErrInvalidFloat{"tidewell: invalid float"};
inline constexpr ErrorCode kErrInvalidDecodeTarget{"tidewell: invalid decode target"};
inline constexpr ErrorCode kErrInvalidBool{"tidewell: invalid bool"};
inline constexpr ErrorCode kErrInvalidInteger{"tidewell: invalid integer"};
inline constexpr ErrorCode kErrInvalidMap{"tidewell: invalid map"};
inline constexpr ErrorCode kErrInvalidArray{"tidewell: invalid array"};
inline constexpr ErrorCode kErrInvalidString{"tidewell: invalid string"};
inline constexpr ErrorCode kErrInvalidObject{"tidewell: invalid object"};
// Text: "tidewell: invalid unknown field " followed by the key.
inline constexpr ErrorCode kErrInvalidUnknownField{"tidewell: invalid unknown field"};
inline constexpr ErrorCode kErrInvalidType{"tidewell: invalid type"};
inline constexpr ErrorCode kErrInvalidTrailingData{"tidewell: invalid trailing data"};
// The list caps of the catalog and the catalog predicate (step 9).
inline constexpr ErrorCode kErrInvalidDatasetCount{"tidewell: invalid dataset count"};
inline constexpr ErrorCode kErrInvalidAttributeCount{"tidewell: invalid attribute count"};
inline constexpr ErrorCode kErrInvalidCommitmentDatasetCount{"tidewell: invalid commitment dataset count"};

// Decodes `input` strictly into `*target` (rules above).
template <class T>
Status Decode(std::string_view input, T* target);

// The canonical record form of `record`: json::TryWrite (its errors, e.g.
// json::kErrUnsupportedValue for a NaN field), then training::Canonical (its
// bare codes, e.g. "json.unsafe_integer" for an integer beyond 2^53 - 1).
template <class T>
Result<std::string> Canonical(const T& record);

namespace detail {

// Steps 2 to 4 of Decode: the value tree of an input that passed the strict
// reader and holds no fraction or exponent.
Result<json::Value> DecodeTree(std::string_view input);
// Step 6.
Status ExactFields(const json::Value& tree, const json::TypeInfo& type);

template <class T>
constexpr size_t decodeLimit() {
  if constexpr (requires { VemraDecodeLimit(static_cast<const T*>(nullptr)); }) {
    return VemraDecodeLimit(static_cast<const T*>(nullptr));
  } else {
    return kDefaultDecodeLimit;
  }
}

}  // namespace detail

template <class T>
Status Decode(std::string_view input, T* target) {
  if (input.size() > detail::decodeLimit<T>()) return Fail(kErrInvalidJSONSize);
  VEMRA_ASSIGN(json::Value tree, detail::DecodeTree(input));
  const json::TypeInfo& type = json::TypeOf<T>();
  if (target == nullptr || type.kind != json::TypeKind::kRecord) return Fail(kErrInvalidDecodeTarget);
  VEMRA_TRY(detail::ExactFields(tree, type));
  VEMRA_TRY(json::Fill(tree, input, target, json::ReadOptions{.refuse_unknown = true}));
  // Step 8 needs no second read: the strict reader refused trailing data.
  if constexpr (requires { VemraDecodeCaps(*target); }) {
    VEMRA_TRY(VemraDecodeCaps(*target));
  }
  return Ok();
}

template <class T>
Result<std::string> Canonical(const T& record) {
  VEMRA_ASSIGN(std::string written, json::TryWrite(record));
  return training::Canonical(written);
}

// ===========================================================================
// Key file
// ===========================================================================
//
// The user's two long-lived private keys, an Ed25519 signing key and an
// X25519 wrapping key, live in one owner-only file (keys.json in the data
// directory), written as the 235 bytes of canonical JSON
//   {"sign_priv":"<128 hex>","version":1,"wrap_priv":"<64 hex>"}
// with no trailing newline. Any text that Decode accepts and whose values
// pass ValidateKeyFile loads (spaces, another key order).
//
//   GeneratedKeys made = GenerateKeys(SystemEntropy());
//   VEMRA_TRY(SaveKeyFile(made.key_file, path));
//   VEMRA_ASSIGN(KeyFile keys, LoadKeyFile(path));
//   VEMRA_ASSIGN(PublicKeys pub, PublicKeysOf(keys));
//
// Callers turn the hex texts into raw keys themselves and clear those
// copies; a KeyFile zeroes its own texts when it is destroyed.

inline constexpr size_t kMaxKeyFileBytes = 4096;
inline constexpr size_t kX25519KeySize = 32;

inline constexpr ErrorCode kErrKeyVersion{"tidewell: invalid key version"};
inline constexpr ErrorCode kErrSignKey{"tidewell: invalid sign key"};
inline constexpr ErrorCode kErrSignKeyPublicHalf{"tidewell: invalid sign key public half"};
inline constexpr ErrorCode kErrWrapKey{"tidewell: invalid wrap key"};
inline constexpr ErrorCode kErrKeyFileSize{"tidewell: invalid key file size"};
// The X25519 primitive refused a private key (it accepts any 32 bytes).
inline constexpr ErrorCode kErrX25519{"tidewell: invalid x25519 key"};

// The key file's record.
struct KeyFile {
  int64_t version = 0;    // exactly 1
  std::string sign_priv;  // 128 lowercase hex: Ed25519 seed || its public key
  std::string wrap_priv;  // 64 lowercase hex: X25519 private key (any 32 bytes)
  ~KeyFile();             // zeroes both texts
};
VEMRA_JSON_FIELDS(KeyFile, VEMRA_F(version), VEMRA_F(sign_priv), VEMRA_F(wrap_priv))
inline constexpr size_t VemraDecodeLimit(const KeyFile*) { return kMaxKeyFileBytes; }

// The public halves, 64 lowercase hex digits each.
struct PublicKeys {
  std::string sign;  // Ed25519 public key; its KeyID is the signing key id
  std::string wrap;  // X25519 public key
};
VEMRA_JSON_FIELDS(PublicKeys, VEMRA_F(sign), VEMRA_F(wrap))

struct GeneratedKeys {
  KeyFile key_file;
  PublicKeys public_keys;
};

// New keys from `entropy`: 32 bytes of Ed25519 seed, then 32 bytes of X25519
// private key. No error: an empty or failing source gives empty records
// (version 0), which SaveKeyFile refuses with kErrKeyVersion. The raw key
// bytes are zeroed before it returns.
GeneratedKeys GenerateKeys(const Entropy& entropy);

// The rules of a key file, in this order: version 1 (kErrKeyVersion);
// sign_priv 128 lowercase hex digits (kErrSignKey); its second half the
// public key of its first (kErrSignKeyPublicHalf); wrap_priv 64 lowercase
// hex digits (kErrWrapKey); accepted by X25519 (kErrX25519).
Status ValidateKeyFile(const KeyFile& keys);

// The public halves of a valid key file: the stored second half of
// sign_priv and the X25519 public key of wrap_priv. ValidateKeyFile's errors.
Result<PublicKeys> PublicKeysOf(const KeyFile& keys);

// The raw 32-byte X25519 public key of a 32-byte private key (RFC 7748);
// kErrX25519 for any other length or a refusal of the primitive.
Result<std::string> X25519PublicKey(std::string_view private_key);

// Validates (its errors; nothing is written), then publishes the canonical
// form at `path` with files::PublishPrivateFile: its errors, an existing file
// replaced in one step, the old one untouched and no temporary file left on
// failure. With replace = false an existing path is never replaced: the new
// file is linked into place and a taken name is kErrExist (so of two
// concurrent first saves exactly one wins).
Status SaveKeyFile(const KeyFile& keys, std::string_view path, bool replace = true);

// Reads the private file at `path` (files::ReadPrivateFile's errors; more than
// kMaxKeyFileBytes is kErrKeyFileSize), decodes it strictly (Decode's
// errors, e.g. "tidewell: invalid unknown field comment") and validates it.
Result<KeyFile> LoadKeyFile(std::string_view path);


// ===========================================================================
// Signed statements and the predicate registry
// ===========================================================================
//
// Every claim the tool signs travels as an in-toto Statement v1 inside a DSSE
// envelope with exactly one Ed25519 signature. A statement names one subject
// file by name and SHA-256 and carries one predicate record; the predicate
// type fixes the subject's name:
//
//   kCatalogPredicateType       "catalog.json"      CatalogPredicate
//   kConsentPredicateType       "consent.txt"       ConsentPredicate
//   kKeyReleasePredicateType    "wrapped-key.json"  KeyReleasePredicate
//   kVerificationPredicateType  "catalog.json"      VerificationPredicate
//   an extension type           its registered subject and validator
//
//   VEMRA_ASSIGN(std::string envelope,
//                SignStatement(sign_priv, "consent.txt", text_sha256,
//                              kConsentPredicateType, consent));
//   ConsentPredicate got;
//   VEMRA_ASSIGN(std::string sha256,
//                VerifyStatement(envelope, sign_pub, kConsentPredicateType, &got));
//   // VerifyStatement never sees the subject file: the caller compares
//   // sha256 with the digest of the consent.txt it holds.
//
// Keys are raw bytes: a signing key is the 64-byte Ed25519 private form (the
// 32-byte seed followed by its 32-byte public half, the key file's
// sign_priv), a verification key the raw 32-byte public key. Signatures are
// deterministic: the same key and inputs give the same envelope bytes.
// Signing and verification keep no state; only the registry of extension
// types is shared, under a reader-writer lock.

// The marketplace's domain in every predicate-type URI, fixed at build time;
// signer and verifier must agree on it.
inline constexpr std::string_view kMarketplaceDomain = "fernhollow.example";

namespace detail {
// A predicate kind as a template argument ("catalog", "policy/rights-attestation").
template <size_t N>
struct PredicateKind {
  char text[N];
  consteval PredicateKind(const char (&s)[N]) {  // NOLINT: implicit by design
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};
template <PredicateKind K>
inline constexpr auto predicateTypeChars = [] {
  constexpr std::string_view parts[] = {"https://", kMarketplaceDomain, "/tidewell/",
                                        std::string_view(K.text, sizeof(K.text) - 1), "/v1"};
  constexpr size_t n = parts[0].size() + parts[1].size() + parts[2].size() + parts[3].size() + parts[4].size();
  std::array<char, n> out{};
  size_t at = 0;
  for (std::string_view p : parts)
    for (char c : p) out[at++] = c;
  return out;
}();
}  // namespace detail

// The predicate-type URI of a kind: "https://" + kMarketplaceDomain +
// "/tidewell/" + kind + "/v1", built at compile time so that every type
// names the one domain: kPredicateType<"policy/rights-attestation">.
template <detail::PredicateKind K>
inline constexpr std::string_view kPredicateType{detail::predicateTypeChars<K>.data(),
                                                 detail::predicateTypeChars<K>.size()};

inline constexpr std::string_view kCatalogPredicateType = kPredicateType<"catalog">;
inline constexpr std::string_view kConsentPredicateType = kPredicateType<"consent">;
inline constexpr std::string_view kKeyReleasePredicateType = kPredicateType<"key-release">;
inline constexpr std::string_view kVerificationPredicateType = kPredicateType<"verification">;

inline constexpr std::string_view kEnvelopePayloadType = "application/vnd.in-toto+json";
inline constexpr std::string_view kStatementType = "https://in-toto.io/Statement/v1";
// Largest statement that is signed or read, in bytes.
inline constexpr size_t kMaxStatementBytes = 262144;

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SigningKeySize = 64;  // seed || public half
inline constexpr size_t kEd25519SignatureSize = 64;

// Errors of signing, verification and registration. Failures of the strict
// decoder, the canonical form and the predicate rules pass through unchanged.
inline constexpr ErrorCode kErrSigningInputs{"tidewell: invalid signing inputs"};
inline constexpr ErrorCode kErrStatementSize{"tidewell: invalid statement size"};
inline constexpr ErrorCode kErrVerificationInputs{"tidewell: invalid verification inputs"};
inline constexpr ErrorCode kErrSignatureCountType{"tidewell: invalid signature count/type"};
inline constexpr ErrorCode kErrKeyID{"tidewell: invalid keyid"};
inline constexpr ErrorCode kErrPayloadEncoding{"tidewell: invalid payload encoding/size"};
inline constexpr ErrorCode kErrSignatureEncoding{"tidewell: invalid signature encoding"};
inline constexpr ErrorCode kErrSignature{"tidewell: invalid signature"};
inline constexpr ErrorCode kErrStatementBinding{"tidewell: invalid statement binding"};
inline constexpr ErrorCode kErrOutputTarget{"tidewell: invalid output target"};
inline constexpr ErrorCode kErrPredicateType{"tidewell: invalid predicate type"};
inline constexpr ErrorCode kErrBuiltinPredicate{"tidewell: built-in predicate cannot be registered"};
inline constexpr ErrorCode kErrExtensionRegistration{"tidewell: invalid extension registration"};
inline constexpr ErrorCode kErrPredicateRegistered{"tidewell: predicate already registered"};

// A DSSE envelope (at most kMaxEnvelopeBytes when read: a statement of
// kMaxStatementBytes in base64 with its signature and field names).
inline constexpr size_t kMaxEnvelopeBytes = 350552;
struct Signature {
  std::string keyid;  // KeyID of the signer's public key
  std::string sig;    // padded standard base64 of the 64-byte signature
};
VEMRA_JSON_FIELDS(Signature, VEMRA_F(keyid), VEMRA_F(sig))

struct Envelope {
  std::string payloadType;  // kEnvelopePayloadType
  std::string payload;      // padded standard base64 of the statement bytes
  std::vector<Signature> signatures;  // exactly one
};
VEMRA_JSON_FIELDS(Envelope, VEMRA_F(payloadType), VEMRA_F(payload), VEMRA_F(signatures))
inline constexpr size_t VemraDecodeLimit(const Envelope*) { return kMaxEnvelopeBytes; }

// An in-toto Statement v1 (at most kMaxStatementBytes).
struct Subject {
  std::string name;                           // fixed by the predicate type
  std::map<std::string, std::string> digest;  // exactly {"sha256": 64 hex}
};
VEMRA_JSON_FIELDS(Subject, VEMRA_F(name), VEMRA_F(digest))

struct Statement {
  std::string _type;  // kStatementType
  std::vector<Subject> subject;  // exactly one
  std::string predicateType;
  json::Raw predicate;  // the predicate record's bytes as they stand
};
VEMRA_JSON_FIELDS(Statement, VEMRA_F(_type), VEMRA_F(subject), VEMRA_F(predicateType), VEMRA_F(predicate))

// The key id of a public key: the lowercase hex SHA-256 of its raw bytes.
std::string KeyID(std::string_view public_key);

// Pure Ed25519 (RFC 8032, no context). Ed25519PublicKey derives the public
// key of a 32-byte seed; Ed25519Sign signs under a 64-byte signing key whose
// stored public half must be the one its seed gives (so a key can never name
// one public key and sign for another); Ed25519Verify says whether `sig` is
// a valid 64-byte signature of `message` under the 32-byte `public_key`
// (wrong lengths and undecodable keys are simply false). Both failing forms
// return kErrSigningInputs; nothing of the key reaches the error.
Result<std::string> Ed25519PublicKey(std::string_view seed);
Result<std::string> Ed25519Sign(std::string_view signing_key, std::string_view message);
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view sig);

// Signs `predicate` (any described record) as a statement about the subject
// file and returns the canonical envelope bytes. In this order:
//   - the key is 64 bytes with a matching public half, the predicate type is
//     built-in or registered, `subject_name` is the type's subject and
//     `subject_sha256` 64 lowercase hex digits, else kErrSigningInputs;
//   - the canonical form of the predicate (its error as it is);
//   - the type's validation of those bytes (its error as it is: a predicate
//     that its own rules refuse is never signed);
//   - a canonical statement longer than kMaxStatementBytes: kErrStatementSize.
// The signature is over PAE(kEnvelopePayloadType, statement); the key id is
// that of the key's public half. Nothing is written anywhere.
template <class T>
Result<std::string> SignStatement(std::string_view signing_key, std::string_view subject_name,
                                  std::string_view subject_sha256, std::string_view predicate_type,
                                  const T& predicate);

// Verifies an envelope under `public_key` for `predicate_type`, stores its
// predicate in `*predicate` and returns the subject's SHA-256 (64 lowercase
// hex digits). The first failing check ends it, in this order:
//   1. a 32-byte key and a built-in or registered type: kErrVerificationInputs
//      (before the envelope is read);
//   2. the strict decoding of the Envelope (its error as it is);
//   3. payload type and exactly one signature: kErrSignatureCountType;
//   4. the key id equals KeyID(public_key): kErrKeyID;
//   5. the payload is strict padded base64 (CR/LF skipped) of at most
//      kMaxStatementBytes: kErrPayloadEncoding;
//   6. the signature is strict padded base64 of 64 bytes: kErrSignatureEncoding;
//   7. Ed25519 over PAE(payload type, payload bytes as received): kErrSignature;
//   8. the strict decoding of the Statement (its error as it is);
//   9. statement type, predicate type, one subject with the type's name and
//      one digest member sha256 of 64 lowercase hex: kErrStatementBinding;
//  10. the type's validation of the raw predicate (its error as it is);
//  11. a null `predicate`: kErrOutputTarget; then the strict decoding of the
//      raw predicate into a fresh T (its error as it is).
// Neither the envelope nor the statement needs to be canonical. On failure
// `*predicate` is left untouched.
template <class T>
Result<std::string> VerifyStatement(std::string_view envelope, std::string_view public_key,
                                    std::string_view predicate_type, T* predicate);

// Judges the raw bytes of an extension type's predicate.
using PredicateValidator = std::function<Status(std::string_view predicate)>;

// Adds an extension predicate type for the rest of the process (entries are
// never removed). Errors, in this order: a built-in type,
// kErrBuiltinPredicate; a type that is not an absolute URL or has white
// space around it, an empty subject or one with white space around it, or
// no validator, kErrExtensionRegistration; a type registered before,
// kErrPredicateRegistered (the first registration stays). The validator is
// called without the registry lock held.
Status RegisterExtensionPredicate(std::string_view predicate_type, std::string_view subject_name,
                                  PredicateValidator validator);

namespace detail {
// The untyped cores of SignStatement and VerifyStatement. `canonical` is the
// canonical predicate or its error; `store` decodes the raw predicate into
// the caller's record (empty when there is no target).
Result<std::string> signStatement(std::string_view signing_key, std::string_view subject_name,
                                  std::string_view subject_sha256, std::string_view predicate_type,
                                  const Result<std::string>& canonical);
Result<std::string> verifyStatement(std::string_view envelope, std::string_view public_key,
                                    std::string_view predicate_type,
                                    const std::function<Status(std::string_view)>& store);
}  // namespace detail

template <class T>
Result<std::string> SignStatement(std::string_view signing_key, std::string_view subject_name,
                                  std::string_view subject_sha256, std::string_view predicate_type,
                                  const T& predicate) {
  return detail::signStatement(signing_key, subject_name, subject_sha256, predicate_type,
                               Canonical(predicate));
}

template <class T>
Result<std::string> VerifyStatement(std::string_view envelope, std::string_view public_key,
                                    std::string_view predicate_type, T* predicate) {
  std::function<Status(std::string_view)> store;
  if (predicate != nullptr) {
    store = [predicate](std::string_view raw) -> Status {
      T fresh{};
      VEMRA_TRY(Decode(raw, &fresh));
      *predicate = std::move(fresh);
      return Ok();
    };
  }
  return detail::verifyStatement(envelope, public_key, predicate_type, store);
}

// ===========================================================================
// Catalog and predicate validation
// ===========================================================================
//
// The catalog (catalog.json) is the one public description of a seller's
// data, and the four built-in predicates are what the statements about a
// package claim. Each record has one Validate, which reads the record only
// and reports the first rule broken, in a fixed order, as
// "tidewell: invalid <reason>":
//
//   Status s = Validate(catalog);   // e.g. "tidewell: invalid quality formula"
//
// Shapes used by the rules: a 26-character id is [0-9a-z]{26} (upload and
// deal ids); a dataset id is [a-z0-9][a-z0-9-]{0,63}; a hex digest is
// exactly 64 lowercase hex digits (a SHA-256 or a raw 32-byte key); basis
// points (bp) are 0..10000. Lists may be absent (null) or empty where the
// member is an optional vector; the rules treat both alike.

// The three texts of what detection cannot promise; every catalog's
// `limits` carries each of them word for word.
inline constexpr std::string_view kCatalogLimits[] = {
    "rule-based detectors only (ruling C2): names and street addresses in free text are not detected",
    "ASCII-only scanning: unscannable values are removed and counted",
    "quasi-identifiers can still allow re-identification",
};
inline constexpr std::string_view kCatalogSchema = "vemra-qx-catalog-v1";
inline constexpr size_t kMaxCatalogDatasets = 1000;
inline constexpr size_t kMaxCatalogAttributes = 2000;  // per dataset
inline constexpr size_t kMaxCatalogBytes = 4194304;    // canonical form
inline constexpr size_t kMaxCatalogSamples = 5;        // per dataset
inline constexpr size_t kMaxCommitmentDatasets = 1000;
inline constexpr std::string_view kMerkleScheme = "vemra-qx-merkle-v1";
inline constexpr std::string_view kSealScheme = "vemra-qx-seal-v1";
inline constexpr std::string_view kConsentPurpose = "marketplace-listing-review";

// One kind of sensitive value found, with its count.
struct Finding {
  std::string kind;  // non-empty
  int64_t count = 0;
};
VEMRA_JSON_FIELDS(Finding, VEMRA_F(kind), VEMRA_F(count))

// One reason why files were passed over, with its count.
struct Skipped {
  std::string reason;  // non-empty
  int64_t count = 0;
};
VEMRA_JSON_FIELDS(Skipped, VEMRA_F(reason), VEMRA_F(count))

struct SourceSummary {
  int64_t files_seen = 0;
  int64_t files_cataloged = 0;  // <= files_seen
  int64_t bytes_seen = 0;
  std::optional<std::vector<Skipped>> skipped;
};
VEMRA_JSON_FIELDS(SourceSummary, VEMRA_F(files_seen), VEMRA_F(files_cataloged), VEMRA_F(bytes_seen),
                  VEMRA_F(skipped))

// One column of a dataset.
struct Attribute {
  std::string name;  // non-empty, unique within its dataset
  std::string type;  // bool int decimal date datetime string empty
  int64_t present_bp = 0;
  int64_t distinct_estimate = 0;
  int64_t validity_bp = 0;
  int64_t min_len = 0;
  int64_t max_len = 0;  // >= min_len
  std::optional<std::vector<Finding>> findings;
  std::string action;  // kept pseudonymized redacted dropped
};
VEMRA_JSON_FIELDS(Attribute, VEMRA_F(name), VEMRA_F(type), VEMRA_F(present_bp), VEMRA_F(distinct_estimate),
                  VEMRA_F(validity_bp), VEMRA_F(min_len), VEMRA_F(max_len), VEMRA_F(findings), VEMRA_F(action))

struct Dataset {
  std::string dataset_id;  // dataset id shape, strictly ascending in the catalog
  std::string title;       // non-empty
  std::string format;      // csv tsv jsonl json text parquet
  int64_t file_count = 0;
  int64_t record_count = 0;     // >= 1
  int64_t attribute_count = 0;  // == attributes.size()
  int64_t completeness_bp = 0;
  int64_t validity_bp = 0;
  int64_t duplicate_bp = 0;
  int64_t quality_bp = 0;  // == QualityBP(completeness_bp, validity_bp, duplicate_bp)
  int64_t quarantined_records = 0;
  std::optional<std::vector<Finding>> findings;
  std::vector<Attribute> attributes;  // at most kMaxCatalogAttributes
  int64_t sample_count = 0;           // 0..5 and <= record_count
};
VEMRA_JSON_FIELDS(Dataset, VEMRA_F(dataset_id), VEMRA_F(title), VEMRA_F(format), VEMRA_F(file_count),
                  VEMRA_F(record_count), VEMRA_F(attribute_count), VEMRA_F(completeness_bp), VEMRA_F(validity_bp),
                  VEMRA_F(duplicate_bp), VEMRA_F(quality_bp), VEMRA_F(quarantined_records), VEMRA_F(findings),
                  VEMRA_F(attributes), VEMRA_F(sample_count))

// catalog.json (its canonical form at most kMaxCatalogBytes).
struct Catalog {
  std::string schema;     // kCatalogSchema
  std::string upload_id;  // 26-character id
  int64_t created_at = 0; // Unix seconds
  SourceSummary source;
  std::vector<Dataset> datasets;   // 1..kMaxCatalogDatasets
  std::vector<std::string> limits; // holds every kCatalogLimits text
};
VEMRA_JSON_FIELDS(Catalog, VEMRA_F(schema), VEMRA_F(upload_id), VEMRA_F(created_at), VEMRA_F(source),
                  VEMRA_F(datasets), VEMRA_F(limits))
inline constexpr size_t VemraDecodeLimit(const Catalog*) { return 4194304; }
// Decode's list caps: kErrInvalidDatasetCount above kMaxCatalogDatasets,
// kErrInvalidAttributeCount above kMaxCatalogAttributes in any dataset.
Status VemraDecodeCaps(const Catalog& catalog);

// The quality measure of a dataset from its basis points:
// (5 * completeness + 3 * validity + 2 * (10000 - duplicate)) / 10, rounded
// down. Defined for inputs in 0..10000.
int64_t QualityBP(int64_t completeness_bp, int64_t validity_bp, int64_t duplicate_bp);

// The Merkle commitment of a package: one root per dataset and the top root.
struct DatasetCommitment {
  std::string dataset_id;  // dataset id, strictly ascending
  int64_t count = 0;       // records committed, >= 1
  std::string root;        // hex digest
};
VEMRA_JSON_FIELDS(DatasetCommitment, VEMRA_F(dataset_id), VEMRA_F(count), VEMRA_F(root))

struct Commitment {
  std::string scheme;    // kMerkleScheme
  std::string top_root;  // hex digest
  std::vector<DatasetCommitment> datasets;  // 1..kMaxCommitmentDatasets
};
VEMRA_JSON_FIELDS(Commitment, VEMRA_F(scheme), VEMRA_F(top_root), VEMRA_F(datasets))

// The sealed data of a package.
struct Seal {
  std::string scheme;             // kSealScheme
  std::string ciphertext_sha256;  // hex digest
  int64_t ciphertext_size = 0;    // >= 1
  std::string key_commit;         // hex digest
};
VEMRA_JSON_FIELDS(Seal, VEMRA_F(scheme), VEMRA_F(ciphertext_sha256), VEMRA_F(ciphertext_size),
                  VEMRA_F(key_commit))

// The versions of the de-identification that produced a package (not the
// column sanitiser itself).
struct Sanitizer {
  std::string detector_version;  // non-empty
  std::string policy_version;    // non-empty
  std::string ruleset_sha256;    // hex digest
};
VEMRA_JSON_FIELDS(Sanitizer, VEMRA_F(detector_version), VEMRA_F(policy_version), VEMRA_F(ruleset_sha256))

// Predicate of kCatalogPredicateType: what a package commits to.
struct CatalogPredicate {
  std::string upload_id;        // 26-character id
  std::string seller_sign_key;  // hex: the seller's Ed25519 public key
  std::string seller_wrap_key;  // hex: the seller's X25519 public key
  std::string catalog_sha256;
  std::string samples_sha256;
  std::string consent_sha256;
  Commitment commitment;
  Seal seal;
  Sanitizer sanitizer;
  int64_t created_at = 0;
};
VEMRA_JSON_FIELDS(CatalogPredicate, VEMRA_F(upload_id), VEMRA_F(seller_sign_key), VEMRA_F(seller_wrap_key),
                  VEMRA_F(catalog_sha256), VEMRA_F(samples_sha256), VEMRA_F(consent_sha256), VEMRA_F(commitment),
                  VEMRA_F(seal), VEMRA_F(sanitizer), VEMRA_F(created_at))
// Decode's list cap: kErrInvalidCommitmentDatasetCount above kMaxCommitmentDatasets.
Status VemraDecodeCaps(const CatalogPredicate& predicate);

// Predicate of kConsentPredicateType: what the seller agreed to.
struct ConsentPredicate {
  std::string upload_id;           // 26-character id
  std::vector<std::string> scope;  // "catalog", "samples", "ciphertext", each once
  std::string purpose;             // kConsentPurpose
  std::string text_sha256;         // hex digest of consent.txt
  int64_t accepted_at = 0;
};
VEMRA_JSON_FIELDS(ConsentPredicate, VEMRA_F(upload_id), VEMRA_F(scope), VEMRA_F(purpose), VEMRA_F(text_sha256),
                  VEMRA_F(accepted_at))

// Predicate of kKeyReleasePredicateType: which wrapped key a seller released
// to which buyer.
struct KeyReleasePredicate {
  std::string deal_id;    // 26-character id
  std::string upload_id;  // 26-character id
  std::string ciphertext_sha256;
  std::string key_commit;
  std::string buyer_wrap_key;  // hex: the buyer's X25519 public key
  std::string wrapped_sha256;
  int64_t released_at = 0;
};
VEMRA_JSON_FIELDS(KeyReleasePredicate, VEMRA_F(deal_id), VEMRA_F(upload_id), VEMRA_F(ciphertext_sha256),
                  VEMRA_F(key_commit), VEMRA_F(buyer_wrap_key), VEMRA_F(wrapped_sha256), VEMRA_F(released_at))

// One check of a verifier, in its order.
struct Check {
  std::string id;      // non-empty, unique
  std::string status;  // "pass" or "fail"
};
VEMRA_JSON_FIELDS(Check, VEMRA_F(id), VEMRA_F(status))

// Predicate of kVerificationPredicateType: what a buyer's verifier found.
struct VerificationPredicate {
  std::string deal_id;    // 26-character id
  std::string upload_id;  // 26-character id
  std::string result;     // "verified" (only if no check failed) or "failed"
  std::vector<Check> checks;  // at least one
  std::string computed_top_root;  // hex digest
  int64_t verified_at = 0;
};
VEMRA_JSON_FIELDS(VerificationPredicate, VEMRA_F(deal_id), VEMRA_F(upload_id), VEMRA_F(result), VEMRA_F(checks),
                  VEMRA_F(computed_top_root), VEMRA_F(verified_at))

// Validate of the catalog; reasons in order: "catalog header", "source
// counts", "skipped", "datasets", then per dataset "dataset id/order",
// "dataset format/title", "dataset counts", "dataset basis points",
// "quality formula", "dataset findings", then per attribute "attribute
// labels", "attribute counts"; then "honest limits"; then the canonical form
// (its error as it is) and "catalog size".
Status Validate(const Catalog& catalog);

// Validate of the catalog predicate; reasons in order: "catalog predicate"
// (ids, keys, digests, created_at), "commitment", "dataset commitment",
// "seal", "sanitizer".
Status Validate(const CatalogPredicate& predicate);

// Validate of the consent predicate: "consent" (id, purpose, digest, time,
// three scope entries), then "consent scope" (each entry known and once).
Status Validate(const ConsentPredicate& predicate);

// Validate of the key-release predicate: "key release" for any rule broken.
Status Validate(const KeyReleasePredicate& predicate);

// Validate of the verification predicate: "verification" (ids, result,
// root, time, at least one check), "verification checks" (ids non-empty and
// unique, status pass or fail), "verification result" ("verified" with a
// failing check; "failed" with only passing checks is accepted).
Status Validate(const VerificationPredicate& predicate);

// ===========================================================================
// Package records
// ===========================================================================

// The proof that ties one record to its dataset root and the package's top
// root (built and checked by commit). Hex fields are 64 lowercase digits;
// `path` and `dataset_path` list siblings deepest first and are written as
// [] (never null) for a tree of one leaf.
struct RecordProof {
  std::string dataset_id;
  int64_t index = 0;
  int64_t size = 0;
  std::string salt;
  std::vector<std::string> path;
  int64_t dataset_index = 0;
  int64_t dataset_count = 0;
  std::vector<std::string> dataset_path;
  friend bool operator==(const RecordProof&, const RecordProof&) = default;
};
VEMRA_JSON_FIELDS(RecordProof, VEMRA_F(dataset_id), VEMRA_F(index), VEMRA_F(size), VEMRA_F(salt), VEMRA_F(path),
                  VEMRA_F(dataset_index), VEMRA_F(dataset_count), VEMRA_F(dataset_path))

// A 32-byte data key wrapped with HPKE to `recipient` (built and opened by
// seal). `purpose` is "seller-self" (empty `deal_id`) or "buyer-release";
// `recipient` and `enc` are 64 and `ct` 96 lowercase hex digits.
struct WrappedKey {
  std::string purpose;
  std::string upload_id;
  std::string deal_id;
  std::string recipient;
  std::string enc;
  std::string ct;
  friend bool operator==(const WrappedKey&, const WrappedKey&) = default;
};
VEMRA_JSON_FIELDS(WrappedKey, VEMRA_F(purpose), VEMRA_F(upload_id), VEMRA_F(deal_id), VEMRA_F(recipient),
                  VEMRA_F(enc), VEMRA_F(ct))

// ===========================================================================
// Package layout
// ===========================================================================
//
// The folder of an upload package as the package builder writes it and the
// verifier, upload and fetch read it (a delivery has wrapped-key.json and
// key-release.dsse.json in place of wrapped-self.json). The bundle that
// data.sealed seals is one BundleHeader line, then one BundleLine per
// committed record, dataset by dataset in index order; samples.jsonl has one
// Sample per line. Every line is canonical JSON and a line feed.

inline constexpr std::string_view kCatalogFile = "catalog.json";
inline constexpr std::string_view kCatalogStatementFile = "catalog.dsse.json";
inline constexpr std::string_view kConsentTextFile = "consent.txt";
inline constexpr std::string_view kConsentStatementFile = "consent.dsse.json";
inline constexpr std::string_view kSealedFile = "data.sealed";
inline constexpr std::string_view kWrappedSelfFile = "wrapped-self.json";
inline constexpr std::string_view kSamplesFile = "samples.jsonl";
inline constexpr std::string_view kWrappedKeyFile = "wrapped-key.json";
inline constexpr std::string_view kKeyReleaseFile = "key-release.dsse.json";
// The files of every package folder beside its private work folder.
inline constexpr std::string_view kPackageFiles[] = {kCatalogFile,          kCatalogStatementFile, kConsentTextFile,
                                                     kConsentStatementFile, kSealedFile,           kWrappedSelfFile,
                                                     kSamplesFile};
// A package whose consent stopped part-way (killed, or its disk full): the
// package's own files are there but catalog.dsse.json, which a consent
// removes first and publishes last, is not. Such a folder is no stranger's
// but a package to consent again.
inline constexpr ErrorCode kErrUnfinishedConsent{
    "unfinished consent: the package has no catalog statement; run consent again"};
// Whether the folder at `dir` is such a package: catalog.json, data.sealed,
// wrapped-self.json and samples.jsonl stand in it, catalog.dsse.json does
// not (whether consent.txt and consent.dsse.json are left does not matter).
bool UnfinishedConsent(std::string_view dir);
// A fetched delivery's own note: the deal it belongs to, its listing and the
// seller key its statements are checked against. Written by the fetch,
// read back by the delivery verification.
inline constexpr std::string_view kDeliveryFile = "delivery.json";
struct DeliveryNote {
  std::string deal_id;
  std::string listing_id;
  std::string seller_sign_key;  // 64 lowercase hex digits
};
VEMRA_JSON_FIELDS(DeliveryNote, VEMRA_F(deal_id), VEMRA_F(listing_id), VEMRA_F(seller_sign_key))

// Read limits. kMaxPackageFileBytes bounds any package file read whole (the
// largest is catalog.json); a reader that knows the file takes the tighter
// limit: statements kMaxEnvelopeBytes, consent.txt and the wrapped keys
// kMaxSmallFileBytes. kMaxLineBytes bounds a bundle or samples.jsonl line:
// the strict reader's limit of the line, and the line readers' limit of the
// line with its line end.
inline constexpr size_t kMaxPackageFileBytes = kMaxCatalogBytes;
inline constexpr size_t kMaxSmallFileBytes = kDefaultDecodeLimit;
inline constexpr size_t kMaxLineBytes = kDefaultDecodeLimit;

inline constexpr std::string_view kBundleTag = "vemra-qx-bundle-v1";
// Sample kinds: a showcase record of samples.jsonl, a challenge answer.
inline constexpr std::string_view kKindShowcase = "showcase";
inline constexpr std::string_view kKindChallenge = "challenge";
// Showcase places and challenge draws per dataset.
inline constexpr int64_t kShowcaseSize = 5;

// A released record: attribute name to text, or null (nullopt).
using ReleasedRecord = std::map<std::string, std::optional<std::string>>;

// The first line of the bundle.
struct BundleHeader {
  std::string bundle;          // kBundleTag
  std::string upload_id;
  std::string salt_key;        // 64 hex
  std::string catalog_sha256;  // of the bytes of catalog.json
};
VEMRA_JSON_FIELDS(BundleHeader, VEMRA_F(bundle), VEMRA_F(upload_id), VEMRA_F(salt_key), VEMRA_F(catalog_sha256))

// One committed record line of the bundle (and of the builder's private
// work/records.jsonl). `r` is absent or null only in a line that readers
// refuse: a missing record is not an empty one.
struct BundleLine {
  std::string d;  // dataset id
  int64_t i = 0;  // index within the dataset
  std::optional<ReleasedRecord> r;
};
VEMRA_JSON_FIELDS(BundleLine, VEMRA_F(d), VEMRA_F(i), VEMRA_F(r))

// A showcase sample (a line of samples.jsonl) or a challenge answer, with
// the proof of its record. `record` is absent or null only in a line that
// readers refuse.
struct Sample {
  std::string kind;  // kKindShowcase or kKindChallenge
  std::optional<ReleasedRecord> record;
  RecordProof proof;
  friend bool operator==(const Sample&, const Sample&) = default;
};
VEMRA_JSON_FIELDS(Sample, VEMRA_F(kind), VEMRA_F(record), VEMRA_F(proof))

// ---------------------------------------------------------------------------
// The bundle-line codec
// ---------------------------------------------------------------------------
//
// Nearly every bundle line is canonical JSON already (the builder writes it
// with AppendBundleLine), and proving that in one pass over the bytes costs
// a fraction of the strict decode and the canonical rewrite, which stay for
// every other line:
//
//   AppendBundleLine(out, id, index, canonical_record);   // + line feed
//   RecordLine rl;
//   if (!ReadBundleLine(line, &rl)) ...                   // refused
//   commit::Leaf(salt, rl.canon) ...
//
// The quick reader is checked against the strict one as its oracle
// (fuzz/record_line_fuzz.cc).

// A bundle line as read: its dataset, its index and the canonical JSON of
// its record. The views point into the line or into `storage`.
struct RecordLine {
  std::string_view d;
  int64_t i = 0;
  std::string_view canon;
  std::string storage;
};

// Appends the canonical JSON of BundleLine {dataset_id, index, record} and a
// line feed to `out`. `record` is the canonical JSON of a ReleasedRecord,
// `dataset_id` needs no escape (dataset ids are hex) and `index` is not
// negative: the caller's promise, not checked.
void AppendBundleLine(std::string& out, std::string_view dataset_id, int64_t index, std::string_view record);

// The strict reading: the line decodes (Decode) as a BundleLine with its
// record present, and the record's canonical JSON is produced. False
// otherwise; *out is then not to be used.
bool StrictBundleLine(std::string_view line, RecordLine* out);

// The quick reading, which never allocates: true only when `line` is byte
// for byte the canonical JSON of a BundleLine with all three fields, `d` and
// every key of `r` free of escapes, `i` not negative and `r` an object of
// texts and nulls. The strict reading then accepts the line with the same
// dataset and index, and the record's canonical JSON is the line's `r`
// member as it stands. False says nothing: the caller reads strictly.
bool QuickBundleLine(std::string_view line, RecordLine* out);

// A look at the dataset id and index of a line that starts as the writer
// writes it, so that a reader can skip unwanted lines without reading the
// record. Says nothing about the rest of the line; false when the line does
// not start that way (the caller then reads it whole).
bool PeekBundleLine(std::string_view line, std::string_view* d, int64_t* i);

// The quick reading, else the strict one.
inline bool ReadBundleLine(std::string_view line, RecordLine* out) {
  return QuickBundleLine(line, out) || StrictBundleLine(line, out);
}

}  // namespace vemra::format

#endif  // VEMRA_PLATFORM_TIDEWELL_FORMAT_FORMAT_H_
