#include "platform/tidewell/client/client.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "base/files/files.h"

namespace vemra::client {
namespace {

constexpr std::string_view kAPIPrefix = "/qx/v1/";

// --- URL checks ------------------------------------------------------------

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL; nullopt when the URL has no such part.
std::optional<std::string> urlPart(CURLU* u, CURLUPart what) {
  char* part = nullptr;
  if (curl_url_get(u, what, &part, 0) != CURLUE_OK || part == nullptr) return std::nullopt;
  std::string out(part);
  curl_free(part);
  return out;
}

// Parses with curl's own reader, so the URL that New checks is the one the
// transfer uses: no second parser to disagree with.
Url parseUrl(const std::string& text) {
  Url u(curl_url());
  if (!u) return nullptr;
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return nullptr;
  }
  return u;
}

// --- the transfer ----------------------------------------------------------

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

// A header list whose lines are zeroed before curl frees them: one of them
// carries the API key.
struct Headers {
  curl_slist* list = nullptr;
  Headers() = default;
  Headers(const Headers&) = delete;
  Headers& operator=(const Headers&) = delete;
  ~Headers() {
    for (curl_slist* l = list; l != nullptr; l = l->next) Cleanse(l->data, strlen(l->data));
    curl_slist_free_all(list);
  }
  bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// One exchange: the request, the answer's status and headers, and the body
// handed to `sink` once `accept` has judged the status and headers.
struct Transfer {
  const Context* ctx = nullptr;
  std::string method;
  std::string url;
  std::vector<std::string> headers;
  const std::optional<std::string>* body = nullptr;  // JSON body
  int uploadFd = -1;                                  // streamed PUT body
  int64_t uploadSize = 0;

  // Called once, as soon as the final answer's head is complete; an error
  // stops the transfer and is the result.
  std::function<Status(long status, const std::vector<std::pair<std::string, std::string>>& headers)> accept;
  // Takes body bytes; an error stops the transfer and is the result.
  std::function<Status(std::string_view)> sink;
  // Set by accept when the body is wanted only until then: past it the
  // transfer stops with kErrBodyRead, whatever the body still does.
  std::optional<std::chrono::steady_clock::time_point> bodyBy;

  // Filled while running.
  long status = 0;
  bool answered = false;  // the final answer's headers are complete
  bool judged = false;
  std::vector<std::pair<std::string, std::string>> answerHeaders;
  std::optional<Error> stopped;  // why accept or sink stopped the transfer
  int64_t uploaded = 0;
};

Status judge(Transfer& t) {
  if (t.judged) return Ok();
  t.judged = true;
  if (!t.accept) return Ok();
  return t.accept(t.status, t.answerHeaders);
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new answer (after a 1xx): "HTTP/1.1 200 OK".
    t.answerHeaders.clear();
    t.status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      std::string_view code = line.substr(sp + 1, 3);
      if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        t.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
    }
    return size * n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (t.status < 200) return size * n;
    // The status is judged once the head is in, not at the first body
    // byte: a refusal whose body never comes must not wait for it.
    t.answered = true;
    if (auto s = judge(t); !s) {
      t.stopped = s.error();
      return 0;
    }
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t.answerHeaders.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.answered = true;
  if (auto s = judge(t); !s) {
    t.stopped = s.error();
    return CURL_WRITEFUNC_ERROR;
  }
  if (t.sink) {
    if (auto s = t.sink(std::string_view(data, size * n)); !s) {
      t.stopped = s.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return size * n;
}

size_t onUpload(char* buffer, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t want = size * n;
  int64_t left = t.uploadSize - t.uploaded;
  if (left <= 0) return 0;
  if (static_cast<int64_t>(want) > left) want = static_cast<size_t>(left);
  for (;;) {
    ssize_t got = ::read(t.uploadFd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return CURL_READFUNC_ABORT;  // the file shrank or failed since its digest was taken
    t.uploaded += got;
    return static_cast<size_t>(got);
  }
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.ctx->Done() ? 1 : 0;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// How long one wait for the socket lasts at most, so that a cancellation
// or a body's deadline is seen at once rather than at curl's own pace
// (which looks in about once a second while nothing arrives).
constexpr int kStepMs = 50;

// Runs the transfer to its end; the result as curl_easy_perform gives it.
CURLcode run(CURL* e, Transfer& t) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), e) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), e};
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) break;
    if (t.ctx->Done()) return CURLE_ABORTED_BY_CALLBACK;
    if (t.bodyBy && std::chrono::steady_clock::now() >= *t.bodyBy) {
      t.stopped = Error(kErrBodyRead);
      return CURLE_ABORTED_BY_CALLBACK;
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, kStepMs, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) return msg->data.result;
  }
  return CURLE_FAILED_INIT;
}

// What became of a transfer, before the caller names it.
enum class Outcome { kAnswered, kNoAnswer, kStopped, kBodyBroke };

Outcome perform(Transfer& t, bool loopback) {
  globalInit();
  if (t.ctx->Done()) return Outcome::kNoAnswer;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Outcome::kNoAnswer;
  CURL* e = easy.get();
  Headers headers;
  for (const auto& h : t.headers) {
    if (!headers.Add(h)) return Outcome::kNoAnswer;
  }
  // Never wait for a 100 Continue.
  if (!headers.Add("Expect:")) return Outcome::kNoAnswer;
  bool ok = curl_easy_setopt(e, CURLOPT_URL, t.url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(kExchangeSeconds * 1000)) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t) == CURLE_OK;
  // The bearer key of a plain-HTTP request to the local host must not
  // reach a proxy named in the environment.
  if (loopback) ok = ok && curl_easy_setopt(e, CURLOPT_NOPROXY, "*") == CURLE_OK;
  if (t.uploadFd >= 0) {
    ok = ok && curl_easy_setopt(e, CURLOPT_UPLOAD, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_READFUNCTION, onUpload) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_READDATA, &t) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.uploadSize)) == CURLE_OK;
  } else if (t.method != "GET" || (t.body != nullptr && t.body->has_value())) {
    const std::string* text = t.body != nullptr && t.body->has_value() ? &**t.body : nullptr;
    ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(text != nullptr ? text->size() : 0)) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDS, text != nullptr ? text->data() : "") == CURLE_OK;
  }
  ok = ok && curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str()) == CURLE_OK;
  if (!ok) return Outcome::kNoAnswer;

  CURLcode rc = run(e, t);
  if (t.stopped) return Outcome::kStopped;
  if (t.status == 0 || !t.answered) return Outcome::kNoAnswer;
  // The status and headers are in even when the body broke off: judge them
  // first, as a reader that checks the status before the body would.
  if (auto s = judge(t); !s) {
    t.stopped = s.error();
    return Outcome::kStopped;
  }
  return rc == CURLE_OK ? Outcome::kAnswered : Outcome::kBodyBroke;
}

// The error of a body that broke off after the status had arrived.
Error bodyError(const Context& ctx) {
  if (auto s = ctx.Err(); !s) return s.error();
  return Error(kErrBodyRead);
}

Error httpError(long status) { return Error(kErrHTTP, Format("client: HTTP %ld", status)); }

// The error body of a refused exchange; only `code` is relied on, the text
// is the marketplace's own and may change.
struct refusalBody {
  std::string error;
  std::string code;
};
VEMRA_JSON_FIELDS(refusalBody, VEMRA_F(error), VEMRA_F(code))

// The refusals that a user can act on once they are named, each only on
// the requests where the marketplace can mean it: on any other the code
// says nothing the user could act on, so it stays the bare status. `path`
// is the API path with `*` for one id segment.
struct namedRefusal {
  std::string_view method;
  std::string_view path;
  long status;
  std::string_view code;
  const ErrorCode* error;
};
constexpr namedRefusal kNamedRefusals[] = {
    {"POST", "/qx/v1/deals/*/fund", 409, "deal_funded", &kErrDealFunded},
    {"POST", "/qx/v1/offers/*/accept", 409, "offer_accepted", &kErrOfferAccepted},
    {"POST", "/qx/v1/uploads", 409, "upload_listed", &kErrUploadListed},
    {"POST", "/qx/v1/uploads/*/challenge", 409, "upload_listed", &kErrUploadListed},
    {"GET", "/qx/v1/deals/*/delivery", 409, "key_not_released", &kErrKeyNotReleased},
    {"POST", "/qx/v1/uploads", 403, "keys_not_registered", &kErrKeysNotRegistered},
    {"POST", "/qx/v1/uploads", 422, "other_seller_keys", &kErrOtherSellerKeys},
    {"POST", "/qx/v1/deals/*/release", 422, "other_package", &kErrOtherPackage},
};

// Whether `path` is `pattern`, segment by segment, `*` standing for any
// one non-empty segment.
bool pathIs(std::string_view pattern, std::string_view path) {
  for (;;) {
    size_t p = pattern.find('/'), q = path.find('/');
    std::string_view want = pattern.substr(0, p), have = path.substr(0, q);
    if (want == "*" ? have.empty() : want != have) return false;
    if (p == std::string_view::npos || q == std::string_view::npos) return p == q;
    pattern.remove_prefix(p + 1);
    path.remove_prefix(q + 1);
  }
}

// "client: HTTP %d", named when the body's code is one of kNamedRefusals
// for this request; any other body, or one that is not JSON, leaves the
// status text alone.
Error refusalError(std::string_view method, std::string_view path, long status, std::string_view body) {
  Error http = httpError(status);
  auto said = json::ReadLenient<refusalBody>(body);
  if (!said) return http;
  for (const namedRefusal& r : kNamedRefusals) {
    if (r.status == status && said->code == r.code && r.method == method && pathIs(r.path, path)) {
      return http.Under(*r.error);
    }
  }
  return http;
}

std::optional<std::string_view> header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) found = v;
  }
  return found;
}

// A sink that keeps at most kMaxAnswerBytes.
std::function<Status(std::string_view)> limitedSink(std::string* out) {
  return [out](std::string_view data) -> Status {
    if (data.size() > kMaxAnswerBytes - out->size()) return Fail(kErrTooLarge);
    out->append(data);
    return Ok();
  };
}

// The request headers every exchange carries. The key is checked here, not
// in New: a control byte in it cannot be sent in a header, so the request
// fails as one that got no answer.
std::optional<std::string> authorization(const Client& c) {
  for (uint8_t b : c.key.span()) {
    if (b < 0x20 || b == 0x7f) return std::nullopt;
  }
  return "Authorization: Bearer " + std::string(c.key.view());
}

// The API key leaves memory zeroed with the header lines.
struct RequestHeaders {
  std::vector<std::string>& lines;
  ~RequestHeaders() {
    for (auto& l : lines) Cleanse(l.data(), l.size());
  }
};

// Sends an authorised transfer and names its outcome; `noAnswer` is the
// operation's transport text. The header lines, key included, are zeroed
// on the way out.
Status send(const Client& c, const Context& ctx, Transfer& t, const ErrorCode& noAnswer) {
  RequestHeaders guard{t.headers};
  auto auth = authorization(c);
  if (!auth) return Fail(noAnswer);
  t.headers.insert(t.headers.begin(), std::move(*auth));
  Cleanse(auth->data(), auth->size());
  t.ctx = &ctx;
  switch (perform(t, c.loopback)) {
    case Outcome::kAnswered:
      return Ok();
    case Outcome::kNoAnswer:
      break;
    case Outcome::kStopped:
      return Fail(*t.stopped);
    case Outcome::kBodyBroke:
      return Fail(bodyError(ctx));
  }
  return Fail(noAnswer);
}

// SHA-256 and length of the whole open file, compared with the expected
// ones exactly; the context's error once it is cancelled.
Status digestFile(const Context& ctx, int fd, std::string_view digest, int64_t size) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return Fail(SysError("seek", errno));
  VEMRA_ASSIGN(FdDigest sum, Sha256Fd(ctx, fd));
  if (sum.size != size || HexEncode(sum.sha256) != digest) return Fail(kErrDigestMismatch);
  return Ok();
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of at most 18 decimal digits.
int64_t decimal(std::string_view s) {
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

int number(std::string_view s) { return static_cast<int>(decimal(s)); }

// "/qx/v1/<collection>/<id>" and "/<action>" when given, the id as one
// segment.
Result<std::string> idPath(std::string_view collection, std::string_view id, std::string_view action = {}) {
  VEMRA_ASSIGN(std::string segment, Segment(id));
  std::string path = std::string(kAPIPrefix) + std::string(collection) + "/" + segment;
  if (!action.empty()) path += "/" + std::string(action);
  return path;
}

// POSTs `body` to `path`; the answer, one JSON value, kept raw.
Result<json::Raw> postRaw(const Client& c, const Context& ctx, const std::string& path, const std::string& body) {
  json::Raw answer;
  VEMRA_TRY(JSON(c, ctx, "POST", path, body, &answer));
  return answer;
}

}  // namespace

Result<Client> New(std::string_view market, std::string_view key) {
  std::string text(market);
  // A query or fragment, even an empty one, would swallow the API path.
  if (text.find_first_of("?#") != std::string::npos) return Fail(kErrInvalidMarket);
  Url u = parseUrl(text);
  if (!u) return Fail(kErrInvalidMarket);
  auto scheme = urlPart(u.get(), CURLUPART_SCHEME);
  auto host = urlPart(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return Fail(kErrInvalidMarket);
  std::string lowered = *scheme;
  for (char& ch : lowered) ch = static_cast<char>(ch | 0x20);
  if (lowered != "http" && lowered != "https") return Fail(kErrInvalidMarket);
  // curl reads a host out of "https:///qx" and "http:/127.0.0.1", which
  // have none: the host must stand right after "//".
  std::string_view written = text;
  if (written.size() < scheme->size() || !EqualFold(written.substr(0, scheme->size()), *scheme)) {
    return Fail(kErrInvalidMarket);
  }
  written.remove_prefix(scheme->size());
  if (!written.starts_with("://")) return Fail(kErrInvalidMarket);
  written.remove_prefix(3);
  if (written.empty() || written.front() == '/' || written.front() == '\\') return Fail(kErrInvalidMarket);
  if (urlPart(u.get(), CURLUPART_USER) || urlPart(u.get(), CURLUPART_PASSWORD) ||
      urlPart(u.get(), CURLUPART_OPTIONS) || urlPart(u.get(), CURLUPART_QUERY) ||
      urlPart(u.get(), CURLUPART_FRAGMENT)) {
    return Fail(kErrInvalidMarket);
  }
  if (!key.starts_with(kAPIKeyPrefix) || key.find_first_of("\r\n \t") != std::string_view::npos) {
    return Fail(kErrInvalidMarket);
  }
  bool loopback = false;
  if (lowered == "http") {
    std::string name = *host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    // The host must be written in the URL as it is named: curl reads
    // "127.1" as 127.0.0.1, but only the three names themselves are admitted.
    bool exact = written.size() >= host->size() && EqualFold(written.substr(0, host->size()), *host);
    if (!exact || (name != "localhost" && name != "127.0.0.1" && name != "::1")) return Fail(kErrHTTPSRequired);
    loopback = true;
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  return Client{.base_url = std::move(text), .key = SecretBytes(key), .loopback = loopback};
}

Result<std::string> Segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return Fail(kErrInvalidID);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::string> Exchange(const Client& c, const Context& ctx, std::string_view method, std::string_view path,
                             const std::optional<std::string>& body) {
  if (!path.starts_with("/") || path.starts_with("//")) return Fail(kErrRelativePath);
  Transfer t;
  t.method = std::string(method);
  t.url = c.base_url + std::string(path);
  // Without a content type curl would label a POST as a form.
  t.headers.push_back(method == "GET" ? "Content-Type:" : "Content-Type: application/json");
  t.body = &body;
  std::string answer;
  long refused = 0;
  t.accept = [&refused, &t](long status, const auto&) -> Status {
    if (status < 200 || status > 299) {
      refused = status;
      t.bodyBy = std::chrono::steady_clock::now() + kRefusalBodyWait;
    }
    return Ok();
  };
  auto accepted = limitedSink(&answer);
  // A refusal's body is read only for its error code, and only so far and
  // so long: a longer or slower one stops the transfer and leaves the
  // status text alone, so that a refusal ends as fast as its head comes.
  t.sink = [&](std::string_view data) -> Status {
    if (refused == 0) return accepted(data);
    if (data.size() > kMaxRefusalBytes - answer.size()) return Fail(httpError(refused));
    answer.append(data);
    return Ok();
  };
  Status sent = send(c, ctx, t, kErrTransport);
  if (refused != 0) return Fail(refusalError(method, path, refused, sent ? answer : std::string()));
  VEMRA_TRY(sent);
  return answer;
}

Status JSON(const Client& c, const Context& ctx, std::string_view method, std::string_view path,
            const std::optional<std::string>& body) {
  VEMRA_TRY(Exchange(c, ctx, method, path, body));
  return Ok();
}

Result<std::string> Me(const Client& c, const Context& ctx) {
  Identity id;
  VEMRA_TRY(JSON(c, ctx, "GET", "/qx/v1/me", std::nullopt, &id));
  if (id.party_id.empty()) return Fail(kErrMissingIdentity);
  return id.party_id;
}

Result<DeclarationIdentity> GetDeclarationIdentity(const Client& c, const Context& ctx) {
  DeclarationIdentity id;
  VEMRA_TRY(JSON(c, ctx, "GET", "/qx/v1/me", std::nullopt, &id));
  if (id.party_id.empty()) return Fail(kErrMissingIdentity);
  return id;
}

namespace {

Status normalizeDeal(Deal& d) {
  VEMRA_ASSIGN(d.created_at, NormalizeTime(d.created_at));
  VEMRA_ASSIGN(d.updated_at, NormalizeTime(d.updated_at));
  return Ok();
}

struct dealList {
  std::optional<std::vector<Deal>> deals;
};
VEMRA_JSON_FIELDS(dealList, VEMRA_F(deals))

}  // namespace

Result<Deal> GetDeal(const Client& c, const Context& ctx, std::string_view id) {
  VEMRA_ASSIGN(std::string path, idPath("deals", id));
  Deal d;
  VEMRA_TRY(JSON(c, ctx, "GET", path, std::nullopt, &d));
  VEMRA_TRY(normalizeDeal(d));
  return d;
}

Result<std::optional<std::vector<Deal>>> Deals(const Client& c, const Context& ctx) {
  dealList list;
  VEMRA_TRY(JSON(c, ctx, "GET", "/qx/v1/deals", std::nullopt, &list));
  if (list.deals) {
    for (Deal& d : *list.deals) VEMRA_TRY(normalizeDeal(d));
  }
  return std::move(list.deals);
}

Result<DeclarationState> DeclarationStatus(const Client& c, const Context& ctx) {
  DeclarationState s;
  VEMRA_TRY(JSON(c, ctx, "GET", "/qx/v1/kyc/status", std::nullopt, &s));
  return s;
}

Result<DeclarationText> GetDeclarationText(const Client& c, const Context& ctx) {
  DeclarationText t;
  VEMRA_TRY(JSON(c, ctx, "GET", "/qx/v1/kyc/declaration-text", std::nullopt, &t));
  return t;
}

Result<DeclarationState> Declare(const Client& c, const Context& ctx, std::string_view text,
                                 std::string_view envelope) {
  DeclarationRequest req{.declaration_text = std::string(text), .declaration_dsse = {std::string(envelope)}};
  VEMRA_ASSIGN(std::string body, json::TryWrite(req));
  DeclarationState s;
  VEMRA_TRY(JSON(c, ctx, "POST", "/qx/v1/kyc/declaration", body, &s));
  return s;
}

Result<json::Raw> RegisterKeys(const Client& c, const Context& ctx, const format::PublicKeys& keys) {
  VEMRA_ASSIGN(std::string body, json::TryWrite(keys));
  return postRaw(c, ctx, "/qx/v1/keys", body);
}

Result<json::Raw> Offer(const Client& c, const Context& ctx, std::string_view listing, const OfferBody& body) {
  VEMRA_ASSIGN(std::string path, idPath("listings", listing, "offers"));
  VEMRA_ASSIGN(std::string text, json::TryWrite(body));
  return postRaw(c, ctx, path, text);
}

Result<json::Raw> AcceptOffer(const Client& c, const Context& ctx, std::string_view offer) {
  VEMRA_ASSIGN(std::string path, idPath("offers", offer, "accept"));
  return postRaw(c, ctx, path, "{}");
}

Result<json::Raw> FundDeal(const Client& c, const Context& ctx, std::string_view deal) {
  VEMRA_ASSIGN(std::string path, idPath("deals", deal, "fund"));
  return postRaw(c, ctx, path, "{}");
}

Result<UploadTicket> Upload(const Client& c, const Context& ctx, const UploadRecord& record) {
  VEMRA_ASSIGN(std::string body, json::TryWrite(record));
  UploadTicket ticket;
  VEMRA_TRY(JSON(c, ctx, "POST", "/qx/v1/uploads", body, &ticket));
  return ticket;
}

Status SendChallengeAnswers(const Client& c, const Context& ctx, std::string_view upload,
                            const ChallengeAnswers& answers) {
  VEMRA_ASSIGN(std::string path, idPath("uploads", upload, "challenge"));
  VEMRA_ASSIGN(std::string body, json::TryWrite(answers));
  return JSON(c, ctx, "POST", path, body);
}

Result<UploadState> UploadSealedData(const Client& c, const Context& ctx, std::string_view upload,
                                     std::string_view file, std::string_view digest, int64_t size) {
  VEMRA_ASSIGN(std::string path, idPath("uploads", upload, "ciphertext"));
  UploadState state;
  VEMRA_TRY(UploadResponse(c, ctx, path, file, digest, size, &state));
  return state;
}

Result<json::Raw> Release(const Client& c, const Context& ctx, std::string_view deal, const ReleaseRequest& request) {
  VEMRA_ASSIGN(std::string path, idPath("deals", deal, "release"));
  VEMRA_ASSIGN(std::string body, json::TryWrite(request));
  return postRaw(c, ctx, path, body);
}

Result<Delivery> GetDelivery(const Client& c, const Context& ctx, std::string_view deal) {
  VEMRA_ASSIGN(std::string path, idPath("deals", deal, "delivery"));
  Delivery d;
  VEMRA_TRY(JSON(c, ctx, "GET", path, std::nullopt, &d));
  return d;
}

Result<std::string> SealedDataPath(std::string_view deal) { return idPath("deals", deal, "ciphertext"); }

Result<std::string> UploadFile(const Client& c, const Context& ctx, std::string_view path, std::string_view file,
                               std::string_view digest, int64_t size) {
  if (!path.starts_with(kAPIPrefix)) return Fail(kErrUploadPath);
  VEMRA_ASSIGN(UniqueFd fd, files::OpenRegularFile(file));
  if (auto checked = digestFile(ctx, fd.get(), digest, size); !checked) {
    // An interrupt while the file is checked ends the upload as one during
    // the transfer does.
    if (ctx.Done()) return Fail(kErrUploadTransport);
    return Fail(checked.error());
  }
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return Fail(SysError("seek", errno));

  Transfer t;
  t.method = "PUT";
  t.url = c.base_url + std::string(path);
  t.headers.push_back("Content-Type: application/octet-stream");
  t.uploadFd = fd.get();
  t.uploadSize = size;
  std::string answer;
  t.accept = [](long status, const auto&) -> Status {
    if (status != 200) return Fail(httpError(status));
    return Ok();
  };
  t.sink = limitedSink(&answer);
  VEMRA_TRY(send(c, ctx, t, kErrUploadTransport));
  return answer;
}

Status Download(const Client& c, const Context& ctx, std::string_view path, std::string_view file,
                std::string_view digest, int64_t size) {
  if (size < 0 || !path.starts_with(kAPIPrefix) || path.find("://") != std::string_view::npos) {
    return Fail(kErrInvalidDownload);
  }
  // The target is a private file: its folders judged, no link followed,
  // created 0600 when missing.
  VEMRA_ASSIGN(UniqueFd fd, files::OpenOrCreatePrivateFile(file));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", errno));

  int64_t have = st.st_size;
  if (have > size) return Fail(kErrOversizedPartial);
  if (have == size) return digestFile(ctx, fd.get(), digest, size);

  Transfer t;
  t.method = "GET";
  t.url = c.base_url + std::string(path);
  if (have > 0) t.headers.push_back(Format("Range: bytes=%lld-", static_cast<long long>(have)));
  int64_t written = 0;
  const int out = fd.get();
  t.accept = [&](long status, const std::vector<std::pair<std::string, std::string>>& headers) -> Status {
    if (status == 200) {
      // An empty file is not truncated: on ext4 a truncation to 0 makes the
      // close write the whole new content back and wait for it (0.3 s for
      // 540 MB), on every download and on every interrupted one.
      if (have > 0 && ::ftruncate(out, 0) != 0) return Fail(SysError("truncate", errno));
      have = 0;
    } else if (status == 206) {
      auto range = header(headers, "Content-Range");
      std::string want = Format("bytes %lld-%lld/%lld", static_cast<long long>(have),
                                static_cast<long long>(size - 1), static_cast<long long>(size));
      if (!range || *range != want) return Fail(kErrContentRange);
    } else {
      return Fail(httpError(status));
    }
    if (auto length = header(headers, "Content-Length")) {
      if (!digits(*length) || length->size() > 18 || decimal(*length) != size - have) {
        return Fail(kErrResponseSize);
      }
    }
    return Ok();
  };
  t.sink = [&](std::string_view data) -> Status {
    // Read at most the remaining length plus one byte.
    if (static_cast<int64_t>(data.size()) > size - have - written) return Fail(kErrTruncated);
    while (!data.empty()) {
      ssize_t n = ::pwrite(out, data.data(), data.size(), static_cast<off_t>(have + written));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SysError("write", errno));
      written += n;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  };
  VEMRA_TRY(send(c, ctx, t, kErrDownloadTransport));
  if (written != size - have) return Fail(kErrTruncated);
  return digestFile(ctx, out, digest, size);
}

Result<std::string> NormalizeTime(std::string_view s) {
  if (s.empty()) return std::string("0001-01-01T00:00:00Z");
  // YYYY-MM-DDTHH:MM:SS[.F+](Z|+HH:MM|-HH:MM)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return Fail(kErrInvalidTime);
  }
  std::string_view y = s.substr(0, 4), mo = s.substr(5, 2), d = s.substr(8, 2), h = s.substr(11, 2),
                   mi = s.substr(14, 2), se = s.substr(17, 2);
  if (!digits(y) || !digits(mo) || !digits(d) || !digits(h) || !digits(mi) || !digits(se)) {
    return Fail(kErrInvalidTime);
  }
  int year = number(y), month = number(mo), day = number(d);
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
      number(h) > 23 || number(mi) > 59 || number(se) > 59) {
    return Fail(kErrInvalidTime);
  }
  std::string out(s.substr(0, 19));
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return Fail(kErrInvalidTime);
    std::string frac(s.substr(start, std::min<size_t>(i - start, 9)));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
  }
  std::string_view zone = s.substr(i);
  if (zone == "Z") {
    out += "Z";
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && digits(zone.substr(1, 2)) &&
             digits(zone.substr(4, 2)) && number(zone.substr(1, 2)) <= 23 && number(zone.substr(4, 2)) <= 59) {
    out += zone == "+00:00" || zone == "-00:00" ? std::string("Z") : std::string(zone);
  } else {
    return Fail(kErrInvalidTime);
  }
  return out;
}

}  // namespace vemra::client
