// The registry query script, run by bash on this host against the registry
// API stand-in: paging, Basic auth, names encoded twice, http before https,
// size texts and the failure forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <string>

#include "api/image_repositories.hpp"
#include "fellwick/image_repo_query.hpp"
#include "harbor_standin.hpp"
#include "images/image_repository_rules.hpp"
#include "platform/process.hpp"

namespace tarsen::api {
namespace {

using fellwick::imageRepositoryImagesCommand;

using ::testing::Contains;
using ::testing::HasSubstr;

constexpr char kPassword[] = "Adm'n \"pw\" $x";

struct ScriptRun {
  int status = -1;
  std::string out, err;
};

ScriptRun runScript(const std::string& script, const std::vector<std::string>& env = {},
                    const std::string& input = "") {
  ScriptRun r;
  ProcessOptions o;
  o.args = {"/bin/bash", "-c", script};
  o.env = env;
  o.input = input;
  o.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  o.out.line = [&](std::string_view l) { r.out += std::string(l) + "\n"; };
  o.err.line = [&](std::string_view l) { r.err += std::string(l) + "\n"; };
  auto exit = RunProcess(o);
  if (exit) r.status = exit->exit_code();
  return r;
}

boost::json::object lastObject(const std::string& out) {
  std::string line = images::lastJSONLine(out);
  if (line.empty()) return {};
  return boost::json::parse(line).as_object();
}

class RegistryQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(harbor_.port(), 0) << "stand-in did not start"; }
  std::string registry() const { return "127.0.0.1:" + std::to_string(harbor_.port()); }
  testing::HarborStandIn harbor_{"127.0.0.1", "admin", kPassword};
};

TEST_F(RegistryQueryTest, ListsEveryPageOfRepositoriesAndArtifacts) {
  ScriptRun r = runScript(imageRepositoryImagesCommand(registry(), "admin"), {},
                          std::string(kPassword) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  boost::json::object o = lastObject(r.out);
  ASSERT_FALSE(o.empty()) << r.out;
  EXPECT_EQ(o["endpoint"].as_string(), "http://" + registry());
  EXPECT_EQ(o["registry"].as_string(), registry());
  EXPECT_EQ(o["project"].as_string(), "library");
  EXPECT_EQ(o["repository_count"].as_int64(), 124);  // past the first page of 100

  std::map<std::string, std::vector<boost::json::object>> by_name;
  for (const auto& v : o["images"].as_array()) {
    by_name[std::string(v.at("name").as_string())].push_back(v.as_object());
  }
  EXPECT_EQ(o["image_count"].as_int64(), static_cast<int64_t>(o["images"].as_array().size()));
  EXPECT_EQ(by_name.count("r007"), 0u);  // other/r007 is not in the project

  // A nested name: encoded twice, and all 150 artifacts across two pages.
  ASSERT_EQ(by_name["team/app"].size(), 150u);
  EXPECT_EQ(by_name["team/app"][149]["tag"].as_string(), "t149");
  EXPECT_EQ(by_name["team/app"][0]["repository"].as_string(), "library/team/app");
  EXPECT_EQ(by_name["team/app"][0]["size_text"].as_string(), "512B");
  EXPECT_THAT(harbor_.requests(),
              Contains(HasSubstr("/repositories/team%252Fapp/artifacts?page=2&page_size=100")));

  // One element per tag name, blanks dropped; an untagged artifact gives one.
  auto& app = by_name["app"];
  ASSERT_EQ(app.size(), 3u);
  EXPECT_EQ(app[0]["tag"].as_string(), "v1");
  EXPECT_EQ(app[1]["tag"].as_string(), "latest");
  EXPECT_EQ(app[0]["tags"].as_array().size(), 2u);
  EXPECT_EQ(app[0]["size_text"].as_string(), "1.50KiB");
  EXPECT_EQ(app[0]["push_time"].as_string(), "2026-01-02T01:00:00Z");
  EXPECT_EQ(app[2]["tag"].as_string(), "");
  EXPECT_EQ(app[2]["size_text"].as_string(), "1.50GiB");
  EXPECT_EQ(app[2]["size_bytes"].as_int64(), 1610612736);

  // No artifacts: one element with the repository's time; an artifact list
  // that fails: one element carrying the error.
  ASSERT_EQ(by_name["empty"].size(), 1u);
  EXPECT_EQ(by_name["empty"][0]["size_text"].as_string(), "-");
  EXPECT_EQ(by_name["empty"][0]["push_time"].as_string(), "2026-01-01T00:00:00Z");
  ASSERT_EQ(by_name["broken"].size(), 1u);
  EXPECT_THAT(std::string(by_name["broken"][0]["error"].as_string()), HasSubstr("404"));
}

TEST_F(RegistryQueryTest, FailuresEndWithTheirOwnForms) {
  // A refused login fails the repository listing: no JSON line, exit 1, the
  // last failure's text on stderr.
  ScriptRun denied = runScript(imageRepositoryImagesCommand("http://" + registry(), "admin"), {},
                               std::string("wrong") + "\n");
  EXPECT_EQ(denied.status, 1);
  EXPECT_THAT(denied.err, HasSubstr("401"));
  EXPECT_EQ(images::lastJSONLine(denied.out), "");

  // A registry given with https is tried only with https.
  ScriptRun https = runScript(imageRepositoryImagesCommand("https://" + registry(), "admin"), {},
                              std::string(kPassword) + "\n");
  EXPECT_EQ(https.status, 1) << https.out;

  ScriptRun blank =
      runScript(imageRepositoryImagesCommand(" / ", "admin"), {}, std::string(kPassword) + "\n");
  EXPECT_EQ(blank.status, 2);
  EXPECT_EQ(lastObject(blank.out)["error"].as_string(), "registry is required");

  ScriptRun no_python =
      runScript(imageRepositoryImagesCommand(registry(), "admin"), {"PATH=/nonexistent"});
  EXPECT_EQ(no_python.status, 127);
  boost::json::object o = lastObject(no_python.out);
  EXPECT_EQ(o["error"].as_string(),
            "python3 is required on the image repository node to query Harbor images");
  EXPECT_TRUE(o["images"].as_array().empty());
}

}  // namespace
}  // namespace tarsen::api
