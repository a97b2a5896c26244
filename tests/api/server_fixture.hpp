// The API server in the test process: a real SQLite store in a temporary
// directory, the real runner, and the real HTTP server on an ephemeral
// loopback port. Signing in goes through the API itself. TearDown ends every
// task still running (its completion included) before the server goes, and
// may be called again.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "api/handler.hpp"
#include "config/config.hpp"
#include "http_client.hpp"
#include "platform/http_server.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"

namespace tarsen::api {

class ApiServerTest : public ::testing::Test {
 protected:
  // Out of line: the fixture names the server without its header.
  ApiServerTest();
  ~ApiServerTest() override;

  void SetUp() override;
  void TearDown() override;

  uint16_t port() const { return http_->Port(); }
  // A client without a session.
  std::unique_ptr<testing::HttpClient> Anonymous();
  // The first administrator ("admin"), created through setup on first use.
  testing::HttpClient& Admin();
  // A View user ("viewer"), created by the administrator on first use.
  testing::HttpClient& Viewer();

  testing::TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<runner::Runner> runner_;
  std::unique_ptr<Server> api_;
  std::unique_ptr<http::Server> http_;
  std::future<Status> serving_;
  std::unique_ptr<testing::HttpClient> admin_;
  std::unique_ptr<testing::HttpClient> viewer_;
};

// Both security headers are on the reply.
::testing::AssertionResult HasSecurityHeaders(const testing::HttpResponse& r);

}  // namespace tarsen::api
