/*
 * Runs the verifier from the command line: parses the arguments, loads the key file, checks a
 * package or a delivery, prints the report and, for a delivery, can write a signed statement. The
 * exit status is 2 for a usage error, 1 for a refused key file, failed verification or failed
 * output, and 0 otherwise. The report is printed before the outcome is judged, so failed runs show
 * their checks too, and a statement is made only after verification succeeded.
 */
#include <errno.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "base/files/files.h"
#include "platform/tidewell/verifykit/internal.h"

namespace vemra::verifykit {
namespace {

constexpr std::string_view kUsage =
    "usage: verify package DIR --keys F [--out DATA_DIR] [--json]\n"
    "       verify delivery DIR --keys F --seller-sign-key HEX --deal ID [--out DATA_DIR] "
    "[--statement OUT.dsse.json] [--json]\n";

struct options {
  std::map<std::string, std::string, std::less<>> values;
  bool json = false;
};

// Options after DIR; nullopt for a usage error.
std::optional<options> parseOptions(const std::vector<std::string>& args, size_t from) {
  static constexpr std::string_view kValued[] = {"keys", "seller-sign-key", "deal", "out", "statement"};
  options o;
  for (size_t i = from; i < args.size(); ++i) {
    std::string_view w = args[i];
    // A bare -- is accepted only as the last word, since no positional words may follow DIR.
    if (w == "--") return i + 1 == args.size() ? std::optional(o) : std::nullopt;
    if (w.size() < 2 || w[0] != '-') return std::nullopt;  // a positional word
    // One dash or two mean the same: -json and --json both leave json, while ---json is refused
    // below.
    w.remove_prefix(w[1] == '-' ? 2 : 1);
    if (w.empty() || w[0] == '-' || w[0] == '=') return std::nullopt;
    std::optional<std::string_view> value;
    // The split is at the first equals sign, so --out=a=b gives out the value a=b.
    if (size_t eq = w.find('='); eq != std::string_view::npos) {
      value = w.substr(eq + 1);
      w = w.substr(0, eq);
    }
    if (w == "json") {
      if (!value || *value == "true") {
        o.json = true;
      } else if (*value == "false") {
        o.json = false;
      } else {
        return std::nullopt;
      }
      continue;
    }
    bool known = false;
    for (std::string_view k : kValued) known = known || k == w;
    if (!known) return std::nullopt;  // -h and --help among them
    if (!value) {
      if (i + 1 == args.size()) return std::nullopt;
      // The next word is taken whatever it looks like, so --out --json sets out to --json.
      value = args[++i];
    }
    // A repeated option keeps its last value.
    o.values[std::string(w)] = std::string(*value);
  }
  return o;
}

// An absent option and one given an empty value look alike to the caller.
std::string get(const options& o, std::string_view name) {
  auto it = o.values.find(name);
  return it == o.values.end() ? std::string() : it->second;
}

bool say(const Writer& w, std::string_view text) { return w && w(text); }

// Creates the statement file exclusively as a private file and writes it
// durably; a file this call created is removed again on any failure.
Status writeStatement(const std::string& path, std::string_view bytes) {
  VEMRA_ASSIGN(files::PrivateParent parent, files::OpenParent(path));
  VEMRA_ASSIGN(UniqueFd fd, files::CreatePrivateFileAt(parent.dir.get(), parent.name));
  Status s = WriteAll(fd.get(), bytes);
  // Each step runs only while the earlier ones succeeded, so the first error is the one returned.
  if (s && ::fsync(fd.get()) != 0) s = Fail(SysError("fsync", errno));
  if (s && ::close(fd.Release()) != 0) s = Fail(SysError("close", errno));
  // Reached only after the exclusive create succeeded, so a file that was there before is not
  // unlinked.
  if (!s) {
    fd.Reset();
    ::unlinkat(parent.dir.get(), parent.name.c_str(), 0);
  }
  return s;
}

}  // namespace

int Run(const Context& ctx, const std::vector<std::string>& args, const Writer& out, const Writer& err,
        const Clock& now) {
  auto usage = [&] {
    say(err, kUsage);
    return 2;
  };
  if (args.size() < 3 || args[0] != "verify" || (args[1] != "package" && args[1] != "delivery")) return usage();
  // A help request alone is answered, never taken for a folder.
  if (args.size() == 3 && (args[2] == "--help" || args[2] == "-h")) return say(out, kUsage) ? 0 : 1;
  const bool delivery = args[1] == "delivery";
  const std::string& dir = args[2];
  if (dir.empty() || dir[0] == '-') return usage();
  std::optional<options> opts = parseOptions(args, 3);
  if (!opts) return usage();
  const std::string keys_path = get(*opts, "keys");
  const std::string seller_hex = get(*opts, "seller-sign-key");
  const std::string deal = get(*opts, "deal");
  const std::string out_dir = get(*opts, "out");
  const std::string statement = get(*opts, "statement");
  if (keys_path.empty()) return usage();
  std::string seller_key(format::kEd25519PublicKeySize, '\0');
  if (delivery) {
    if (!HexDecodeInto(seller_hex, std::span(reinterpret_cast<uint8_t*>(seller_key.data()), seller_key.size())) ||
        deal.empty())
      return usage();
  } else if (!seller_hex.empty() || !deal.empty() || !statement.empty()) {
    // Options that only a delivery uses are an error for a package rather than ignored.
    return usage();
  }

  auto keys = format::LoadKeyFile(keys_path);
  if (!keys) {
    say(err, "verify: key file refused\n");
    return 1;
  }
  Report report;
  Status verified = delivery ? VerifyDelivery(ctx, dir, *keys, seller_key, deal, out_dir, &report)
                             : VerifyPackage(ctx, dir, *keys, out_dir, &report);
  if (opts->json) {
    // A report that cannot be written ends the run with 1 even if verification passed.
    if (!say(out, json::Write(report) + "\n")) return 1;
  } else {
    for (const format::Check& c : report.Checks)
      if (!say(out, Format("%s: %s\n", c.id.c_str(), c.status == "pass" ? "PASS" : "FAIL"))) return 1;
  }
  if (!verified) {
    say(err, "verify: verification failed or output refused\n");
    // These extra lines only explain the failure; the exit status stays 1.
    if (!delivery && format::UnfinishedConsent(dir)) say(err, "verify: " + std::string(format::kErrUnfinishedConsent.text) + "\n");
    InterruptedLine(ctx, err, "verify");
    return 1;
  }
  if (statement.empty()) return 0;
  // Statement compares the deal and upload ids with those kept in the report before it signs.
  auto envelope = report.Statement(*keys, deal, report.UploadID(), UnixSeconds(now()));
  if (!envelope) {
    say(err, "verify: statement refused\n");
    return 1;
  }
  if (!writeStatement(statement, *envelope)) {
    say(err, "verify: statement output refused\n");
    return 1;
  }
  return 0;
}

}  // namespace vemra::verifykit
