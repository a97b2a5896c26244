/*
 * Exercises Load end to end by writing small YAML texts into a temporary directory, loading them
 * and comparing the resulting Config. The tests fix the order in which sources win: built-in
 * defaults, then top-level file keys, then the defaults block, then environment variables. Failed
 * loads must carry an error text and still return a Config holding the defaults. The fixture
 * neutralises the listed environment variables first, so expectations do not depend on the host.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <vector>

#include "temp_dir.hpp"

namespace tarsen::config {
namespace {

using namespace std::chrono_literals;
using tarsen::testing::ScopedEnv;
using tarsen::testing::TempDir;

// A variable that these tests depend on has to be listed here, otherwise a value set on the host
// could replace an expected default.
constexpr const char* kVars[] = {
    "TARSEN_CLUSTERD_ADDR",
    "TARSEN_CLUSTERD_DATA_DIR",
    "TARSEN_CLUSTERD_DB",
    "TARSEN_CLUSTERD_DB_TYPE",
    "TARSEN_CLUSTERD_DB_DSN",
    "TARSEN_CLUSTERD_FELLWICK_DIR",
    "TARSEN_CLUSTERD_CLUSTER",
    "TARSEN_CLUSTERD_RESOURCE_URL",
    "TARSEN_CLUSTERD_INSTALLER_URL",
    "TARSEN_CLUSTERD_RESOURCES_URL",
    "TARSEN_CLUSTERD_SESSION_SECRET",
    "TARSEN_CLUSTERD_COMMAND_TIMEOUT",
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The overrides are held in a member rather than a local, so they stay in force for the whole
    // test body and not just during SetUp.
    for (const char* v : kVars) cleared_.push_back(std::make_unique<ScopedEnv>(v, nullptr));
  }
  // Takes effect for later loads only. A Config loaded earlier keeps its values, so tests call
  // LoadText again after this.
  void Env(const char* name, const char* value) {
    cleared_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  // Uses EXPECT_TRUE because the ASSERT macros return without a value and cannot be used in a
  // function returning Config. A failed load is therefore reported, and the test continues with
  // whatever Config came back.
  Config LoadText(const std::string& yaml) {
    const std::string path = dir_.write("config.yaml", yaml);
    LoadResult r = Load(path);
    EXPECT_TRUE(r.status) << r.status.error().text();
    return r.config;
  }

  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

TEST_F(ConfigTest, NoFileNoVariablesGivesTheBuiltInDefaults) {
  // The path is named but nothing is written there; a missing file must count as success.
  LoadResult r = Load(dir_.file("missing.yaml"));
  ASSERT_TRUE(r.status);
  const Config& c = r.config;
  EXPECT_EQ(c.addr, ":8080");
  EXPECT_EQ(c.data_dir, "/var/lib/tarsen-clusterd");
  EXPECT_EQ(c.db_path, "/var/lib/tarsen-clusterd/tarsen-clusterd.db");
  EXPECT_EQ(c.database.dsn, c.db_path);
  EXPECT_EQ(c.database.sqlite_path, c.db_path);
  EXPECT_EQ(c.database.type, "sqlite");
  EXPECT_EQ(c.cluster_name, "cluster01");
  EXPECT_EQ(c.command_timeout, 0ns);
  ASSERT_EQ(c.accelerators.size(), 5u);
  EXPECT_EQ(c.accelerators[0].mode, "nvidia");
  EXPECT_EQ(c.accelerators[0].types.size(), 31u);
  EXPECT_EQ(c.accelerators[0].types.back(), "nvidia-rtx4090d24g");
  EXPECT_EQ(c.accelerators[4].mode, "hygon");
  EXPECT_TRUE(c.resource_url.empty() && c.installer_url.empty() && c.resources_url.empty());
}

TEST_F(ConfigTest, FileDefaultsBlockAndEnvironmentPrecedence) {
  Config c = LoadText("cluster_name: top\ndefaults:\n  cluster_name: inner\n");
  EXPECT_EQ(c.cluster_name, "inner");
  Env("TARSEN_CLUSTERD_CLUSTER", "from-env");
  c = LoadText("cluster_name: top\ndefaults:\n  cluster_name: inner\n");
  EXPECT_EQ(c.cluster_name, "from-env");
}

TEST_F(ConfigTest, InstallerAndResourceURLsAreAliases) {
  Config c = LoadText("resource_url: http://r/pkg.tgz\n");
  EXPECT_EQ(c.resource_url, "http://r/pkg.tgz");
  EXPECT_EQ(c.installer_url, "http://r/pkg.tgz");
  c = LoadText("resource_url: http://r/a\ninstaller_url: http://i/b\n");
  EXPECT_EQ(c.resource_url, "http://i/b");
  EXPECT_EQ(c.installer_url, "http://i/b");
}

TEST_F(ConfigTest, CommandTimeoutText) {
  struct Case {
    const char* text;
    Duration want;
  };
  // A bare integer counts as seconds, so "300" is 300s and "-5" is -5s. Text that is neither an
  // integer nor a number with a unit gives zero instead of an error, as "soon" and the unitless
  // "1.5" show.
  const Case cases[] = {{"300", 300s}, {"5m", 5min}, {"90s", 90s}, {"soon", 0ns},
                        {"-1s", -1s},  {"-5", -5s},  {"1.5", 0ns}};
  for (const auto& c : cases) {
    EXPECT_EQ(LoadText(std::string("command_timeout: \"") + c.text + "\"\n").command_timeout,
              c.want)
        << c.text;
    // The parser called directly must agree with the value that went through the file.
    EXPECT_EQ(parseDuration(c.text), c.want) << c.text;
  }
  Env("TARSEN_CLUSTERD_COMMAND_TIMEOUT", "2m");
  EXPECT_EQ(LoadText("command_timeout: 10\n").command_timeout, 2min);
}

TEST_F(ConfigTest, DatabaseFieldPrecedence) {
  // sqlite_path alone also sets db_path, while dsn stays at the built-in default path.
  Config c = LoadText("database:\n  sqlite_path: /x/only.db\n");
  EXPECT_EQ(c.database.sqlite_path, "/x/only.db");
  EXPECT_EQ(c.db_path, "/x/only.db");
  EXPECT_EQ(c.database.dsn, "/var/lib/tarsen-clusterd/tarsen-clusterd.db");

  // With both given, dsn does not follow db_path: /b.db and /a.db stay apart.
  c = LoadText("db_path: /a.db\ndatabase:\n  dsn: /b.db\n");
  EXPECT_EQ(c.database.dsn, "/b.db");
  EXPECT_EQ(c.db_path, "/a.db");

  Env("TARSEN_CLUSTERD_DB", "/env/db.db");
  Env("TARSEN_CLUSTERD_DB_DSN", "/env/dsn.db");
  c = LoadText("db_path: /a.db\n");
  EXPECT_EQ(c.database.dsn, "/env/dsn.db");
  EXPECT_EQ(c.database.sqlite_path, "/env/db.db");
  EXPECT_EQ(c.db_path, "/env/db.db");
}

// The default database path follows the data directory only when that comes from the environment:
// /env/dir gives /env/dir/tarsen-clusterd.db, whereas data_dir in the file changes just that one
// field.
TEST_F(ConfigTest, DataDirInFileMovesOnlyTheKeyNotTheDefaultDatabase) {
  Config c = LoadText("data_dir: /srv/tc\n");
  EXPECT_EQ(c.data_dir, "/srv/tc");
  EXPECT_EQ(c.database.dsn, "/var/lib/tarsen-clusterd/tarsen-clusterd.db");
  Env("TARSEN_CLUSTERD_DATA_DIR", "/env/dir");
  c = LoadText("");
  EXPECT_EQ(c.db_path, "/env/dir/tarsen-clusterd.db");
}

// A list with entries replaces the built-in five entirely, without merging; an empty list leaves
// them in place.
TEST_F(ConfigTest, AcceleratorListReplacesOrKeeps) {
  Config c = LoadText("accelerators:\n  - mode: x\n    types: [x-1, x-2]\n");
  ASSERT_EQ(c.accelerators.size(), 1u);
  EXPECT_EQ(c.accelerators[0].mode, "x");
  EXPECT_EQ(c.accelerators[0].types, (std::vector<std::string>{"x-1", "x-2"}));
  EXPECT_EQ(LoadText("accelerators: []\n").accelerators.size(), 5u);
}

TEST_F(ConfigTest, DuplicatedKeyNamesBothLines) {
  LoadResult r = Load(dir_.write("dup.yaml", "addr: :1\ncluster_name: A\n\ncluster_name: B\n"));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(),
            "yaml: line 4: mapping key \"cluster_name\" already defined at line 2");
  // Quoted scalars that close, over one line or several, stay valid.
  EXPECT_EQ(LoadText("cluster_name: \"two\n  words\"\n\n").cluster_name, "two words");
  EXPECT_EQ(LoadText("cluster_name: 'it''s'\n").cluster_name, "it's");
}

TEST_F(ConfigTest, BlankTextIsNotEmpty) {
  // Only a zero-length value falls back to the default. Two spaces are kept as they are, with no
  // trimming.
  EXPECT_EQ(LoadText("cluster_name: \"  \"\n").cluster_name, "  ");
  EXPECT_EQ(LoadText("addr: \"\"\n").addr, ":8080");
}

TEST_F(ConfigTest, BadFilesAreErrors) {
  // Covers broken syntax, wrong value kinds, unclosed quotes, and duplicate keys at the top level,
  // in nested blocks and inside list entries.
  for (const char* text : {"addr: [1\n", "addr: [1, 2]\n", "database: nope\n", "- a\n- b\n",
                           "cluster_name: \"unterminated\n", "cluster_name: 'open\n\n",
                           "addr: \"a\ncluster_name: b\n", "cluster_name: A\ncluster_name: B\n",
                           "defaults:\n  cluster_name: a\ndefaults:\n  cluster_name: b\n",
                           "database:\n  type: sqlite\n  type: sqlite\n",
                           "accelerators:\n  - mode: x\n    mode: y\n"}) {
    LoadResult r = Load(dir_.write("bad.yaml", text));
    ASSERT_FALSE(r.status) << text;
    EXPECT_TRUE(r.status.error().text().starts_with("yaml: ")) << r.status.error().text();
    EXPECT_EQ(r.config.cluster_name, "cluster01");  // the defaults as they stood
  }
  // Only a missing file is no file: a path that cannot be read as one fails.
  const std::string dir_path = dir_.path() + "/config.d";
  // A directory exists but cannot be read as a file, so it must give a read error, unlike the
  // absent path below.
  ASSERT_TRUE(std::filesystem::create_directory(dir_path));
  LoadResult r = Load(dir_path);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "read " + dir_path + ": Is a directory");
  EXPECT_EQ(r.config.cluster_name, "cluster01");
  EXPECT_TRUE(Load(dir_.path() + "/absent.yaml").status);

  // Unknown keys are ignored; numbers are read as text.
  Config c = LoadText("unknown: {a: 1}\naddr: 9090\n");
  EXPECT_EQ(c.addr, "9090");
}

TEST_F(ConfigTest, DefaultFellwickDirFollowsTheWorkingDirectory) {
  if (std::filesystem::exists("/etc/fellwick/brandle")) GTEST_SKIP() << "host has /etc/fellwick";
  // The working directory belongs to the whole process, so it is put back at the end. EXPECT
  // checks let a failed comparison still reach that line.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  EXPECT_EQ(defaultFellwickDir(), "/etc/fellwick");
  dir_.write("installer/fellwick/brandle", "#!/bin/sh\n");
  // Built from current_path() rather than dir_.path(), since the two can differ when the temporary
  // path contains a symbolic link.
  const std::string want = std::filesystem::current_path().string() + "/installer/fellwick";
  EXPECT_EQ(defaultFellwickDir(), want);
  EXPECT_EQ(Default().fellwick_dir, want);
  std::filesystem::current_path(old);
}

}  // namespace
}  // namespace tarsen::config
