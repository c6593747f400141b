// The stand-in's trading endpoints: uploads with their challenge and sealed
// data, offers on listings, deals with funding and key release, and the
// buyer's delivery. Each checks what a real marketplace must check before
// it relies on a seller's or buyer's word: the catalog statement's
// signature under the seller's registered key, the challenge records'
// proofs against the committed top root, the sealed data's digest and size,
// and the key-release statement over the canonical wrapped key.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "base/files/files.h"
#include "base/json/json.h"
#include "platform/tidewell/commit/commit.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/policy/policy.h"
#include "platform/tidewell/standin/internal.h"
#include "training/training.h"

namespace vemra::standin::detail {
namespace {

struct UploadBody {
  json::Raw catalog;
  // Held as raw JSON text, because postUpload verifies the statement on that text and
  // postChallenge hashes it to choose the records.
  json::Raw catalog_dsse;
  json::Raw consent_dsse;
  std::string consent_text;
  std::vector<json::Raw> samples;
  json::Raw attestation_dsse;
  std::string attestation_text;
};
VEMRA_JSON_FIELDS(UploadBody, VEMRA_F(catalog), VEMRA_F(catalog_dsse), VEMRA_F(consent_dsse), VEMRA_F(consent_text),
                  VEMRA_F(samples), VEMRA_F(attestation_dsse), VEMRA_F(attestation_text))

struct Ticket {
  std::string upload_id;
  std::string challenge_nonce;
  std::string listing_id;
  std::string state;
};
VEMRA_JSON_FIELDS(Ticket, VEMRA_F(upload_id), VEMRA_F(challenge_nonce), VEMRA_F(listing_id), VEMRA_F(state))

struct ChallengeSample {
  std::string kind;
  json::Raw record;
  format::RecordProof proof;
};
VEMRA_JSON_FIELDS(ChallengeSample, VEMRA_F(kind), VEMRA_F(record), VEMRA_F(proof))

struct ChallengeBody {
  std::vector<ChallengeSample> samples;
};
VEMRA_JSON_FIELDS(ChallengeBody, VEMRA_F(samples))

struct UploadState {
  std::string state;
  std::string listing_id;
};
VEMRA_JSON_FIELDS(UploadState, VEMRA_F(state), VEMRA_F(listing_id))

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

struct OfferAnswer {
  std::string offer_id;
  std::string listing_id;
  std::string state;
};
VEMRA_JSON_FIELDS(OfferAnswer, VEMRA_F(offer_id), VEMRA_F(listing_id), VEMRA_F(state))

// A deal as the marketplace reports it.
struct DealAnswer {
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
VEMRA_JSON_FIELDS(DealAnswer, VEMRA_F(id), VEMRA_F(listing_id), VEMRA_F(state), VEMRA_F(buyer_wrap_key),
                  VEMRA_F(seller_sign_key), VEMRA_F(seller_wrap_key), VEMRA_F(price_cents), VEMRA_F(created_at),
                  VEMRA_F(updated_at))

struct DealsAnswer {
  std::vector<DealAnswer> deals;
};
VEMRA_JSON_FIELDS(DealsAnswer, VEMRA_F(deals))

struct PaymentInstructions {
  std::string method;
  std::string reference;
  int64_t amount_cents = 0;
  std::string currency;
};
VEMRA_JSON_FIELDS(PaymentInstructions, VEMRA_F(method), VEMRA_F(reference), VEMRA_F(amount_cents), VEMRA_F(currency))

struct FundAnswer {
  std::string deal_id;
  std::string state;
  PaymentInstructions payment;
};
VEMRA_JSON_FIELDS(FundAnswer, VEMRA_F(deal_id), VEMRA_F(state), VEMRA_F(payment))

struct ReleaseBody {
  json::Raw release_dsse;
  json::Raw wrapped_key;
};
VEMRA_JSON_FIELDS(ReleaseBody, VEMRA_F(release_dsse), VEMRA_F(wrapped_key))

struct DeliveryAnswer {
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
VEMRA_JSON_FIELDS(DeliveryAnswer, VEMRA_F(catalog), VEMRA_F(catalog_dsse), VEMRA_F(consent_text),
                  VEMRA_F(consent_dsse), VEMRA_F(samples), VEMRA_F(wrapped_key), VEMRA_F(release_dsse),
                  VEMRA_F(ciphertext_url), VEMRA_F(seller_sign_key), VEMRA_F(listing_id))

constexpr std::string_view kChallengeTag{"vemra-qx-challenge-v1\0", 22};

std::string nowRFC3339() {
  time_t t = time(nullptr);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Ids of 26 characters from 0-9 and a-z, the marketplace's id form (the
// key-release statement requires it of a deal id): a letter and a counter.
std::string nextID(Market& m, char kind) {
  // One counter serves offers, deals and listings, so a number is not used for two of them: with
  // next_id 7, kind 'd' gives "d", 24 zeros and "7", and next_id becomes 8. The width of 25 keeps
  // the length at 26.
  return Format("%c%025lld", kind, static_cast<long long>(m.state.next_id++));
}

// An id as one path segment, as the client escapes it.
std::string escapeSegment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken unsigned so that one of 0x80 or above still indexes kHex within range. A '/'
  // is 0x2F, so 2 and 15 give "%2F".
  for (unsigned char c : id) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// The pointer goes into the uploads vector, so it holds only until an upload is added or erased.
// Null when no upload has the id.
UploadRecord* uploadByID(Market& m, std::string_view id) {
  for (auto& u : m.state.uploads) {
    if (u.upload_id == id) return &u;
  }
  return nullptr;
}

// An upload not yet listed has an empty listing_id, so an empty query is turned away here rather
// than matched; the state must be "listed" as well.
UploadRecord* uploadByListing(Market& m, std::string_view listing) {
  for (auto& u : m.state.uploads) {
    if (!listing.empty() && u.listing_id == listing && u.state == "listed") return &u;
  }
  return nullptr;
}

// Finds a deal only for its buyer or seller. A stranger's request and an unknown id both give
// null, so callers answer 404 to both and do not reveal that a deal exists. Endpoints meant for
// one side alone check that side again themselves.
DealRecord* dealFor(Market& m, const PartyRecord& party, std::string_view id) {
  for (auto& d : m.state.deals) {
    if (d.id == id && (d.buyer == party.party_id || d.seller == party.party_id)) return &d;
  }
  return nullptr;
}

DealAnswer answerOf(const DealRecord& d) {
  return {d.id, d.listing_id, d.state, d.buyer_wrap_key, d.seller_sign_key, d.seller_wrap_key, d.price_cents,
          d.created_at, d.updated_at};
}

// Handlers change the state in memory and pass their success answer through here, so it goes out
// only when the state has been saved; otherwise the client gets a 500 in its place.
Response saved(Market& m, Response r) {
  if (auto s = SaveMarket(m); !s) return ErrorAnswer(500, "state not saved");
  return r;
}

// Reads the predicate back out of the stored statement by verifying it again under the seller key
// kept at upload, so the commitment used for the challenge comes from signed bytes and not from an
// unsigned copy.
Result<format::CatalogPredicate> catalogPredicate(const UploadRecord& u) {
  format::CatalogPredicate p;
  auto key = HexDecode(u.seller_sign_key);
  if (!key) return Fail(kErrState);
  VEMRA_TRY(format::VerifyStatement(u.catalog_dsse.text, *key, format::kCatalogPredicateType, &p));
  return p;
}

// POST /qx/v1/uploads: the catalog statement must verify under the seller's
// registered signing key and name that key.
Response postUpload(Market& m, PartyRecord& party, const Request& req) {
  auto body = json::ReadLenient<UploadBody>(req.body);
  if (!body || body->catalog_dsse.text.empty()) return ErrorAnswer(400, "invalid upload");
  if (party.sign.empty()) return ErrorAnswer(403, "no registered keys", "keys_not_registered");
  format::CatalogPredicate p;
  auto key = HexDecode(party.sign);
  if (!key || !format::VerifyStatement(body->catalog_dsse.text, *key, format::kCatalogPredicateType, &p)) {
    return ErrorAnswer(422, "catalog statement not signed by the registered key", "other_seller_keys");
  }
  // The signature proves the signing key alone; the wrap key is just a claim inside the statement.
  // Both are compared with the registered pair before the upload, and later its deals, copy them.
  if (p.seller_sign_key != party.sign || p.seller_wrap_key != party.wrap) {
    return ErrorAnswer(422, "catalog statement names other seller keys", "other_seller_keys");
  }
  if (body->consent_dsse.text.empty()) return ErrorAnswer(400, "consent missing");
  // A rights attestation, when given, must be the seller's, over this very
  // upload and the text shown to the seller.
  if (!body->attestation_dsse.text.empty()) {
    // Register runs first and must succeed before the attestation is verified. The upload id and
    // catalog digest tie it to this package, and the text digest to the words posted with it, so
    // an attestation for another upload is refused.
    policy::Predicate a;
    if (!policy::Register() ||
        !format::VerifyStatement(body->attestation_dsse.text, *key, policy::kPredicateType, &a) ||
        a.upload_id != p.upload_id || a.catalog_sha256 != p.catalog_sha256 ||
        a.text_sha256 != Sha256Hex(body->attestation_text)) {
      return ErrorAnswer(422, "rights attestation does not verify");
    }
  }
  // The id names a stored file: only the package builder's alphabet.
  if (p.upload_id.empty() || p.upload_id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
    return ErrorAnswer(422, "invalid upload id");
  }
  // An upload id is its creator's: another party's post must not replace
  // a pending upload (and so end its challenge), nor learn more of it than
  // of an id never used.
  if (UploadRecord* old = uploadByID(m, p.upload_id); old != nullptr) {
    if (old->seller != party.party_id) return ErrorAnswer(404, "no such upload");
    if (old->state == "listed") return ErrorAnswer(409, "upload already listed", "upload_listed");
  }
  // A new nonce for each accepted post: posting a pending upload again restarts it at "challenge",
  // and answers worked out for the earlier nonce need not fit any more.
  std::array<uint8_t, 32> nonce{};
  if (!SystemRandom(nonce)) return ErrorAnswer(500, "no randomness");
  UploadRecord u{.upload_id = p.upload_id,
                 .seller = party.party_id,
                 .catalog = body->catalog,
                 .catalog_dsse = body->catalog_dsse,
                 .consent_dsse = body->consent_dsse,
                 .consent_text = body->consent_text,
                 .samples = body->samples,
                 .attestation_dsse = body->attestation_dsse,
                 .nonce = HexEncode(nonce),
                 .state = "challenge",
                 .listing_id = "",
                 .seller_sign_key = p.seller_sign_key,
                 .seller_wrap_key = p.seller_wrap_key,
                 .ciphertext_sha256 = p.seal.ciphertext_sha256,
                 .ciphertext_size = p.seal.ciphertext_size};
  // Drops the pending upload of the same id, if there is one, so that an id has one record and
  // uploadByID is unambiguous. `old` above is out of scope by now, as this erase may move or
  // remove the record it pointed at.
  std::erase_if(m.state.uploads, [&](const UploadRecord& r) { return r.upload_id == u.upload_id; });
  m.state.uploads.push_back(u);
  return saved(m, JSONAnswer(200, json::Write(Ticket{u.upload_id, u.nonce, "", u.state})));
}

// The record position j of a dataset that the challenge asks for.
uint64_t challengeIndex(const Digest& envelopeDigest, std::string_view nonce, std::string_view dataset, uint32_t j,
                        uint64_t count) {
  // The hashed bytes are the 22-byte tag with its closing NUL, the statement's 32-byte digest, the
  // raw nonce, the dataset id, a NUL that ends the id, and j as four bytes, high byte first: j = 3
  // gives 00 00 00 03. A client must build the same bytes to find its records, so the order and
  // widths are part of the protocol.
  std::string input(kChallengeTag);
  input.append(AsView(envelopeDigest));
  input.append(nonce);
  input.append(dataset);
  input.push_back('\0');
  for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<char>((j >> shift) & 0xff));
  Digest d = Sha256(input);
  // Reads the digest's first eight bytes as a big-endian number: six zeros, 01 and 02 make 258,
  // and a count of 100 then gives index 58. The count must not be zero; postChallenge's loop makes
  // no call for an empty dataset. Two values of j may give the same index, and each still needs
  // its own answer.
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  return v % count;
}

// POST /qx/v1/uploads/<id>/challenge: the expected records, in dataset
// order, each proven under the committed top root.
Response postChallenge(Market& m, PartyRecord& party, const Request& req) {
  UploadRecord* u = uploadByID(m, req.segments[3]);
  if (u == nullptr || u->seller != party.party_id) return ErrorAnswer(404, "no such upload");
  if (u->state == "listed") return ErrorAnswer(409, "upload already listed", "upload_listed");
  // A failed attempt leaves the state at "challenge", so the seller may answer again under the
  // same nonce. After a pass the state is "ciphertext" and a second set of answers is refused.
  if (u->state != "challenge") return ErrorAnswer(409, "challenge already answered");
  auto body = json::ReadLenient<ChallengeBody>(req.body);
  if (!body) return ErrorAnswer(400, "invalid challenge answers");
  auto p = catalogPredicate(*u);
  if (!p) return ErrorAnswer(500, "stored statement invalid");
  auto top = HexDecode(p->commitment.top_root);
  if (!top || top->size() != 32) return ErrorAnswer(500, "stored commitment invalid");
  Digest topRoot{};
  std::copy(top->begin(), top->end(), topRoot.begin());
  const Digest envelopeDigest = Sha256(u->catalog_dsse.text);
  const std::string nonce = *HexDecode(u->nonce);
  // `next` runs on across the datasets while j starts again in each: with counts of 2 and 9 the
  // seller owes 2 + 5 = 7 answers, and the second dataset's begin at samples[2].
  size_t next = 0;
  const auto& datasets = p->commitment.datasets;
  for (size_t di = 0; di < datasets.size(); ++di) {
    const auto& ds = datasets[di];
    const uint64_t count = static_cast<uint64_t>(ds.count);
    for (uint32_t j = 0; j < std::min<uint64_t>(5, count); ++j, ++next) {
      if (next >= body->samples.size()) return ErrorAnswer(422, "challenge answers missing");
      const ChallengeSample& s = body->samples[next];
      const auto& proof = s.proof;
      // A proof may be valid and still be for a record of the seller's own choosing, so its
      // position must be the one derived for this j, and its sizes must match the signed
      // commitment, before the path is checked.
      if (proof.dataset_id != ds.dataset_id || static_cast<uint64_t>(proof.index) !=
                                                    challengeIndex(envelopeDigest, nonce, ds.dataset_id, j, count) ||
          static_cast<uint64_t>(proof.size) != count || static_cast<size_t>(proof.dataset_index) != di ||
          static_cast<size_t>(proof.dataset_count) != datasets.size()) {
        return ErrorAnswer(422, "challenge answer for another record");
      }
      // The proof is checked over the record's canonical form, not its text as posted; text with
      // no canonical form is refused with the same answer.
      auto canonical = training::Canonical(s.record.text);
      if (!canonical || !commit::VerifyRecord(*canonical, topRoot, proof)) {
        return ErrorAnswer(422, "challenge proof does not verify");
      }
    }
  }
  if (next != body->samples.size()) return ErrorAnswer(422, "extra challenge answers");
  u->state = "ciphertext";
  return saved(m, JSONAnswer(200, json::Write(UploadState{u->state, ""})));
}

// ListSealed stores under this name and the download opens it, so both build it here. postUpload's
// limit on the id's characters keeps slashes and dots out of the id part.
std::string sealedName(std::string_view upload_id) { return "ciphertext-" + std::string(upload_id) + ".sealed"; }

Response postOffer(Market& m, PartyRecord& party, const Request& req) {
  UploadRecord* u = uploadByListing(m, req.segments[3]);
  if (u == nullptr) return ErrorAnswer(404, "no such listing");
  auto body = json::ReadLenient<OfferBody>(req.body);
  if (!body || body->buyer_wrap_key.size() != 64 || !HexDecode(body->buyer_wrap_key) || body->price_cents <= 0 ||
      body->currency != "usd" || (body->exclusivity != "exclusive" && body->exclusivity != "none") ||
      body->term_days < 0) {
    return ErrorAnswer(400, "invalid offer");
  }
  if (u->seller == party.party_id) return ErrorAnswer(403, "own listing");
  OfferRecord o{nextID(m, 'o'), u->listing_id, party.party_id, body->buyer_wrap_key, body->currency,
                body->exclusivity, body->expires_at, body->price_cents, body->term_days, body->use, "open"};
  m.state.offers.push_back(o);
  return saved(m, JSONAnswer(200, json::Write(OfferAnswer{o.offer_id, o.listing_id, o.state})));
}

Response acceptOffer(Market& m, PartyRecord& party, const Request& req) {
  auto it = std::find_if(m.state.offers.begin(), m.state.offers.end(),
                         [&](const OfferRecord& o) { return o.offer_id == req.segments[3]; });
  if (it == m.state.offers.end()) return ErrorAnswer(404, "no such offer");
  // An offer does not name the seller, so ownership is found through its listing; another party
  // gets the same 404 as for an unknown offer.
  UploadRecord* u = uploadByListing(m, it->listing_id);
  if (u == nullptr || u->seller != party.party_id) return ErrorAnswer(404, "no such offer");
  if (it->state == "accepted") return ErrorAnswer(409, "offer already accepted", "offer_accepted");
  if (it->state != "open") return ErrorAnswer(409, "offer not open");
  // Marked as the deal is made, so a second accept gets the 409 above and one offer yields one
  // deal.
  it->state = "accepted";
  std::string now = nowRFC3339();
  // The deal takes its own copy of the keys and the price; the release is later checked against
  // these, not against what the parties have registered by then.
  DealRecord d{.id = nextID(m, 'd'),
               .listing_id = u->listing_id,
               .upload_id = u->upload_id,
               .buyer = it->buyer,
               .seller = u->seller,
               .state = "accepted",
               .buyer_wrap_key = it->buyer_wrap_key,
               .seller_sign_key = u->seller_sign_key,
               .seller_wrap_key = u->seller_wrap_key,
               .price_cents = it->price_cents,
               .created_at = now,
               .updated_at = now,
               .wrapped_key = "",
               .release_dsse = {}};
  m.state.deals.push_back(d);
  return saved(m, JSONAnswer(200, json::Write(answerOf(d))));
}

Response fundDeal(Market& m, PartyRecord& party, const Request& req) {
  DealRecord* d = dealFor(m, party, req.segments[3]);
  if (d == nullptr || d->buyer != party.party_id) return ErrorAnswer(404, "no such deal");
  if (d->state == "funded") return ErrorAnswer(409, "deal already funded", "deal_funded");
  if (d->state != "accepted") return ErrorAnswer(409, "deal not awaiting funds");
  d->state = "funded";
  d->updated_at = nowRFC3339();
  // The payment details are built from the deal itself, with its id as the reference. The currency
  // can be fixed at "usd" because postOffer takes no other.
  FundAnswer a{d->id, d->state, {"bank_transfer", "FH-" + d->id, d->price_cents, "usd"}};
  return saved(m, JSONAnswer(200, json::Write(a)));
}

// POST /qx/v1/deals/<id>/release: the key-release statement must verify
// under the deal's seller key and cover the canonical wrapped key, which is
// kept (and later delivered) in exactly that form. The deal stays funded: a
// seller may release again (a fresh wrapping replaces the last one), and
// the buyer's delivery opens once a release is held.
Response releaseDeal(Market& m, PartyRecord& party, const Request& req) {
  DealRecord* d = dealFor(m, party, req.segments[3]);
  if (d == nullptr || d->seller != party.party_id) return ErrorAnswer(404, "no such deal");
  if (d->state != "funded") return ErrorAnswer(409, "deal not funded");
  auto body = json::ReadLenient<ReleaseBody>(req.body);
  if (!body || body->wrapped_key.text.empty() || body->release_dsse.text.empty()) {
    return ErrorAnswer(400, "invalid release");
  }
  // The canonical form is made first and the key decoded from it, so the fields checked below
  // belong to the same bytes that are hashed and stored.
  auto canonical = training::Canonical(body->wrapped_key.text);
  format::WrappedKey wrapped;
  if (!canonical || !format::Decode(*canonical, &wrapped)) return ErrorAnswer(400, "invalid wrapped key");
  format::KeyReleasePredicate p;
  auto key = HexDecode(d->seller_sign_key);
  if (!key) return ErrorAnswer(500, "stored seller key invalid");
  // The deal's copy of the seller key decides. The digest returned is compared below with the hash
  // of the wrapped key actually posted; without that, a valid statement could be paired with a
  // different key.
  auto digest = format::VerifyStatement(body->release_dsse.text, *key, format::kKeyReleasePredicateType, &p);
  if (!digest) return ErrorAnswer(422, "release statement not signed by the seller");
  // Signed by the deal's seller, but made from another of their packages.
  if (p.upload_id != d->upload_id || wrapped.upload_id != d->upload_id) {
    return ErrorAnswer(422, "release of another upload", "other_package");
  }
  // The statement's digest, the predicate's digest and the hash of the canonical key must be one
  // value, and both the predicate and the wrapped key must name this deal and its buyer's key.
  // Checking just one of the two would let a key wrapped for another deal or recipient through.
  if (*digest != Sha256Hex(*canonical) || p.wrapped_sha256 != *digest || p.deal_id != d->id ||
      p.buyer_wrap_key != d->buyer_wrap_key || wrapped.deal_id != d->id || wrapped.recipient != d->buyer_wrap_key ||
      wrapped.purpose != "buyer-release") {
    return ErrorAnswer(422, "release does not match the deal");
  }
  d->wrapped_key = *canonical;
  d->release_dsse = body->release_dsse;
  d->updated_at = nowRFC3339();
  return saved(m, JSONAnswer(200, json::Write(answerOf(*d))));
}

Response delivery(Market& m, PartyRecord& party, const Request& req) {
  DealRecord* d = dealFor(m, party, req.segments[3]);
  if (d == nullptr || d->buyer != party.party_id) return ErrorAnswer(404, "no such deal");
  // A non-empty wrapped key is the sign of a release, since the state stays "funded" after one;
  // the ciphertext endpoint uses the same test.
  if (d->wrapped_key.empty()) return ErrorAnswer(409, "key not released", "key_not_released");
  UploadRecord* u = uploadByID(m, d->upload_id);
  if (u == nullptr) return ErrorAnswer(500, "upload missing");
  DeliveryAnswer a{u->catalog,
                   u->catalog_dsse,
                   u->consent_text,
                   u->consent_dsse,
                   u->samples,
                   json::Raw{d->wrapped_key},
                   d->release_dsse,
                   "/qx/v1/deals/" + escapeSegment(d->id) + "/ciphertext",
                   d->seller_sign_key,
                   d->listing_id};
  // The wrapped key travels in its canonical form byte for byte; the
  // standard writer's compaction leaves canonical JSON as it is.
  return JSONAnswer(200, json::Write(a));
}

// The first and last byte a "Range" header asks for ("bytes=N-" or
// "bytes=N-M"), within a body of `size` bytes; nullopt when it asks for
// none of them or is not of that form.
std::optional<std::pair<uint64_t, uint64_t>> byteRange(std::string_view range, uint64_t size) {
  if (!range.starts_with("bytes=")) return std::nullopt;
  range.remove_prefix(6);
  // In 3000 bytes, "bytes=1000-" gives 1000 and 2999, and "bytes=2990-5000" is cut to 2990 and
  // 2999. "bytes=-500" has no first number and gives nullopt, as does a list of ranges, whose
  // comma is not a digit.
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<uint64_t> {
    // Eighteen digits stay below 10^18 and so cannot overflow 64 bits; a longer number is refused
    // even when leading zeros keep its value small.
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
    return v;
  };
  auto first = number(range.substr(0, dash));
  // For an empty body size - 1 wraps to the largest value, but *first >= size then holds for
  // whatever first is given, so the range is refused.
  std::optional<uint64_t> last = size - 1;
  if (dash + 1 < range.size()) last = number(range.substr(dash + 1));
  if (!first || !last || *first >= size || *last < *first) return std::nullopt;
  return std::pair{*first, std::min(*last, size - 1)};
}

// GET /qx/v1/deals/<id>/ciphertext, sent from the stored file; a "Range"
// resumes it.
Response ciphertext(Market& m, PartyRecord& party, const Request& req) {
  DealRecord* d = dealFor(m, party, req.segments[3]);
  if (d == nullptr || d->buyer != party.party_id) return ErrorAnswer(404, "no such deal");
  if (d->wrapped_key.empty()) return ErrorAnswer(409, "key not released", "key_not_released");
  auto file = files::OpenPrivateFileAt(m.folder.get(), sealedName(d->upload_id));
  struct stat st {};
  if (!file || ::fstat(file->get(), &st) != 0) return ErrorAnswer(500, "ciphertext missing");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  Response r{200, "", {{"Content-Type", "application/octet-stream"}}, false, std::move(*file), 0, size};
  std::string range;
  // Setting bit 0x20 turns 'R' into 'r', so "Range" and "range" both match; if several are sent,
  // the last one counts.
  for (const auto& [k, v] : req.headers) {
    if (k.size() == 5 && (k[0] | 0x20) == 'r' && std::equal(k.begin() + 1, k.end(), "ange")) range = v;
  }
  if (!range.empty()) {
    auto span = byteRange(range, size);
    if (!span) {
      Response refused = ErrorAnswer(416, "bad range");
      refused.headers.emplace_back("Content-Range", Format("bytes */%llu", static_cast<unsigned long long>(size)));
      return refused;
    }
    r.status = 206;
    r.file_offset = span->first;
    // Both ends are inclusive: 1000 to 2999 is 2999 - 1000 + 1 = 2000 bytes, reported for a
    // 3000-byte file as "bytes 1000-2999/3000".
    r.file_length = span->second - span->first + 1;
    r.headers.emplace_back("Content-Range", Format("bytes %llu-%llu/%llu", static_cast<unsigned long long>(span->first),
                                                   static_cast<unsigned long long>(span->second),
                                                   static_cast<unsigned long long>(size)));
  }
  return r;
}

}  // namespace

// Tries the trading routes in turn and gives nullopt when none fits, so the caller can tell an
// unknown route from a refusal. The PUT of sealed data is not among them: AdmitSealed and
// ListSealed handle it in two steps, around the storing of the body.
std::optional<Response> HandleTrade(Market& m, PartyRecord& party, const Request& req) {
  if (Is(req, "POST", {"uploads"})) return postUpload(m, party, req);
  if (Is(req, "POST", {"uploads", "*", "challenge"})) return postChallenge(m, party, req);
  if (Is(req, "POST", {"listings", "*", "offers"})) return postOffer(m, party, req);
  if (Is(req, "POST", {"offers", "*", "accept"})) return acceptOffer(m, party, req);
  if (Is(req, "GET", {"deals"})) {
    DealsAnswer a;
    for (const auto& d : m.state.deals) {
      if (d.buyer == party.party_id || d.seller == party.party_id) a.deals.push_back(answerOf(d));
    }
    return JSONAnswer(200, json::Write(a));
  }
  if (Is(req, "GET", {"deals", "*"})) {
    DealRecord* d = dealFor(m, party, req.segments[3]);
    if (d == nullptr) return ErrorAnswer(404, "no such deal");
    return JSONAnswer(200, json::Write(answerOf(*d)));
  }
  if (Is(req, "POST", {"deals", "*", "fund"})) return fundDeal(m, party, req);
  if (Is(req, "POST", {"deals", "*", "release"})) return releaseDeal(m, party, req);
  if (Is(req, "GET", {"deals", "*", "delivery"})) return delivery(m, party, req);
  if (Is(req, "GET", {"deals", "*", "ciphertext"})) return ciphertext(m, party, req);
  return std::nullopt;
}

// PUT /qx/v1/uploads/<id>/ciphertext, first on its head: the upload must be
// the party's, past its challenge, and the body of the signed size.
std::variant<Response, SealedUpload> AdmitSealed(Market& m, const PartyRecord& party, const Request& req,
                                                 uint64_t length) {
  UploadRecord* u = uploadByID(m, req.segments[3]);
  if (u == nullptr || u->seller != party.party_id) return ErrorAnswer(404, "no such upload");
  if (u->state != "ciphertext") return ErrorAnswer(409, "challenge not passed");
  // The sign is tested first because a size of -1 would turn into 2^64 - 1 in the cast.
  if (u->ciphertext_size < 0 || length != static_cast<uint64_t>(u->ciphertext_size)) {
    return ErrorAnswer(422, "ciphertext digest or size mismatch");
  }
  // Carries copies of the id, digest and size, not a pointer to the record: other requests may
  // change the uploads vector while the body arrives.
  return SealedUpload{u->upload_id, u->ciphertext_sha256, length};
}

// Then on the stored body: the signed digest, and the upload still waiting
// for this party's data (another request may have listed or replaced it
// meanwhile); then the listing.
Response ListSealed(Market& m, const PartyRecord& party, const SealedUpload& up, const StoredBody& body) {
  UploadRecord* u = uploadByID(m, up.upload_id);
  Response refusal;
  if (u == nullptr || u->seller != party.party_id) {
    refusal = ErrorAnswer(404, "no such upload");
  } else if (u->state != "ciphertext" || u->ciphertext_sha256 != up.sha256) {
    // A replaced upload may have passed its own challenge and be in "ciphertext" again; the digest
    // taken at admission tells it from the one this body was admitted for.
    refusal = ErrorAnswer(409, "challenge not passed");
  } else if (body.size != up.size || body.sha256 != up.sha256) {
    refusal = ErrorAnswer(422, "ciphertext digest or size mismatch");
  } else if (!PublishStored(m.folder.get(), body, sealedName(u->upload_id))) {
    // Publishing comes before the state change, so an upload is not listed when its file could not
    // be stored.
    return ErrorAnswer(500, "ciphertext not stored");
  } else {
    u->state = "listed";
    u->listing_id = nextID(m, 'l');
    return saved(m, JSONAnswer(200, json::Write(UploadState{u->state, u->listing_id})));
  }
  DropStored(m.folder.get(), body);
  return refusal;
}

}  // namespace vemra::standin::detail
