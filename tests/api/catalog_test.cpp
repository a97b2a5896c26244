// Node role rules, AI card checks and the component catalog.
#include "api/catalog.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/server.hpp"
#include "server_fixture.hpp"
#include "store/clusters.hpp"
#include "store/settings.hpp"

namespace tarsen::api {
namespace {

// Calls the catalog functions directly and compares what they return with literal values.
// Functions that give a Status go through statusText, so one string stands for either outcome, and
// the tables list "ok" beside the refusal texts. The nodes that node builds carry just an address
// and roles. ConfigApiTest at the end goes through the HTTP route and the store instead, to show
// that a saved catalog reaches the reply and that an unusable one gives way to the configured
// list.
store::Node node(std::string ip, std::vector<std::string> roles) {
  store::Node n;
  n.ip = std::move(ip);
  n.roles = std::move(roles);
  return n;
}

// Reads error() only when the Status converts to false, so a success never touches the error side.
std::string statusText(const Status& st) { return st ? "ok" : st.error().text(); }

TEST(CatalogTest, CleanStrings) {
  EXPECT_EQ(cleanStrings({" 10.0.0.1 ", "", "10.0.0.1", "10.0.0.2", "  "}),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // The match is exact and keeps case, so "B" is found and "b" is not.
  EXPECT_TRUE(hasString({"a", "B"}, "B"));
  EXPECT_FALSE(hasString({"a", "B"}, "b"));
}

// The counts are taken over the existing nodes and the added ones together. With one master in
// place, adding one gives 2 (even, refused), adding two gives 3 (accepted), and adding four gives
// 5, which is odd but above the limit of 3.
TEST(CatalogTest, AddOptionsRoleCounts) {
  std::vector<store::Node> one_master = {node("10.0.0.1", {"master", "etcd", "worker"})};
  struct Case {
    std::vector<store::Node> existing;
    fellwick::NodeOptions options;
    std::string want;
  };
  fellwick::NodeOptions second_master;
  second_master.masters = {"10.0.0.2"};
  fellwick::NodeOptions two_more;
  two_more.masters = {"10.0.0.2", "10.0.0.3"};
  fellwick::NodeOptions five;
  five.masters = {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"};
  fellwick::NodeOptions again;
  // The address of the existing master, with spaces around it. It has to be trimmed and merged
  // with that node, leaving 1 master; counted twice it would make 2 and be refused as even.
  again.masters = {" 10.0.0.1 "};
  fellwick::NodeOptions workers;
  workers.workers = {"10.0.0.9"};
  // Copied from workers, whose role counts pass on their own, so that the card check is what
  // answers.
  fellwick::NodeOptions type_only = workers;
  type_only.xpu_type = "nvidia-a10080g";
  fellwick::NodeOptions caps = workers;
  caps.xpu_mode = "NVIDIA";
  // The two rows with their own node lists each lack one role that a new worker does not supply.
  // Zero masters is reported as a missing master, not as an even count.
  const Case cases[] = {
      {one_master, second_master, "master node count must be odd"},
      {one_master, two_more, "ok"},
      {one_master, five, "master node count must be <= 3"},
      {one_master, again, "ok"},
      {{node("10.0.0.1", {"master"})}, workers, "at least one etcd node is required"},
      {{node("10.0.0.1", {"etcd", "maintenance"})},
       workers,
       "at least one master node is required"},
      {one_master, workers, "ok"},
      {one_master, type_only, "AI Card mode is required when AI Card type is set"},
      {one_master, caps, "AI Card mode \"NVIDIA\" is not configured"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusText(validateAddOptions(c.existing, c.options, {})), c.want);
  }
}

// An empty role list is refused on the maintenance node just as naming the role is. Dropping only
// "worker" passes, because the maintenance role stays on the node.
TEST(CatalogTest, RemoveOptions) {
  std::vector<store::Node> nodes = {node("10.0.0.1", {"master", "etcd"}),
                                    node("10.0.0.2", {"worker", "maintenance"})};
  EXPECT_EQ(statusText(validateRemoveOptions(nodes, "10.0.0.2", {"maintenance"})),
            "maintenance node cannot be removed from node management");
  EXPECT_EQ(statusText(validateRemoveOptions(nodes, "10.0.0.2", {})),
            "maintenance node cannot be removed from node management");
  EXPECT_EQ(statusText(validateRemoveOptions(nodes, "10.0.0.2", {"worker"})), "ok");
  // The node would keep etcd, but it holds the only master role of the two nodes.
  EXPECT_EQ(statusText(validateRemoveOptions(nodes, "10.0.0.1", {"master"})),
            "at least one master node is required");
}

TEST(CatalogTest, ValidateXPUAgainstCatalog) {
  // "nvidia" lists its types and accepts no others, while "open" has an empty list, which accepts
  // any type.
  std::vector<config::AcceleratorConfig> catalog = {{"nvidia", {"t1", "t2"}}, {"open", {}}};
  struct Case {
    std::string mode, type, want;
  };
  // Mode and type are both trimmed before the lookup. No mode and no type is valid, a mode alone
  // is valid, and a type alone is not. For "amd" with "x" the unknown mode is reported and the
  // type is not mentioned.
  const Case cases[] = {
      {"", "", "ok"},
      {" nvidia ", " t1 ", "ok"},
      {"nvidia", "", "ok"},
      {"open", "anything", "ok"},
      {"nvidia", "t3", "AI Card type \"t3\" is not allowed for AI Card mode \"nvidia\""},
      {"amd", "x", "AI Card mode \"amd\" is not configured"},
      {"", "t1", "AI Card mode is required when AI Card type is set"},
      {"a\"b", "", "AI Card mode \"a\\\"b\" is not configured"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusText(validateXPU(c.mode, c.type, catalog)), c.want) << c.mode << "/" << c.type;
  }
  // An empty catalog means the built-in list.
  EXPECT_EQ(statusText(validateXPU("hygon", "hygon-bw200-64g", {})), "ok");
}

// A mode that is not configured is quoted as Go's %q quotes it: escapes for
// quotes, controls and bytes that are not UTF-8, \u for characters that do not
// print (a no-break space, a zero-width space, a line separator), printable
// characters as they are.
TEST(CatalogTest, UnconfiguredModeIsQuotedLikeGo) {
  struct Case {
    std::string_view mode, quoted;
  };
  const Case cases[] = {
      {"amd", R"("amd")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"a\tb", R"("a\tb")"},
      {"a\x01"
       "b",
       R"("a\x01b")"},
      {"a\x7f", R"("a\x7f")"},
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"日本", R"("日本")"},
      {"\U0001f600", "\"\U0001f600\""},
      {"a\u00a0b", R"("a\u00a0b")"},
      {"a\u200bb", R"("a\u200bb")"},
      {"a\u2028b", R"("a\u2028b")"},
  };
  // With "nvidia" as the sole mode, no row of the table is found, so each one reaches the quoting.
  const std::vector<config::AcceleratorConfig> catalog = {{"nvidia", {}}};
  for (const Case& c : cases) {
    EXPECT_EQ(statusText(validateXPU(c.mode, "", catalog)),
              fmt::format("AI Card mode {} is not configured", c.quoted))
        << c.quoted;
  }
}

// Both an object with "accelerators" and a bare array are read. An empty list, a blank mode, a
// mode of the wrong type and a JSON string all give an empty result, not an error.
TEST(CatalogTest, StoredCatalogForms) {
  struct Case {
    std::string json;
    std::vector<std::string> modes;  // empty: falls back
  };
  const Case cases[] = {
      {R"({"accelerators":[{"mode":"x","types":["a"]}]})", {"x"}},
      {R"([{"mode":" y ","types":[" a ","a",""]},{"mode":"y","types":["b"]}])", {"y"}},
      {R"({"accelerators":[]})", {}},
      {R"({"accelerators":[{"mode":"  "}]})", {}},
      {R"([{"mode":5}])", {}},
      {R"("text")", {}},
  };
  for (const Case& c : cases) {
    auto got = parseAICardCatalog(c.json);
    std::vector<std::string> modes;
    for (const auto& a : got) modes.push_back(a.mode);
    EXPECT_EQ(modes, c.modes) << c.json;
  }
  // For a repeated mode the first entry wins and the later types are not merged in, so "b" is
  // lost. Within the first entry " a ", "a" and "" shrink to one "a".
  auto dup = parseAICardCatalog(
      R"([{"mode":"nvidia","types":[" a ","a",""]},{"mode":"nvidia","types":["b"]}])");
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].types, (std::vector<std::string>{"a"}));
}

TEST(CatalogTest, MergedComponentView) {
  // Device-plugin has two rows, and the view has room for one. The "unknown" row matches no
  // catalog entry.
  std::vector<store::Component> rows = {
      {0, 1, "device-plugin", "hami", "active", ""},
      {0, 1, "device-plugin", "nvidia", "failed", ""},
      {0, 1, "pintor", "", "Running", "{\"a\":1}"},
      {0, 1, "unknown", "", "active", ""},
  };
  json::array view = mergeComponents(rows);
  // The catalog sets the length and order of the view: four rows still give nine entries, and
  // "unknown" is not among them.
  ASSERT_EQ(view.size(), 9u);
  // The active hami row is shown, not the failed nvidia one. An entry with variants carries no
  // config_json key, unlike the two entries below.
  EXPECT_EQ(json::Write(view[0]),
            R"({"label":"Device Plugin","name":"device-plugin","status":"active","variant":"hami",)"
            R"("variants":["nvidia","ascend910","enflame","biren","hygon","hami"]})");
  // No row was given for monitor, so it appears as inactive with empty settings.
  EXPECT_EQ(json::Write(view[1]),
            R"({"config_json":"","label":"Monitor Stack","name":"monitor","status":"inactive",)"
            R"("variant":"","variants":[]})");
  EXPECT_EQ(json::Write(view[2]),
            R"({"config_json":"{\"a\":1}","label":"InfluxDB","name":"pintor","status":"Running",)"
            R"("variant":"","variants":[]})");
  EXPECT_EQ(json::Write(mergeComponents({})[7]),
            R"({"label":"RDMA","name":"rdma","status":"inactive","variant":"",)"
            R"("variants":["roce","ib"]})");
}

// "Active", "Running" and "ready" all count as active, whatever their capitals, and "failed" does
// not. Missing prerequisites are listed by label, so pintor appears as InfluxDB.
TEST(CatalogTest, MonitorActivationPrerequisites) {
  std::vector<store::Component> ready = {{0, 1, "device-plugin", "nvidia", "Active", ""},
                                         {0, 1, "pintor", "", "Running", ""}};
  EXPECT_EQ(statusText(validateComponentActivation("monitor", ready)), "ok");
  std::vector<store::Component> pintor_failed = {{0, 1, "device-plugin", "nvidia", "ready", ""},
                                                 {0, 1, "pintor", "", "failed", ""}};
  EXPECT_EQ(statusText(validateComponentActivation("monitor", pintor_failed)),
            "monitor requires active InfluxDB service");
  EXPECT_EQ(statusText(validateComponentActivation("monitor", {})),
            "monitor requires active Device Plugin, InfluxDB service");
  EXPECT_EQ(statusText(validateComponentActivation("tools", {})), "ok");
  // Case is ignored here but spaces are not: the leading space in " running" makes the status
  // count as not active.
  EXPECT_FALSE(componentActivationReady({{0, 1, "pintor", "", " running", ""}}, "pintor"));
}

// GoogleTest wants one fixture class per suite, so the tests that need a server cannot share the
// CatalogTest name used with plain TEST.
class ConfigApiTest : public ApiServerTest {};

TEST_F(ConfigApiTest, ConfigShowsCatalogsInSortedKeys) {
  auto r = Viewer().Get("/api/config");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto v = json::DecodeFirst(r->body);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  // A Boost.JSON object iterates in the order its keys were inserted, so this compares the order
  // in the reply text as well as the set of keys.
  for (const auto& kv : v->get_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"accelerators", "components", "database", "default_cluster",
                                      "installer_url", "resource_url", "resources_url"}));
  EXPECT_EQ(json::Write(v->at("database")), R"({"type":"sqlite"})");
  EXPECT_EQ(v->at("default_cluster"), "cluster01");
  EXPECT_EQ(v->at("components").as_array().size(), 9u);
  EXPECT_EQ(v->at("accelerators").as_array().size(), 5u);  // the seeded catalog

  // A stored catalog is read on every call.
  store::DictionaryConfig d = *store_->settings().GetDictionaryConfig(kAICardCatalogKey);
  d.value_json = R"([{"mode":"custom","types":["c1"]}])";
  ASSERT_TRUE(store_->settings().SaveDictionaryConfig(d));
  auto again = Viewer().Get("/api/config");
  ASSERT_TRUE(again);
  EXPECT_NE(again->body.find(R"("accelerators":[{"mode":"custom","types":["c1"]}])"),
            std::string::npos)
      << again->body;
  // Unusable stored value: the configured list (here the built-in one).
  d.value_json = R"({"accelerators":[]})";
  ASSERT_TRUE(store_->settings().SaveDictionaryConfig(d));
  // An empty stored list does not mean "no cards": the loader returns five entries again, not zero
  // and not the one custom mode saved before.
  EXPECT_EQ(api_->loadAICardCatalog().size(), 5u);
}

}  // namespace
}  // namespace tarsen::api
