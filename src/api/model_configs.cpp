// Model endpoint configurations (the key sealed at rest and never shown) and
// the live test that sends a one-token "ping" to an endpoint.
#include "api/model_configs.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "api/frame.hpp"
#include "api/replies.hpp"
#include "platform/curl.hpp"
#include "platform/strings.hpp"
#include "security/secrets.hpp"
#include "store/projects.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"

namespace tarsen::api {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kConfigPrefix = "/api/model-configs/";
constexpr std::string_view kMaskedKey = "********";
constexpr std::string_view kDefaultTestModel = "test";
constexpr std::string_view kAnthropicVersion = "2023-06-01";
constexpr std::string_view kChatCompletions = "openai-chatcompletions";
constexpr std::string_view kResponses = "openai-responses";
constexpr std::string_view kAnthropicMessages = "anthropic-messages";

Error invalid(std::string_view message) { return Error{std::string(message), ErrorKind::invalid}; }

// ---- request bodies ----

// The body of create, replace and test. `api_key` is tri-state: absent or
// null keeps the stored key. `headers` counts as sent only as an object.
struct modelConfigRequest {
  static constexpr std::string_view kJSONName = "modelConfigRequest";
  std::string uid, name, protocol, base_url, model, headers_json;
  std::optional<std::string> api_key;
  std::optional<json::object> headers;
  bool is_default = false;
  bool shape_ok = true;  // api_key and headers had the types they must have

  void readFields(json::FieldReader& f) {
    f.String("uid", uid)
        .String("name", name)
        .String("protocol", protocol)
        .String("base_url", base_url)
        .String("model", model)
        .String("headers_json", headers_json)
        .Bool("is_default", is_default);
    if (const json::value* k = f.Find("api_key"); k != nullptr && !k->is_null()) {
      if (k->is_string()) {
        api_key = std::string(k->get_string());
      } else {
        shape_ok = false;
      }
    }
    if (const json::value* h = f.Find("headers"); h != nullptr && !h->is_null()) {
      if (!h->is_object()) {
        shape_ok = false;
        return;
      }
      for (const auto& kv : h->get_object()) {
        if (!kv.value().is_string() && !kv.value().is_null()) shape_ok = false;
      }
      headers = h->get_object();
    }
  }
};

Result<modelConfigRequest> decodeModelConfigRequest(const Request& r) {
  NilWriter nil;
  modelConfigRequest req;
  if (!decode(nil, r, req) || !req.shape_ok) return Err(invalid("invalid json"));
  return req;
}

// A headers object as stored: keys sorted, a null member as "".
std::string headersText(const json::object& headers) {
  json::object o;
  for (const auto& kv : headers) {
    o[kv.key()] = kv.value().is_string() ? kv.value() : json::value("");
  }
  json::SortKeys(o);
  return json::Write(o);
}

std::string newModelConfigUID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("mc-{}", ns);
}

bool isAdmin(ResponseWriter& w, const store::User& u) {
  if (u.role == store::kRoleAdmin) return true;
  writeErrorText(w, 403, "Admin role required");
  return false;
}

// Whether the URL names a user or a password before its host. Text that
// curl does not take for a URL is read as written: an "@" in what follows
// "//" up to the path.
bool carriesUserInfo(std::string_view url) {
  CurlURL u;
  if (u && url.find('\0') == std::string_view::npos &&
      curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK) {
    return !u.part(CURLUPART_USER).empty() || !u.part(CURLUPART_PASSWORD).empty();
  }
  const size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return false;
  std::string_view authority = url.substr(slashes + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

// The body applied over an existing record (the empty one for a create).
Result<store::ModelConfig> modelConfigFromRequest(security::Secrets& secrets, const Request& r,
                                                  store::ModelConfig m) {
  TRY_ASSIGN(modelConfigRequest req, decodeModelConfigRequest(r));
  if (m.uid.empty()) m.uid = std::string(TrimUnicodeSpace(req.uid));
  if (m.uid.empty()) m.uid = newModelConfigUID();
  m.name = std::string(TrimUnicodeSpace(req.name));
  m.protocol = std::string(TrimUnicodeSpace(req.protocol));
  m.base_url = std::string(TrimUnicodeSpace(req.base_url));
  m.model = std::string(TrimUnicodeSpace(req.model));
  m.is_default = req.is_default;
  if (m.name.empty() || m.protocol.empty() || m.base_url.empty()) {
    return Err(invalid("name, protocol and base_url are required"));
  }
  // The protocol is an exact id: one sent with blanks around it is not one.
  if (!validModelProtocol(req.protocol)) return Err(invalid("unsupported model protocol"));
  // Every reader of the list, View users too, would see the login.
  if (carriesUserInfo(m.base_url)) return Err(invalid("base_url must not carry user info"));
  TRY(checkTextBounds({nameText("model config uid", m.uid), nameText("model config name", m.name),
                       nameText("model", m.model), descriptionText("base_url", m.base_url)}));
  // Header text is kept as sent; whether it parses matters only at test time.
  if (!req.headers_json.empty()) {
    m.headers_json = req.headers_json;
  } else if (req.headers) {
    m.headers_json = headersText(*req.headers);
  }
  if (m.headers_json.empty()) m.headers_json = "{}";
  if (req.api_key) {
    TRY_ASSIGN(m.api_key_encrypted, secrets.encrypt(*req.api_key));
  }
  return m;
}

// The configuration a test runs with: the stored one named by uid (if any)
// with the body's non-empty values over it. Nothing is saved.
Result<store::ModelConfig> modelConfigTestPayload(store::Store& store, security::Secrets& secrets,
                                                  const Request& r) {
  TRY_ASSIGN(modelConfigRequest req, decodeModelConfigRequest(r));
  store::ModelConfig m;
  std::string_view uid = TrimUnicodeSpace(req.uid);
  if (!uid.empty()) {
    TRY_ASSIGN(m, store.settings().GetModelConfigByUID(uid));
  }
  // The stored key and headers were given for the stored endpoint: a test
  // aimed elsewhere carries them only when the request brings its own.
  if (!req.base_url.empty() && joinURLPath(req.base_url, "") != joinURLPath(m.base_url, "")) {
    if (!req.api_key) m.api_key_encrypted.clear();
    m.headers_json = "{}";
  }
  if (!req.name.empty()) m.name = req.name;
  if (!req.protocol.empty()) m.protocol = req.protocol;
  if (!req.base_url.empty()) m.base_url = req.base_url;
  if (!req.model.empty()) m.model = req.model;
  if (!req.headers_json.empty()) {
    m.headers_json = req.headers_json;
  } else if (req.headers) {
    m.headers_json = headersText(*req.headers);
  }
  if (req.api_key) {
    TRY_ASSIGN(m.api_key_encrypted, secrets.encrypt(*req.api_key));
  }
  if (m.protocol.empty() || m.base_url.empty()) {
    return Err(invalid("protocol and base_url are required"));
  }
  if (!validModelProtocol(m.protocol)) return Err(invalid("unsupported model protocol"));
  return m;
}

std::string maskedHeadersText(std::string_view text) {
  if (TrimUnicodeSpace(text).empty()) return std::string(text);
  Result<json::value> v = json::DecodeFirst(text);
  if (!v || !v->is_object()) return std::string(kMaskedHeaderValue);
  json::object o;
  for (const auto& kv : v->get_object()) o[kv.key()] = kMaskedHeaderValue;
  json::SortKeys(o);
  return json::Write(o);
}

// ---- the live test's HTTP exchange ----

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isHTTPToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

bool breaksHeader(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Headers the transport owns; a configuration may not set them.
bool transportHeader(std::string_view name) {
  for (std::string_view h : {"Host", "Content-Length", "Transfer-Encoding", "Connection"}) {
    if (EqualFoldASCII(name, h)) return true;
  }
  return false;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

void setHeader(HeaderList& headers, std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& e) { return EqualFoldASCII(e.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

// What a test sends to the endpoint's own origin, and what it sends after a
// redirect elsewhere: there the key and every configured header stay behind.
struct TestHeaders {
  HeaderList own;
  HeaderList foreign;
};

Result<TestHeaders> testHeaders(const store::ModelConfig& m, std::string_view key) {
  TestHeaders out;
  out.foreign.emplace_back("Content-Type", "application/json");
  if (!key.empty()) {
    if (breaksHeader(key)) return Err(invalid("api key contains CR, LF or NUL; nothing was sent"));
    if (m.protocol == kAnthropicMessages) {
      out.foreign.emplace_back("anthropic-version", std::string(kAnthropicVersion));
      out.own = out.foreign;
      setHeader(out.own, "x-api-key", std::string(key));
    } else {
      out.own = out.foreign;
      setHeader(out.own, "Authorization", fmt::format("Bearer {}", key));
    }
  } else {
    out.own = out.foreign;
  }
  for (auto& [name, value] : parseHeaderJSON(m.headers_json)) {
    if (!isHTTPToken(name) || transportHeader(name)) continue;
    if (breaksHeader(value)) {
      return Err(
          invalid(fmt::format("header {} value contains CR, LF or NUL; nothing was sent", name)));
    }
    setHeader(out.own, std::move(name), std::move(value));
  }
  return out;
}

// "scheme://host:port" in lower case, or "" when the URL does not parse.
std::string originOf(const std::string& url) {
  CurlURL u;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  return ToLowerASCII(fmt::format("{}://{}:{}", u.part(CURLUPART_SCHEME), u.part(CURLUPART_HOST),
                                  u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT)));
}

// Why the URL cannot be requested, or nullopt when it can.
std::optional<std::string> unusableURL(const std::string& url) {
  CurlURL u;
  if (!u) return "out of memory";
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc));
  std::string scheme = ToLowerASCII(u.part(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return fmt::format("unsupported protocol scheme \"{}\"", scheme);
  }
  return std::nullopt;
}

// One request and what came back of it.
struct Exchange {
  std::stop_token cancel;
  int status = 0;
  std::string reason;
  bool headers_done = false;  // the final status and its headers arrived
  std::string body;           // at most kModelTestBodyBytes
  bool body_cut = false;      // the rest of the body was refused on purpose
  std::string redirect_url;
  CURLcode rc = CURLE_OK;
  std::string error;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 204 No Content": a new response (after 1xx ones) begins.
    x->headers_done = false;
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    rest = TrimASCIISpace(rest);
    size_t sp = rest.find(' ');
    std::string_view code = rest.substr(0, sp);
    x->status = 0;
    for (char c : code) {
      if (c < '0' || c > '9' || x->status > 999) break;
      x->status = x->status * 10 + (c - '0');
    }
    x->reason = sp == std::string_view::npos ? "" : std::string(TrimASCIISpace(rest.substr(sp)));
    // The reason phrase goes into the test's message: a peer's control
    // characters (a bare CR) are not passed on.
    std::erase_if(x->reason, [](char c) {
      return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
    });
  } else if (TrimASCIISpace(line).empty() && x->status >= 200) {
    x->headers_done = true;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  size_t room = kModelTestBodyBytes - x->body.size();
  if (n <= room) {
    x->body.append(data, n);
    return n;
  }
  // Enough has been read: refusing the rest ends the transfer without
  // receiving a large body.
  x->body.append(data, room);
  x->body_cut = true;
  return 0;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->cancel.stop_requested() ? 1 : 0;
}

struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Exchange perform(const std::string& url, bool post, const std::string& body,
                 const HeaderList& headers, std::chrono::milliseconds budget,
                 std::stop_token cancel) {
  Exchange x;
  x.cancel = cancel;
  CurlEasy curl;
  if (!curl) {
    x.rc = CURLE_FAILED_INIT;
    x.error = "cannot create an HTTP client";
    return x;
  }
  std::unique_ptr<curl_slist, CurlListDeleter> list;
  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : fmt::format("{}: {}", name, value);
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) {
      x.rc = CURLE_OUT_OF_MEMORY;
      x.error = "out of memory";
      return x;
    }
    // The old head is the start of `next`, which now owns it.
    (void)list.release();
    list.reset(next);
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, budget.count())));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  x.rc = curl_easy_perform(c);
  if (x.rc != CURLE_OK) x.error = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(x.rc);
  long code = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0) {
    x.status = static_cast<int>(code);
  }
  char* location = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    x.redirect_url = location;
  }
  return x;
}

bool followedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---- protocols and views ----

const std::vector<ModelProtocol>& modelProtocols() {
  static const std::vector<ModelProtocol> protocols = {
      {kChatCompletions, "OpenAI Chat Completions", "/chat/completions"},
      {kResponses, "OpenAI Responses", "/v1/responses"},
      {kAnthropicMessages, "Anthropic Messages", "/v1/messages"},
  };
  return protocols;
}

bool validModelProtocol(std::string_view id) {
  const auto& all = modelProtocols();
  return std::any_of(all.begin(), all.end(), [&](const ModelProtocol& p) { return p.id == id; });
}

json::value publicModelConfig(const store::ModelConfig& m, bool mask_headers) {
  bool has_key = !TrimUnicodeSpace(m.api_key_encrypted).empty();
  json::object o{
      {"api_key_masked", has_key ? kMaskedKey : ""},
      {"base_url", m.base_url},
      {"created_at", FormatRFC3339(m.created_at)},
      {"has_api_key", has_key},
      {"headers_json", mask_headers ? maskedHeadersText(m.headers_json) : m.headers_json},
      {"id", m.id},
      {"is_default", m.is_default},
      {"model", m.model},
      {"name", m.name},
      {"protocol", m.protocol},
      {"uid", m.uid},
      {"updated_at", FormatRFC3339(m.updated_at)},
  };
  return o;
}

ModelTestCall modelTestRequest(const store::ModelConfig& m) {
  std::string model = m.model.empty() ? std::string(kDefaultTestModel) : m.model;
  std::string_view path = modelProtocols().front().test_path;
  for (const ModelProtocol& p : modelProtocols()) {
    if (p.id == m.protocol) path = p.test_path;
  }
  json::object payload;
  if (m.protocol == kResponses) {
    payload = {{"input", "ping"}, {"max_output_tokens", 1}, {"model", model}};
  } else {
    payload = {{"max_tokens", 1},
               {"messages", json::array{json::object{{"content", "ping"}, {"role", "user"}}}},
               {"model", model}};
  }
  return {joinURLPath(m.base_url, path), json::Write(payload)};
}

std::vector<std::pair<std::string, std::string>> parseHeaderJSON(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  if (TrimUnicodeSpace(text).empty()) return out;
  Result<json::value> v = json::DecodeFirst(text);
  if (!v || !v->is_object()) return out;
  for (const auto& kv : v->get_object()) {
    std::string value = kv.value().is_string() ? std::string(kv.value().get_string()) : "";
    out.emplace_back(std::string(kv.key()), std::move(value));
  }
  return out;
}

json::value toJSON(const ModelConfigTestResult& r) {
  json::object o{{"endpoint", r.endpoint}, {"message", r.message}, {"ok", r.ok}};
  if (r.status) o["status"] = *r.status;
  json::SortKeys(o);
  return o;
}

ModelConfigTestResult testModelConfig(security::Secrets& secrets, const store::ModelConfig& m,
                                      std::stop_token cancel, std::chrono::milliseconds deadline) {
  ModelConfigTestResult result;
  Result<std::string> key = secrets.decrypt(m.api_key_encrypted);
  if (!key) {
    result.message = key.error().text();
    return result;
  }
  ModelTestCall call = modelTestRequest(m);
  result.endpoint = call.endpoint;
  const Clock::time_point until = Clock::now() + deadline;
  if (std::optional<std::string> bad = unusableURL(call.endpoint)) {
    result.message = *bad;
    return result;
  }
  Result<TestHeaders> headers = testHeaders(m, *key);
  if (!headers) {
    result.message = headers.error().text();
    return result;
  }
  const std::string origin = originOf(call.endpoint);
  std::string url = call.endpoint;
  bool post = true;
  for (int redirects = 0;; ++redirects) {
    bool own_origin = !origin.empty() && originOf(url) == origin;
    HeaderList send = own_origin ? headers->own : headers->foreign;
    // Without a body there is no content to describe.
    if (!post) {
      std::erase_if(send, [](const auto& h) { return EqualFoldASCII(h.first, "Content-Type"); });
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    Exchange x;
    if (left.count() <= 0) {
      x.rc = CURLE_OPERATION_TIMEDOUT;
      x.error = "the test's deadline passed";
    } else {
      x = perform(url, post, call.payload, send, left, cancel);
    }
    // A read error after the status arrived is not a failure of the call:
    // the status decides.
    bool answered = x.rc == CURLE_OK || x.body_cut || x.headers_done;
    if (!answered) {
      result.message = fmt::format("Post \"{}\": {}", url, x.error);
      return result;
    }
    if (followedRedirect(x.status) && !x.redirect_url.empty()) {
      if (redirects + 1 > kModelTestMaxRedirects) {
        result.message = fmt::format("Post \"{}\": stopped after {} redirects", x.redirect_url,
                                     kModelTestMaxRedirects);
        return result;
      }
      // 307 and 308 repeat the request; the others turn it into a GET.
      if (x.status != 307 && x.status != 308) post = false;
      url = x.redirect_url;
      continue;
    }
    std::string reason = x.reason.empty() ? std::string(http::StatusText(x.status)) : x.reason;
    std::string status_line = fmt::format("{} {}", x.status, reason);
    if (x.status >= 200 && x.status <= 399) {
      result.ok = true;
      result.message = status_line;
      return result;
    }
    std::string_view body = TrimUnicodeSpace(x.body);
    result.message = body.empty() ? status_line : std::string(body);
    result.status = x.status;
    return result;
  }
}

// ---- handlers ----

void handleModelConfigsMeta(Frame& f, ResponseWriter& w, const Request& r) {
  if (!f.require(w, r)) return;
  if (r.method != "GET") return methodNotAllowed(w);
  json::array protocols;
  for (const ModelProtocol& p : modelProtocols()) {
    protocols.push_back(json::object{{"id", p.id}, {"label", p.label}});
  }
  writeJSON(w, 200, json::object{{"protocols", std::move(protocols)}});
}

void handleModelConfigTest(Frame& f, store::Store& store, security::Secrets& secrets,
                           ResponseWriter& w, const Request& r) {
  if (!f.require(w, r, store::kRoleAdmin)) return;
  if (r.method != "POST") return methodNotAllowed(w);
  Result<store::ModelConfig> m = modelConfigTestPayload(store, secrets, r);
  if (!m) return writeError(w, 400, m.error());
  ModelConfigTestResult result = testModelConfig(secrets, *m, w.ClientGoneToken());
  writeJSON(w, result.ok ? 200 : 502, toJSON(result));
}

void handleModelConfigs(Frame& f, store::Store& store, security::Secrets& secrets,
                        ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = f.require(w, r);
  if (!user) return;
  if (r.method == "GET") {
    Result<std::vector<store::ModelConfig>> list = store.settings().ListModelConfigs();
    if (!list) return writeError(w, list.error());
    // Header values may carry credentials of their own.
    bool mask = user->role != store::kRoleAdmin;
    json::array out;
    for (const auto& m : *list) out.push_back(publicModelConfig(m, mask));
    return writeJSON(w, 200, out);
  }
  if (r.method != "POST") return methodNotAllowed(w);
  if (!isAdmin(w, *user)) return;
  Result<store::ModelConfig> m = modelConfigFromRequest(secrets, r, store::ModelConfig{});
  // Any refused save answers 400, a missing row or a database failure included.
  if (!m) return writeError(w, 400, m.error());
  Result<store::ModelConfig> saved = store.settings().SaveModelConfig(*m);
  if (!saved) return writeError(w, 400, saved.error());
  writeJSON(w, 201, publicModelConfig(*saved, false));
}

Opened<ModelConfigScope> handleModelConfig(Frame& f, ResponseWriter& w, const Request& r) {
  if (!f.require(w, r, store::kRoleAdmin)) return std::nullopt;
  const std::vector<PathPart> parts = rawParts(subtreeRest(r.path, kConfigPrefix));
  if (parts[0]->empty()) {
    notFoundText(w);
    return std::nullopt;
  }
  Result<std::string> uid = decodeSegment(*parts[0]);
  if (!uid) {
    writeErrorText(w, 400, "invalid model config uid");
    return std::nullopt;
  }
  return SubtreeOpening<ModelConfigScope>{matchSubtree(modelConfigRoutes(), parts),
                                          ModelConfigScope{std::move(*uid)}};
}

void updateModelConfig(store::Store& store, security::Secrets& secrets, ResponseWriter& w,
                       const Request& r, const ModelConfigScope& scope) {
  Result<store::ModelConfig> stored = store.settings().GetModelConfigByUID(scope.uid);
  if (!stored) return writeError(w, 404, stored.error());
  Result<store::ModelConfig> m = modelConfigFromRequest(secrets, r, *stored);
  if (!m) return writeError(w, 400, m.error());
  m->id = stored->id;
  // Any refused save answers 400, a missing row or a database failure included.
  m->uid = stored->uid;
  Result<store::ModelConfig> saved = store.settings().SaveModelConfig(*m);
  if (!saved) return writeError(w, 400, saved.error());
  writeJSON(w, 200, publicModelConfig(*saved, false));
}

namespace {

void answerChange(ResponseWriter& w, const Status& st) {
  if (!st) return writeError(w, 404, st.error());
  writeJSON(w, 200, okResponse());
}

}  // namespace

void deleteModelConfig(store::Store& store, ResponseWriter& w, const Request&,
                       const ModelConfigScope& scope) {
  answerChange(w, store.settings().DeleteModelConfig(scope.uid));
}

void setDefaultModelConfig(store::Store& store, ResponseWriter& w, const Request&,
                           const ModelConfigScope& scope) {
  answerChange(w, store.settings().SetDefaultModelConfig(scope.uid));
}

void clearModelConfigAPIKey(store::Store& store, ResponseWriter& w, const Request&,
                            const ModelConfigScope& scope) {
  answerChange(w, store.settings().ClearModelConfigAPIKey(scope.uid));
}

}  // namespace tarsen::api
