#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "platform/tidewell/sampletestcmd/internal.h"

namespace vemra::sampletestcmd::detail {
namespace {

// Inputs named on the command line are small files; anything larger is no
// inventory, plan, secret or receipt of ours.
constexpr size_t kMaxInputBytes = 16 << 20;

// The whole content of a regular file, or nullopt.
std::optional<std::string> readInput(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Reader r = FdReader(fd.get());
  std::string out;
  std::array<uint8_t, 64 * 1024> buf;
  while (true) {
    auto n = r(buf);
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    if (out.size() + *n > kMaxInputBytes) return std::nullopt;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// The part of a scan report that the build reads.
struct inventoryLocal {
  std::string root;
};
VEMRA_JSON_FIELDS(inventoryLocal, VEMRA_F(root))
struct inventoryHeader {
  std::string schema;
  inventoryLocal local;
};
VEMRA_JSON_FIELDS(inventoryHeader, VEMRA_F(schema), VEMRA_F(local))

}  // namespace

std::optional<BuildRequest> buildRequest(const std::vector<std::string>& args, const sampletest::RealData& real,
                                         bool* secret_unreadable) {
  *secret_unreadable = false;
  std::string inventory, out, files, title = "Sample dataset", secret_file, risk_plan, consent, admission;
  int64_t records = 200, tasks = 50, seed = 1;
  bool json = false, real_data = false;
  references refs;
  FlagSet set = flags("build");
  set.Add("inventory", &inventory, "scan inventory JSON with absolute local.root");
  set.Add("out", &out, "output directory");
  set.Add("files", &files, "relative input files");
  set.Add("records", &records, "subset records");
  set.Add("tasks", &tasks, "task limit");
  set.Add("seed", &seed, "selection seed");
  set.Add("title", &title, "title");
  set.Add("secret-file", &secret_file, "hex secret file");
  set.Add("risk-plan", &risk_plan, "required JSON schema-owner declaration: SubjectKeys, QI, PHI, Public, Drop");
  set.Add("json", &json, "JSON aggregates");
  set.Add("real-data", &real_data, "explicit seller-consented local route");
  set.Add("consent-receipt", &consent, "sample-test consent DSSE");
  set.Add("scanner-admission", &admission, "independent scanner admission DSSE");
  set.Add("reference", &refs, "reference document; repeatable");

  auto positional = parse(set, args, -1);
  if (!positional) return std::nullopt;
  if (inventory.empty() ? positional->size() != 1 : !positional->empty()) return std::nullopt;
  if (out.empty() || records < 1 || records > 100000 || tasks < 1 || tasks > 10000) return std::nullopt;

  BuildRequest req;
  sampletest::Options& o = req.options;
  if (!inventory.empty()) {
    auto bytes = readInput(inventory);
    if (!bytes) return std::nullopt;
    auto tree = json::Parse(*bytes);
    inventoryHeader h;
    if (!tree || tree->kind != json::Value::Kind::kObject || !json::Fill(*tree, *bytes, &h)) return std::nullopt;
    if (h.schema != "vemra-data-scan-v1" || !h.local.root.starts_with('/')) return std::nullopt;
    o.Corpus = h.local.root;
  } else {
    o.Corpus = (*positional)[0];
  }
  if (!secret_file.empty()) {
    auto bytes = readInput(secret_file);
    if (!bytes) {
      *secret_unreadable = true;
      return std::nullopt;
    }
    std::string hex(TrimSpace(*bytes));
    Cleanse(bytes->data(), bytes->size());
    for (char& c : hex) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    auto secret = HexDecode(hex);
    Cleanse(hex.data(), hex.size());
    if (!secret || secret->size() < 32) {
      if (secret) Cleanse(secret->data(), secret->size());
      return std::nullopt;
    }
    o.Secret.data = std::move(*secret);
  }
  if (!files.empty()) {
    for (size_t start = 0;;) {
      size_t comma = files.find(',', start);
      o.Files.push_back(files.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (!risk_plan.empty()) {
    auto bytes = readInput(risk_plan);
    if (!bytes) return std::nullopt;
    auto plan = sampletest::ReadRiskPlan(*bytes);
    if (!plan) return std::nullopt;
    o.Risk = std::move(*plan);
  }
  if (real_data) {
    sampletest::RealData r = real;
    r.Consent.data = consent.empty() ? "" : readInput(consent).value_or("");
    r.Admission.data = admission.empty() ? "" : readInput(admission).value_or("");
    o.RealData = std::move(r);
  } else if (!consent.empty() || !admission.empty()) {
    return std::nullopt;
  }
  o.Out = out;
  o.Records = records;
  o.Tasks = tasks;
  o.Seed = seed;
  o.Title = title;
  req.json = json;
  req.references = std::move(refs);
  return req;
}

int build(const Context& ctx, const std::vector<std::string>& args, const Writer& stdout_w, const Writer& stderr_w,
          const sampletest::RealData& real) {
  (void)ctx;
  (void)stdout_w;
  bool secret_unreadable = false;
  auto req = buildRequest(args, real, &secret_unreadable);
  if (!req) return secret_unreadable ? failed(stderr_w) : usage(stderr_w);
  std::string& secret = req->options.Secret.data;
  Cleanup clear([&] { Cleanse(secret.data(), secret.size()); });
  // The bundle builder is not part of this tool yet: nothing is built or
  // published, and the request ends as an operational failure.
  return failed(stderr_w);
}

}  // namespace vemra::sampletestcmd::detail
