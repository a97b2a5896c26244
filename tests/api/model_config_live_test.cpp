// The live model test against a real HTTP peer on loopback: what the peer
// received (paths, headers, bodies) as well as what the daemon answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "api/model_configs.hpp"
#include "model_endpoint_peer.hpp"
#include "platform/json.hpp"
#include "server_fixture.hpp"
#include "store/settings.hpp"

namespace tarsen::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Drives the daemon's /api/model-configs/test endpoint and judges each call from two sides: the
// daemon's JSON reply and the record a peer kept of the request it received. The path in base_url
// does double duty: it picks the peer's behaviour (an OK, a chosen status, a redirect, a huge
// body, silence) and is the key its records are looked up by, so separate calls need separate
// paths. SetUp starts two fresh peers for each test, so records do not carry over. Tests send
// through Test(), then read the reply with Reply() and the peer's side with Only(), or with
// WaitFor() when the peer fills in a field late.
class ModelConfigLiveTest : public ApiServerTest {
 protected:
  void SetUp() override {
    ApiServerTest::SetUp();
    auto peer = testing::ModelEndpointPeer::Start("127.0.0.1");
    // ASSERT leaves only SetUp, but GoogleTest then skips the test body, so no test runs with a
    // null peer_ or other_.
    ASSERT_TRUE(peer.has_value()) << peer.error().text();
    peer_ = std::move(*peer);
    // Another host: a redirect there leaves the endpoint's origin.
    auto other = testing::ModelEndpointPeer::Start("127.0.0.2");
    ASSERT_TRUE(other.has_value()) << other.error().text();
    other_ = std::move(*other);
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that stopped halfway; reset() on an empty pointer does
    // nothing, so no check is needed.
    peer_.reset();
    other_.reset();
    ApiServerTest::TearDown();
  }

  // Takes the client as a parameter so that a test can post on a connection of its own while
  // Admin() is busy elsewhere. ASSERT needs a void function, so a transport error is recorded with
  // EXPECT and a default response comes back; the caller's own checks then run against that.
  testing::HttpResponse Test(testing::HttpClient& c, const json::object& body) {
    auto r = c.Post("/api/model-configs/test", json::Write(body));
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : testing::HttpResponse{};
  }
  testing::HttpResponse Test(const json::object& body) { return Test(Admin(), body); }
  // A body that is not a JSON object is reported with its text and becomes an empty object, so the
  // caller carries on and fails on the missing fields as well.
  json::object Reply(const testing::HttpResponse& r) {
    auto v = json::DecodeFirst(r.body);
    if (!v || !v->is_object()) {
      ADD_FAILURE() << r.body;
      return {};
    }
    return v->get_object();
  }
  // The one record the peer holds under the prefix.
  json::object Only(const testing::ModelEndpointPeer& p, std::string_view prefix) {
    // Both none and several count as a failure: a second request under the same prefix would make
    // it unclear which one the checks describe.
    std::vector<json::object> got = p.RecordsUnder(prefix);
    if (got.size() != 1) {
      ADD_FAILURE() << got.size() << " records under " << prefix;
      // The placeholder has the four keys the callers read with at(), with strings for method and
      // body, so a failed lookup gives failed expectations instead of an exception in the middle
      // of the test.
      return json::object{{"method", ""}, {"path", ""}, {"headers", json::array{}}, {"body", ""}};
    }
    return got[0];
  }
  // Waits for the record under the prefix to carry the key (set when the
  // peer's handler finishes).
  std::optional<json::object> WaitFor(const testing::ModelEndpointPeer& p, std::string_view prefix,
                                      std::string_view key, std::chrono::milliseconds limit) {
    // Polls every 50 ms, because a record appears when the request arrives but some keys are added
    // later. The caller gets a copy, and nullopt once the limit has passed.
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      for (const json::object& r : p.RecordsUnder(prefix)) {
        if (r.contains(key)) return r;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  std::unique_ptr<testing::ModelEndpointPeer> peer_;
  // Used as the target of redirects and changed base URLs, to see what does not travel to another
  // host.
  std::unique_ptr<testing::ModelEndpointPeer> other_;
};

TEST_F(ModelConfigLiveTest, TheThreeProtocolShapes) {
  struct Case {
    // base_suffix is what the request configures and path is what the peer must see. "/ok/resp///"
    // has to arrive as "/ok/resp/v1/responses": the trailing slashes go, then the protocol's own
    // suffix is added. The chat completions suffix has no v1 of its own.
    std::string protocol, base_suffix, model, path;
    // Compared as exact text, so key order and spacing count. The second case configures an empty
    // model and expects "test" in its place.
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // must be sent
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"openai-chatcompletions",
       "/ok/chat",
       "m-1",
       "/ok/chat/chat/completions",
       R"({"max_tokens":1,"messages":[{"content":"ping","role":"user"}],"model":"m-1"})",
       {{"Authorization", "Bearer sk-live"}, {"Content-Type", "application/json"}},
       {"x-api-key", "anthropic-version"}},
      {"openai-responses",
       "/ok/resp///",
       "",
       "/ok/resp/v1/responses",
       R"({"input":"ping","max_output_tokens":1,"model":"test"})",
       {{"Authorization", "Bearer sk-live"}, {"Content-Type", "application/json"}},
       {"x-api-key", "anthropic-version"}},
      {"anthropic-messages",
       "/ok/anth",
       "claude",
       "/ok/anth/v1/messages",
       R"({"max_tokens":1,"messages":[{"content":"ping","role":"user"}],"model":"claude"})",
       {{"x-api-key", "sk-live"},
        {"anthropic-version", "2023-06-01"},
        {"Content-Type", "application/json"}},
       {"Authorization"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    const std::string endpoint = peer_->base() + c.path;
    // The base URL is sent with a space on each side; the endpoint in the reply and the path at
    // the peer must both come out trimmed.
    testing::HttpResponse r =
        Test({{"protocol", c.protocol},
              {"base_url", fmt::format(" {}{} ", peer_->base(), c.base_suffix)},
              {"model", c.model},
              {"api_key", "sk-live"}});
    EXPECT_EQ(r.status, 200);
    // The whole body is compared, final newline included, so an extra field such as "status" on a
    // success would fail here.
    EXPECT_EQ(r.body, R"({"endpoint":")" + endpoint +
                          R"(","message":"200 OK","ok":true})"
                          "\n");
    json::object got = Only(*peer_, c.path);
    EXPECT_EQ(got.at("method"), "POST");
    EXPECT_EQ(got.at("body"), json::value(c.body));
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(testing::RecordHeader(got, name), value) << name;
    }
    for (const std::string& name : c.absent) {
      EXPECT_FALSE(testing::RecordHeader(got, name).has_value()) << name;
    }
  }

  // Without a key none of the key headers is sent, anthropic-version included.
  EXPECT_EQ(
      Test({{"protocol", "anthropic-messages"}, {"base_url", peer_->base() + "/ok/nokey"}}).status,
      200);
  // The prefix ends in a slash because the daemon appends /v1/messages to the base URL; the record
  // lies below it.
  json::object bare = Only(*peer_, "/ok/nokey/");
  for (const char* name : {"x-api-key", "anthropic-version", "Authorization"}) {
    EXPECT_FALSE(testing::RecordHeader(bare, name).has_value()) << name;
  }
}

// Here 204 and 304 both count as a working endpoint: the daemon answers 200 and leaves out
// "status". The 4xx and 5xx replies become a 502 that carries the endpoint's code in "status". The
// message is the status line, except for the 401, where it is the endpoint's own error body as a
// string.
TEST_F(ModelConfigLiveTest, StatusDecidesOkAndTheMessage) {
  struct Case {
    std::string path;
    int reply;
    std::string json;  // the whole reply after the endpoint
  };
  const Case cases[] = {
      {"/status/204", 200, R"("message":"204 No Content","ok":true})"},
      {"/status/304", 200, R"("message":"304 Not Modified","ok":true})"},
      {"/status/401", 502,
       R"("message":"{\"error\":{\"message\":\"invalid api key\",)"
       R"(\"type\":\"authentication_error\"}}","ok":false,"status":401})"},
      {"/status/500", 502, R"("message":"500 Internal Server Error","ok":false,"status":500})"},
      {"/status/404", 502, R"("message":"404 Not Found","ok":false,"status":404})"},
      // The peer's own reason phrase, without the control characters it sent.
      {"/reason/" + testing::Hex("O\rK"), 200, R"("message":"200 OK","ok":true})"},
      {"/reason/" + testing::Hex("Fine\x01\x7f Thanks"), 200,
       R"("message":"200 Fine Thanks","ok":true})"},
  };
  // Hex carries the raw control bytes through the URL path. The phrase "O", CR, "K" must come back
  // as "200 OK", and the bytes 0x01 and 0x7f vanish from "Fine Thanks" while its space stays.
  for (const Case& c : cases) {
    testing::HttpResponse r =
        Test({{"protocol", "openai-chatcompletions"}, {"base_url", peer_->base() + c.path}});
    EXPECT_EQ(r.status, c.reply) << c.path;
    EXPECT_EQ(r.body, R"({"endpoint":")" + peer_->base() + c.path + R"(/chat/completions",)" +
                          c.json + "\n")
        << c.path;
  }
}

TEST_F(ModelConfigLiveTest, ConfiguredHeadersReplaceButNeverTakeTheTransportsOwn) {
  // Three kinds of entry are mixed: ordinary headers that must arrive, headers the HTTP client
  // sets itself, and names that are not valid header names because of a space, a colon or no
  // characters at all.
  json::object headers{{"Authorization", "Custom tok"},
                       {"X-Tenant", "t-1"},
                       {"X-Empty", 5},
                       {"Host", "evil.example"},
                       {"Content-Length", "9999"},
                       {"Transfer-Encoding", "chunked"},
                       {"Connection", "close"},
                       {"Bad Name", "v"},
                       {"", "v"},
                       {"X:Colon", "v"}};
  // headers_json is a string holding JSON, hence the Write() inside the body; the `headers` field
  // used further down is a real object.
  testing::HttpResponse r = Test({{"protocol", "openai-chatcompletions"},
                                  {"base_url", peer_->base() + "/ok/hdr"},
                                  {"api_key", "sk-1"},
                                  {"headers_json", json::Write(headers)}});
  EXPECT_EQ(r.status, 200) << r.body;
  json::object got = Only(*peer_, "/ok/hdr/");
  // The configured value wins over the "Bearer sk-1" that api_key would have produced.
  EXPECT_EQ(testing::RecordHeader(got, "authorization"), "Custom tok");
  EXPECT_EQ(testing::RecordHeader(got, "X-Tenant"), "t-1");
  // The configured value is the number 5. A value that is not a string keeps the header but sends
  // it empty.
  EXPECT_EQ(testing::RecordHeader(got, "X-Empty"), "");
  EXPECT_EQ(testing::RecordHeader(got, "Host"), "127.0.0.1:" + std::to_string(peer_->port()));
  // The length must match the body really sent. With the configured 9999 the peer would wait for
  // bytes that never come.
  EXPECT_EQ(testing::RecordHeader(got, "Content-Length"),
            std::to_string(got.at("body").get_string().size()));
  // "X" is in the list because a line "X:Colon: v" on the wire would be read as a header named X.
  for (const char* name : {"Transfer-Encoding", "Bad Name", "X:Colon", "X"}) {
    EXPECT_FALSE(testing::RecordHeader(got, name).has_value()) << name;
  }

  // Header text that is not a JSON object adds nothing; `headers` is used
  // when headers_json is empty.
  EXPECT_EQ(Test({{"protocol", "openai-responses"},
                  {"base_url", peer_->base() + "/ok/notjson"},
                  {"headers_json", "X-A: 1"}})
                .status,
            200);
  // The call still succeeded with 200: unusable text in headers_json is ignored, whereas a
  // `headers` field that is not an object is refused with 400 (see RequestsThatCannotBeSent).
  EXPECT_FALSE(testing::RecordHeader(Only(*peer_, "/ok/notjson/"), "X-A").has_value());
  EXPECT_EQ(Test({{"protocol", "openai-responses"},
                  {"base_url", peer_->base() + "/ok/obj"},
                  {"headers", json::object{{"X-B", "2"}}}})
                .status,
            200);
  EXPECT_EQ(testing::RecordHeader(Only(*peer_, "/ok/obj/"), "X-B"), "2");
}

TEST_F(ModelConfigLiveTest, LineBreaksInHeaderValuesStopTheTestBeforeAnythingIsSent) {
  struct Case {
    std::string what;
    // Merged with a protocol and a base_url in the loop, so each case differs only in where the
    // forbidden character sits.
    json::object extra;
  };
  // The NUL case gives the length 4 explicitly, since a plain literal would end at the NUL and
  // leave a harmless "sk". In the raw string of the headers_json case, \r\n are JSON escapes that
  // become real line breaks only when the daemon parses the text.
  const Case cases[] = {
      {"key with CRLF", {{"api_key", "sk\r\nX-Injected: 1"}}},
      {"key with LF", {{"api_key", "sk\nX-Injected: 1"}}},
      {"key with NUL", {{"api_key", std::string("sk\0x", 4)}}},
      {"headers_json value", {{"headers_json", R"({"X-A":"a\r\nX-Injected: 1"})"}}},
      {"headers value", {{"headers", json::object{{"X-A", "a\nb"}}}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A path for each case, so that a request that slipped through is blamed on the right one.
    const std::string path = "/ok/inject" + std::to_string(n++);
    json::object body = c.extra;
    body["protocol"] = "anthropic-messages";
    body["base_url"] = peer_->base() + path;
    testing::HttpResponse r = Test(body);
    EXPECT_EQ(r.status, 502) << c.what;
    json::object reply = Reply(r);
    EXPECT_EQ(reply["ok"], false) << c.what;
    EXPECT_THAT(std::string(reply["message"].get_string()), HasSubstr("CR, LF or NUL")) << c.what;
    // The reply must not quote the rejected value either, as it may be part of a key.
    EXPECT_THAT(r.body, Not(HasSubstr("Injected"))) << c.what;
    // The peer holds no record at all, so the refusal came before the request went out and not
    // from the endpoint.
    EXPECT_TRUE(peer_->RecordsUnder(path).empty()) << c.what;
  }
}

TEST_F(ModelConfigLiveTest, AStoredKeyGoesOnlyToItsOwnBaseURL) {
  auto made = Admin().Post("/api/model-configs",
                           json::Write(json::object{{"uid", "stored"},
                                                    {"name", "S"},
                                                    {"protocol", "openai-chatcompletions"},
                                                    {"base_url", peer_->base() + "/ok/stored"},
                                                    {"model", "m"},
                                                    {"api_key", "stored-key"}}));
  ASSERT_EQ(made->status, 201) << made->body;

  // The uid is trimmed before the lookup. Nothing else is given, so protocol, base URL, model and
  // key all come from the stored config.
  EXPECT_EQ(Test({{"uid", " stored "}}).status, 200);
  EXPECT_EQ(testing::RecordHeader(Only(*peer_, "/ok/stored/"), "Authorization"),
            "Bearer stored-key");
  // Read before any further call to /ok/stored; the blank-key call below adds a second record
  // there and Only() would then fail.
  json::object same_body = Only(*peer_, "/ok/stored/");
  EXPECT_THAT(std::string(same_body.at("body").get_string()), HasSubstr(R"("model":"m")"));

  // Another base URL: the stored key stays home unless the request brings one.
  EXPECT_EQ(Test({{"uid", "stored"}, {"base_url", other_->base() + "/ok/elsewhere"}}).status, 200);
  EXPECT_FALSE(testing::RecordHeader(Only(*other_, "/ok/elsewhere/"), "Authorization").has_value());
  EXPECT_EQ(
      Test({{"uid", "stored"}, {"base_url", other_->base() + "/ok/own"}, {"api_key", "own-key"}})
          .status,
      200);
  EXPECT_EQ(testing::RecordHeader(Only(*other_, "/ok/own/"), "Authorization"), "Bearer own-key");
  // A blank key in the request removes the stored one for this test only.
  EXPECT_EQ(Test({{"uid", "stored"}, {"api_key", ""}, {"model", "blank"}}).status, 200);
  // Two records now lie under this prefix. The model name "blank" marks the one to check, because
  // the first rightly carries the stored key. An api_key that is present but empty is thus
  // different from one left out.
  for (const json::object& r : peer_->RecordsUnder("/ok/stored/")) {
    if (std::string_view(r.at("body").get_string()).find("blank") != std::string_view::npos) {
      EXPECT_FALSE(testing::RecordHeader(r, "Authorization").has_value());
    }
  }
  // The override applied to one call; the encrypted key is still in the store.
  EXPECT_TRUE(store_->settings().GetModelConfigByUID("stored")->api_key_encrypted.size() > 0);

  // An unknown uid is a bad request, 400, and not a 404.
  testing::HttpResponse missing = Test({{"uid", "nope"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "{\"error\":\"not found\"}\n");
}

// Stored extra headers can hold secrets (View users see them masked): like
// the stored key they go only to the stored base URL.
TEST_F(ModelConfigLiveTest, StoredHeadersGoOnlyToTheirOwnBaseURL) {
  auto made = Admin().Post("/api/model-configs",
                           json::Write(json::object{{"uid", "org"},
                                                    {"name", "O"},
                                                    {"protocol", "openai-chatcompletions"},
                                                    {"base_url", peer_->base() + "/ok/org"},
                                                    {"model", "m"},
                                                    {"headers", {{"X-Org", "org-secret"}}}}));
  ASSERT_EQ(made->status, 201) << made->body;

  // The stored base URL, also written with a trailing slash: the headers go.
  EXPECT_EQ(Test({{"uid", "org"}}).status, 200);
  EXPECT_EQ(Test({{"uid", "org"}, {"base_url", peer_->base() + "/ok/org/"}}).status, 200);
  std::vector<json::object> home = peer_->RecordsUnder("/ok/org/");
  // Checked first, since the loop would pass on an empty list. Both spellings of the base URL lead
  // to the same endpoint path.
  ASSERT_EQ(home.size(), 2u);
  for (const json::object& r : home) EXPECT_EQ(testing::RecordHeader(r, "X-Org"), "org-secret");

  // Another base URL, on another host and on the same host: they stay home.
  EXPECT_EQ(Test({{"uid", "org"}, {"base_url", other_->base() + "/ok/away"}}).status, 200);
  EXPECT_FALSE(testing::RecordHeader(Only(*other_, "/ok/away/"), "X-Org").has_value());
  // The host and port are the same and only the path differs, yet the headers are withheld. For
  // stored values the whole base URL has to match, which is stricter than the origin rule that
  // redirects follow.
  EXPECT_EQ(Test({{"uid", "org"}, {"base_url", peer_->base() + "/ok/next-door"}}).status, 200);
  EXPECT_FALSE(testing::RecordHeader(Only(*peer_, "/ok/next-door/"), "X-Org").has_value());
  // Headers the request brings itself go wherever it aims.
  EXPECT_EQ(Test({{"uid", "org"},
                  {"base_url", other_->base() + "/ok/own"},
                  {"headers", {{"X-Org", "mine"}}}})
                .status,
            200);
  EXPECT_EQ(testing::RecordHeader(Only(*other_, "/ok/own/"), "X-Org"), "mine");
  // The previous call sent "mine" for the same header; the stored text must not have taken it
  // over.
  EXPECT_EQ(store_->settings().GetModelConfigByUID("org")->headers_json,
            R"({"X-Org":"org-secret"})");
}

TEST_F(ModelConfigLiveTest, RedirectsKeepCredentialsWithinTheEndpointsOrigin) {
  const json::object secret_headers{{"X-Secret", "s-1"}};
  // Builds a base URL whose path tells the peer which status to send and where to point. The
  // target is hex-encoded so that its own slashes and colons do not split the path.
  auto redirect = [&](int code, const std::string& target) {
    return fmt::format("{}/redirect/{}/{}", peer_->base(), code, testing::Hex(target));
  };

  // 307 on the same origin: the same POST with everything.
  testing::HttpResponse same = Test({{"protocol", "openai-chatcompletions"},
                                     {"base_url", redirect(307, peer_->base() + "/ok/same")},
                                     {"api_key", "sk-r"},
                                     {"headers_json", json::Write(secret_headers)}});
  EXPECT_EQ(same.status, 200) << same.body;
  // 307 forbids changing the method, so the second hop must again be a POST, with the key and the
  // configured header, since the origin is unchanged.
  json::object same_got = Only(*peer_, "/ok/same/");
  EXPECT_EQ(same_got.at("method"), "POST");
  EXPECT_EQ(testing::RecordHeader(same_got, "Authorization"), "Bearer sk-r");
  EXPECT_EQ(testing::RecordHeader(same_got, "X-Secret"), "s-1");
  // The reply names the endpoint that was asked, not where it led.
  EXPECT_THAT(same.body, HasSubstr("/redirect/307/"));

  // 302 turns the call into a GET without a body.
  EXPECT_EQ(Test({{"protocol", "openai-responses"},
                  {"base_url", redirect(302, peer_->base() + "/status/204")},
                  {"api_key", "sk-r"}})
                .status,
            200);
  // Content-Type goes together with the body it described, but the key stays: dropping credentials
  // depends on the origin, not on the change of method.
  json::object get = Only(*peer_, "/status/204/");
  EXPECT_EQ(get.at("method"), "GET");
  EXPECT_EQ(get.at("body"), "");
  EXPECT_FALSE(testing::RecordHeader(get, "Content-Type").has_value());
  EXPECT_EQ(testing::RecordHeader(get, "Authorization"), "Bearer sk-r");

  // Another host: the request arrives without the key and the configured headers.
  testing::HttpResponse cross =
      Test({{"protocol", "anthropic-messages"},
            {"base_url", redirect(307, other_->base() + "/ok/cross")},
            {"api_key", "sk-r"},
            {"headers_json", json::Write(json::object{{"X-Secret", "s-1"},
                                                      {"Authorization", "Basic abc"},
                                                      {"content-type", "text/x-custom"}})}});
  EXPECT_EQ(cross.status, 200) << cross.body;
  // The first hop is checked for the full set, configured overrides included. Only then do the
  // missing headers at the second hop show that the redirect removed them.
  json::object first = Only(*peer_, "/redirect/307/" + testing::Hex(other_->base() + "/ok/cross"));
  EXPECT_EQ(testing::RecordHeader(first, "x-api-key"), "sk-r");
  EXPECT_EQ(testing::RecordHeader(first, "Authorization"), "Basic abc");
  EXPECT_EQ(testing::RecordHeader(first, "Content-Type"), "text/x-custom");
  json::object landed = Only(*other_, "/ok/cross/");
  EXPECT_EQ(landed.at("method"), "POST");
  EXPECT_THAT(std::string(landed.at("body").get_string()), HasSubstr("ping"));
  // The configured "text/x-custom" was dropped with the other configured headers, so the
  // protocol's default is back. anthropic-version stays too: it comes from the protocol and is no
  // secret.
  EXPECT_EQ(testing::RecordHeader(landed, "Content-Type"), "application/json");
  EXPECT_EQ(testing::RecordHeader(landed, "anthropic-version"), "2023-06-01");
  for (const char* name : {"x-api-key", "Authorization", "X-Secret"}) {
    EXPECT_FALSE(testing::RecordHeader(landed, name).has_value()) << name;
  }
}

TEST_F(ModelConfigLiveTest, RedirectsToAnotherPortDropCredentialsAndLoopsEnd) {
  // A third peer on the same address as peer_, so the two origins differ in the port alone. That
  // is enough to lose the key and the configured header.
  auto same_host = testing::ModelEndpointPeer::Start("127.0.0.1");
  ASSERT_TRUE(same_host.has_value()) << same_host.error().text();
  // 308, like 307, keeps the method, which is why a POST is expected at the other port.
  const std::string base = fmt::format("{}/redirect/308/{}", peer_->base(),
                                       testing::Hex((*same_host)->base() + "/ok/port"));
  testing::HttpResponse moved = Test({{"protocol", "openai-responses"},
                                      {"base_url", base},
                                      {"api_key", "sk-p"},
                                      {"headers", json::object{{"X-Secret", "s"}}}});
  EXPECT_EQ(moved.status, 200) << moved.body;
  json::object landed = Only(**same_host, "/ok/port/");
  EXPECT_EQ(landed.at("method"), "POST");
  EXPECT_FALSE(testing::RecordHeader(landed, "Authorization").has_value());
  EXPECT_FALSE(testing::RecordHeader(landed, "X-Secret").has_value());

  testing::HttpResponse loop =
      Test({{"protocol", "openai-responses"}, {"base_url", peer_->base() + "/loop"}});
  EXPECT_EQ(loop.status, 502);
  EXPECT_THAT(std::string(Reply(loop)["message"].get_string()),
              HasSubstr("stopped after 10 redirects"));
  // The first request plus the ten redirects followed makes 11; the redirect in the eleventh reply
  // is not followed.
  EXPECT_EQ(peer_->RecordsUnder("/loop/").size(), 11u);
}

TEST_F(ModelConfigLiveTest, SelfSignedCertificateFailsVerification) {
  // Declared before the peer so that it is destroyed after it; the directory outlives the server
  // that was given it.
  testing::TempDir certs;
  auto tls = testing::ModelEndpointPeer::Start("127.0.0.1", certs.path());
  ASSERT_TRUE(tls.has_value()) << tls.error().text();
  const std::string endpoint = (*tls)->base() + "/ok/tls/chat/completions";
  testing::HttpResponse r = Test({{"protocol", "openai-chatcompletions"},
                                  {"base_url", (*tls)->base() + "/ok/tls"},
                                  {"api_key", "sk-tls"}});
  EXPECT_EQ(r.status, 502);
  json::object reply = Reply(r);
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["endpoint"], json::value(endpoint));
  // Only the start and one word are fixed, because the rest of the text comes from the TLS
  // library.
  EXPECT_THAT(
      std::string(reply["message"].get_string()),
      ::testing::AllOf(StartsWith("Post \"" + endpoint + "\": "), HasSubstr("certificate")));
  // The handshake failed, so there was no HTTP answer and no status to report. contains() asks
  // without adding the key, which operator[] would do.
  EXPECT_FALSE(reply.contains("status"));
}

TEST_F(ModelConfigLiveTest, ALargeBodyIsCutAtTheFirstKilobyte) {
  Admin();  // signed in before the clock starts
  auto start = Clock::now();
  testing::HttpResponse r =
      Test({{"protocol", "openai-chatcompletions"}, {"base_url", peer_->base() + "/big"}});
  EXPECT_LT(Clock::now() - start, 9s);  // before the call's 12 s limit
  EXPECT_EQ(r.status, 502);
  json::object reply = Reply(r);
  EXPECT_EQ(reply["status"], 500);
  // Exactly kModelTestBodyBytes characters: the message is cut at that length, with no ellipsis or
  // note added.
  EXPECT_EQ(reply["message"], json::value(std::string(kModelTestBodyBytes, 'x')));
  // The peer could not send it all: the daemon stopped reading and hung up.
  auto done = WaitFor(*peer_, "/big/", "sent", 10s);
  ASSERT_TRUE(done.has_value());
  // The bound is far above the message length because the peer can push data into socket buffers
  // that the daemon never reads.
  EXPECT_LT(done->at("sent").to_number<int64_t>(), 10 * 1024 * 1024);
  RecordProperty("peer_sent_bytes", std::to_string(done->at("sent").to_number<int64_t>()));
}

TEST_F(ModelConfigLiveTest, AnEndpointThatNeverAnswersEndsAtTheDeadline) {
  Admin();  // makes the administrator
  // The slow call gets its own signed-in client, since Admin() is needed on this thread while that
  // call is still waiting.
  auto caller = Anonymous();
  auto login =
      caller->Post("/api/auth/login", R"({"username":"admin","password":"admin-password"})");
  ASSERT_EQ(login->status, 200);

  auto start = Clock::now();
  // Declared after caller on purpose: the future from std::async blocks in its destructor until
  // the task ends, so an early return from a failed ASSERT cannot destroy the client while the
  // thread still uses it.
  std::future<testing::HttpResponse> slow = std::async(std::launch::async, [&] {
    return Test(*caller,
                {{"protocol", "openai-responses"}, {"base_url", peer_->base() + "/slow/deadline"}});
  });
  // Other requests are served while the call waits at the endpoint.
  for (auto until = Clock::now() + 30s;
       peer_->RecordsUnder("/slow/deadline").empty() && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  // Without this the check below could run before the slow call is under way, and would prove
  // nothing about serving both at once.
  ASSERT_FALSE(peer_->RecordsUnder("/slow/deadline").empty()) << "the call never reached the peer";
  auto meta_start = Clock::now();
  EXPECT_EQ(Admin().Get("/api/model-configs/meta")->status, 200);
  EXPECT_LT(Clock::now() - meta_start, 8s);  // well before the pending test ends
  EXPECT_EQ(slow.wait_for(20s), std::future_status::ready);
  testing::HttpResponse r = slow.get();
  auto took = Clock::now() - start;
  RecordProperty(
      "took_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // A window around the 12 s limit: much less would mean the call failed for another reason, more
  // that the deadline did not hold. The upper bound leaves room for slow machines.
  EXPECT_GE(took, 11500ms);
  EXPECT_LT(took, 16s);
  EXPECT_EQ(r.status, 502);
  json::object reply = Reply(r);
  EXPECT_EQ(reply["ok"], false);
  EXPECT_THAT(std::string(reply["message"].get_string()), HasSubstr("timed out"));
  // The peer's view of the same deadline: the daemon has to close its connection to the endpoint,
  // not just answer the caller.
  auto record = WaitFor(*peer_, "/slow/deadline", "closed_after", 5s);
  ASSERT_TRUE(record.has_value());
  EXPECT_LT(record->at("closed_after").to_number<double>(), 14.0);
}

TEST_F(ModelConfigLiveTest, AClientThatGoesAwayEndsTheCall) {
  auto caller = Anonymous();
  // The login below needs the administrator account, which this call creates.
  Admin();
  ASSERT_EQ(caller->Post("/api/auth/login", R"({"username":"admin","password":"admin-password"})")
                ->status,
            200);
  // Set after the login, so the short limit applies only to the call that is meant to be
  // abandoned.
  caller->set_timeout(1000ms);
  auto r = caller->Post("/api/model-configs/test",
                        json::Write(json::object{{"protocol", "openai-responses"},
                                                 {"base_url", peer_->base() + "/slow/gone"}}));
  EXPECT_FALSE(r.has_value());  // gave up waiting
  caller->Close();
  auto record = WaitFor(*peer_, "/slow/gone", "closed_after", 10s);
  ASSERT_TRUE(record.has_value());
  // Well below the 12 s limit, so it was the caller's leaving that ended the outgoing call and not
  // the deadline.
  EXPECT_LT(record->at("closed_after").to_number<double>(), 6.0);
  RecordProperty("closed_after_s", std::to_string(record->at("closed_after").to_number<double>()));
}

TEST_F(ModelConfigLiveTest, RequestsThatCannotBeSent) {
  // Kept in scope for the whole test, as one of the cases connects to its port and expects to be
  // refused.
  const testing::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const uint16_t closed = refusing.port();
  struct Case {
    json::object body;
    int status;
    std::string text;  // substring of the error or message
  };
  // 502 means the request was understood but the endpoint could not be called, and the message
  // says why; 400 means the request itself was refused. Unlike base_url and uid, protocol is not
  // trimmed, so "openai-responses " is unsupported. The case with the numeric api_key also lacks a
  // protocol: the wrong type is reported first, as "invalid json".
  const Case cases[] = {
      {{{"protocol", "openai-chatcompletions"}, {"base_url", "ftp://127.0.0.1/x"}},
       502,
       R"("endpoint":"ftp://127.0.0.1/x/chat/completions","message":"unsupported protocol scheme \"ftp\"")"},
      {{{"protocol", "openai-chatcompletions"}, {"base_url", "http://exa mple/"}},
       502,
       R"("message":"parse \"http://exa mple/chat/completions\": )"},
      {{{"protocol", "openai-chatcompletions"},
        {"base_url", fmt::format("http://127.0.0.1:{}", closed)}},
       502,
       fmt::format(R"("message":"Post \"http://127.0.0.1:{}/chat/completions\": )", closed)},
      {{}, 400, R"({"error":"protocol and base_url are required"})"},
      {{{"protocol", "openai-responses"}}, 400, "protocol and base_url are required"},
      {{{"protocol", "openai-responses "}, {"base_url", "http://x"}},
       400,
       R"({"error":"unsupported model protocol"})"},
      {{{"base_url", "http://x"}, {"api_key", 7}}, 400, R"({"error":"invalid json"})"},
      {{{"base_url", "http://x"}, {"protocol", "openai-responses"}, {"headers", "x"}},
       400,
       R"({"error":"invalid json"})"},
  };
  // The expected text is a substring: the parse and connect cases stop after the colon, where the
  // wording of the underlying error begins.
  for (const Case& c : cases) {
    testing::HttpResponse r = Test(c.body);
    EXPECT_EQ(r.status, c.status) << json::Write(c.body);
    EXPECT_THAT(r.body, HasSubstr(c.text)) << json::Write(c.body);
  }
  EXPECT_EQ(Admin().Get("/api/model-configs/test")->status, 405);
  // The viewer gets 403 for the same wrong method that gives an administrator 405, so the
  // permission is checked before the method.
  EXPECT_EQ(Viewer().Get("/api/model-configs/test")->status, 403);
}

}  // namespace
}  // namespace tarsen::api
