// The Host check against the real daemon over raw sockets: a request that
// names a host the daemon does not answer for (a page under a foreign name
// that resolves to its address) is refused with 421 and a JSON error before
// any handler runs, on every route and method; the names it answers for, and
// requests without Host, are served.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "daemon.hpp"
#include "http_client.hpp"
#include "temp_dir.hpp"

namespace tarsen {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::DaemonOptions;

// Generous waits, not limits under test: on a busy machine a sanitizer build
// takes many seconds to hash a password or to check for leaks at exit.
constexpr auto kWait = 120s;

// The status of the reply to one request, and the reply.
struct Answer {
  int status = 0;
  std::string text;
};

// A request with the given Host line ("" for none) and, for a body, the same
// Origin as a page of that host sends.
Answer Ask(uint16_t port, const std::string& method, const std::string& target,
           const std::string& host, const std::string& body = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nConnection: close\r\n";
  if (!host.empty()) req += "Host: " + host + "\r\n";
  if (!body.empty()) {
    if (!host.empty()) req += "Origin: http://" + host + "\r\n";
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  auto raw = testing::RawExchange(port, req, kWait);
  if (!raw || raw->size() < 12) return {};
  return {std::atoi(raw->c_str() + 9), *raw};
}

std::string BodyOf(const Answer& a) {
  size_t at = a.text.find("\r\n\r\n");
  return at == std::string::npos ? "" : a.text.substr(at + 4);
}

// An IPv4 address of this machine's own interfaces other than loopback.
std::optional<std::string> OwnAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  freeifaddrs(list);
  return found;
}

constexpr std::string_view kRefusal = "{\"error\":\"host not allowed\"}\n";

// Whether a GET of the set-up status with that Host line is served (200) or
// refused (421 with the JSON error and the security headers).
void ExpectHost(uint16_t port, const std::string& host, bool admitted) {
  SCOPED_TRACE("Host: " + host);
  Answer a = Ask(port, "GET", "/api/setup/status", host);
  if (admitted) {
    EXPECT_EQ(a.status, 200) << a.text;
    return;
  }
  EXPECT_EQ(a.status, 421) << a.text;
  EXPECT_EQ(BodyOf(a), kRefusal);
  EXPECT_NE(a.text.find("Content-Type: application/json"), std::string::npos) << a.text;
  EXPECT_NE(a.text.find("X-Content-Type-Options: nosniff"), std::string::npos) << a.text;
}

TEST(KnownHostsTest, AForeignHostIsRefusedBeforeAnyHandlerAndTheDaemonsOwnNamesAreServed) {
  auto d = Daemon::Start();
  ASSERT_TRUE(d) << d.error().text();
  Daemon& daemon = **d;
  const uint16_t port = daemon.port();
  const std::string p = ":" + std::to_string(port);
  const std::string foreign = "rebind.example" + p;

  // A rebinding page's writes, its Host and Origin matching each other: the
  // set-up, a sign-in, a user and a terminal upgrade are all refused, and no
  // administrator came of them.
  const std::string admin = R"({"username":"root","password":"rootpass1"})";
  for (const auto& [method, target, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/setup", admin},
           {"POST", "/api/auth/login", admin},
           {"POST", "/api/users", R"({"username":"u1","password":"password1","role":"Admin"})"},
           {"GET", "/api/clusters/c1/nodes/10.0.0.1/terminal/ws", ""},
           {"GET", "/", ""},
       }) {
    SCOPED_TRACE(method + " " + target);
    Answer a = Ask(port, method, target, foreign, body);
    EXPECT_EQ(a.status, 421) << a.text;
    EXPECT_EQ(BodyOf(a), kRefusal);
  }
  Answer status = Ask(port, "GET", "/api/setup/status", "127.0.0.1" + p);
  EXPECT_NE(status.text.find("\"setup_required\":true"), std::string::npos) << status.text;

  const struct {
    std::string host;
    bool admitted;
  } cases[] = {
      {"127.0.0.1" + p, true},
      {"127.0.0.1", true},
      {"localhost" + p, true},
      {"LocalHost.", true},
      {"127.1.2.3" + p, true},  // every loopback address
      {"[::1]" + p, true},
      {"[::ffff:127.0.0.1]" + p, true},
      {"localhost.example" + p, false},
      {"127.0.0.1.example", false},
      {"10.0.0.1" + p, false},
      {"127.0.0.1:http", false},  // a port that is not a number
      {"::1", false},             // a bare IPv6 address is no Host
      {"[::1", false},
      {"rebind.example", false},
  };
  for (const auto& c : cases) ExpectHost(port, c.host, c.admitted);

  // HTTP/1.0 tools send no Host; they keep working, a write too.
  auto old = testing::RawExchange(port, "GET /api/setup/status HTTP/1.0\r\n\r\n", kWait);
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->starts_with("HTTP/1.0 200") || old->starts_with("HTTP/1.1 200")) << *old;
  Answer setup = Ask(port, "POST", "/api/setup", "", admin);
  EXPECT_EQ(setup.status, 201) << setup.text;

  auto st = daemon.Stop(SIGTERM, kWait);
  EXPECT_TRUE(st && *st == 0) << daemon.Stderr();
}

TEST(KnownHostsTest, TheOperatorsListAndEveryInterfaceAreAnsweredFor) {
  const std::optional<std::string> own = OwnAddress();
  struct Setting {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::pair<std::string, bool>> hosts;
  };
  std::vector<Setting> settings = {
      {"a list in the environment",
       {{"TARSEN_CLUSTERD_ALLOWED_HOSTS", "Console.Example.com, 10.9.8.7 fd00::5"}},
       {{"console.example.com", true},
        {"CONSOLE.EXAMPLE.COM.:443", true},
        {"10.9.8.7:8080", true},
        {"[fd00::5]", true},
        {"localhost", true},
        {"other.example.com", false},
        {"10.9.8.8", false}}},
  };
  // Listening on every interface without a list, the machine's own
  // addresses are answered for; a foreign name is still not.
  Setting every{"every interface", {{"TARSEN_CLUSTERD_ADDR", ":0"}}, {{"rebind.example", false}}};
  if (own) every.hosts.emplace_back(*own, true);
  settings.push_back(every);
  // With a list, every interface no longer implies the machine's addresses.
  Setting listed{"every interface with a list",
                 {{"TARSEN_CLUSTERD_ADDR", ":0"}, {"TARSEN_CLUSTERD_ALLOWED_HOSTS", "a.example"}},
                 {{"a.example", true}, {"rebind.example", false}}};
  if (own) listed.hosts.emplace_back(*own, false);
  settings.push_back(listed);

  for (const Setting& s : settings) {
    SCOPED_TRACE(s.name);
    DaemonOptions options;
    options.env = s.env;
    auto d = Daemon::Start(options);
    ASSERT_TRUE(d) << d.error().text();
    for (const auto& [host, admitted] : s.hosts) ExpectHost((*d)->port(), host, admitted);
    auto st = (*d)->Stop(SIGTERM, kWait);
    EXPECT_TRUE(st && *st == 0) << (*d)->Stderr();
  }
}

TEST(KnownHostsTest, TheConfigurationFileTakesAListOrOneText) {
  for (const std::string yaml : {"allowed_hosts:\n  - console.example.com\n  - 10.9.8.7\n",
                                 "allowed_hosts: \"console.example.com,10.9.8.7\"\n"}) {
    SCOPED_TRACE(yaml);
    testing::TempDir dir;
    const std::string path = dir.write("config.yaml", yaml);
    DaemonOptions options;
    options.env["TARSEN_CLUSTERD_CONFIG"] = path;
    auto d = Daemon::Start(options);
    ASSERT_TRUE(d) << d.error().text();
    ExpectHost((*d)->port(), "console.example.com", true);
    ExpectHost((*d)->port(), "10.9.8.7", true);
    ExpectHost((*d)->port(), "other.example.com", false);
    auto st = (*d)->Stop(SIGTERM, kWait);
    EXPECT_TRUE(st && *st == 0) << (*d)->Stderr();
  }
}

}  // namespace
}  // namespace tarsen
