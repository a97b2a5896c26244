// A model endpoint for the live-test tests: the Python server of
// tests/support/model_endpoint_server.py on a loopback address, plain or with
// a self-signed certificate made by openssl for the test. The peer records
// what it received; Records() reads it back. The process is stopped when the
// object goes away (and ends by itself after ten minutes).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace tarsen::testing {

class ModelEndpointPeer {
 public:
  // `cert_dir` non-empty: TLS with a self-signed certificate written there.
  static Result<std::unique_ptr<ModelEndpointPeer>> Start(std::string host = "127.0.0.1",
                                                          std::string cert_dir = "");
  ~ModelEndpointPeer();
  ModelEndpointPeer(const ModelEndpointPeer&) = delete;
  ModelEndpointPeer& operator=(const ModelEndpointPeer&) = delete;

  uint16_t port() const { return port_; }
  // "http://host:port" (or https).
  std::string base() const;
  // Every request received so far, oldest first: method, path, headers (a
  // list of [name, value]), body, and for /slow and /big closed_after / sent.
  Result<json::array> Records() const;
  // The records whose path starts with the prefix.
  std::vector<json::object> RecordsUnder(std::string_view prefix) const;

 private:
  ModelEndpointPeer() = default;
  std::string host_;
  bool tls_ = false;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The value of the first header of that name (ASCII case ignored) in a
// record, or nullopt.
std::optional<std::string> RecordHeader(const json::object& record, std::string_view name);

// Hex of the text, for the peer's /redirect/<code>/<hex>/ paths.
std::string Hex(std::string_view text);

}  // namespace tarsen::testing
