// A response writer that records what a handler writes, without a
// connection: the first status (200 when the body comes first), the headers
// and the body.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace tarsen::testing {

class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  bool Write(std::string_view d) override {
    if (status == 0) status = 200;
    body += d;
    return true;
  }
  bool Flush() override { return true; }
  std::stop_token ClientGoneToken() override { return {}; }
  Status TakeOver(const http::TakeOverFn&) override { return Err("no connection"); }

  http::Headers headers;
  int status = 0;
  std::string body;
};

}  // namespace tarsen::testing
