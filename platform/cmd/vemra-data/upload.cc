#include "platform/cmd/vemra-data/upload.h"

#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "base/files/files.h"
#include "base/json/json.h"
#include "platform/cmd/vemra-data/keys.h"
#include "platform/cmd/vemra-data/network.h"
#include "platform/tidewell/client/client.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/pack/pack.h"
#include "platform/tidewell/policy/policy.h"

namespace vemra::cli {
namespace {

// The command's words, its summary too.
constexpr std::string_view kUploadForm =
    "upload DIR --title T [--description D] [--category C] [--attest-rights] [--keep-work] [--json]";

struct reviewMetadata {
  std::string category;
  std::string description;
  std::string title;
};
VEMRA_JSON_FIELDS(reviewMetadata, VEMRA_F(category), VEMRA_F(description), VEMRA_F(title))

// The result; `listing_id` only when the marketplace gave one.
struct uploadResult {
  std::string listing_id;
  std::string state;
  std::string upload_id;
};
VEMRA_JSON_FIELDS(uploadResult, VEMRA_FE(listing_id), VEMRA_F(state), VEMRA_F(upload_id))

struct uploadFlags {
  std::string title, description, category = "other";
  bool attest = false, keep_work = false, json = false;
};

// The showcase samples of samples.jsonl, in file order.
Result<std::vector<format::Sample>> readSamples(const std::string& dir) {
  VEMRA_ASSIGN(UniqueFd fd, files::OpenPrivateFile(dir + "/" + std::string(format::kSamplesFile)));
  LineReader lines(FdReader(fd.get()), format::kMaxLineBytes);
  std::vector<format::Sample> samples;
  std::string_view line;
  for (;;) {
    VEMRA_ASSIGN(bool more, lines.Next(&line));
    if (!more) return samples;
    VEMRA_ASSIGN(format::Sample sample, json::ReadLenient<format::Sample>(line));
    samples.push_back(std::move(sample));
  }
}

// The rights attestation over this package, signed with the local key,
// which must be the package's seller key.
Result<policy::Attestation> attest(const Env& env, const format::CatalogPredicate& predicate,
                                   const std::string& category) {
  VEMRA_ASSIGN(LocalKeys local, localPublic(env));
  if (local.sign != predicate.seller_sign_key) return Fail(kErrAttestationKey);
  policy::Predicate p{.upload_id = predicate.upload_id,
                      .catalog_sha256 = predicate.catalog_sha256,
                      .policy_version = std::string(policy::kPolicyVersion),
                      .category = category,
                      .sensitive = {},
                      .exclusivity = "non_exclusive",
                      .brokerage_requested = false,
                      .statements = policy::RequiredStatements(),
                      .text_sha256 = "",
                      .attested_at = UnixSeconds(env.Now())};
  VEMRA_ASSIGN(SecretBytes signing, SigningKey(local));
  return policy::SignAttestation(signing.view(), p);
}

// Go's hex decoder takes either letter case; the strict one takes lower case.
std::optional<std::string> decodeNonce(std::string_view hex) {
  std::string lower(hex);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return HexDecode(lower);
}

// A package that did not open for want of a file, named by what the folder
// itself holds: a package whose consent stopped part-way, no package at all
// (a records folder, say), or a package whose work folder is gone. With
// every package file there, what is missing is the private state, which a
// copy of a package still reads from the work folder of the original.
Error openRefusal(const std::string& dir, const Error& e) {
  if (format::UnfinishedConsent(dir)) return e.Under(format::kErrUnfinishedConsent);
  if (!e.Is(kErrNotExist) || files::Absent(dir)) return e;
  if (NoPackageFolder(dir)) return e.Under(kErrNotPackage);
  return e.Under(kErrNoWorkFolder);
}

// The lock file of one upload id in the data directory; nullopt when the
// folder's signed catalog gives no id of the package builder's alphabet
// (pack::Open then refuses the folder).
std::optional<std::string> uploadLockPath(const std::string& dir, const Env& env) {
  auto predicate = pack::SignedCatalog(dir);
  if (!predicate) return std::nullopt;
  const std::string& id = predicate->upload_id;
  // It names a file: only the builder's alphabet (the catalog's rules).
  if (id.empty() || id.size() > 64 || id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") != std::string::npos)
    return std::nullopt;
  return Home(env) + "/.upload-" + id + ".lock";
}

// Everything after the flags: the final ticket, or the refusal.
Result<client::UploadTicket> upload(const Context& ctx, const std::string& dir, const uploadFlags& f, const Env& env) {
  // Two uploads of one package at once would replace each other's challenge
  // at the marketplace, and the one that lost would meet a bare refusal (or
  // the work folder that the other removed). Copies of a package in other
  // folders carry its upload id too, so a run holds the id, by a lock file
  // in the data directory, and the package folder for its whole upload: a
  // second one waits and then finds what the first left, the upload listed
  // or its work folder gone, which it names as another upload's win. An id
  // or a folder that cannot be held is left to pack::Open to refuse; a lock
  // that cannot be held is refused, save in a data directory that is
  // missing, where no credentials are either and nothing is ever sent, and
  // in one that cannot be written (a read-only mount of the keys), where no
  // lock file can be made and the upload, which writes nothing there, goes
  // on without its turn.
  bool waited = false;
  UniqueFd turn;
  if (auto lock = uploadLockPath(dir, env)) {
    auto held = files::HoldPrivateFile(*lock, &waited);
    VEMRA_TRY(ctx.Err());  // an interrupt ends the wait
    if (held) {
      turn = std::move(*held);
    } else if (const Error& e = held.error();
               e.Is(files::kErrNotPrivate) || (e.Is(files::kErrPathType) && !e.Is(files::kErrAncestor))) {
      return Fail(kErrUploadLockInWay);
    } else if (!e.Is(kErrNotExist) && !e.Is(files::kErrNoWriteAccess)) {
      return Fail(e);
    }
  }
  auto lost = [waited](Error e) { return waited ? e.Under(kErrUploadLost) : e; };
  auto held = files::HoldFolder(dir);
  VEMRA_TRY(ctx.Err());
  auto opened = pack::Open(ctx, dir);
  if (!opened) {
    Error refused = openRefusal(dir, opened.error());
    return Fail(refused.Is(kErrNoWorkFolder) ? lost(std::move(refused)) : std::move(refused));
  }
  pack::Bundle bundle = std::move(*opened);
  const format::CatalogPredicate& predicate = bundle.Predicate;
  VEMRA_ASSIGN(client::Client c, networkClient(env));
  VEMRA_ASSIGN(std::string catalog, files::ReadPrivateFile(dir + "/" + std::string(format::kCatalogFile), format::kMaxPackageFileBytes));
  VEMRA_ASSIGN(std::string catalog_dsse, files::ReadPrivateFile(dir + "/" + std::string(format::kCatalogStatementFile), format::kMaxPackageFileBytes));
  VEMRA_ASSIGN(std::string consent_dsse, files::ReadPrivateFile(dir + "/" + std::string(format::kConsentStatementFile), format::kMaxPackageFileBytes));
  VEMRA_ASSIGN(std::string consent_text, files::ReadPrivateFile(dir + "/" + std::string(format::kConsentTextFile), format::kMaxPackageFileBytes));
  VEMRA_ASSIGN(std::vector<format::Sample> samples, readSamples(dir));

  client::UploadRecord record{.attestation_dsse = {},
                      .attestation_text = "",
                      .catalog = {catalog},
                      .catalog_dsse = {catalog_dsse},
                      .consent_dsse = {consent_dsse},
                      .consent_text = consent_text,
                      .samples = std::move(samples)};
  if (f.attest) {
    VEMRA_ASSIGN(policy::Attestation a, attest(env, predicate, f.category));
    if (!env.Stderr(a.text)) return Fail(kErrShortWrite);
    record.attestation_dsse = {std::move(a.envelope)};
    record.attestation_text = std::move(a.text);
  }
  auto posted = client::Upload(c, ctx, record);
  if (!posted) return Fail(posted.error().Is(client::kErrUploadListed) ? lost(posted.error()) : posted.error());
  client::UploadTicket ticket = std::move(*posted);
  if (ticket.upload_id != predicate.upload_id) return Fail(kErrOtherUpload);
  auto nonce = decodeNonce(ticket.challenge_nonce);
  if (!nonce) return Fail(kErrNonceHex);
  VEMRA_ASSIGN(std::vector<format::Sample> answers,
               pack::AnswerChallenge(ctx, &bundle, AsBytes(*nonce), catalog_dsse));
  VEMRA_TRY(client::SendChallengeAnswers(c, ctx, ticket.upload_id, {std::move(answers)}));
  VEMRA_ASSIGN(client::UploadState stored,
               client::UploadSealedData(c, ctx, ticket.upload_id, dir + "/" + std::string(format::kSealedFile),
                                        predicate.seal.ciphertext_sha256, predicate.seal.ciphertext_size));

  // The marketplace holds everything now: only then does the folder change.
  VEMRA_ASSIGN(std::string metadata,
               json::TryWrite(reviewMetadata{.category = f.category, .description = f.description, .title = f.title}));
  VEMRA_TRY(files::PublishPrivateFile(dir + "/review-metadata.json", metadata,
                                       {.temp_prefix = ".review-metadata-", .replace = true}));
  if (!f.keep_work) VEMRA_TRY(files::RemoveTree(dir + "/work"));

  if (!stored.state.empty()) ticket.state = stored.state;
  if (!stored.listing_id.empty()) ticket.listing_id = stored.listing_id;
  if (ticket.state.empty()) return Fail(kErrNoUploadState);
  return ticket;
}

}  // namespace

int uploadCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  if (HelpRequest(args)) return helpLine(env, kUploadForm);
  if (args.empty()) return usageLine(env, kUploadForm);
  uploadFlags f;
  const Flag flags[] = {
      {"title", &f.title, "review title"},
      {"description", &f.description, "review description"},
      {"category", &f.category, "rights/review category"},
      {"attest-rights", &f.attest, "explicitly affirm the displayed seller rights declaration"},
      {"keep-work", &f.keep_work, "retain local plaintext challenge state"},
      {"json", &f.json, "JSON output"},
  };
  auto rest = ParseFlags("upload", flags, std::span(args).subspan(1), env.Stderr);
  if (!rest) return 2;  // the flag parser has told why
  if (!rest->empty() || TrimSpace(f.title).empty()) return usageLine(env, kUploadForm);
  auto t = upload(ctx, args[0], f, env);
  if (!t) return networkError(env, t.error());
  (void)env.Stderr(kReviewMetadataSaved);
  return networkOutput(env, uploadResult{t->listing_id, t->state, t->upload_id});
}

void RegisterUploadCommand() {
  Register({.Name = "upload", .Summary = std::string(kUploadForm), .Run = uploadCommand});
}

}  // namespace vemra::cli
