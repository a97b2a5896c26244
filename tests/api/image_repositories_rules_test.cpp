// The pure rules of image repositories: path cleaning, the registry address,
// the last JSON line, the status words and the shell quoting of the query.
#include <gtest/gtest.h>

#include <string>

#include "api/image_repositories.hpp"
#include "fellwick/image_copy_job.hpp"
#include "images/image_repository_rules.hpp"
#include "store/image_repositories.hpp"

namespace tarsen::api {
namespace {

// Checks pure helper functions by table: each row feeds one input and states the exact output, so
// nothing here starts a server or opens a store. Cleaned paths and registry addresses report bad
// input as an empty string, while the status helpers answer with booleans or an empty optional.
TEST(ImageRepositoryRules, CleanRemoteAbsPath) {
  struct Case {
    std::string value, fallback, want;
  };
  // The fallback replaces only a blank value: "relative" gives an empty result even though "/f" is
  // usable. Extra ".." steps stop at the root, so "/a/../../b" gives "/b".
  const Case cases[] = {
      {"/data//x/../y/", "/f", "/data/y"},
      {"/..", "/f", "/"},
      {"  ", "/f/./g", "/f/g"},
      {"relative", "/f", ""},
      {"", "relative", ""},
      {"", "", ""},
      {" /a/b ", "/f", "/a/b"},
      {"/a/../../b", "", "/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(images::cleanRemoteAbsPath(c.value, c.fallback), c.want)
        << c.value << " | " << c.fallback;
  }
}

TEST(ImageRepositoryRules, RegistryAddress) {
  struct Case {
    std::string listen_host;
    int port;
    std::string want;
  };
  const Case cases[] = {
      {"10.0.0.5", 0, "10.0.0.5:8090"},
      {"10.0.0.5", -3, "10.0.0.5:8090"},
      {"10.0.0.5", 5000, "10.0.0.5:5000"},
      {"https://10.0.0.5:8443/", 5000, "10.0.0.5:8443"},
      {"http://reg.test", 81, "reg.test:81"},
      {"//reg.test/", 0, "reg.test:8090"},
      {"reg.test:9000", 81, "reg.test:9000"},
      {"fd00::5", 0, "[fd00::5]:8090"},
      {"[fd00::5]", 0, "[fd00::5]:8090"},
      {"[fd00::5]:8443", 0, "[fd00::5]:8443"},
      {"http://[fd00::5]:8443/x", 0, "[fd00::5]:8443"},
      {"reg.test:abc", 0, ""},
      {"  ", 0, ""},
  };
  for (const Case& c : cases) {
    store::ImageRepository rec;
    rec.listen_host = c.listen_host;
    rec.listen_port = c.port;
    EXPECT_EQ(images::imageRepositoryRegistry(rec), c.want) << c.listen_host << " port " << c.port;
  }
}

TEST(ImageRepositoryRules, LastJSONLineAndStatusWords) {
  EXPECT_EQ(images::lastJSONLine("text\n{\"a\":1}\n {\"disks\":[]} \nmore\n"), R"({"disks":[]})");
  EXPECT_EQ(images::lastJSONLine("{\"a\":1}"), R"({"a":1})");
  // An array and an unfinished object do not count as JSON lines here.
  EXPECT_EQ(images::lastJSONLine("only text\n[1]\n{"), "");
  EXPECT_EQ(images::lastJSONLine(""), "");

  for (const char* s : {"installed", " Active ", "HEALTHY", "running", "success"}) {
    EXPECT_TRUE(images::imageRepositoryInstalled(s)) << s;
  }
  for (const char* s : {"draft", "installing", "install_failed", "installed2", ""}) {
    EXPECT_FALSE(images::imageRepositoryInstalled(s)) << s;
  }
  EXPECT_EQ(images::imageRepositoryManualNextStatus(" INSTALL_FAILED\t"), "installed");
  EXPECT_EQ(images::imageRepositoryManualNextStatus("draft"), std::nullopt);
  EXPECT_TRUE(images::imageServiceClusterReady(" Prepared "));
  EXPECT_FALSE(images::imageServiceClusterReady("registered"));

  // Before normalisation a blank auth type with nothing else is no credential.
  EXPECT_FALSE(images::imageServiceHasCustomSSHCredential({.user = "ops", .auth_type = " "}));
  EXPECT_TRUE(images::imageServiceHasCustomSSHCredential({.auth_type = " Public_Key"}));
  EXPECT_TRUE(images::imageServiceHasCustomSSHCredential({.private_key_path = "/k"}));

  EXPECT_EQ(fellwick::shellQuoteAlways(""), "''");
  // An apostrophe cannot stand inside single quotes, so the quoting closes them, adds it in double
  // quotes and opens them again.
  EXPECT_EQ(fellwick::shellQuoteAlways("it's"), "'it'\"'\"'s'");
}

}  // namespace
}  // namespace tarsen::api
