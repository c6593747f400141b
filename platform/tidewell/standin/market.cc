/*
 * Answers the marketplace API's account requests (identity, public keys, know-your-customer
 * declaration) and keeps the market's state in one JSON file. HandleAPI matches the method and
 * path, runs the handler for it, and offers what is left to HandleTrade before it answers 404.
 * Handlers check the whole request first, then change the PartyRecord in memory and write the
 * state out with SaveMarket before they answer 200. Nothing here takes a lock: once the server's
 * threads run, callers must hold its mutex from the party lookup to the end of the save.
 */
#include <sys/stat.h>

#include <string>

#include "base/files/files.h"
#include "base/json/json.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/kyc/kyc.h"
#include "platform/tidewell/standin/internal.h"

namespace vemra::standin::detail {
namespace {

constexpr std::string_view kStateFile = "state.json";

// The marketplace's one declaration text, version "v1".
constexpr std::string_view kDeclarationText =
    "1. I declare that the buyer is not a covered person and is not owned, controlled or primarily located in a "
    "country of concern under 28 CFR Part 202.\n"
    "2. I will not resell, transfer or give access to the data to a country of concern or covered person.\n"
    "3. I declare that the stated use case is true.\n"
    "4. I acknowledge the DOJ Data Security Program under 28 CFR Part 202.";

// Exactly 64 characters that HexDecode accepts, so 32 bytes. The handler for keys relies on this
// when it dereferences HexDecode's result unchecked.
bool hex32(std::string_view s) { return s.size() == 64 && HexDecode(s).has_value(); }

// sign_key is empty until the party has registered its keys.
struct Identity {
  std::string party_id;
  std::string sign_key;
};
VEMRA_JSON_FIELDS(Identity, VEMRA_F(party_id), VEMRA_F(sign_key))

struct KeysAnswer {
  std::string party_id;
  std::string sign;
  std::string wrap;
  std::string sign_key_id;
  std::string wrap_key_id;
  std::string status;
};
VEMRA_JSON_FIELDS(KeysAnswer, VEMRA_F(party_id), VEMRA_F(sign), VEMRA_F(wrap), VEMRA_F(sign_key_id),
                  VEMRA_F(wrap_key_id), VEMRA_F(status))

struct DeclarationTextAnswer {
  std::string text;
  std::string text_version;
};
VEMRA_JSON_FIELDS(DeclarationTextAnswer, VEMRA_F(text), VEMRA_F(text_version))

struct DeclarationBody {
  std::string declaration_text;
  // Kept as the JSON text that came: the signature check and the stored record both take that
  // text.
  json::Raw declaration_dsse;
};
VEMRA_JSON_FIELDS(DeclarationBody, VEMRA_F(declaration_text), VEMRA_F(declaration_dsse))

// The know-your-customer state as the marketplace reports it.
struct kycState {
  bool declaration = false;
  std::string business_state;
  bool seller_ready = false;
};
VEMRA_JSON_FIELDS(kycState, VEMRA_F(declaration), VEMRA_FE(business_state), VEMRA_F(seller_ready))

std::string stateJSON(const PartyRecord& p) {
  // Seller readiness is worked out from the two keys at each call and not stored, so a party with
  // just one of them set is not ready.
  return json::Write(kycState{p.declared, p.business_state, !p.sign.empty() && !p.wrap.empty()});
}

// Registers both keys or neither: the record is untouched unless both pass hex32. A later call
// replaces the earlier pair.
Response keys(Market& m, PartyRecord& party, const Request& req) {
  auto body = json::ReadLenient<format::PublicKeys>(req.body);
  if (!body || !hex32(body->sign) || !hex32(body->wrap)) return ErrorAnswer(400, "invalid public keys");
  party.sign = body->sign;
  party.wrap = body->wrap;
  if (auto s = SaveMarket(m); !s) return ErrorAnswer(500, "state not saved");
  // The key ids are hashes of the 32 decoded bytes, not of the 64 hex digits.
  KeysAnswer a{party.party_id, party.sign, party.wrap, Sha256Hex(*HexDecode(party.sign)),
               Sha256Hex(*HexDecode(party.wrap)), "registered"};
  return JSONAnswer(200, json::Write(a));
}

// The buyer-declaration type in format's registry, once per process (a
// registration by someone else in the process serves as well).
bool registerDeclarationType() {
  // The lambda runs on the first call, with any concurrent caller waiting for it. A failure is
  // kept too: later calls return false without trying again.
  static const bool ok = [] {
    auto s = format::RegisterExtensionPredicate(kyc::kDeclarationPredicateType, "declaration.txt",
                                                [](std::string_view raw) -> Status {
                                                  // The decoded value is dropped; what counts is
                                                  // whether the raw predicate decodes as a
                                                  // Declaration.
                                                  kyc::Declaration d;
                                                  return format::Decode(raw, &d);
                                                });
    return s.has_value() || s.error().Is(format::kErrPredicateRegistered);
  }();
  return ok;
}

// Refusals come in a fixed order: 400 for a body without the exact text or a statement, 403 for a
// party without a signing key, 422 for a statement that does not verify or match. The record
// changes only after all of them.
Response declare(Market& m, PartyRecord& party, const Request& req) {
  auto body = json::ReadLenient<DeclarationBody>(req.body);
  if (!body || body->declaration_text != kDeclarationText || body->declaration_dsse.text.empty()) {
    return ErrorAnswer(400, "invalid declaration");
  }
  if (party.sign.empty()) return ErrorAnswer(403, "no registered signing key");
  // The declaration must be this party's, signed with its registered key,
  // about exactly the text it was shown.
  kyc::Declaration d;
  auto key = HexDecode(party.sign);
  // The order of these tests matters: key is checked before it is dereferenced, and d holds the
  // signed party and text hash only once VerifyStatement has succeeded.
  if (!registerDeclarationType() || !key ||
      !format::VerifyStatement(body->declaration_dsse.text, *key, kyc::kDeclarationPredicateType, &d) ||
      d.party != party.party_id || d.text_sha256 != Sha256Hex(body->declaration_text)) {
    return ErrorAnswer(422, "declaration not signed by the registered key");
  }
  party.declared = true;
  party.declaration_text = body->declaration_text;
  party.declaration_dsse = body->declaration_dsse.text;
  if (auto s = SaveMarket(m); !s) return ErrorAnswer(500, "state not saved");
  return JSONAnswer(200, stateJSON(party));
}

}  // namespace

// Compares the segments after the first two, which it skips unread; "*" matches any one segment.
// For example /qx/v1/kyc/status has 4 segments and {"kyc", "status"} has 2, so 2 + 2 fits, while a
// trailing slash adds an empty fifth segment and does not.
bool Is(const Request& r, std::string_view method, std::initializer_list<std::string_view> path) {
  if (r.method != method || r.segments.size() != path.size() + 2) return false;
  size_t i = 2;
  for (std::string_view p : path) {
    if (p != "*" && r.segments[i] != p) return false;
    ++i;
  }
  return true;
}

// A missing state file means a new market and leaves m.state as it was. Text that cannot be read
// as a MarketState, unknown fields included, is an error rather than an empty market, which the
// next save would write over it.
Status LoadMarket(Market& m) {
  VEMRA_ASSIGN(m.folder, files::MakePrivateDirs(m.dir));
  auto text = files::ReadPrivateFile(m.dir + "/" + std::string(kStateFile), 256u * 1024 * 1024);
  if (!text) {
    if (text.error().Is(kErrNotExist)) return Ok();
    return Fail(text.error());
  }
  auto state = json::Read<MarketState>(*text, {.refuse_unknown = true});
  if (!state) return Fail(kErrState);
  m.state = std::move(*state);
  return Ok();
}

Status SaveMarket(const Market& m) {
  return files::PublishPrivateFile(m.dir + "/" + std::string(kStateFile), json::Write(m.state),
                                    {.temp_prefix = ".state-"});
}

// Only the key's digest is stored, so the digests are compared. The pointer leads into
// m.state.parties: use it under the same hold of the lock, as AddPartyWithKey may add to that
// list. If two parties share a key, the first one is found.
PartyRecord* PartyByKey(Market& m, std::string_view key) {
  std::string digest = Sha256Hex(key);
  for (auto& p : m.state.parties) {
    if (p.key_sha256 == digest) return &p;
  }
  return nullptr;
}

PartyRecord* PartyByID(Market& m, std::string_view id) {
  for (auto& p : m.state.parties) {
    if (p.party_id == id) return &p;
  }
  return nullptr;
}

Response HandleAPI(Market& m, PartyRecord& party, const Request& req) {
  if (Is(req, "GET", {"me"})) {
    return JSONAnswer(200, json::Write(Identity{party.party_id, party.sign}));
  }
  if (Is(req, "POST", {"keys"})) return keys(m, party, req);
  if (Is(req, "GET", {"kyc", "status"})) return JSONAnswer(200, stateJSON(party));
  if (Is(req, "GET", {"kyc", "declaration-text"})) {
    return JSONAnswer(200, json::Write(DeclarationTextAnswer{std::string(kDeclarationText), "v1"}));
  }
  if (Is(req, "POST", {"kyc", "declaration"})) return declare(m, party, req);
  // An empty result means that HandleTrade has no such route either.
  if (auto trade = HandleTrade(m, party, req)) return std::move(*trade);
  return ErrorAnswer(404, "not found");
}

}  // namespace vemra::standin::detail
