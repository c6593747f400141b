// Direct seeding of the stand-in's state for tests that need a listed
// dataset or a party's stored declaration without going through an upload.
#include "platform/tidewell/standin/internal.h"

namespace vemra::standin {

// The seller must exist and have both keys, else kErrState. The record goes straight to "listed"
// with just its ids, seller and keys filled in.
Result<std::string> AddListing(const Standin& s, std::string_view seller) {
  std::lock_guard<std::mutex> lock(s.server->mu);
  detail::Market& m = s.server->market;
  detail::PartyRecord* p = detail::PartyByID(m, seller);
  if (p == nullptr || p->sign.empty() || p->wrap.empty()) return Fail(kErrState);
  detail::UploadRecord u;
  // Both ids draw on one counter: from next_id 7 the upload gets "u" and 25 digits ending in 7,
  // the listing "l" and 25 ending in 8.
  u.upload_id = Format("u%025lld", static_cast<long long>(m.state.next_id++));
  u.listing_id = Format("l%025lld", static_cast<long long>(m.state.next_id++));
  u.seller = p->party_id;
  u.state = "listed";
  u.seller_sign_key = p->sign;
  u.seller_wrap_key = p->wrap;
  // Copied out before u is moved from.
  std::string listing = u.listing_id;
  m.state.uploads.push_back(std::move(u));
  VEMRA_TRY(detail::SaveMarket(m));
  return listing;
}

// Stores the keys unchecked, unlike the API's handler; an empty one makes the party not ready to
// sell.
Status SetKeys(const Standin& s, std::string_view party_id, Registered keys) {
  std::lock_guard<std::mutex> lock(s.server->mu);
  detail::PartyRecord* p = detail::PartyByID(s.server->market, party_id);
  if (p == nullptr) return Fail(kErrState);
  p->sign = std::move(keys.sign);
  p->wrap = std::move(keys.wrap);
  return detail::SaveMarket(s.server->market);
}

// Empty both for an unknown party and for one without a stored declaration.
std::string DeclarationOf(const Standin& s, std::string_view party_id) {
  std::lock_guard<std::mutex> lock(s.server->mu);
  detail::PartyRecord* p = detail::PartyByID(s.server->market, party_id);
  return p == nullptr ? std::string() : p->declaration_dsse;
}

}  // namespace vemra::standin
