/*
 * Runs the cluster store against a test database: clusters, their nodes and components, and the
 * cleanup of interrupted work. Clusters are keyed by project and name, nodes by cluster and IP,
 * and a save on an existing key replaces the row but keeps its id. Most tests write through the
 * store, read back through it and compare; where the stored text itself matters, or a row has to
 * be damaged, they go around it with scalar and RawDb. Compare-first writes report a stale view as
 * false, whereas a row that is not there is a not-found error.
 */
#include "store/clusters.hpp"
#include "store/tasks.hpp"
#include "store_fixture.hpp"

#include <fmt/format.h>
#include <boost/json/value.hpp>

namespace tarsen::store::testing {
namespace {

class ClustersTest : public StoreTest {
 protected:
  // Saves a new cluster and returns the stored row, with the id and defaults the store filled in.
  // Project 0 stands for the default project. The check is an EXPECT because ASSERT cannot be used
  // in a function that returns a value; after a failure the caller goes on with an empty Cluster.
  Cluster save(int64_t project, const std::string& name,
               std::optional<std::vector<std::string>> tags = std::nullopt) {
    Cluster c;
    c.project_id = project;
    c.name = name;
    c.tags = std::move(tags);
    auto saved = store_->clusters().SaveCluster(c);
    EXPECT_TRUE(saved.has_value()) << saved.error().message;
    return saved ? *saved : Cluster{};
  }
  // Builds a node without saving it, so tests can change fields before UpsertNode. auth_type stays
  // unset here and is stored as "key".
  Node node(int64_t cluster, const std::string& ip) {
    Node n;
    n.cluster_id = cluster;
    n.ip = ip;
    n.roles = std::vector<std::string>{"worker"};
    n.ssh_user = "root";
    n.ssh_port = 22;
    n.status = "pending";
    return n;
  }
};

TEST_F(ClustersTest, SaveUpsertsByProjectAndName) {
  Cluster first = save(0, "c1", std::vector<std::string>{"gpu"});
  EXPECT_EQ(first.project_id, defaultProjectID());
  EXPECT_EQ(first.status, "registered");
  EXPECT_EQ(first.config_json, "{}");
  EXPECT_EQ(first.maintenance_json, "{}");

  Cluster change = first;
  change.id = 0;  // the id plays no part
  change.description = "d";
  // An empty list is a value of its own: it comes back as an empty list and prints as [], whereas
  // missing tags print as null.
  change.tags = std::vector<std::string>{};
  change.status = "ready";
  change.config_json = R"({"a":1})";
  change.maintenance_json = R"({"host":"10.0.0.1"})";
  ASSERT_OK_AND_ASSIGN(Cluster second, store_->clusters().SaveCluster(change));
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_EQ(second.description, "d");
  EXPECT_EQ(second.tags, std::vector<std::string>{});
  EXPECT_EQ(second.maintenance_json, R"({"host":"10.0.0.1"})");

  // The maintenance settings are stored and readable on the struct but kept out of the JSON form.
  auto json = toJSON(second).as_object();
  EXPECT_FALSE(json.contains("maintenance_json"));
  EXPECT_TRUE(json.at("tags").as_array().empty());
}

TEST_F(ClustersTest, MissingAndUnreadableTagsAreNull) {
  Cluster c = save(0, "c1");
  // Missing tags are stored as the JSON text null, not as an SQL NULL.
  EXPECT_EQ(scalar("SELECT tags_json FROM clusters"), "null");
  EXPECT_TRUE(toJSON(c).as_object().at("tags").is_null());
  // Tags that do not parse must not fail the read: the cluster still loads, with no tags.
  RawDb(path()).exec("UPDATE clusters SET tags_json='not json'");
  ASSERT_OK_AND_ASSIGN(Cluster read, store_->clusters().GetClusterByID(c.id));
  EXPECT_FALSE(read.tags.has_value());
}

// A key made of digits is tried as an id within the project first, and as a name only when that
// finds nothing. With ids 1 to 12 taken by n1 to n12, the key "12" fits both the twelfth cluster
// and a later one named "12", and the id wins until that cluster is deleted.
TEST_F(ClustersTest, ResolveByIdThenName) {
  const int64_t pid = defaultProjectID();
  // Clusters are created so that one is named after another's id.
  std::vector<Cluster> made;
  for (int i = 1; i <= 12; ++i) made.push_back(save(0, fmt::format("n{}", i)));
  Cluster named12 = save(0, "12");
  Cluster named_neg = save(0, "-3");
  Cluster named_mixed = save(0, "12a");
  Cluster other_project = save(7, "far");
  // A reference into made, valid because the vector does not grow after this point. It still holds
  // the id once the row is deleted below.
  const Cluster& twelve = made[11];
  ASSERT_EQ(twelve.id, 12);

  struct Case {
    std::string key;
    int64_t want;  // 0: not found
  };
  // Outer blanks and leading zeros do not matter, so " 12 " and "0012" both give id 12. "-3" and
  // "12a" are taken as names. The id of a cluster in project 7 is not found from the default
  // project, and a number too large for int64_t ends as not found instead of wrapping round to
  // some id.
  const Case cases[] = {{" 12 ", twelve.id},
                        {"0012", twelve.id},
                        {"-3", named_neg.id},
                        {"12a", named_mixed.id},
                        {"n3", made[2].id},
                        {"   ", 0},
                        {std::to_string(other_project.id), 0},
                        {"99999999999999999999999", 0}};
  for (const auto& c : cases) {
    auto r = store_->clusters().ResolveClusterInProject(pid, c.key);
    if (c.want == 0) {
      ASSERT_FALSE(r.has_value()) << c.key;
      EXPECT_TRUE(IsNotFound(r.error())) << c.key;
    } else {
      ASSERT_TRUE(r.has_value()) << c.key << ": " << r.error().message;
      EXPECT_EQ(r->id, c.want) << c.key;
    }
  }
  // When the project has no cluster of that id, the digits are a name.
  ASSERT_OK(store_->clusters().DeleteCluster(twelve.id));
  ASSERT_OK_AND_ASSIGN(Cluster by_name, store_->clusters().ResolveClusterInProject(pid, "12"));
  EXPECT_EQ(by_name.id, named12.id);
}

TEST_F(ClustersTest, NodesListMaintenanceFirstThenIPText) {
  Cluster c = save(0, "c1");
  for (const char* ip : {"10.0.0.9", "10.0.0.10", "10.0.0.2"})
    ASSERT_OK(store_->clusters().UpsertNode(node(c.id, ip)));
  Node m = node(c.id, "10.0.0.5");
  m.is_maintenance = true;
  ASSERT_OK(store_->clusters().UpsertNode(m));
  ASSERT_OK_AND_ASSIGN(auto nodes, store_->clusters().ListNodes(c.id));
  std::vector<std::string> ips;
  for (const auto& n : nodes) ips.push_back(n.ip);
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.5", "10.0.0.10", "10.0.0.2", "10.0.0.9"}));
}

// A second upsert of the same cluster and IP keeps the row id but takes over the other columns as
// given. A caller that wants to keep a sealed password or a check result must therefore load the
// node first and send those values back.
TEST_F(ClustersTest, UpsertNodeReplacesEveryColumn) {
  Cluster c = save(0, "c1");
  Node n = node(c.id, "10.0.0.1");
  n.ssh_password_encrypted = "sealed-ssh";
  n.sudo_password_encrypted = "sealed-sudo";
  n.checked_at = NowUTC();
  n.check_report_json = R"({"ok":true})";
  ASSERT_OK(store_->clusters().UpsertNode(n));
  ASSERT_OK_AND_ASSIGN(Node stored, store_->clusters().GetNode(c.id, "10.0.0.1"));
  EXPECT_EQ(stored.auth_type, "key");
  EXPECT_EQ(stored.ssh_password_encrypted, "sealed-ssh");
  // Sealed passwords stay out of the JSON even when set, and a time appears there only when it has
  // a value.
  auto json = toJSON(stored).as_object();
  EXPECT_FALSE(json.contains("ssh_password_encrypted"));
  EXPECT_FALSE(json.contains("sudo_password_encrypted"));
  EXPECT_TRUE(json.contains("checked_at"));
  EXPECT_FALSE(json.contains("initialized_at"));

  Node again = node(c.id, "10.0.0.1");  // no passwords, no check
  ASSERT_OK(store_->clusters().UpsertNode(again));
  ASSERT_OK_AND_ASSIGN(Node cleared, store_->clusters().GetNode(c.id, "10.0.0.1"));
  EXPECT_EQ(cleared.id, stored.id);
  EXPECT_EQ(cleared.ssh_password_encrypted, "");
  EXPECT_EQ(cleared.sudo_password_encrypted, "");
  EXPECT_FALSE(cleared.checked_at.has_value());
  EXPECT_EQ(cleared.check_report_json, "{}");
}

TEST_F(ClustersTest, NodeStatusWrites) {
  Cluster c = save(0, "c1");
  ASSERT_OK(store_->clusters().UpsertNode(node(c.id, "10.0.0.1")));
  Time t = NowUTC();
  // The status is stored exactly as given, blanks and capital included, and " Ready " still sets
  // the initialized time. A later "init_failed" clears that time even though the same t is passed
  // again.
  ASSERT_OK(store_->clusters().MarkNodeInitialized(c.id, "10.0.0.1", " Ready ", t));
  ASSERT_OK_AND_ASSIGN(Node ready, store_->clusters().GetNode(c.id, "10.0.0.1"));
  EXPECT_EQ(ready.status, " Ready ");
  EXPECT_EQ(ready.initialized_at, t);
  ASSERT_OK(store_->clusters().MarkNodeInitialized(c.id, "10.0.0.1", "init_failed", t));
  ASSERT_OK_AND_ASSIGN(Node failed, store_->clusters().GetNode(c.id, "10.0.0.1"));
  EXPECT_FALSE(failed.initialized_at.has_value());

  // Empty and blank reports are stored as "{}", so readers find a JSON object.
  ASSERT_OK(store_->clusters().SaveNodeCheck(c.id, "10.0.0.1", "checked", "", " ", t));
  ASSERT_OK_AND_ASSIGN(Node checked, store_->clusters().GetNode(c.id, "10.0.0.1"));
  EXPECT_EQ(checked.check_report_json, "{}");
  EXPECT_EQ(checked.storage_plan_json, "{}");
  EXPECT_EQ(checked.checked_at, t);

  // These writes name a node that is not there and must say so, unlike DeleteNode, for which a
  // missing node is no error.
  EXPECT_NOT_FOUND(store_->clusters().UpdateNodeStatus(c.id, "10.9.9.9", "x"));
  EXPECT_NOT_FOUND(store_->clusters().SaveNodeCheck(c.id, "10.9.9.9", "x", "{}", "{}", t));
  EXPECT_NOT_FOUND(store_->clusters().MarkNodeInitialized(c.id, "10.9.9.9", "ready", t));
  EXPECT_NOT_FOUND(store_->clusters().GetNode(c.id + 1, "10.0.0.1"));
}

// Marking checks the current status of each named node with a predicate and writes only if all of
// them pass. It returns the previous statuses, which a caller can later put back with
// SwapNodeStatus; that call writes only while the node still has the status the caller last saw.
TEST_F(ClustersTest, NodeMarksAreAllOrNoneAndPutBacksCompareFirst) {
  Cluster c = save(0, "c1");
  ASSERT_OK(store_->clusters().UpsertNode(node(c.id, "10.0.0.1")));
  ASSERT_OK(store_->clusters().UpsertNode(node(c.id, "10.0.0.2")));
  auto pending = [](std::string_view s) { return s == "pending"; };
  // Reads the status back from the store each time, so the checks see what was written and not an
  // older copy. A failed read shows as "gone".
  auto status = [&](const std::string& ip) {
    auto n = store_->clusters().GetNode(c.id, ip);
    return n ? n->status : "gone";
  };

  ASSERT_OK_AND_ASSIGN(
      auto marked, store_->clusters().MarkNodeStatuses(c.id, {"10.0.0.1"}, pending, "checking"));
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].ip, "10.0.0.1");
  EXPECT_EQ(marked[0].previous, "pending");
  // A second mark of the marked node refuses, and writes none of the others.
  for (const std::vector<std::string>& ips :
       {std::vector<std::string>{"10.0.0.2", "10.0.0.1"}, {"10.0.0.2", "10.9.9.9"}}) {
    auto again = store_->clusters().MarkNodeStatuses(c.id, ips, pending, "initing");
    ASSERT_FALSE(again) << ips[1];
    EXPECT_EQ(again.error().message, ips[1] == "10.0.0.1"
                                         ? "node 10.0.0.1 status checking is not allowed"
                                         : "node 10.9.9.9 not found");
    EXPECT_EQ(status("10.0.0.2"), "pending");
    EXPECT_EQ(status("10.0.0.1"), "checking");
  }

  // The node is "checking", not "initing", so the swap does nothing and returns false. A mismatch
  // is an ordinary result, not an error.
  ASSERT_OK_AND_ASSIGN(bool swapped,
                       store_->clusters().SwapNodeStatus(c.id, "10.0.0.1", "initing", "pending"));
  EXPECT_FALSE(swapped);
  EXPECT_EQ(status("10.0.0.1"), "checking");
  ASSERT_OK_AND_ASSIGN(swapped,
                       store_->clusters().SwapNodeStatus(c.id, "10.0.0.1", "checking", "pending"));
  EXPECT_TRUE(swapped);
  EXPECT_EQ(status("10.0.0.1"), "pending");
}

// Both the status and the config the caller has seen must still match before a cluster is changed
// or deleted, so work based on an old read cannot overwrite or remove newer state.
TEST_F(ClustersTest, ClusterSwapsAndGuardedDeleteCompareStatusAndConfig) {
  Cluster c = save(0, "c1");
  ASSERT_OK(store_->clusters().UpsertNode(node(c.id, "10.0.0.1")));
  struct Case {
    std::string_view seen_status, seen_config;
    bool written;
  };
  // The order matters: the first case has a wrong status, the second a wrong config, and only the
  // third matches both. It changes the row, so a case placed after it would compare against
  // "initing" and the new config.
  constexpr Case kCases[] = {
      {"ready", "{}", false}, {"registered", R"({"a":1})", false}, {"registered", "{}", true}};
  for (const Case& k : kCases) {
    ASSERT_OK_AND_ASSIGN(bool written,
                         store_->clusters().SwapClusterStatusAndConfig(
                             c.id, k.seen_status, k.seen_config, "initing", R"({"b":2})"));
    EXPECT_EQ(written, k.written) << k.seen_status << " " << k.seen_config;
  }
  ASSERT_OK_AND_ASSIGN(Cluster now, store_->clusters().GetClusterByID(c.id));
  EXPECT_EQ(now.status, "initing");
  EXPECT_EQ(now.config_json, R"({"b":2})");

  // The status is right but the config is the one from before the swap, so nothing is deleted and
  // the node stays too.
  ASSERT_OK_AND_ASSIGN(bool deleted,
                       store_->clusters().DeleteClusterIfUnchanged(c.id, "initing", "{}"));
  EXPECT_FALSE(deleted);
  ASSERT_OK(store_->clusters().GetNode(c.id, "10.0.0.1"));
  ASSERT_OK_AND_ASSIGN(deleted,
                       store_->clusters().DeleteClusterIfUnchanged(c.id, "initing", R"({"b":2})"));
  EXPECT_TRUE(deleted);
  // A delete that goes through takes the nodes of the cluster with it.
  EXPECT_NOT_FOUND(store_->clusters().GetClusterByID(c.id));
  EXPECT_NOT_FOUND(store_->clusters().GetNode(c.id, "10.0.0.1"));
}

// Two things mark a maintenance node: the flag, or a role that reads "maintenance" without regard
// to case and outer blanks, as " Maintenance " does here. Either one blocks the delete.
TEST_F(ClustersTest, DeleteNodeGuardsTheMaintenanceNode) {
  Cluster c = save(0, "c1");
  Node by_role = node(c.id, "10.0.0.1");
  by_role.roles = std::vector<std::string>{"master", " Maintenance "};
  Node by_flag = node(c.id, "10.0.0.2");
  by_flag.is_maintenance = true;
  ASSERT_OK(store_->clusters().UpsertNode(by_role));
  ASSERT_OK(store_->clusters().UpsertNode(by_flag));
  ASSERT_OK(store_->clusters().UpsertNode(node(c.id, "10.0.0.3")));
  for (const char* ip : {"10.0.0.1", "10.0.0.2"}) {
    auto r = store_->clusters().DeleteNode(c.id, ip);
    ASSERT_FALSE(r.has_value()) << ip;
    EXPECT_EQ(r.error().message, "maintenance node cannot be deleted");
  }
  ASSERT_OK(store_->clusters().DeleteNode(c.id, "10.0.0.3"));
  // An address with no node counts as already deleted. Of the three nodes saved, the two guarded
  // ones remain.
  ASSERT_OK(store_->clusters().DeleteNode(c.id, "10.0.0.99"));
  ASSERT_OK_AND_ASSIGN(auto nodes, store_->clusters().ListNodes(c.id));
  EXPECT_EQ(nodes.size(), 2u);
}

TEST_F(ClustersTest, DeleteNodeReportsAFailedRead) {
  Cluster c = save(0, "c1");
  Node m = node(c.id, "10.0.0.1");
  m.is_maintenance = true;
  ASSERT_OK(store_->clusters().UpsertNode(m));
  // A node row that cannot be read must not slip past the guard.
  RawDb(path()).exec("UPDATE nodes SET checked_at='garbage'");
  // An unreadable row is an error here, not a missing node, which DeleteNode would report as
  // success.
  EXPECT_FALSE(store_->clusters().DeleteNode(c.id, "10.0.0.1").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM nodes"), "1");
}

TEST_F(ClustersTest, ComponentsAndClusterDelete) {
  Cluster c = save(0, "c1");
  Cluster keep = save(0, "c2");
  Component comp;
  comp.cluster_id = c.id;
  comp.name = "monitor";
  comp.status = "activating";
  comp.config_json = "{}";
  ASSERT_OK(store_->clusters().UpsertComponent(comp));
  // Same cluster, name and variant, so this updates the first row. The next upsert changes name
  // and variant and adds a second row, hence two in the list, sorted by name with "device-plugin"
  // ahead of "monitor".
  comp.status = "active";
  comp.config_json = R"({"x":1})";
  ASSERT_OK(store_->clusters().UpsertComponent(comp));
  comp.variant = "nvidia";
  comp.name = "device-plugin";
  ASSERT_OK(store_->clusters().UpsertComponent(comp));
  ASSERT_OK_AND_ASSIGN(auto comps, store_->clusters().ListComponents(c.id));
  ASSERT_EQ(comps.size(), 2u);
  EXPECT_EQ(comps[0].name, "device-plugin");
  EXPECT_EQ(comps[1].status, "active");
  EXPECT_EQ(comps[1].config_json, R"({"x":1})");

  ASSERT_OK(store_->clusters().UpsertNode(node(c.id, "10.0.0.1")));
  // Same IP under another cluster: a delete that went by address alone would take this node too.
  // It is the one node still counted at the end.
  ASSERT_OK(store_->clusters().UpsertNode(node(keep.id, "10.0.0.1")));
  ASSERT_OK_AND_ASSIGN(Task t,
                       store_->tasks().CreateTaskWithProjectAndCluster(0, c.id, "x", "", "a"));
  ASSERT_OK(store_->clusters().DeleteCluster(c.id));
  ASSERT_OK(store_->clusters().DeleteCluster(c.id));  // a missing id is no error
  EXPECT_NOT_FOUND(store_->clusters().GetClusterByID(c.id));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM nodes"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM components"), "0");
  EXPECT_TRUE(store_->tasks().GetTask(t.id).has_value());  // tasks stay
}

TEST_F(ClustersTest, ListAndProjectScopedReads) {
  Cluster a = save(0, "a");
  Cluster b = save(0, "b");
  save(7, "elsewhere");
  ASSERT_OK_AND_ASSIGN(auto list, store_->clusters().ListClustersInProject(defaultProjectID()));
  ASSERT_EQ(list.size(), 2u);
  // The cluster saved last is listed first, and the one from project 7 is left out.
  EXPECT_EQ(list[0].id, b.id);
  // The id exists, but under another project, and the answer is the same as for an id that does
  // not exist.
  EXPECT_NOT_FOUND(store_->clusters().GetClusterByIDInProject(7, a.id));
  ASSERT_OK(store_->clusters().GetClusterByIDInProject(defaultProjectID(), a.id));
}

}  // namespace
// A removal leaves the status it found; the clusters it had begun to take
// apart become destroy_failed, by id, and a destroyed single cluster's row is
// made again (as its failed destroy makes it) when it was gone.
TEST_F(ClustersTest, InterruptedRemovalsEndDestroyFailed) {
  Cluster removed = save(0, "removed");
  ASSERT_TRUE(store_->clusters().UpdateClusterStatus(removed.id, "ready"));
  Cluster untouched = save(0, "untouched");
  Cluster single = save(0, "single");
  ASSERT_TRUE(store_->clusters().UpdateClusterStatus(single.id, "ready"));
  // No nodes are saved in this test, so the callback can return fixed empty reports.
  const auto no_check = [](std::string_view, Time) { return FailedNodeCheck{"{}", "{}"}; };
  InterruptedRemovals removals;
  // The second id belongs to no cluster. It must neither fail the call nor count, so the total of
  // 2 below is the removed cluster plus the one found by name.
  removals.cluster_ids = {removed.id, removed.id + 100};
  removals.destroy_project_ids = {defaultProjectID()};
  removals.destroyed_name = "single";
  auto done = store_->clusters().FailInterruptedWork(no_check, removals);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->clusters, 2);
  EXPECT_EQ(store_->clusters().GetClusterByID(removed.id)->status, "destroy_failed");
  EXPECT_EQ(store_->clusters().GetClusterByID(untouched.id)->status, "registered");
  Result<Cluster> kept = store_->clusters().GetClusterByID(single.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, "destroy_failed");
  EXPECT_EQ(kept->name, "single");

  // The project ids stay set from the first run, so this run looks for "gone" in the default
  // project, finds no row and makes one.
  removals.cluster_ids.clear();
  removals.destroyed_name = "gone";
  ASSERT_TRUE(store_->clusters().FailInterruptedWork(no_check, removals));
  Result<Cluster> made = store_->clusters().GetClusterInProject(defaultProjectID(), "gone");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->status, "destroy_failed");
  EXPECT_EQ(made->config_json, "{}");
}

}  // namespace tarsen::store::testing
