// /api/model-configs[/{uid}], /api/model-configs/meta and /api/model-configs/test:
// model endpoint configurations and their live test.
// Handlers run on connection threads; they share only what their signatures name.
// The live test blocks its connection's thread for at most kModelTestDeadline
// and ends early when the client goes away; it holds no lock meanwhile.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/handler.hpp"
#include "api/path_pattern.hpp"
#include "platform/json.hpp"
#include "store/settings.hpp"

namespace tarsen::api {

struct ModelConfigScope;

void handleModelConfigsMeta(Frame& f, ResponseWriter& w, const Request& r);
void handleModelConfigTest(Frame& f, store::Store& store, security::Secrets& secrets,
                           ResponseWriter& w, const Request& r);
void handleModelConfigs(Frame& f, store::Store& store, security::Secrets& secrets,
                        ResponseWriter& w, const Request& r);
// Everything under /api/model-configs/{uid}: Admin only; an empty uid is the
// plain 404, one that does not decode 400, then the model config route
// table (routes.cpp).
Opened<ModelConfigScope> handleModelConfig(Frame& f, ResponseWriter& w, const Request& r);

struct ModelConfigScope {
  std::string uid;  // decoded
};
// PUT and DELETE /api/model-configs/{uid}, POST .../default, DELETE .../api-key.
void updateModelConfig(store::Store& store, security::Secrets& secrets, ResponseWriter& w,
                       const Request& r, const ModelConfigScope& scope);
void deleteModelConfig(store::Store& store, ResponseWriter& w, const Request& r,
                       const ModelConfigScope& scope);
void setDefaultModelConfig(store::Store& store, ResponseWriter& w, const Request& r,
                           const ModelConfigScope& scope);
void clearModelConfigAPIKey(store::Store& store, ResponseWriter& w, const Request& r,
                            const ModelConfigScope& scope);
const SubtreeTable<ModelConfigScope>& modelConfigRoutes();

// The whole time a live test may take, redirects included.
inline constexpr std::chrono::seconds kModelTestDeadline{12};
// The most of an endpoint's reply body that a live test reads.
inline constexpr size_t kModelTestBodyBytes = 1024;
// Redirects a live test follows before it gives up.
inline constexpr int kModelTestMaxRedirects = 10;
// How header values are shown to users who are not administrators.
inline constexpr std::string_view kMaskedHeaderValue = "******";

struct ModelProtocol {
  std::string_view id;
  std::string_view label;
  std::string_view test_path;  // appended to the base URL
};
// The supported protocols, in the order the meta route lists them.
const std::vector<ModelProtocol>& modelProtocols();
bool validModelProtocol(std::string_view id);

// The configuration as the API shows it (keys sorted, never the key itself).
// With mask_headers, every value of the stored header object reads "******";
// header text that is not a JSON object reads "******" as a whole.
json::value publicModelConfig(const store::ModelConfig& m, bool mask_headers);

// The endpoint and JSON payload of a configuration's one-token "ping".
struct ModelTestCall {
  std::string endpoint;
  std::string payload;
};
ModelTestCall modelTestRequest(const store::ModelConfig& m);

// Extra headers from the stored text: blank or non-object text gives none; a
// member whose value is not a string gets an empty value. Object order.
std::vector<std::pair<std::string, std::string>> parseHeaderJSON(std::string_view text);

struct ModelConfigTestResult {
  std::string endpoint;  // "" when the call was never built
  std::string message;
  bool ok = false;
  std::optional<int> status;  // only for statuses outside 200..399
};
json::value toJSON(const ModelConfigTestResult& r);

// Sends the ping with the configuration's sealed key opened. Header values
// (the key, a bearer token, headers_json members) holding CR, LF or NUL stop
// the test before anything is sent; header names that are not tokens, and
// Host, Content-Length, Transfer-Encoding and Connection, are skipped.
// Redirects are followed by hand so that Authorization, x-api-key and the
// headers_json members go only to the endpoint's own scheme, host and port.
// Ends by the deadline, or soon after `cancel` is requested.
ModelConfigTestResult testModelConfig(security::Secrets& secrets, const store::ModelConfig& m,
                                      std::stop_token cancel,
                                      std::chrono::milliseconds deadline = kModelTestDeadline);

}  // namespace tarsen::api
