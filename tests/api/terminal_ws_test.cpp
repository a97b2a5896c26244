// The frame's origin rule: of the terminal upgrader and of cross-origin writes.
#include "api/terminal_ws.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tarsen::api {
namespace {

// An origin passes when it parses and its host and port equal the request's host, ignoring letter
// case, surrounding blanks, user info, path, query and fragment. An empty or blank origin passes
// too, while the literal "null" must not.
TEST(OriginRuleTest, AdmitsOnlyTheRequestsOwnHost) {
  struct Case {
    std::string_view origin;
    std::string_view host;
    bool allowed;
  };
  constexpr Case kCases[] = {
      {"", "127.0.0.1:8080", true},
      {"   ", "127.0.0.1:8080", true},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {" http://127.0.0.1:8080 ", "127.0.0.1:8080", true},
      {"http://Console.Example:8080", "console.example:8080", true},
      {"https://console.example", "CONSOLE.EXAMPLE", true},
      {"http://user@console.example:8080/path?q#f", "console.example:8080", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://127.0.0.1:9090", "127.0.0.1:8080", false},
      {"http://127.0.0.1", "127.0.0.1:8080", false},
      {"http://evil.example", "console.example", false},
      {"null", "console.example", false},
      {"http://console.example:80x", "console.example:80x", false},  // does not parse
      {"http://[::1:8080", "[::1:8080", false},
      {"http://a b", "a b", false},
      {"://console.example", "console.example", false},
      {"http://console.example\x01", "console.example\x01", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(originAllowed(c.origin, c.host), c.allowed) << c.origin << " / " << c.host;
  }
}

}  // namespace
}  // namespace tarsen::api
