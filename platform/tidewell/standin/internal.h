// Internals of the stand-in: the HTTP layer and the marketplace behind it.
#ifndef VEMRA_PLATFORM_TIDEWELL_STANDIN_INTERNAL_H_
#define VEMRA_PLATFORM_TIDEWELL_STANDIN_INTERNAL_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "platform/tidewell/standin/standin.h"

namespace vemra::standin::detail {

struct Request {
  std::string method;
  std::string target;               // raw, with any query
  std::vector<std::string> segments;  // path split at '/', each percent-decoded
  HeaderList headers;
  std::string body;
};

struct Response {
  int status = 200;
  std::string body;
  HeaderList headers;
  bool chunked = false;
  // A body sent from a file instead: `file_length` bytes from `file_offset`.
  UniqueFd file = {};
  uint64_t file_offset = 0;
  uint64_t file_length = 0;
};

// An answer with a JSON body.
Response JSONAnswer(int status, std::string body);
// {"error": text} with the status; with a code, {"error": text, "code":
// code}, the code naming the refusal for the client.
Response ErrorAnswer(int status, std::string_view text, std::string_view code = {});

// --- persisted state -------------------------------------------------------

struct PartyRecord {
  std::string party_id;
  std::string key_sha256;  // of the API key; the key itself is never kept
  std::string sign;        // registered public keys, 64 hex each
  std::string wrap;
  bool declared = false;
  std::string business_state;
  std::string declaration_text;
  std::string declaration_dsse;
  int64_t declared_at = 0;
};
VEMRA_JSON_FIELDS(PartyRecord, VEMRA_F(party_id), VEMRA_F(key_sha256), VEMRA_F(sign), VEMRA_F(wrap),
                  VEMRA_F(declared), VEMRA_F(business_state), VEMRA_F(declaration_text), VEMRA_F(declaration_dsse),
                  VEMRA_F(declared_at))

// One upload: what the seller sent, the challenge and where it stands.
struct UploadRecord {
  std::string upload_id;
  std::string seller;  // party id
  json::Raw catalog;
  json::Raw catalog_dsse;  // the bytes the challenge is drawn from
  json::Raw consent_dsse;
  std::string consent_text;
  std::vector<json::Raw> samples;  // showcase samples, delivered to buyers
  json::Raw attestation_dsse;
  std::string nonce;  // challenge nonce, hex
  std::string state;  // "challenge", "ciphertext", "listed"
  std::string listing_id;
  std::string seller_sign_key;
  std::string seller_wrap_key;
  std::string ciphertext_sha256;
  int64_t ciphertext_size = 0;
};
VEMRA_JSON_FIELDS(UploadRecord, VEMRA_F(upload_id), VEMRA_F(seller), VEMRA_F(catalog), VEMRA_F(catalog_dsse),
                  VEMRA_F(consent_dsse), VEMRA_F(consent_text), VEMRA_F(samples), VEMRA_F(attestation_dsse),
                  VEMRA_F(nonce), VEMRA_F(state), VEMRA_F(listing_id), VEMRA_F(seller_sign_key),
                  VEMRA_F(seller_wrap_key), VEMRA_F(ciphertext_sha256), VEMRA_F(ciphertext_size))

struct OfferRecord {
  std::string offer_id;
  std::string listing_id;
  std::string buyer;  // party id
  std::string buyer_wrap_key;
  std::string currency;
  std::string exclusivity;
  int64_t expires_at = 0;
  int64_t price_cents = 0;
  int64_t term_days = 0;
  std::string use;
  std::string state;  // "open", "accepted"
};
VEMRA_JSON_FIELDS(OfferRecord, VEMRA_F(offer_id), VEMRA_F(listing_id), VEMRA_F(buyer), VEMRA_F(buyer_wrap_key),
                  VEMRA_F(currency), VEMRA_F(exclusivity), VEMRA_F(expires_at), VEMRA_F(price_cents),
                  VEMRA_F(term_days), VEMRA_F(use), VEMRA_F(state))

struct DealRecord {
  std::string id;
  std::string listing_id;
  std::string upload_id;
  std::string buyer;
  std::string seller;
  std::string state;  // "accepted", "funded", "released"
  std::string buyer_wrap_key;
  std::string seller_sign_key;
  std::string seller_wrap_key;
  int64_t price_cents = 0;
  std::string created_at;  // RFC 3339
  std::string updated_at;
  std::string wrapped_key;  // canonical JSON of the buyer's wrapped key
  json::Raw release_dsse;
};
VEMRA_JSON_FIELDS(DealRecord, VEMRA_F(id), VEMRA_F(listing_id), VEMRA_F(upload_id), VEMRA_F(buyer), VEMRA_F(seller),
                  VEMRA_F(state), VEMRA_F(buyer_wrap_key), VEMRA_F(seller_sign_key), VEMRA_F(seller_wrap_key),
                  VEMRA_F(price_cents), VEMRA_F(created_at), VEMRA_F(updated_at), VEMRA_F(wrapped_key),
                  VEMRA_F(release_dsse))

struct MarketState {
  std::vector<PartyRecord> parties;
  std::vector<UploadRecord> uploads;
  std::vector<OfferRecord> offers;
  std::vector<DealRecord> deals;
  int64_t next_id = 1;  // sequence for listing, offer and deal ids
};
VEMRA_JSON_FIELDS(MarketState, VEMRA_F(parties), VEMRA_F(uploads), VEMRA_F(offers), VEMRA_F(deals),
                  VEMRA_F(next_id))

// The marketplace: its state and the folder it is kept in. Every operation
// runs under the server's lock.
struct Market {
  std::string dir;
  UniqueFd folder;  // the state folder, held from loading on (O_PATH)
  MarketState state;
};

Status LoadMarket(Market& m);
Status SaveMarket(const Market& m);
PartyRecord* PartyByKey(Market& m, std::string_view key);
PartyRecord* PartyByID(Market& m, std::string_view id);

// Answers one authenticated API request (a party found for its key).
Response HandleAPI(Market& m, PartyRecord& party, const Request& req);

// The trading endpoints (uploads, listings, offers, deals, delivery);
// nullopt when the request is none of theirs.
std::optional<Response> HandleTrade(Market& m, PartyRecord& party, const Request& req);

// True when `req` is `method` on /qx/v1/ followed by `path` ("*": any one
// segment).
bool Is(const Request& req, std::string_view method, std::initializer_list<std::string_view> path);

// --- the sealed data upload --------------------------------------------------
//
// The one request whose body can be large. It runs in two steps under the
// lock, with the body streamed to a temporary file between them outside it:
// AdmitSealed, on the head alone, then a SealedSink, then ListSealed.

inline bool IsSealedUpload(const Request& req) { return Is(req, "PUT", {"uploads", "*", "ciphertext"}); }

// What an admitted upload must receive.
struct SealedUpload {
  std::string upload_id;
  std::string sha256;  // lowercase hex, as the catalog statement signs it
  uint64_t size = 0;
};

// The upload of `req` when `party` may send its sealed data now with a body
// of `length` bytes; otherwise the refusal to answer.
std::variant<Response, SealedUpload> AdmitSealed(Market& m, const PartyRecord& party, const Request& req,
                                                 uint64_t length);

// A body stored under a temporary name in the state folder.
struct StoredBody {
  std::string temp;  // name in the state folder
  std::string sha256;
  uint64_t size = 0;
};

// Sealed data stored as it arrives, under a temporary name in the state
// folder, hashed on the way: BeginSealed makes a new private file for
// `length` bytes, WriteSealed adds to it, FinishSealed flushes it to stable
// storage once every byte is in and gives its digest. None needs a lock:
// nothing but the new file is touched. The file stays until it is published
// or dropped (DropStored on `body`), except that a failed FinishSealed
// drops it itself.
struct SealedSink {
  int folder = -1;
  StoredBody body;  // its name; the digest once finished
  UniqueFd file;
  std::unique_ptr<Sha256Stream> hash;  // the stream cannot move
};
Result<SealedSink> BeginSealed(int folder, uint64_t length);
Status WriteSealed(SealedSink& sink, std::string_view part);
Result<StoredBody> FinishSealed(SealedSink& sink);
// Renames a stored body to `name` durably, or removes it.
Status PublishStored(int folder, const StoredBody& body, std::string_view name);
void DropStored(int folder, const StoredBody& body);

// Lists the upload when the stored body has the signed digest and size and
// the upload still waits for it from `party`; the temporary file is renamed
// into place then, and removed on every other way out.
Response ListSealed(Market& m, const PartyRecord& party, const SealedUpload& up, const StoredBody& body);

// --- the server ------------------------------------------------------------

}  // namespace vemra::standin::detail

namespace vemra::standin {

// Sealed data on its way to a file, and the upload it is for.
struct Sealed {
  detail::SealedUpload up;
  detail::SealedSink sink;
};

// A request admitted on its head: its body coming in, then waiting for a
// worker, then its answer going out.
struct Arrived {
  UniqueFd fd;
  detail::Request req;  // its head, parsed, and the body once it came
  uint64_t length = 0;  // of the body
  std::string party;    // "" for none
  uint64_t serial = 0;  // names it while it waits, whatever its descriptor
  // Counted in Server::per_party: from admission until it ends (its answer's
  // last bytes sent by the acceptor, which then reads the heads that came
  // after them), or until its client is seen to have gone while it waited.
  bool counted = false;
  std::optional<Fault> fault;  // taken for it on arrival
  std::optional<Sealed> sealed;  // the sealed data, stored instead of `req.body`
  uint64_t held = 0;  // body bytes counted in Server::body_bytes
  uint64_t interim = 0;  // bytes of an interim answer sent before the answer
};

// An answer a worker made, for the acceptor to send.
struct Answer {
  Arrived a;
  detail::Response r;
};

struct Server {
  Options options;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // wakes the acceptor: stopping, or `answered` grew
  std::thread acceptor;    // accepts, gathers heads and bodies, sends answers
  std::vector<std::thread> workers;

  std::mutex mu;
  std::condition_variable cv;    // stopping (stalled requests wait on it)
  std::condition_variable work;  // a request arrived, or stopping
  bool stopping = false;
  int pool = 0;                  // workers started
  std::deque<Arrived> arrived;   // bodies in, waiting for a worker
  uint64_t next_serial = 1;
  std::vector<int> connections;  // being served by a worker
  std::map<std::string, int> per_party;  // a party's requests admitted, not ended
  std::map<std::string, int> serving;    // a party's requests being served
  // Bodies held in memory for requests admitted and not yet served, in
  // all and by party, at their length from admission.
  uint64_t body_bytes = 0;
  std::map<std::string, uint64_t> party_body_bytes;
  // Answered by a worker: the acceptor sends the answers, so that no
  // worker waits for a client to take one.
  std::vector<Answer> answered;
  std::vector<Fault> faults;
  std::vector<Seen> seen;
  detail::Market market;

  void Shutdown();  // stop listening, end every connection, join (idempotent)
  ~Server();
};

}  // namespace vemra::standin

#endif  // VEMRA_PLATFORM_TIDEWELL_STANDIN_INTERNAL_H_
