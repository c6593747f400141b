// standin: a local stand-in for the marketplace, for tests and demos.
//
// A small HTTP/1.1 server of its own (plain HTTP, 127.0.0.1, an ephemeral
// port) that speaks the /qx/v1/ API as the tool's client sends it and
// relies on it: bearer API keys mapped to parties, the identity, key
// registration and the endpoints added beside them. Its state lives in a
// folder it is given (state.json, written atomically after each change), so
// a restarted stand-in on the same folder carries on.
//
// Tests drive it in process:
//
//   VEMRA_ASSIGN(Standin s, Start({.state_dir = dir}));
//   VEMRA_ASSIGN(std::string key, AddParty(s, "party-1"));
//   // ... run the client or the vemra-data program against s.url ...
//   Inject(s, {.method = "GET", .path = "/qx/v1/me", .status = 302,
//              .headers = {{"Location", "/elsewhere"}}});
//   Stop(s);
//
// and faults make the client's error paths meet real HTTP: a given status
// with a body and headers (a wrong Content-Length or Content-Range
// included, since the fault's headers replace the server's own), a chunked
// body of any length, or a stalled answer that never comes.
//
// Every answer closes its connection. Requests are logged (Requests) so a
// test can check what the client really sent.
//
// Every upload, its challenge and its sealed data belong to the party that
// created it, and every deal to its buyer and seller: any other party gets
// the same not-found answer as for an id that does not exist.
//
// It stays up under load and hostile clients, and no party can hold it from
// the others: one thread does every transfer (an idle or slow connection
// costs a descriptor and its buffer, no thread). It gathers request heads
// within a head time-out and settles what the head alone decides (a path
// outside the API, a missing or unknown key) and answers it, so a refused
// head never takes a worker; it reads the bodies and sends the answers,
// downloads included, so that no slow client holds a worker either. A fixed
// pool of workers makes the answers to requests whose body is in; a bounded
// queue holds the requests admitted and not yet served and beyond it a
// request gets 503, as does a party with its share of requests already
// admitted. Parties share the workers: the next request served is one of the
// party with the fewest being served, and a party already served takes
// another worker only while one stays free for a party that comes, within a
// share that shrinks with the parties waiting. A request counts for its
// party until it ends, however it ends (its client gone while it waited
// included). A body ends with 408 at a read making no progress within the
// read time-out, and at a deadline for the whole body (a grace time, then a
// minimum rate), however it trickles; an answer has the same deadline for
// being taken, and a client that falls behind it has its connection reset.
// Head lines may end in CRLF or a bare LF. The sealed data goes to a file in
// the state folder as it arrives (its digest and size checked on the way,
// never held in memory), and downloads are sent from that file, with "Range:
// bytes=N-" or "bytes=N-M" answered 206. Every other body is read whole into
// memory, up to 32 MiB (413 beyond); what such bodies of more than 64 KiB
// hold at once, from their head until their request is served, is bounded
// (128 MiB in all, 32 MiB for one party; 503 beyond). A party's first
// body still to come has room of its own beside the queue, so that however
// many bodies other parties keep coming, its request is not refused for
// them (the budgets still hold); beyond it, at most half the queue, and
// half a party's share of requests, waits for bodies still to come (503
// beyond), so that parties keeping bodies open can neither grow the process
// nor fill the queue. A fault answers its request whatever the key, after
// reading its body.
#ifndef VEMRA_PLATFORM_TIDEWELL_STANDIN_STANDIN_H_
#define VEMRA_PLATFORM_TIDEWELL_STANDIN_STANDIN_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"

namespace vemra::standin {

inline constexpr ErrorCode kErrListen{"standin: cannot listen"};
inline constexpr ErrorCode kErrState{"standin: invalid state"};
inline constexpr ErrorCode kErrThreads{"standin: cannot start workers"};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A fault answer for requests with `method` (empty: any) and exactly the
// raw request target `path` (percent escapes as sent, no query).
struct Fault {
  std::string method = {};
  std::string path = {};
  int status = 500;
  std::string body = {};
  // Sent as given; without a Content-Length among them (and unless
  // `chunked`), the body's length is sent.
  HeaderList headers = {};
  bool chunked = false;  // body in chunked transfer coding, no length
  bool stall = false;    // hold the request, answering nothing, until the
                         // client goes away or the server stops
  int times = -1;        // how many requests it answers; -1: all
};

struct Options {
  std::string state_dir = {};  // created 0700 when missing
  bool ipv6 = false;      // listen on [::1] instead of 127.0.0.1
  int workers = 8;        // threads serving requests (at least one must start)
  int queue = 64;         // requests admitted and not yet served (their
                          // bodies still coming in included, at most half
                          // of it, each party's first apart); more get 503
  int max_waiting = 4096; // connections still sending their head; a new one
                          // beyond it closes the one that came first
  int party_connections = 4;  // one party's requests admitted and not
                              // ended at once (below `workers`); more get 503
  int head_timeout_ms = 10000;  // the whole head must arrive within this
  int read_timeout_ms = 30000;  // a body read or a send making no progress
                                // for this long ends the request
  // A body's grace, and an answer's: past it, the body must have come (the
  // answer have been taken) at min_body_rate (bytes a second), so that
  // however it trickles a whole body or answer gets at most the grace plus
  // its length at that rate; falling behind ends it (a body with 408).
  int body_timeout_ms = 30000;
  int64_t min_body_rate = 64 * 1024;
  bool keep_requests = true;    // for Requests; the program keeps none, so
                                // that a long run does not grow with them
};

// One request as it arrived.
struct Seen {
  std::string method;
  std::string target;  // raw request target
  HeaderList headers;
  std::string body;  // empty for sealed data, which goes to a file
};

struct Server;  // the running server (internal)

// A running stand-in.
struct Standin {
  std::shared_ptr<Server> server;
  int port = 0;
  std::string url;  // "http://127.0.0.1:PORT" (or "http://[::1]:PORT")
};

// Loads the state folder and starts listening. Errors: kErrListen, kErrState
// (state.json unreadable or malformed), kErrThreads (not one worker thread
// could be made; fewer than asked is no error), system errors of the folder.
Result<Standin> Start(const Options& options);

// Stops listening, ends stalled requests and waits for every connection.
// Safe to call twice.
void Stop(Standin& s);

// Adds a party with a fresh random API key (the marketplace's "fhk_" form)
// and returns the key; only its SHA-256 is kept.
Result<std::string> AddParty(const Standin& s, std::string_view party_id);
// Adds a party with a given key (for a fixed demo key).
Status AddPartyWithKey(const Standin& s, std::string_view party_id, std::string_view key);

void Inject(const Standin& s, Fault fault);
void ClearFaults(const Standin& s);

// Every request so far, in arrival order (none without keep_requests).
std::vector<Seen> Requests(const Standin& s);

// The header `name` (case-insensitive) of a seen request, or "".
std::string HeaderOf(const Seen& seen, std::string_view name);

// The public keys a party registered ("" until it did).
struct Registered {
  std::string sign;
  std::string wrap;
};
Registered KeysOf(const Standin& s, std::string_view party_id);

// --- the stand-in as a process of its own ------------------------------------
//
// For tests that need the program vemra-standin itself, so that its memory,
// threads and descriptors are its own and not the test's.

struct Program {
  int pid = -1;
  int port = 0;
  std::string url;
};

// Runs `program` (the built vemra-standin) on `state_dir` with the given
// parties (id and API key) and further `flags` (such as "--body-timeout-ms",
// "500"), and waits, up to 10 seconds, until it listens. Errors: kErrListen
// (it did not start or say where it listens; it is then ended).
Result<Program> StartProgram(const std::string& program, const std::string& state_dir,
                             const std::vector<std::pair<std::string, std::string>>& parties,
                             const std::vector<std::string>& flags = {});
// Ends it with SIGTERM and waits for it; true when it exited cleanly.
// Safe to call twice.
bool StopProgram(Program& p);

// --- seeding for tests -------------------------------------------------------

// Lists a dataset of `seller` (a party with registered keys, else
// kErrState) without an upload, and returns its listing id; buyers can make
// offers on it at once.
Result<std::string> AddListing(const Standin& s, std::string_view seller);
// Replaces a party's registered public keys (kErrState for an unknown party).
Status SetKeys(const Standin& s, std::string_view party_id, Registered keys);
// The declaration envelope a party posted ("" until it declared).
std::string DeclarationOf(const Standin& s, std::string_view party_id);

}  // namespace vemra::standin

#endif  // VEMRA_PLATFORM_TIDEWELL_STANDIN_STANDIN_H_
