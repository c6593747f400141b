#include "platform/cmd/vemra-data/network.h"

#include <errno.h>
#include <unistd.h>

#include "base/files/files.h"
#include "platform/cmd/vemra-data/keys.h"
#include "platform/tidewell/format/format.h"

namespace vemra::cli {
namespace {

// credentials.json is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxCredentialsBytes = 64 * 1024;

struct identityOutput {
  std::string market;
  std::string party_id;
};
VEMRA_JSON_FIELDS(identityOutput, VEMRA_F(market), VEMRA_F(party_id))

// None, or exactly "--json" (which changes nothing).
bool onlyJSONFlag(const std::vector<std::string>& args) {
  return args.empty() || (args.size() == 1 && args[0] == "--json");
}

// Standard input to its end through a limit of kMaxKeyInput + 1 bytes; the
// buffer is a secret and zeroed on every way out. An interrupt ends the
// wait for input (a read failure).
Result<SecretBytes> readKeyInput(const Context& ctx) {
  // A key typed on a terminal is not shown as it is typed.
  Cleanup restore(HideTyping(STDIN_FILENO));
  SecretBytes buf(kMaxKeyInput + 1);
  auto have = ReadFull(FdReader(STDIN_FILENO, ctx), buf.span());
  if (!have || *have > kMaxKeyInput) return Fail(kErrInvalidKeyInput);
  return SecretBytes(buf.view().substr(0, *have));
}

}  // namespace

credentials::~credentials() { Cleanse(key.data(), key.size()); }

std::string CredentialsPath(const Env& env) { return CleanPath(Home(env) + "/credentials.json"); }

Result<credentials> ReadCredentials(const Env& env) {
  auto text = files::ReadPrivateFile(CredentialsPath(env), kMaxCredentialsBytes);
  if (!text) {
    const Error& e = text.error();
    // The file itself (not a folder above it) of the wrong kind or open to others.
    if (e.Is(files::kErrNotPrivate) || (e.Is(files::kErrPathType) && !e.Is(files::kErrAncestor))) {
      return Fail(kErrCredentialsNotPrivate);
    }
    if (e.Is(kErrNotExist)) return Fail(e.Under(kErrNotLoggedIn));
    return Fail(e);
  }
  Cleanup wipe([&] { Cleanse(text->data(), text->size()); });
  auto creds = json::ReadLenient<credentials>(*text);
  if (!creds) return Fail(kErrInvalidCredentials);
  return creds;
}

Result<client::Client> networkClient(const Env& env) {
  VEMRA_ASSIGN(credentials creds, ReadCredentials(env));
  return client::New(creds.market, creds.key);
}

int networkError(const Env& env, const Error& error) {
  env.Stderr("network command refused: " + error.text() + "\n");
  return 1;
}

bool NoPackageFolder(const std::string& dir) {
  if (files::Absent(dir)) return false;
  for (std::string_view name : format::kPackageFiles) {
    if (files::Absent(dir + "/" + std::string(name))) return true;
  }
  return false;
}

int loginCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  std::string market;
  bool keyStdin = false;
  const Flag flags[] = {{"market", &market, "market HTTPS URL"}, {"key-stdin", &keyStdin, "read key from stdin"}};
  auto rest = ParseFlags("login", flags, args, env.Stderr);
  if (!rest) return 2;  // the flag parser has told why
  // The key is never taken from the command line.
  if (!rest->empty() || !keyStdin || market.empty()) return usageLine(env, "login --market URL --key-stdin");

  auto input = readKeyInput(ctx);
  if (!input) return networkError(env, input.error());
  std::string_view key = TrimSpace(input->view());
  auto c = client::New(market, key);
  if (!c) return networkError(env, c.error());
  // The key must name a party before anything is stored.
  auto party = client::Me(*c, ctx);
  if (!party) return networkError(env, party.error());

  const std::string home = Home(env);
  if (auto made = files::MakePrivateDirs(home); !made) return networkError(env, made.error());
  credentials creds{.market = market, .key = std::string(key)};
  std::string bytes = json::Write(creds);
  Cleanup wipe([&] { Cleanse(bytes.data(), bytes.size()); });
  // Replaced only by the final rename, so a failure leaves an earlier file.
  if (auto s = files::PublishPrivateFile(CredentialsPath(env), bytes, {.temp_prefix = ".credentials-"}); !s) {
    return networkError(env, s.error());
  }
  return networkOutput(env, identityOutput{.market = market, .party_id = *party});
}

int whoamiCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  if (HelpRequest(args)) return helpLine(env, "whoami [--json]");
  if (!onlyJSONFlag(args)) return usageLine(env, "whoami [--json]");
  auto c = networkClient(env);
  if (!c) return networkError(env, c.error());
  auto party = client::Me(*c, ctx);
  if (!party) return networkError(env, party.error());
  auto creds = ReadCredentials(env);
  if (!creds) return networkError(env, creds.error());
  return networkOutput(env, identityOutput{.market = creds->market, .party_id = *party});
}

int registerKeys(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  if (HelpRequest(args)) return helpLine(env, "keys register [--json]");
  if (!onlyJSONFlag(args)) return usageLine(env, "keys register [--json]");
  // The local keys first: without them nothing is read or sent.
  auto local = localPublic(env);
  if (!local) return networkError(env, local.error());
  auto c = networkClient(env);
  if (!c) return networkError(env, c.error());
  return networkAnswer(env, client::RegisterKeys(*c, ctx, format::PublicKeys{local->sign, local->wrap}));
}

void RegisterNetworkCommands() {
  Register({.Name = "login", .Summary = "login --market URL --key-stdin (key on stdin only)", .Run = loginCommand});
  Register({.Name = "whoami", .Summary = "show authenticated party (--json)", .Run = whoamiCommand});
  keysRouter(registerKeys);
}

}  // namespace vemra::cli
