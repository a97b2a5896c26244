// An install target on the SSH rig for the image repository routes: a
// cluster stored "ready" before the daemon starts, its maintenance node rig
// host 1 reached as root by password (offline), and installed repository
// records of that cluster. The routes reach the hosts these rows name
// without a registration and preparation run first.
//
//   testing::RigCluster cl(rig(), data_.path());
//   int64_t cluster = 0;
//   ASSERT_NO_FATAL_FAILURE(testing::SeedInstallTarget(rig(), cl.dbPath(), cluster,
//       [&](store::Store& st, int64_t id) { ... st.imageRepositories().SaveImageRepository(...) ...
//       }));
//   ASSERT_NO_FATAL_FAILURE(cl.StartOnStore());
//
// Header-only: it writes the store, which only the suites link.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "fellwick/client.hpp"
#include "platform/json.hpp"
#include "ssh_rig.hpp"
#include "store/clusters.hpp"
#include "store/image_repositories.hpp"
#include "store/store.hpp"

namespace tarsen::testing {

inline constexpr char kInstallTargetCluster[] = "c1";

// Stores the cluster in the database at `db_path` (made when absent) and
// sets `cluster` to its id, then hands the open store and that id to `seed`
// for rows of its own. Fails the test on any store error.
inline void SeedInstallTarget(const SshRig& rig, const std::string& db_path, int64_t& cluster,
                              const std::function<void(store::Store&, int64_t)>& seed = {}) {
  std::filesystem::create_directories(std::filesystem::path(db_path).parent_path());
  config::DatabaseConfig db{"sqlite", db_path, db_path};
  auto st = store::OpenDatabase(db);
  ASSERT_TRUE(st) << st.error().text();
  store::Cluster c;
  c.name = kInstallTargetCluster;
  c.status = "ready";
  fellwick::MaintenanceNode m;
  m.host = rig.address(1);
  m.ssh = {
      .user = "root", .port = rig.port(), .password = rig.rootPassword(), .auth_type = "password"};
  m.access_mode = "offline";
  c.maintenance_json = json::Write(fellwick::toJSON(m));
  auto saved = (*st)->clusters().SaveCluster(c);
  ASSERT_TRUE(saved) << saved.error().text();
  cluster = saved->id;
  if (seed) {
    ASSERT_NO_FATAL_FAILURE(seed(**st, cluster));
  }
  ASSERT_TRUE((*st)->Close());
}

// An installed repository record of `cluster` in the default project, its
// maintenance host rig host 1; the caller says where it is deployed and
// listens.
inline store::ImageRepository InstalledRepository(const SshRig& rig, int64_t cluster,
                                                  const std::string& name) {
  store::ImageRepository rec;
  rec.project_id = 1;
  rec.cluster_id = cluster;
  rec.name = name;
  rec.status = "installed";
  rec.maintenance_host = rig.address(1);
  return rec;
}

}  // namespace tarsen::testing
