/*
 * Tests which built-in rows an open writes into the database, and what a later open does to rows
 * that have changed since. The fixture tests put a row into a chosen state over a raw connection,
 * reopen the store and read the row back. Scripts and dictionaries keep a live value beside a
 * stored default: a live value that is blank or still agrees with its default follows the build,
 * while an edited one stays. One test passes script tables of its own to OpenDatabase, to show
 * that the opener's table decides what is seeded. The tests at the end call the comparison
 * functions directly on tables of cases.
 */
#include "store/seeds.hpp"

#include <boost/json/parse.hpp>

#include "../support/system_script_seeds.hpp"
#include "fellwick/system_scripts.hpp"
#include "store/projects.hpp"
#include "store/seed_scripts.hpp"
#include "store/settings.hpp"
#include "store_fixture.hpp"

namespace tarsen::store::testing {
namespace {

using SeedsTest = StoreTest;

// Makes an SQL literal by wrapping the text in single quotes and doubling those inside, so it's
// becomes 'it''s'. This lets JSON text be joined into a statement for exec, which is given no
// separate values here.
std::string sqlText(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

TEST_F(SeedsTest, FreshDatabaseHoldsEveryBuiltInRow) {
  RawDb db(path());
  EXPECT_EQ(db.scalar("SELECT name || '|' || status FROM projects WHERE uid = 'default'"),
            "Default Project|active");
  EXPECT_EQ(db.scalar("SELECT language || '|' || theme || '|' || timezone || '|' || "
                      "kube_resources_base_url FROM system_defaults WHERE id = 1"),
            "en|light|browser|" + std::string(kBuiltinResourcesBaseURL));

  // The comparison in the select list yields "1" when the live value equals its default byte for
  // byte. Ordering by key fixes which dictionary is row 0 and which is row 1.
  auto dicts = db.query(
      "SELECT key, name, system, value_json = default_value_json, value_json FROM "
      "dictionary_configs ORDER BY key");
  ASSERT_EQ(dicts.size(), 2u);
  EXPECT_EQ(dicts[0][0], "ai_card_catalog");
  EXPECT_EQ(dicts[0][1], "AI Card / 加速卡型号字典");
  EXPECT_EQ(dicts[1][0], "node_check_requirements");
  EXPECT_EQ(dicts[1][1], "节点环境检查要求");
  for (const auto& d : dicts) {
    EXPECT_EQ(d[2], "1") << d[0];
    EXPECT_EQ(d[3], "1") << d[0];
  }
  const std::string requirements = dicts[1][4];
  // The size is in bytes and the checks below include line breaks and indentation, so the text
  // must be stored as laid out in the build. Parsing it and writing it out again would fail here.
  EXPECT_EQ(requirements.size(), 404u);
  EXPECT_TRUE(requirements.starts_with("{\n  \"cpu_arch\": [\"arm64\", \"x86_64\"],\n"))
      << requirements;
  EXPECT_NE(requirements.find("\n  \"os_support\": {\n    \"arm64\": [\"centos 7\", \"hce 2\", "
                              "\"openeuler 22\", \"ubuntu20\", \"ubuntu 22\"],\n"),
            std::string::npos);
  EXPECT_EQ(requirements.back(), '}');
  auto parsed = boost::json::parse(requirements).as_object();
  EXPECT_EQ(parsed.at("min_kubelet_free_gb").as_int64(), 500);

  auto catalog = boost::json::parse(dicts[0][4]).as_object();
  auto& accelerators = catalog.at("accelerators").as_array();
  ASSERT_EQ(accelerators.size(), 5u);
  EXPECT_EQ(accelerators[0].as_object().at("mode").as_string(), "nvidia");
  EXPECT_NE(dicts[0][4].find("{\n  \"accelerators\": [\n    {\n      \"mode\": \"nvidia\",\n"),
            std::string::npos);

  // Ordering by id gives the order of insertion, which has to be the order of the seed table,
  // since the loop pairs row i with seed i. The test for non-empty content is needed because two
  // empty columns would also compare equal.
  auto scripts = db.query(
      "SELECT key, name, overview_en, content = default_content, content != '', system FROM "
      "system_scripts ORDER BY id");
  auto seeds = tarsen::systemScriptSeeds();
  ASSERT_EQ(scripts.size(), 14u);
  for (size_t i = 0; i < scripts.size(); ++i) {
    EXPECT_EQ(scripts[i][0], seeds[i].key) << i;
    EXPECT_EQ(scripts[i][1], seeds[i].name) << i;
    EXPECT_EQ(scripts[i][2], seeds[i].overview_en) << i;
    EXPECT_EQ(scripts[i][3], "1") << seeds[i].key;
    EXPECT_EQ(scripts[i][4], "1") << seeds[i].key;
    EXPECT_EQ(scripts[i][5], "1") << seeds[i].key;
  }
}

TEST_F(SeedsTest, ReopenKeepsAnEditedScriptAndMovesAnUneditedOneToTheBuild) {
  // Read before the raw edits, which do not set updated_at themselves. If the time is the same
  // after the reopen, the open did not move it.
  const std::string time_before =
      scalar("SELECT updated_at FROM system_scripts WHERE key = 'test-node-ssh'");
  {
    RawDb db(path());
    db.exec(
        "UPDATE system_scripts SET content = 'echo edited', name = 'renamed' WHERE key = "
        "'test-node-ssh'");
    // An older build's default, never edited: content and default agree.
    db.exec(
        "UPDATE system_scripts SET content = 'echo old build', default_content = 'echo old "
        "build' WHERE key = 'test-maintenance-ssh'");
    // Blank content counts as unedited, although it differs from its default.
    db.exec("UPDATE system_scripts SET content = '  ' WHERE key = 'terminal-command-proxy'");
  }
  ASSERT_NO_FATAL_FAILURE(reopen());
  RawDb db(path());
  const auto* node_seed = fellwick::FindSystemScriptText("test-node-ssh");
  const auto* maintenance_seed = fellwick::FindSystemScriptText("test-maintenance-ssh");
  // The lookup returns a pointer, so both results are checked before they are used below.
  ASSERT_NE(node_seed, nullptr);
  ASSERT_NE(maintenance_seed, nullptr);
  auto edited = db.query(
      "SELECT content, default_content, name, updated_at FROM system_scripts WHERE key = "
      "'test-node-ssh'");
  ASSERT_EQ(edited.size(), 1u);
  // For an edited script only the content belongs to the user. The default and the name go back to
  // the build's, so "renamed" is lost, and updated_at does not move.
  EXPECT_EQ(edited[0][0], "echo edited");
  EXPECT_EQ(edited[0][1], node_seed->content);
  EXPECT_EQ(edited[0][2], node_seed->name);
  EXPECT_EQ(edited[0][3], time_before);

  EXPECT_EQ(scalar("SELECT content FROM system_scripts WHERE key = 'test-maintenance-ssh'"),
            maintenance_seed->content);
  EXPECT_EQ(scalar("SELECT content = default_content FROM system_scripts WHERE key = "
                   "'terminal-command-proxy'"),
            "1");
  // Reopening updates rows in place; a seed inserted a second time would raise this count.
  EXPECT_EQ(scalar("SELECT count(*) FROM system_scripts"), "14");
}

// The seeding itself, over a table of the test's own: texts land byte for byte
// in table order; a key the next table lacks keeps its row; an open without a
// table leaves every stored script as it was.
TEST(SystemScriptSeedingTest, SeedsTheOpenersTableOnly) {
  tarsen::testing::TempDir dir;
  const std::string path = dir.file("seeds.db");
  // The keys are out of alphabetical order, so reading by id shows that table order was kept. The
  // first content has leading spaces, both kinds of quote and a final newline, which trimming or
  // faulty quoting would change.
  const SystemScriptSeed first[] = {
      {"zz-b", "B", "概述 b", "overview b", "说明", "description", "  echo 'b' \"$x\"\n"},
      {"zz-a", "A", "", "", "", "", "echo a"},
  };
  {
    auto s = OpenDatabase("sqlite", path, "", {.system_scripts = first});
    ASSERT_TRUE(s.has_value()) << s.error().message;
  }
  const std::string kColumns =
      "SELECT key, name, overview_zh, overview_en, description_zh, description_en, content, "
      "default_content, system FROM system_scripts ORDER BY id";
  // The script text appears twice in each row because the first seeding writes it to both content
  // and default_content.
  const std::vector<std::vector<std::string>> want = {
      {"zz-b", "B", "概述 b", "overview b", "说明", "description", "  echo 'b' \"$x\"\n",
       "  echo 'b' \"$x\"\n", "1"},
      {"zz-a", "A", "", "", "", "", "echo a", "echo a", "1"},
  };
  EXPECT_EQ(RawDb(path).query(kColumns), want);

  // This table drops "zz-b" and changes the name and content of "zz-a", to show both rules in one
  // open.
  const SystemScriptSeed next[] = {{"zz-a", "A2", "", "", "", "", "echo a2"}};
  {
    auto s = OpenDatabase("sqlite", path, "", {.system_scripts = next});
    ASSERT_TRUE(s.has_value()) << s.error().message;
  }
  auto rows = RawDb(path).query(kColumns);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], want[0]) << "a key the table lacks keeps its row";
  // The stored content still equalled its default, "echo a", so content and default both move to
  // "echo a2", and the name follows.
  EXPECT_EQ(rows[1],
            (std::vector<std::string>{"zz-a", "A2", "", "", "", "", "echo a2", "echo a2", "1"}));

  RawDb(path).exec("UPDATE system_scripts SET content = 'echo mine' WHERE key = 'zz-a'");
  // updated_at is part of the joined text, so an open that rewrote the rows with the same values
  // but a new time would be noticed too.
  const std::string before = RawDb(path).scalar(
      "SELECT group_concat(key || name || content || default_content || updated_at, '|') FROM "
      "system_scripts");
  {
    auto s = OpenDatabase("sqlite", path, "");
    ASSERT_TRUE(s.has_value()) << s.error().message;
  }
  EXPECT_EQ(RawDb(path).scalar("SELECT group_concat(key || name || content || default_content || "
                               "updated_at, '|') FROM system_scripts"),
            before);
}

TEST_F(SeedsTest, ReopenUpgradesOnlyUneditedDictionaries) {
  {
    RawDb db(path());
    // Same value as the stored default, written with other spacing and key order.
    db.exec(
        "UPDATE dictionary_configs SET value_json = '{\"min_cpu_cores\":12, \"cpu_arch\": "
        "[\"arm64\",\"x86_64\"]}', default_value_json = '{\"cpu_arch\":[\"arm64\",\"x86_64\"],"
        "\"min_cpu_cores\":12}' WHERE key = 'node_check_requirements'");
    // With an empty stored default there is nothing for the value to agree with. It is still
    // replaced, because it holds a type name that marks a legacy catalog.
    db.exec(
        "UPDATE dictionary_configs SET value_json = '{\"accelerators\":[{\"mode\":\"x\","
        "\"types\":[\"nvidia-h200-141g\"]}]}', default_value_json = '' WHERE key = "
        "'ai_card_catalog'");
  }
  ASSERT_NO_FATAL_FAILURE(reopen());
  // The two texts differed only in spacing and key order. They count as the same value, so the
  // dictionary was unedited and took the build's text.
  EXPECT_EQ(scalar("SELECT value_json FROM dictionary_configs WHERE key = "
                   "'node_check_requirements'"),
            std::string(defaultNodeCheckRequirementsJSON()));
  EXPECT_EQ(scalar("SELECT value_json FROM dictionary_configs WHERE key = 'ai_card_catalog'"),
            defaultAICardCatalogJSON());

  const std::string edited = "{\"min_cpu_cores\": 64}";
  RawDb(path()).exec("UPDATE dictionary_configs SET value_json = " + sqlText(edited) +
                     ", name = 'x' WHERE key = 'node_check_requirements'");
  ASSERT_NO_FATAL_FAILURE(reopen());
  auto row = RawDb(path()).query(
      "SELECT value_json, default_value_json, name FROM dictionary_configs WHERE key = "
      "'node_check_requirements'");
  ASSERT_EQ(row.size(), 1u);
  // 64 matches neither the stored default nor the build's, so the edit is kept, while the changed
  // name is put back as it is for scripts.
  EXPECT_EQ(row[0][0], edited);
  EXPECT_EQ(row[0][1], std::string(defaultNodeCheckRequirementsJSON()));
  EXPECT_EQ(row[0][2], "节点环境检查要求");
}

TEST_F(SeedsTest, BlankSystemDefaultsAreRefilledAndCompleteRowsKeepTheirTime) {
  // The old fixed time acts as a marker: a write by the open that sets the time would replace it.
  // "dark" is a choice and not a blank, so the row is complete and must stay untouched.
  RawDb(path()).exec(
      "UPDATE system_defaults SET theme = 'dark', updated_at = "
      "'2020-01-01 00:00:00 +0000 UTC'");
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(scalar("SELECT theme || '|' || updated_at FROM system_defaults"),
            "dark|2020-01-01 00:00:00 +0000 UTC");
  // Three spaces count as blank just as an empty text does. Both columns get their built-in values
  // back, and this time updated_at moves.
  RawDb(path()).exec("UPDATE system_defaults SET theme = '   ', kube_resources_base_url = ''");
  ASSERT_NO_FATAL_FAILURE(reopen());
  auto row =
      RawDb(path()).query("SELECT theme, kube_resources_base_url, updated_at FROM system_defaults");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "light");
  EXPECT_EQ(row[0][1], kBuiltinResourcesBaseURL);
  EXPECT_NE(row[0][2], "2020-01-01 00:00:00 +0000 UTC");
}

TEST_F(SeedsTest, RenamedDefaultProjectSurvivesReopen) {
  // The default project's name belongs to the user, unlike the names of scripts and dictionaries,
  // which an open resets.
  RawDb(path()).exec("UPDATE projects SET name = 'Ours' WHERE uid = 'default'");
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(scalar("SELECT name FROM projects WHERE uid = 'default'"), "Ours");
}

TEST(SameJSON, ComparesValuesNotText) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // Key order, spacing and escapes do not matter, but array order does, and so does the kind of
  // number: 1 is not 1.0. Text after a complete value is ignored, and of repeated keys the last
  // wins, so {"a":1,"a":2} equals {"a":2}. Texts that are not valid JSON can still be equal if
  // they match after trimming.
  constexpr Case kCases[] = {
      {"{\"a\":1,\"b\":[1,2]}", " {\"b\": [1, 2], \"a\": 1}\n", true},
      {"{\"a\":1}", "{\"a\":1.0}", false},
      {"[1,2]", "[2,1]", false},
      {"\"\\u0041\"", "\"A\"", true},
      {"{\"a\":1} trailing", "{\"a\":1}", true},
      {"not json", "not json ", true},  // identical after trimming
      {"not json", "also not", false},
      {"{\"a\":", "{\"a\":", true},
      {"{\"a\":", "{\"a\": ", true},
      {"{\"a\":1", "{\"a\":1}", false},
      {"null", "false", false},
      {"{\"a\":{\"b\":null}}", "{\"a\":{\"b\":null}}", true},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}", true},
  };
  for (const auto& c : kCases) EXPECT_EQ(sameJSON(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(ShouldUpgradeDefaultJSON, Rules) {
  struct Case {
    std::string_view value, previous, next;
    bool upgrade;
  };
  // Agreement with either the previous or the next default allows the upgrade. So {"x":2} is
  // replaced when the previous default was {"x": 2}, but kept when that is empty, because then it
  // can only be an edit. The last case agrees with neither and passes on its legacy type name
  // alone.
  constexpr Case kCases[] = {
      {"  ", "{}", "{\"x\":1}", true},                     // blank
      {"{\"x\":2}", "{\"x\": 2}", "{\"x\":1}", true},      // equals old default
      {"{\"x\":2}", "", "{\"x\":1}", false},               // edited, no old default
      {"{\"x\":1}", "", "{\"x\":1}", true},                // equals the new one
      {"{\"x\":3}", "{\"x\":2}", "{\"x\":1}", false},      // edited
      {"broken", "{\"x\":2}", "{\"x\":1}", false},         // not JSON, no match
      {"[\"ascend-910b-64g\"]", "{}", "{\"x\":1}", true},  // legacy catalog
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(shouldUpgradeDefaultJSON(c.value, c.previous, c.next), c.upgrade) << c.value;
  }
}

TEST(LooksLikeLegacyAICardCatalog, Markers) {
  // The marker has to be the whole quoted name: with an "x" before the closing quote it no longer
  // matches.
  EXPECT_TRUE(looksLikeLegacyAICardCatalog("{\"t\":[\"nvidia-h200-141g\"]}"));
  EXPECT_FALSE(looksLikeLegacyAICardCatalog("{\"t\":[\"nvidia-h200-141gx\"]}"));
  // These four names together also mark an old catalog. The same text with "nvidia-a10080g" added
  // is no longer taken for one.
  const std::string old_set = "[\"nvidia-a100\",\"nvidia-a800\",\"nvidia-h100\",\"ascend-910b\"]";
  EXPECT_TRUE(looksLikeLegacyAICardCatalog(old_set));
  EXPECT_FALSE(looksLikeLegacyAICardCatalog(old_set + "[\"nvidia-a10080g\"]"));
  // The current catalog must not look legacy. If it did, a user's edit that kept the telling names
  // would be overwritten at the next open.
  EXPECT_FALSE(looksLikeLegacyAICardCatalog(defaultAICardCatalogJSON()));
}

}  // namespace
}  // namespace tarsen::store::testing
