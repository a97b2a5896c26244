// The cluster status rules shared by the cluster, node and component routes.
#include "cluster/cluster_status.hpp"
#include "store/clusters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsen::cluster {
namespace {

// Each node gets the same address, and initialized_at is left unset, so a test that needs a node
// with an earlier init must set it itself.
store::Node node(std::vector<std::string> roles, std::string status, bool maintenance = false) {
  store::Node n;
  n.ip = "10.0.0.1";
  n.roles = std::move(roles);
  n.status = std::move(status);
  n.is_maintenance = maintenance;
  return n;
}

// Only the four failed statuses lead anywhere, after trimming and lower-casing; running, settled
// and empty statuses give no next status.
TEST(ClusterStatusTest, ManualAdvanceHasFourWaysOut) {
  struct Case {
    std::string from;
    std::string to;  // "" for none
  };
  const Case cases[] = {
      {"init_failed", "inited"},
      {" INIT_Failed", "inited"},
      {"destroy_failed", "destroyed"},
      {"install_failed", "ready"},
      {"prepare_failed\t", "prepared"},
      {"ready", ""},
      {"preparing", ""},
      {"initing", ""},
      {"destroyed", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // value_or folds a missing result into "", which lets one string column describe both
    // outcomes.
    std::optional<std::string> next = clusterManualNextStatus(c.from);
    EXPECT_EQ(next.value_or(""), c.to) << "'" << c.from << "'";
  }
}

// The nodes decide only for "ready"; the other rows pass an empty list, so their status alone must
// settle the answer.
TEST(ClusterStatusTest, InitIsAdmittedFromPreparedAndFailedStatuses) {
  const std::vector<store::Node> none;
  const std::vector<store::Node> running = {node({"master"}, "ready")};
  // The second node is active but holds just the maintenance role, so it must not count as a
  // running cluster node. With the worker still at "prepared", a "ready" cluster may be
  // initialized.
  const std::vector<store::Node> prepared_only = {node({"worker"}, "prepared"),
                                                  node({"maintenance"}, "active", true)};
  struct Case {
    std::string status;
    // Points at the vectors above, which must outlive the table.
    const std::vector<store::Node>* nodes;
    bool want;
  };
  const Case cases[] = {
      {"prepared", &none, true},        {" Prepared ", &none, true},
      {"init_failed", &none, true},     {"install_failed", &none, true},
      {"ready", &prepared_only, true},  {"ready", &running, false},
      {"inited", &none, false},         {"initing", &none, false},
      {"preparing", &none, false},      {"active", &none, false},
      {"destroy_failed", &none, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canInitCluster(c.status, *c.nodes), c.want) << c.status;
  }
}

// Both predicates are checked on the same statuses, so a change that lets one drift from the other
// fails here.
TEST(ClusterStatusTest, NodeManagementAndRoleSyncShareTheirStatuses) {
  for (std::string s : {"ready", "ACTIVE", " inited "}) {
    EXPECT_TRUE(canManageClusterNodes(s)) << s;
    EXPECT_TRUE(shouldSyncClusterRoleStatus(s)) << s;
  }
  for (std::string s : {"prepared", "initing", "destroy_failed", "install_failed", ""}) {
    EXPECT_FALSE(canManageClusterNodes(s)) << s;
    EXPECT_FALSE(shouldSyncClusterRoleStatus(s)) << s;
  }
}

TEST(ClusterStatusTest, RoleNodesCountOnlyWithClusterRolesAndTheRightStatus) {
  // Roles compare exactly; statuses trimmed and lower-cased.
  EXPECT_TRUE(hasClusterRoleNode({node({"etcd"}, " Active")}));
  // "ready" would qualify, so the capital M alone makes this false.
  EXPECT_FALSE(hasClusterRoleNode({node({"Master"}, "ready")}));
  EXPECT_FALSE(hasClusterRoleNode({node({"maintenance"}, "active", true)}));
  // Here the role qualifies and the status does not.
  EXPECT_FALSE(hasClusterRoleNode({node({"worker"}, "checked")}));

  // A "ready" cluster counts as installed even with no nodes, whereas "inited" needs a role node
  // whose status bears it out: a "ready" worker does, an "init_failed" one does not.
  EXPECT_TRUE(hasExistingClusterInstall("ready", {}));
  EXPECT_TRUE(hasExistingClusterInstall("inited", {node({"worker"}, "ready")}));
  EXPECT_FALSE(hasExistingClusterInstall("inited", {node({"worker"}, "init_failed")}));

  // The maintenance node's active row never locks the init options.
  EXPECT_FALSE(hasInitializedClusterRoleNode({node({"maintenance"}, "active", true)}));
  // The maintenance role excludes the node even though it is also a ready worker and its
  // is_maintenance flag is false.
  EXPECT_FALSE(hasInitializedClusterRoleNode({node({"maintenance", "worker"}, "ready")}));
  EXPECT_TRUE(hasInitializedClusterRoleNode({node({"worker"}, "READY")}));
  store::Node once = node({"master"}, "init_failed");
  // The timestamp outweighs the status: a master that was initialized once still counts after
  // "init_failed".
  once.initialized_at = NowUTC();
  EXPECT_TRUE(hasInitializedClusterRoleNode({once}));
  EXPECT_FALSE(hasInitializedClusterRoleNode({node({"master"}, "checked")}));
}

}  // namespace
}  // namespace tarsen::cluster
