/*
 * Sends one minimal POST to a configured model endpoint and reports whether it answered.
 * testModelConfig decrypts the key, takes the URL and payload from modelTestRequest, lets
 * setTestHeaders add the key and the configured headers, and only then sends, so a failure in an
 * earlier step means that no request went out. Failures come back as a message with ok left false,
 * not as an error. The protocol table supplies the path, and the protocol id also decides the
 * payload's shape and how the key is carried.
 */
#include "models/endpoint_test.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "platform/strings.hpp"
#include "security/secrets.hpp"

namespace tarsen::models {
namespace {

constexpr std::string_view kDefaultTestModel = "test";
constexpr std::string_view kAnthropicVersion = "2023-06-01";
constexpr std::string_view kChatCompletions = "openai-chatcompletions";
constexpr std::string_view kResponses = "openai-responses";
constexpr std::string_view kAnthropicMessages = "anthropic-messages";

Error invalid(std::string_view message) { return Error{std::string(message), ErrorKind::invalid}; }

// Headers the transport owns; a configuration may not set them.
bool transportHeader(std::string_view name) {
  for (std::string_view h : {"Host", "Content-Length", "Transfer-Encoding", "Connection"}) {
    if (EqualFoldASCII(name, h)) return true;
  }
  return false;
}

// The test's headers: the content type (and the Anthropic version) to every
// URL, the key and every configured header to the endpoint's origin only.
Status setTestHeaders(const store::ModelConfig& m, std::string_view key, http::ClientRequest& req) {
  req.headers.emplace_back("Content-Type", "application/json");
  if (!key.empty()) {
    if (http::BreaksHeader(key))
      return Err(invalid("api key contains CR, LF or NUL; nothing was sent"));
    if (m.protocol == kAnthropicMessages) {
      req.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
      req.origin_headers.emplace_back("x-api-key", std::string(key));
    } else {
      req.auth.kind = http::ClientAuth::Kind::bearer;
      req.auth.token = std::string(key);
    }
  }
  // These come after the key so that a configured "X-Api-Key" replaces the header made from the
  // key for the Anthropic protocol; the names are compared without regard to case.
  for (auto& [name, value] : parseHeaderJSON(m.headers_json)) {
    // Such a name is skipped silently and the test goes on, whereas a value with a line break
    // stops it.
    if (!http::IsHeaderToken(name) || transportHeader(name)) continue;
    if (http::BreaksHeader(value)) {
      return Err(
          invalid(fmt::format("header {} value contains CR, LF or NUL; nothing was sent", name)));
    }
    // A later member of the same name replaces an earlier one.
    std::erase_if(req.origin_headers, [&](const auto& e) { return EqualFoldASCII(e.first, name); });
    req.origin_headers.emplace_back(std::move(name), std::move(value));
  }
  return Ok();
}

}  // namespace

const std::vector<ModelProtocol>& modelProtocols() {
  // The first entry doubles as the fallback in modelTestRequest, so reordering the table changes
  // the path used for an unknown protocol.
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

ModelTestCall modelTestRequest(const store::ModelConfig& m) {
  std::string model = m.model.empty() ? std::string(kDefaultTestModel) : m.model;
  // An unknown protocol keeps this path and gets the messages payload below. The chat path has no
  // "/v1", unlike the other two, so base_url must include a version where the endpoint expects
  // one.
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
  // Unreadable text or a top level that is not an object gives an empty list, so the test runs
  // without configured headers.
  if (!v || !v->is_object()) return out;
  for (const auto& kv : v->get_object()) {
    // A value that is not a string becomes empty but keeps its name: {"X-A": 5} yields "X-A" with
    // "".
    std::string value = kv.value().is_string() ? std::string(kv.value().get_string()) : "";
    out.emplace_back(std::string(kv.key()), std::move(value));
  }
  return out;
}

json::value toJSON(const ModelConfigTestResult& r) {
  json::object o{{"endpoint", r.endpoint}, {"message", r.message}, {"ok", r.ok}};
  // testModelConfig sets the status only for a reply outside 200 to 399. Its absence beside ok
  // false means that no reply arrived or nothing was sent.
  if (r.status) o["status"] = *r.status;
  json::SortKeys(o);
  return o;
}

ModelConfigTestResult testModelConfig(security::Secrets& secrets, const store::ModelConfig& m,
                                      std::stop_token cancel, std::chrono::milliseconds deadline) {
  ModelConfigTestResult result;
  // A failure here leaves endpoint empty in the result; the later ones carry it.
  Result<std::string> key = secrets.decrypt(m.api_key_encrypted);
  if (!key) {
    result.message = key.error().text();
    return result;
  }
  ModelTestCall call = modelTestRequest(m);
  result.endpoint = call.endpoint;
  // The resolved URL is not kept. The call only rejects an unusable endpoint before the request is
  // built.
  if (Result<http::URLParts> usable = http::ResolveURL(call.endpoint, ""); !usable) {
    result.message = usable.error().text();
    return result;
  }
  http::ClientRequest req;
  req.method = "POST";
  req.url = call.endpoint;
  req.body = std::move(call.payload);
  req.deadline = deadline;
  req.body_limit = kModelTestBodyBytes;
  req.failed_body_limit = kModelTestBodyBytes;
  req.stop = std::move(cancel);
  if (Status st = setTestHeaders(m, *key, req); !st) {
    result.message = st.error().text();
    return result;
  }
  http::Client client;
  Result<http::ClientReply> x = client.Do(req);
  if (!x) {
    result.message = x.error().text();
    return result;
  }
  // A read error after the status arrived is not a failure of the call: the
  // status decides.
  std::string reason = x->reason.empty() ? std::string(http::StatusText(x->status)) : x->reason;
  std::string status_line = fmt::format("{} {}", x->status, reason);
  // A 3xx reply that the client hands back also counts as an answer, so 304 passes and 400 does
  // not.
  if (x->status >= 200 && x->status <= 399) {
    result.ok = true;
    result.message = status_line;
    return result;
  }
  std::string_view body = TrimUnicodeSpace(x->body);
  // The endpoint's own error text tells more than the status, so it is preferred; a 404 with a
  // blank body falls back to "404 Not Found" when the reply gives no other reason.
  result.message = body.empty() ? status_line : std::string(body);
  result.status = x->status;
  return result;
}

}  // namespace tarsen::models
