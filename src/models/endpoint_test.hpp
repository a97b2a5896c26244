// Model endpoints: the supported protocols and the live test that sends a
// configuration's one-token "ping" to its endpoint and reports whether it
// answered. Thread-safe: a test uses its own HTTP client and holds no lock;
// it blocks its caller for at most its deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "store/settings.hpp"

namespace tarsen::security {
class Secrets;
}

namespace tarsen::models {

// The whole time a live test may take, redirects included.
inline constexpr std::chrono::seconds kModelTestDeadline{12};
// The most of an endpoint's reply body that a live test reads.
inline constexpr size_t kModelTestBodyBytes = 1024;

struct ModelProtocol {
  std::string_view id;
  std::string_view label;
  std::string_view test_path;  // appended to the base URL
};
// The supported protocols, in the order the meta route lists them.
const std::vector<ModelProtocol>& modelProtocols();
bool validModelProtocol(std::string_view id);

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
// Authorization, x-api-key and the headers_json members go only to the
// endpoint's own scheme, host and port, never after a redirect elsewhere.
// Ends by the deadline, or soon after `cancel` is requested.
ModelConfigTestResult testModelConfig(security::Secrets& secrets, const store::ModelConfig& m,
                                      std::stop_token cancel,
                                      std::chrono::milliseconds deadline = kModelTestDeadline);

}  // namespace tarsen::models
