/*
 * Runs the settings part of the store against a real SQLite file and checks what it accepts, fills
 * in, rejects and keeps. The tests save through store_->settings() and then compare the returned
 * value, a later read, or both, since a save may trim or complete its input. Where the stored form
 * itself matters, RawDb plants or inspects rows over a second connection. Each test gets its own
 * fixture with a fresh database, but steps inside a test build on the rows left by earlier steps.
 * toJSON and fromJSON are checked for the fields they show and the input they refuse.
 */
#include <boost/json.hpp>

#include <string>
#include <vector>

#include "store/settings.hpp"
#include "store_fixture.hpp"

namespace tarsen::store::testing {
namespace {

using SettingsTest = StoreTest;

TEST_F(SettingsTest, SystemDefaultsRowAndBlankURL) {
  // With the row gone, the read must return the built-in values and also insert them again. The
  // count of 1 below proves the insert; filling the defaults only in memory would leave 0.
  RawDb(path()).exec("DELETE FROM system_defaults");
  ASSERT_OK_AND_ASSIGN(SystemDefaults made, store_->settings().GetSystemDefaults());
  EXPECT_EQ(made.language, "en");
  EXPECT_EQ(made.theme, "light");
  EXPECT_EQ(made.timezone, "browser");
  EXPECT_EQ(made.kube_resources_base_url, kBuiltinResourcesBaseURL);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM system_defaults"), "1");

  // A blank stored URL is replaced only in the returned value: the read gives the built-in URL
  // while the column stays ''.
  RawDb(path()).exec("UPDATE system_defaults SET kube_resources_base_url=''");
  ASSERT_OK_AND_ASSIGN(SystemDefaults read, store_->settings().GetSystemDefaults());
  EXPECT_EQ(read.kube_resources_base_url, kBuiltinResourcesBaseURL);
  EXPECT_EQ(scalar("SELECT kube_resources_base_url FROM system_defaults"), "");

  // Two spaces count as blank, so the save hands back the built-in URL. Comparing updated_at
  // afterwards shows that the time a save returns is exactly the one a read finds, with nothing
  // lost on the way through the column.
  SystemDefaults d{"fr", "dark", "Europe/Paris", "  ", {}};
  ASSERT_OK_AND_ASSIGN(SystemDefaults saved, store_->settings().SaveSystemDefaults(d));
  EXPECT_EQ(saved.kube_resources_base_url, kBuiltinResourcesBaseURL);
  ASSERT_OK_AND_ASSIGN(SystemDefaults again, store_->settings().GetSystemDefaults());
  EXPECT_EQ(again.language, "fr");
  EXPECT_EQ(again.updated_at, saved.updated_at);
}

TEST_F(SettingsTest, DictionarySaveRules) {
  struct Case {
    std::string key, value;
    std::string error;  // empty: saved
  };
  // The cases share one database, so their order matters: the last two both write key k, first
  // with an empty value and then with [1, 2]. Only a truly empty value counts as left out; a
  // single space is refused as invalid JSON. An array is as acceptable as an object.
  const Case cases[] = {{"  ", "{}", "dictionary key is required"},
                        {"k", " ", "value_json must be valid JSON"},
                        {"k", "{", "value_json must be valid JSON"},
                        {"k", "", ""},
                        {"k", "[1, 2]", ""}};
  for (const auto& c : cases) {
    DictionaryConfig d;
    d.key = c.key;
    d.value_json = c.value;
    auto r = store_->settings().SaveDictionaryConfig(d);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.value << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // Two saves succeeded under k and the read gives the later value, so the second one updated the
  // row instead of failing on a duplicate key.
  ASSERT_OK_AND_ASSIGN(DictionaryConfig k, store_->settings().GetDictionaryConfig("k"));
  EXPECT_EQ(k.name, "k");  // a blank name takes the key
  EXPECT_EQ(k.value_json, "[1, 2]");

  DictionaryConfig first;
  // Key and name are trimmed on save, and an empty value is stored as {}. The default value and
  // the system mark are set here so that the second save has something to lose.
  first.key = " mine ";
  first.name = " Mine ";
  first.value_json = "";
  first.default_value_json = R"({"d":1})";
  first.system = true;
  ASSERT_OK_AND_ASSIGN(DictionaryConfig created, store_->settings().SaveDictionaryConfig(first));
  EXPECT_EQ(created.key, "mine");
  EXPECT_EQ(created.name, "Mine");
  EXPECT_EQ(created.value_json, "{}");
  // An existing key changes only name, value and time.
  DictionaryConfig second = first;
  second.value_json = R"({"v":2})";
  // These two assignments try to wipe the default and drop the system mark. Both must be ignored,
  // so the checks still expect {"d":1} and true.
  second.default_value_json = "";
  second.system = false;
  ASSERT_OK_AND_ASSIGN(DictionaryConfig updated, store_->settings().SaveDictionaryConfig(second));
  EXPECT_EQ(updated.id, created.id);
  EXPECT_EQ(updated.value_json, R"({"v":2})");
  EXPECT_EQ(updated.default_value_json, R"({"d":1})");
  EXPECT_TRUE(updated.system);
  // Mine is the name of the row and mine its key, so this miss shows that the lookup goes by key
  // and respects case.
  EXPECT_NOT_FOUND(store_->settings().GetDictionaryConfig("Mine"));
}

TEST_F(SettingsTest, SystemScriptContent) {
  // Apart from key and name, the rows differ only in system, 1 and 0. The one with 0 is answered
  // below like a key that does not exist.
  RawDb(path()).exec(
      "INSERT INTO system_scripts (key, name, content, default_content, system, updated_at) VALUES "
      "('zz-edit', 'E', 'old', 'old', 1, '2024-01-01 00:00:00 +0000 UTC'), "
      "('zz-locked', 'L', 'old', 'old', 0, '2024-01-01 00:00:00 +0000 UTC')");
  // The key is trimmed before the lookup, but the content keeps its outer spaces, because
  // whitespace can be part of a script. The default content stays as it was, so the edit does not
  // lose it.
  ASSERT_OK_AND_ASSIGN(SystemScript s,
                       store_->settings().UpdateSystemScriptContent(" zz-edit ", "  echo hi  "));
  EXPECT_EQ(s.content, "  echo hi  ");
  EXPECT_EQ(s.default_content, "old");
  EXPECT_NOT_FOUND(store_->settings().UpdateSystemScriptContent("zz-locked", "x"));
  EXPECT_NOT_FOUND(store_->settings().UpdateSystemScriptContent("zz-missing", "x"));
  // Content made only of whitespace is refused, although whitespace around real content is kept as
  // given.
  EXPECT_EQ(store_->settings().UpdateSystemScriptContent("zz-edit", " \n ").error().message,
            "script content is required");
  EXPECT_EQ(store_->settings().UpdateSystemScriptContent(" ", "x").error().message,
            "script key is required");
  ASSERT_OK_AND_ASSIGN(auto all, store_->settings().ListSystemScripts());
  // The table may hold other scripts from when the store was opened, so the position is counted
  // from the end: the two rows inserted here have the highest ids, which puts zz-edit second to
  // last. Editing it must not move it.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2].key, "zz-edit");  // by id
}

// Leaves uid and headers_json unset so that a save has to supply them; a test that needs a known
// uid sets it afterwards.
ModelConfig model(const std::string& name) {
  ModelConfig m;
  m.name = name;
  m.protocol = "openai";
  m.base_url = "https://llm.example/v1";
  m.api_key_encrypted = "sealed";
  return m;
}

// Every field of a model config survives a save and a read, an update
// writes every field but the creation time, and the JSON holds
// every field but the sealed key, in column order.
TEST_F(SettingsTest, ModelConfigFieldsRoundTrip) {
  ModelConfig in = model("every");
  in.uid = "mc-every";
  in.model = "m1";
  in.headers_json = R"({"X-A":"1"})";
  in.is_default = true;
  ASSERT_OK_AND_ASSIGN(ModelConfig saved, store_->settings().SaveModelConfig(in));
  ASSERT_OK_AND_ASSIGN(ModelConfig read, store_->settings().GetModelConfigByUID("mc-every"));
  EXPECT_GT(read.id, 0);
  EXPECT_EQ(read.id, saved.id);
  EXPECT_EQ(read.name, "every");
  EXPECT_EQ(read.protocol, "openai");
  EXPECT_EQ(read.base_url, "https://llm.example/v1");
  EXPECT_EQ(read.model, "m1");
  EXPECT_EQ(read.api_key_encrypted, "sealed");
  EXPECT_EQ(read.headers_json, R"({"X-A":"1"})");
  EXPECT_TRUE(read.is_default);

  // The copy carries the id of the stored row, and that makes the next save an update. A config
  // without an id is inserted instead, even if its uid is already taken.
  ModelConfig change = read;
  // A cleared time would show up in the row if the update wrote this column, so an unchanged
  // created_at below proves that it is skipped.
  change.created_at = Time{};
  change.name = "changed";
  change.protocol = "anthropic";
  change.base_url = "https://other.example";
  change.model = "m2";
  change.api_key_encrypted = "sealed-2";
  change.headers_json = "{}";
  change.is_default = false;
  ASSERT_OK(store_->settings().SaveModelConfig(change));
  ASSERT_OK_AND_ASSIGN(ModelConfig after, store_->settings().GetModelConfigByUID("mc-every"));
  EXPECT_EQ(after.created_at, read.created_at);
  EXPECT_EQ(after.name, "changed");
  EXPECT_EQ(after.protocol, "anthropic");
  EXPECT_EQ(after.base_url, "https://other.example");
  EXPECT_EQ(after.model, "m2");
  EXPECT_EQ(after.api_key_encrypted, "sealed-2");
  EXPECT_EQ(after.headers_json, "{}");
  EXPECT_FALSE(after.is_default);

  std::vector<std::string> keys;
  // The value needs a name because as_object() only refers into it; looping over a temporary would
  // leave a dangling object. Boost.JSON objects iterate in insertion order, so the comparison
  // below checks order as well as content.
  const boost::json::value view = toJSON(after);
  for (const auto& kv : view.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "uid", "name", "protocol", "base_url", "model",
                                      "headers_json", "is_default", "created_at", "updated_at"}));
}

TEST_F(SettingsTest, ModelConfigs) {
  ASSERT_OK_AND_ASSIGN(ModelConfig a, store_->settings().SaveModelConfig(model("a")));
  EXPECT_TRUE(a.uid.starts_with("mc-"));
  // A missing uid is generated: 3 characters of prefix plus 19 more, 22 in all.
  EXPECT_EQ(a.uid.size(), 3u + 19u) << a.uid;
  EXPECT_EQ(a.headers_json, "{}");
  EXPECT_FALSE(toJSON(a).as_object().contains("api_key_encrypted"));

  ModelConfig first_default = model("b");
  first_default.is_default = true;
  ASSERT_OK_AND_ASSIGN(ModelConfig b, store_->settings().SaveModelConfig(first_default));
  ModelConfig second_default = model("c");
  second_default.uid = "c";
  second_default.is_default = true;
  // Saving c as the default must take the mark away from b, even though b itself is not saved
  // again. Hence b is read afresh; the local copy still says true.
  ASSERT_OK_AND_ASSIGN(ModelConfig c, store_->settings().SaveModelConfig(second_default));
  ASSERT_OK_AND_ASSIGN(ModelConfig b_now, store_->settings().GetModelConfigByUID(b.uid));
  EXPECT_FALSE(b_now.is_default);
  EXPECT_TRUE(c.is_default);

  // The default comes first even when others are newer.
  ASSERT_OK(store_->settings().SetDefaultModelConfig(a.uid));
  // The local c still says it is the default, although a has just taken over. Without clearing the
  // flag, this save would take the default back from a. The update also leaves c ahead of b, so
  // the list runs a, c, b.
  ModelConfig touch = c;
  touch.name = "c2";
  touch.is_default = false;
  ASSERT_OK(store_->settings().SaveModelConfig(touch));
  ASSERT_OK_AND_ASSIGN(auto list, store_->settings().ListModelConfigs());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].uid, a.uid);
  EXPECT_EQ(list[1].uid, "c");

  // A switch both unmarks the old default and marks the new one. If a miss kept the first half, no
  // config would be the default.
  EXPECT_NOT_FOUND(store_->settings().SetDefaultModelConfig("missing"));
  ASSERT_OK_AND_ASSIGN(ModelConfig a_still, store_->settings().GetModelConfigByUID(a.uid));
  EXPECT_TRUE(a_still.is_default) << "a failed default switch must roll back";

  ASSERT_OK(store_->settings().ClearModelConfigAPIKey(a.uid));
  ASSERT_OK_AND_ASSIGN(ModelConfig cleared, store_->settings().GetModelConfigByUID(a.uid));
  EXPECT_EQ(cleared.api_key_encrypted, "");
  EXPECT_NOT_FOUND(store_->settings().ClearModelConfigAPIKey("missing"));

  ModelConfig ghost = model("ghost");
  // A set id asks for an update, so the unknown 999 is reported as not found and no new row is
  // inserted.
  ghost.id = 999;
  ghost.uid = "ghost";
  EXPECT_NOT_FOUND(store_->settings().SaveModelConfig(ghost));
  ASSERT_OK(store_->settings().DeleteModelConfig("c"));
  EXPECT_NOT_FOUND(store_->settings().DeleteModelConfig("c"));
  // No id is set here, so this is an insert, and it fails because a already holds the uid.
  ModelConfig dup = model("dup");
  dup.uid = a.uid;
  EXPECT_FALSE(store_->settings().SaveModelConfig(dup).has_value());
}

TEST_F(SettingsTest, TemplatesAndQuantizations) {
  ModelTemplate t;
  t.project_id = 3;
  t.name = "llama";
  t.parameters_b = 70.5;
  t.context_tokens = 131072;
  ASSERT_OK_AND_ASSIGN(ModelTemplate saved, store_->settings().SaveModelTemplate(t));
  EXPECT_DOUBLE_EQ(saved.parameters_b, 70.5);
  // Without quantizations the key is left out of the JSON, not shown as an empty array.
  EXPECT_FALSE(toJSON(saved).as_object().contains("quantizations"));

  // Saved in the order q8, q4b, q4a but expected back as q4a, q4b, q8, so the read has to sort and
  // cannot rely on insertion order.
  for (auto [name, bits] : {std::pair{"q8", 8}, {"q4b", 4}, {"q4a", 4}}) {
    ModelQuantization q;
    q.template_id = saved.id;
    q.name = name;
    q.bits = bits;
    ASSERT_OK(store_->settings().SaveModelQuantization(q));
  }
  ASSERT_OK_AND_ASSIGN(ModelTemplate with, store_->settings().GetModelTemplate(3, saved.id));
  std::vector<std::string> names;
  for (const auto& q : with.quantizations) names.push_back(q.name);
  EXPECT_EQ(names, (std::vector<std::string>{"q4a", "q4b", "q8"}));
  EXPECT_EQ(toJSON(with).as_object().at("quantizations").as_array().size(), 3u);

  // Neither object has an id, so both saves are inserts: one repeats a quantization name within
  // its template, the other a template name within its project, and both are refused.
  ModelQuantization dup;
  dup.template_id = saved.id;
  dup.name = "q8";
  EXPECT_FALSE(store_->settings().SaveModelQuantization(dup).has_value());
  ModelTemplate same_name;
  same_name.project_id = 3;
  same_name.name = "llama";
  EXPECT_FALSE(store_->settings().SaveModelTemplate(same_name).has_value());

  // Another project's delete finds nothing and keeps the quantizations.
  EXPECT_NOT_FOUND(store_->settings().DeleteModelTemplate(4, saved.id));
  ASSERT_OK_AND_ASSIGN(auto kept, store_->settings().ListModelQuantizations(saved.id));
  EXPECT_EQ(kept.size(), 3u);
  // The id exists, but only in project 3. The project is part of the match, so a save cannot move
  // a template into another project.
  ModelTemplate moved = with;
  moved.project_id = 4;
  EXPECT_NOT_FOUND(store_->settings().SaveModelTemplate(moved));

  ASSERT_OK(store_->settings().DeleteModelQuantization(saved.id, kept[0].id));
  EXPECT_NOT_FOUND(store_->settings().DeleteModelQuantization(saved.id, kept[0].id));
  // Two quantizations are still stored at this point, so the count of 0 below proves that deleting
  // the template removes them too.
  ASSERT_OK(store_->settings().DeleteModelTemplate(3, saved.id));
  EXPECT_NOT_FOUND(store_->settings().GetModelTemplate(3, saved.id));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM model_quantizations"), "0");
}

TEST_F(SettingsTest, RequestBodies) {
  ModelTemplate t;
  // The body mixes in an unknown key, which is ignored, and gives a whole number for parameters_b,
  // which a floating-point field must accept.
  auto body = boost::json::parse(
      R"({"name":"m","parameters_b":7,"kv_heads":8,"quantizations":[],"updated_at":"2024-01-01T00:00:00Z","extra":1})");
  ASSERT_OK(fromJSON(body, t));
  EXPECT_EQ(t.name, "m");
  EXPECT_DOUBLE_EQ(t.parameters_b, 7);
  EXPECT_EQ(t.kv_heads, 8);

  // Each body has one fault: text or a fraction for an integer, a number for text, a time that
  // does not parse, or an array at the top level. A fresh target each round keeps one failure from
  // affecting the next.
  for (const char* bad : {R"({"kv_heads":"8"})", R"({"kv_heads":1.5})", R"({"name":3})",
                          R"({"updated_at":"yesterday"})", R"([1])"}) {
    ModelTemplate x;
    EXPECT_FALSE(fromJSON(boost::json::parse(bad), x).has_value()) << bad;
  }
  DictionaryConfig d;
  // value_json is text that contains JSON, so a nested object is refused while the same content
  // passes as an escaped string.
  EXPECT_FALSE(fromJSON(boost::json::parse(R"({"value_json":{"a":1}})"), d).has_value());
  ASSERT_OK(
      fromJSON(boost::json::parse(R"({"key":"k","value_json":"{\"a\":1}","system":true})"), d));
  EXPECT_EQ(d.value_json, R"({"a":1})");
  EXPECT_TRUE(d.system);
}

}  // namespace
}  // namespace tarsen::store::testing
