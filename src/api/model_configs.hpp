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
#include "models/endpoint_test.hpp"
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

// The live test's limits, kept where its route is.
using models::kModelTestBodyBytes;
using models::kModelTestDeadline;

// How header values are shown to users who are not administrators.
inline constexpr std::string_view kMaskedHeaderValue = "******";

// The configuration as the API shows it (keys sorted, never the key itself).
// With mask_headers, every value of the stored header object reads "******";
// header text that is not a JSON object reads "******" as a whole.
json::value publicModelConfig(const store::ModelConfig& m, bool mask_headers);

}  // namespace tarsen::api
