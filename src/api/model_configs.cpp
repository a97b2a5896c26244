// Model endpoint configurations (the key sealed at rest and never shown) and
// the route of their live test (models/endpoint_test.hpp runs it).
#include "api/model_configs.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "api/frame.hpp"
#include "api/replies.hpp"
#include "platform/http_client.hpp"
#include "platform/strings.hpp"
#include "security/secrets.hpp"
#include "store/projects.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"

namespace tarsen::api {
namespace {

constexpr std::string_view kConfigPrefix = "/api/model-configs/";
constexpr std::string_view kMaskedKey = "********";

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
  if (Result<http::URLParts> u = http::ParseURL(url)) return u->has_user_info();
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
  if (!models::validModelProtocol(req.protocol)) return Err(invalid("unsupported model protocol"));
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
  if (!models::validModelProtocol(m.protocol)) return Err(invalid("unsupported model protocol"));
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

}  // namespace

// ---- protocols and views ----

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

// ---- handlers ----

void handleModelConfigsMeta(Frame& f, ResponseWriter& w, const Request& r) {
  if (!f.require(w, r)) return;
  if (r.method != "GET") return methodNotAllowed(w);
  json::array protocols;
  for (const models::ModelProtocol& p : models::modelProtocols()) {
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
  models::ModelConfigTestResult result = models::testModelConfig(secrets, *m, w.ClientGoneToken());
  writeJSON(w, result.ok ? 200 : 502, models::toJSON(result));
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
