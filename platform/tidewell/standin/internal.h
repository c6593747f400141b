// Internals of the stand-in: the HTTP layer and the marketplace behind it.
#ifndef VEMRA_PLATFORM_TIDEWELL_STANDIN_INTERNAL_H_
#define VEMRA_PLATFORM_TIDEWELL_STANDIN_INTERNAL_H_

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
};

// An answer with a JSON body.
Response JSONAnswer(int status, std::string body);
// {"error": text} with the status.
Response ErrorAnswer(int status, std::string_view text);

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

struct MarketState {
  std::vector<PartyRecord> parties;
  int64_t next_id = 1;  // sequence for listing, offer and deal ids
};
VEMRA_JSON_FIELDS(MarketState, VEMRA_F(parties), VEMRA_F(next_id))

// The marketplace: its state and the folder it is kept in. Every operation
// runs under the server's lock.
struct Market {
  std::string dir;
  MarketState state;
};

Status LoadMarket(Market& m);
Status SaveMarket(const Market& m);
PartyRecord* PartyByKey(Market& m, std::string_view key);
PartyRecord* PartyByID(Market& m, std::string_view id);

// Answers one authenticated API request (a party found for its key).
Response HandleAPI(Market& m, PartyRecord& party, const Request& req);

// --- the server ------------------------------------------------------------

}  // namespace vemra::standin::detail

namespace vemra::standin {

struct Server {
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // wakes the acceptor when stopping
  std::thread acceptor;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<std::thread> workers;
  std::vector<int> connections;
  std::vector<Fault> faults;
  std::vector<Seen> seen;
  detail::Market market;

  void Shutdown();  // stop listening, end every connection, join (idempotent)
  ~Server();
};

}  // namespace vemra::standin

#endif  // VEMRA_PLATFORM_TIDEWELL_STANDIN_INTERNAL_H_
