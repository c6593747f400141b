// client: the only code that talks to the marketplace.
//
// A Client holds the marketplace's base URL and the user's API key and sends
// authenticated requests under /qx/v1/: JSON exchanges, the streamed upload
// of the sealed data file and the streamed, digest-checked download of a
// buyer's sealed data file. Every transport failure becomes a fixed text;
// the underlying cause (host, address, TLS detail) is never reported.
//
//   VEMRA_ASSIGN(Client c, New("https://market.example", key));
//   VEMRA_ASSIGN(std::string party, Me(c, ctx));
//   VEMRA_ASSIGN(json::Raw answer, RegisterKeys(c, ctx, public_keys));
//   VEMRA_ASSIGN(Deal d, GetDeal(c, ctx, "d1/x"));  // GET /qx/v1/deals/d1%2Fx
//
// Each endpoint the commands use has its typed call here (its path, body
// and answer records); JSON and Exchange remain for any other request.
//
// Transport rules (libcurl, one easy handle per exchange): redirects are
// never followed (a 3xx is returned as "client: HTTP 3xx"); one 600-second
// limit covers each whole exchange; the caller's context is checked between
// waits of at most 50 ms, so a cancellation ends a request at once; a status
// is judged as soon as the answer's head is in, so a refusal never waits for
// a body held back; no "Expect: 100-continue", no cookies, no user agent;
// paths are sent as given. Plain HTTP is admitted only to localhost, 127.0.0.1 and ::1, and
// such requests never go through a proxy (the bearer key would reach it in
// the clear); HTTPS follows the platform defaults (proxies from the
// environment, system trust roots) and is always verified.
//
// Answers are read leniently (json::ReadLenient: exact key, then
// case-insensitive; undeclared keys ignored; the last of two equal keys
// wins); json::Raw members keep the answer's bytes exactly.
#ifndef VEMRA_PLATFORM_TIDEWELL_CLIENT_CLIENT_H_
#define VEMRA_PLATFORM_TIDEWELL_CLIENT_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"
#include "platform/tidewell/format/format.h"

namespace vemra::client {

inline constexpr ErrorCode kErrInvalidMarket{"client: invalid market or key"};
inline constexpr ErrorCode kErrHTTPSRequired{"client: HTTPS required"};
inline constexpr ErrorCode kErrRelativePath{"client: relative API path required"};
inline constexpr ErrorCode kErrTransport{"client: transport failed"};
// Carries "client: HTTP %d" with the status as its text.
inline constexpr ErrorCode kErrHTTP{"client: HTTP"};
inline constexpr ErrorCode kErrTooLarge{"client: response too large"};
inline constexpr ErrorCode kErrMissingIdentity{"client: missing identity"};
inline constexpr ErrorCode kErrUploadPath{"client: invalid upload path"};
inline constexpr ErrorCode kErrUploadTransport{"client: upload transport failed"};
inline constexpr ErrorCode kErrDigestMismatch{"client: ciphertext digest or size mismatch"};
inline constexpr ErrorCode kErrInvalidDownload{"client: invalid download"};
inline constexpr ErrorCode kErrOversizedPartial{"client: oversized partial file"};
inline constexpr ErrorCode kErrDownloadTransport{"client: download transport failed"};
inline constexpr ErrorCode kErrContentRange{"client: invalid content range"};
inline constexpr ErrorCode kErrResponseSize{"client: wrong response size"};
inline constexpr ErrorCode kErrTruncated{"client: truncated or oversized ciphertext"};
// An id that is empty, "." or "..": encoded or not, it would change the
// path, so it is refused before any request.
inline constexpr ErrorCode kErrInvalidID{"client: invalid identifier"};
// The answer body broke off after the status had arrived.
inline constexpr ErrorCode kErrBodyRead{"client: response read failed"};
// A deal time that is not RFC 3339 text.
inline constexpr ErrorCode kErrInvalidTime{"client: invalid time"};
// Refusals that the marketplace names by a code in its error body
// ({"error": TEXT, "code": CODE}): the status text, then what it means for
// the user. Each also carries kErrHTTP, and each is named only on the
// requests it answers: the fund, the accept, the upload post and its
// challenge answers, the delivery, the upload post (three codes) and the
// release, in this order.
inline constexpr ErrorCode kErrDealFunded{"client: HTTP 409: the deal is already funded"};
inline constexpr ErrorCode kErrOfferAccepted{"client: HTTP 409: the offer is already accepted"};
// A package is uploaded once: its upload id is listed already.
inline constexpr ErrorCode kErrUploadListed{"client: HTTP 409: the package is already uploaded and listed"};
// What to do about it depends on the deal (a seller releases the key of a
// funded deal only), which the caller knows and this code does not.
inline constexpr ErrorCode kErrKeyNotReleased{"client: HTTP 409: the data key is not released yet"};
// An upload by a party whose public keys the marketplace does not hold.
inline constexpr ErrorCode kErrKeysNotRegistered{"client: HTTP 403: the public keys are not registered"};
// An upload signed with, or naming, other keys than the registered ones: a
// package packed with another data directory's keys, say.
inline constexpr ErrorCode kErrOtherSellerKeys{
    "client: HTTP 422: the package's seller keys are not the registered ones"};
// A release made from another package than the one the deal's listing was
// uploaded from.
inline constexpr ErrorCode kErrOtherPackage{
    "client: HTTP 422: the package is not the one uploaded for this deal's listing"};

// The deal states the commands rely on: awaiting its funds, and funded.
inline constexpr std::string_view kDealAccepted = "accepted";
inline constexpr std::string_view kDealFunded = "funded";

// The marketplace's fixed API-key prefix: three lower-case letters and "_".
inline constexpr std::string_view kAPIKeyPrefix = "fhk_";
// The largest JSON or upload answer body read (16 MiB).
inline constexpr size_t kMaxAnswerBytes = 16 * 1024 * 1024;
// The most of a refused exchange's body read for its error code, and how
// long after the answer's head it may take to come in whole.
inline constexpr size_t kMaxRefusalBytes = 4 * 1024;
inline constexpr std::chrono::milliseconds kRefusalBodyWait{250};
// The limit of one whole exchange.
inline constexpr int64_t kExchangeSeconds = 600;

// A marketplace client. Made only by New and read-only afterwards; the key
// is zeroed when the client is destroyed.
struct Client {
  std::string base_url;  // the market URL without trailing '/'
  SecretBytes key;       // sent as "Authorization: Bearer KEY"
  bool loopback = false; // plain HTTP to a local host: never through a proxy
};

// --- answer records --------------------------------------------------------

struct Identity {
  std::string party_id;
};
VEMRA_JSON_FIELDS(Identity, VEMRA_F(party_id))

// GET /qx/v1/me as the declaration command reads it.
struct DeclarationIdentity {
  std::string party_id;
  std::string sign_key;
};
VEMRA_JSON_FIELDS(DeclarationIdentity, VEMRA_F(party_id), VEMRA_F(sign_key))

// One deal. `created_at` and `updated_at` are RFC 3339 texts in the form
// Go writes a time: fraction without trailing zeros, "Z" for a zero
// offset, else the offset received; a missing time is
// "0001-01-01T00:00:00Z". Deal and Deals normalise them.
struct Deal {
  std::string id;
  std::string listing_id;
  std::string state;
  std::string buyer_wrap_key;
  std::string seller_sign_key;
  std::string seller_wrap_key;
  int64_t price_cents = 0;
  std::string created_at;
  std::string updated_at;
};
VEMRA_JSON_FIELDS(Deal, VEMRA_F(id), VEMRA_F(listing_id), VEMRA_F(state), VEMRA_F(buyer_wrap_key),
                  VEMRA_F(seller_sign_key), VEMRA_F(seller_wrap_key), VEMRA_F(price_cents), VEMRA_F(created_at),
                  VEMRA_F(updated_at))

// The buyer's delivery; raw values are the answer's exact bytes.
struct Delivery {
  json::Raw catalog;
  json::Raw catalog_dsse;
  std::string consent_text;
  json::Raw consent_dsse;
  std::vector<json::Raw> samples;
  json::Raw wrapped_key;
  json::Raw release_dsse;
  std::string ciphertext_url;
  std::string seller_sign_key;
  std::string listing_id;
};
VEMRA_JSON_FIELDS(Delivery, VEMRA_F(catalog), VEMRA_F(catalog_dsse), VEMRA_F(consent_text), VEMRA_F(consent_dsse),
                  VEMRA_F(samples), VEMRA_F(wrapped_key), VEMRA_F(release_dsse), VEMRA_F(ciphertext_url),
                  VEMRA_F(seller_sign_key), VEMRA_F(listing_id))

// The know-your-customer state. `business_state` is left out of the written
// form when empty.
struct DeclarationState {
  bool declaration = false;
  std::string business_state;
  bool seller_ready = false;
};
VEMRA_JSON_FIELDS(DeclarationState, VEMRA_F(declaration), VEMRA_FE(business_state), VEMRA_F(seller_ready))

struct DeclarationText {
  std::string text;
  std::string text_version;
};
VEMRA_JSON_FIELDS(DeclarationText, VEMRA_F(text), VEMRA_F(text_version))

struct DeclarationRequest {
  std::string declaration_text;
  json::Raw declaration_dsse;
};
VEMRA_JSON_FIELDS(DeclarationRequest, VEMRA_F(declaration_text), VEMRA_F(declaration_dsse))

// --- the records of trade ---------------------------------------------------
//
// Request bodies are written with the standard writer (declaration order,
// compact); the answers are read leniently.

// The body of an offer, its keys in sorted order. `exclusivity` is
// "exclusive" or "none"; `expires_at` is in Unix seconds.
struct OfferBody {
  std::string buyer_wrap_key;
  std::string currency;
  std::string exclusivity;
  int64_t expires_at = 0;
  int64_t price_cents = 0;
  int64_t term_days = 0;
  std::string use;
};
VEMRA_JSON_FIELDS(OfferBody, VEMRA_F(buyer_wrap_key), VEMRA_F(currency), VEMRA_F(exclusivity), VEMRA_F(expires_at),
                  VEMRA_F(price_cents), VEMRA_F(term_days), VEMRA_F(use))

// The upload record, keys in sorted order: the package's JSON files
// embedded as values, the consent text, the showcase samples; the two
// attestation keys are left out when empty (no attestation).
struct UploadRecord {
  json::Raw attestation_dsse;
  std::string attestation_text;
  json::Raw catalog;
  json::Raw catalog_dsse;
  json::Raw consent_dsse;
  std::string consent_text;
  std::vector<format::Sample> samples;
};
VEMRA_JSON_FIELDS(UploadRecord, VEMRA_FE(attestation_dsse), VEMRA_FE(attestation_text), VEMRA_F(catalog),
                  VEMRA_F(catalog_dsse), VEMRA_F(consent_dsse), VEMRA_F(consent_text), VEMRA_F(samples))

// The answer to the upload record. `challenge_nonce` is hexadecimal.
struct UploadTicket {
  std::string upload_id;
  std::string challenge_nonce;
  std::string listing_id;
  std::string state;
};
VEMRA_JSON_FIELDS(UploadTicket, VEMRA_F(upload_id), VEMRA_F(challenge_nonce), VEMRA_F(listing_id), VEMRA_F(state))

// The challenge answers: the chosen records with their proofs, in order.
struct ChallengeAnswers {
  std::vector<format::Sample> samples;
};
VEMRA_JSON_FIELDS(ChallengeAnswers, VEMRA_F(samples))

// The answer to the sealed data.
struct UploadState {
  std::string state;
  std::string listing_id;
};
VEMRA_JSON_FIELDS(UploadState, VEMRA_F(state), VEMRA_F(listing_id))

// The release of a data key to a deal's buyer: the signed key-release
// statement embedded as a value and the buyer's wrapping, its keys in
// declaration order (the statement covers its canonical form).
struct ReleaseRequest {
  json::Raw release_dsse;
  format::WrappedKey wrapped_key;
};
VEMRA_JSON_FIELDS(ReleaseRequest, VEMRA_F(release_dsse), VEMRA_F(wrapped_key))

// --- operations ------------------------------------------------------------

// Checks the market URL and key and makes a client. Refused with
// kErrInvalidMarket when the URL does not parse, has no host, carries user
// information, a query or a fragment, or a scheme other than http/https
// (case-insensitive), or when the key lacks kAPIKeyPrefix or holds a CR,
// LF, space or tab; then with kErrHTTPSRequired for http to any host but
// localhost, 127.0.0.1 and ::1.
Result<Client> New(std::string_view market, std::string_view key);

// `id` percent-encoded as one path segment: every byte outside
// A-Z a-z 0-9 - _ . ~ $ & + : = @ as %XX (upper-case hex), so '/', ';', ','
// and '?' too. kErrInvalidID for "", "." and "..".
Result<std::string> Segment(std::string_view id);

// The JSON text of a request body (the standard writer, compact).
template <class T>
std::optional<std::string> Body(const T& record) {
  return json::Write(record);
}

// One authenticated exchange; returns the answer body. `body` is sent with
// "Content-Type: application/json" (every method but GET carries it); no
// body sends an empty one. Errors: kErrRelativePath (a path not beginning with
// exactly one '/'), kErrTransport (no answer: connection, name lookup, TLS,
// time limit, cancellation), kErrHTTP (status outside 200-299; with
// kErrDealFunded, kErrOfferAccepted, kErrUploadListed, kErrKeyNotReleased,
// kErrKeysNotRegistered, kErrOtherSellerKeys or kErrOtherPackage when the error
// body's code names that refusal, the request is one it can answer (see the
// codes above), and the whole body, at most kMaxRefusalBytes, came within
// kRefusalBodyWait of the head), kErrTooLarge (body above
// kMaxAnswerBytes), kErrBodyRead or the context's error when the body broke
// off.
Result<std::string> Exchange(const Client& c, const Context& ctx, std::string_view method, std::string_view path,
                             const std::optional<std::string>& body);

// Exchange, then the whole answer body decoded leniently into `*answer`
// (when given; the JSON reader's error on failure).
template <class Answer>
Status JSON(const Client& c, const Context& ctx, std::string_view method, std::string_view path,
            const std::optional<std::string>& body, Answer* answer) {
  VEMRA_ASSIGN(std::string text, Exchange(c, ctx, method, path, body));
  if (answer == nullptr) return Ok();
  VEMRA_ASSIGN(*answer, json::ReadLenient<Answer>(text));
  return Ok();
}
Status JSON(const Client& c, const Context& ctx, std::string_view method, std::string_view path,
            const std::optional<std::string>& body);

// GET /qx/v1/me: the party id (kErrMissingIdentity when empty).
Result<std::string> Me(const Client& c, const Context& ctx);
// GET /qx/v1/me with the registered signing key.
Result<DeclarationIdentity> GetDeclarationIdentity(const Client& c, const Context& ctx);
// GET /qx/v1/deals/<id>; kErrInvalidTime for a time that is not RFC 3339.
Result<Deal> GetDeal(const Client& c, const Context& ctx, std::string_view id);
// GET /qx/v1/deals: the list (nullopt when the answer has no `deals`).
Result<std::optional<std::vector<Deal>>> Deals(const Client& c, const Context& ctx);
// GET /qx/v1/kyc/status, GET /qx/v1/kyc/declaration-text,
// POST /qx/v1/kyc/declaration.
Result<DeclarationState> DeclarationStatus(const Client& c, const Context& ctx);
Result<DeclarationText> GetDeclarationText(const Client& c, const Context& ctx);
Result<DeclarationState> Declare(const Client& c, const Context& ctx, std::string_view text,
                                 std::string_view envelope);

// The operations of trade. Each id goes into its path as one segment
// (Segment: kErrInvalidID before any request); a body that cannot be
// written fails with the writer's error, also before any request; then
// JSON's errors. A raw answer must be one JSON value (an empty body is
// not) and keeps its bytes.
//
// POST /qx/v1/keys with the public keys.
Result<json::Raw> RegisterKeys(const Client& c, const Context& ctx, const format::PublicKeys& keys);
// POST /qx/v1/listings/<listing>/offers.
Result<json::Raw> Offer(const Client& c, const Context& ctx, std::string_view listing, const OfferBody& body);
// POST /qx/v1/offers/<offer>/accept and POST /qx/v1/deals/<deal>/fund,
// each with the empty object {}.
Result<json::Raw> AcceptOffer(const Client& c, const Context& ctx, std::string_view offer);
Result<json::Raw> FundDeal(const Client& c, const Context& ctx, std::string_view deal);
// POST /qx/v1/uploads.
Result<UploadTicket> Upload(const Client& c, const Context& ctx, const UploadRecord& record);
// POST /qx/v1/uploads/<upload>/challenge; the answer is not read beyond
// its status.
Status SendChallengeAnswers(const Client& c, const Context& ctx, std::string_view upload,
                            const ChallengeAnswers& answers);
// PUT /qx/v1/uploads/<upload>/ciphertext: the sealed data `file` through
// UploadResponse, with its errors.
Result<UploadState> UploadSealedData(const Client& c, const Context& ctx, std::string_view upload,
                                     std::string_view file, std::string_view digest, int64_t size);
// POST /qx/v1/deals/<deal>/release.
Result<json::Raw> Release(const Client& c, const Context& ctx, std::string_view deal, const ReleaseRequest& request);
// GET /qx/v1/deals/<deal>/delivery.
Result<Delivery> GetDelivery(const Client& c, const Context& ctx, std::string_view deal);
// The one path a deal's sealed data is fetched from,
// "/qx/v1/deals/<deal>/ciphertext": a delivery's `ciphertext_url` must be
// exactly this. kErrInvalidID as Segment.
Result<std::string> SealedDataPath(std::string_view deal);

// Checks the local file's SHA-256 (lowercase hex, compared exactly) and size
// (kErrDigestMismatch), then PUTs it, streamed, as
// "application/octet-stream" with that content length. Only status 200 is
// accepted (kErrHTTP). Errors: kErrUploadPath (path outside /qx/v1/),
// kErrUploadTransport (no answer), kErrTooLarge, the file's system errors,
// the JSON reader's error when `answer` is given.
Result<std::string> UploadFile(const Client& c, const Context& ctx, std::string_view path, std::string_view file,
                               std::string_view digest, int64_t size);
template <class Answer>
Status UploadResponse(const Client& c, const Context& ctx, std::string_view path, std::string_view file,
                      std::string_view digest, int64_t size, Answer* answer) {
  VEMRA_ASSIGN(std::string text, UploadFile(c, ctx, path, file, digest, size));
  if (answer == nullptr) return Ok();
  VEMRA_ASSIGN(*answer, json::ReadLenient<Answer>(text));
  return Ok();
}

// Fetches `path` into the private file `file` (created 0600 when missing,
// its folders judged as for every private file), resuming with a Range
// request after the bytes it already holds, and checks the whole file's
// digest and size. Errors: kErrInvalidDownload (negative size, a path
// outside /qx/v1/ or holding "://"), kErrOversizedPartial,
// kErrDownloadTransport, kErrHTTP (not 200/206), kErrContentRange,
// kErrResponseSize (a Content-Length that disagrees), kErrTruncated (a body
// of the wrong length), kErrDigestMismatch, system errors. The file stays in
// place whatever the outcome.
Status Download(const Client& c, const Context& ctx, std::string_view path, std::string_view file,
                std::string_view digest, int64_t size);

// RFC 3339 text in Go's output form (see Deal); "" gives the zero time.
// kErrInvalidTime when `text` is not RFC 3339.
Result<std::string> NormalizeTime(std::string_view text);

}  // namespace vemra::client

#endif  // VEMRA_PLATFORM_TIDEWELL_CLIENT_CLIENT_H_
