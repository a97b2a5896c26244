// Sign-in gives nothing away about which user names exist, and text fields
// taken from requests are bounded before anything is stored.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/text_bounds.hpp"
#include "server_fixture.hpp"
#include "store/projects.hpp"

namespace tarsen::api {
namespace {

using Clock = std::chrono::steady_clock;

using LoginTimingTest = ApiServerTest;

// The fastest of a few sign-ins with a wrong password for each name, the
// names taken in turns: load on the machine only ever adds time, so the
// minimum is the stable figure, and turns spread a busy stretch of the
// machine over every name alike instead of over one name's tries.
std::vector<Clock::duration> fastestFailedLogins(testing::HttpClient& c,
                                                 const std::vector<std::string>& usernames) {
  std::vector<Clock::duration> best(usernames.size(), Clock::duration::max());
  for (int round = 0; round < 5; ++round) {
    for (size_t i = 0; i < usernames.size(); ++i) {
      auto start = Clock::now();
      auto r = c.Post("/api/auth/login",
                      R"({"username":")" + usernames[i] + R"(","password":"wrong-password"})");
      auto took = Clock::now() - start;
      EXPECT_TRUE(r && r->status == 401) << usernames[i];
      best[i] = std::min(best[i], took);
    }
  }
  return best;
}

// Without the dummy verification an unknown or disabled name answered in
// about 3% of the time a real one took; with it both do the same hashing.
TEST_F(LoginTimingTest, UnknownAndDisabledUsersTakeAsLongAsAWrongPassword) {
  auto made = Admin().Post("/api/users", R"({"username":"alice","password":"alice-password"})");
  ASSERT_TRUE(made && made->status == 201);
  auto gone = Admin().Post("/api/users", R"({"username":"bob","password":"bob-password"})");
  ASSERT_TRUE(gone && gone->status == 201);
  auto bob = store_->projects().GetUserByUsername("bob");
  ASSERT_TRUE(bob);
  auto disabled = Admin().Do({"DELETE", "/api/users/" + std::to_string(bob->id), "", {}});
  ASSERT_TRUE(disabled && disabled->status == 200);

  auto c = Anonymous();
  const std::vector<Clock::duration> took = fastestFailedLogins(*c, {"alice", "nobody", "bob"});
  const auto known = took[0];
  const auto unknown = took[1];
  const auto off = took[2];
  EXPECT_GT(unknown * 10, known * 4) << "unknown user answered much faster than a known one";
  EXPECT_GT(off * 10, known * 4) << "disabled user answered much faster than a known one";

  // The disabled user's right password still does not sign in.
  auto r = c->Post("/api/auth/login", R"({"username":"bob","password":"bob-password"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

using FieldBoundsTest = ApiServerTest;

TEST_F(FieldBoundsTest, OverlongFieldsAreRefusedAndTheLimitItselfIsAccepted) {
  const std::string at_limit(kMaxNameBytes, 'a');
  const std::string over(kMaxNameBytes + 1, 'b');
  const std::string long_text(kMaxDescriptionBytes + 1, 'd');
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"/api/users", R"({"username":")" + over + R"(","password":"password1"})", 400,
       "username must be at most 255 bytes"},
      {"/api/users", R"({"username":")" + at_limit + R"(","password":"password1"})", 201, ""},
      {"/api/projects", R"({"name":")" + over + R"("})", 400,
       "project name must be at most 255 bytes"},
      {"/api/projects", R"({"uid":")" + over + R"(","name":"n"})", 400,
       "project uid must be at most 255 bytes"},
      {"/api/projects", R"({"name":"p","description":")" + long_text + R"("})", 400,
       "project description must be at most 4096 bytes"},
      // Blanks around a description are not stored, so they do not count.
      {"/api/projects",
       R"({"name":")" + at_limit + R"(","description":"  )" +
           std::string(kMaxDescriptionBytes, 'd') + R"(  "})",
       201, ""},
      {"/api/projects/default", R"({"name":")" + over + R"("})", 400,
       "project name must be at most 255 bytes"},
      {"/api/projects/default", R"({"name":"Default","description":")" + long_text + R"("})", 400,
       "project description must be at most 4096 bytes"},
  };
  for (const Case& c : cases) {
    const bool patch = c.target == "/api/projects/default";
    auto r = Admin().Do({patch ? "PATCH" : "POST", c.target, c.body, {}});
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target << " " << c.body.substr(0, 60) << ": " << r->body;
    if (!c.error.empty()) {
      EXPECT_EQ(r->body, R"({"error":")" + c.error + "\"}\n") << c.target;
    }
  }
  // Nothing over the bounds reached the store.
  auto projects = store_->projects().ListProjects(true);
  ASSERT_TRUE(projects);
  for (const auto& p : *projects) {
    EXPECT_LE(p.uid.size(), kMaxNameBytes);
    EXPECT_LE(p.name.size(), kMaxNameBytes);
    EXPECT_LE(p.description.size(), kMaxDescriptionBytes);
  }
}

TEST_F(FieldBoundsTest, FirstSetupRefusesAnOverlongUsername) {
  auto c = Anonymous();
  const std::string over(kMaxNameBytes + 1, 'x');
  auto r = c->Post("/api/setup", R"({"username":")" + over + R"(","password":"password1"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "{\"error\":\"username must be at most 255 bytes\"}\n");
  auto count = store_->projects().CountUsers();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
}

}  // namespace
}  // namespace tarsen::api
