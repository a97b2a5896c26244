// The writes of a cluster's life that must not overwrite or resurrect a row:
// the insert of a registration, the status writes of task completions (by id,
// their own fields only) and the start-up step that fails interrupted work.
#include <sqlite3.h>

#include "store/cluster_status_words.hpp"
#include "store/image_repository_status_words.hpp"
#include "store/internal/store_parts.hpp"
#include "store/internal/text.hpp"
#include "store/maintenance_node_status_words.hpp"
#include "store/node_status_words.hpp"
#include "store/sqlite.hpp"

namespace tarsen::store {

using internal::Reader;
using internal::WriterLock;

namespace {

constexpr std::string_view kNameTaken = "cluster name already exists in project";

// Only zero-length text takes the fallback; a value of spaces is stored as it stands.
std::string orBlank(std::string_view v, std::string_view fallback) {
  return std::string(v.empty() ? fallback : v);
}

}  // namespace

// A plain INSERT without an ON CONFLICT clause, so a row already holding this project and name
// stays untouched and the caller gets an error. SaveCluster is the method that overwrites instead.
Result<Cluster> Clusters::CreateCluster(const Cluster& c) {
  WriterLock lock(parts_);
  TRY_ASSIGN(int64_t pid, internal::projectIDOrDefaultLocked(parts_, c.project_id));
  Time now = NowUTC();
  // The result is kept rather than passed to TRY, because the kind of failure decides which error
  // the caller sees.
  Status inserted = parts_.db->exec(
      "INSERT INTO clusters (project_id, name, description, tags_json, status, config_json, "
      "maintenance_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      pid, c.name, c.description, internal::encodeList(c.tags),
      orBlank(c.status, kClusterRegistered), orBlank(c.config_json, "{}"),
      orBlank(c.maintenance_json, "{}"), now, now);
  if (!inserted) {
    // SQLite keeps the error code per connection and the next call on it may replace it, so it is
    // read straight after the failed insert and under the writer lock. Failures other than a
    // duplicate keep their own error.
    if (sqlite3_extended_errcode(parts_.db->raw()) == SQLITE_CONSTRAINT_UNIQUE) {
      return Err(std::string(kNameTaken), ErrorKind::conflict);
    }
    return Err(inserted.error());
  }
  // The last row id also belongs to the connection. Reading it before the lock is released keeps
  // another thread's insert from taking its place.
  return GetClusterByID(parts_.db->lastInsertRowid());
}

// Writes the cluster's status and, when given, its maintenance node in one transaction, so neither
// is seen without the other. A return before commit() drops both.
Status Clusters::UpdateClusterStatus(int64_t id, std::string_view status,
                                     const std::optional<Node>& maintenance) {
  WriterLock lock(parts_);
  TRY_ASSIGN(Tx tx, parts_.db->begin());
  TRY(parts_.db->exec("UPDATE clusters SET status=?, updated_at=? WHERE id=?", status, NowUTC(),
                      id));
  // Leaving here keeps a node row from being written for a cluster that has been deleted
  // meanwhile.
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  if (maintenance) {
    const Node& n = *maintenance;
    // The full set of values matters only for a new row. When the cluster already has a node with
    // this IP, only its status changes, and its roles, passwords and check report stay as stored.
    TRY(parts_.db->exec(
        "INSERT INTO nodes (cluster_id, ip, roles_json, ssh_user, ssh_port, auth_type, "
        "ssh_password_encrypted, sudo_password_encrypted, ssh_private_key_path, sudo, "
        "is_maintenance, xpu_mode, xpu_type, status, check_report_json, storage_plan_json) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '{}', '{}') "
        "ON CONFLICT(cluster_id, ip) DO UPDATE SET status=excluded.status",
        id, n.ip, internal::encodeList(n.roles), n.ssh_user, n.ssh_port,
        orBlank(n.auth_type, "key"), n.ssh_password_encrypted, n.sudo_password_encrypted,
        n.ssh_private_key_path, n.sudo, n.is_maintenance, n.xpu_mode, n.xpu_type, n.status));
  }
  return tx.commit();
}

// Compare-and-write: false means the row is gone or its status or config differs from what the
// caller saw. The comparison is exact, with no trimming or case folding, and the "{}" fallback
// applies only to the new config, so the seen texts must be passed just as they were read.
Result<bool> Clusters::SwapClusterStatusAndConfig(int64_t id, std::string_view seen_status,
                                                  std::string_view seen_config_json,
                                                  std::string_view status,
                                                  std::string_view config_json) {
  WriterLock lock(parts_);
  // One statement, so that no writer on another thread comes between the
  // comparison and the write.
  TRY(parts_.db->exec(
      "UPDATE clusters SET status=?, config_json=?, updated_at=? "
      "WHERE id=? AND status=? AND config_json=?",
      status, orBlank(config_json, "{}"), NowUTC(), id, seen_status, seen_config_json));
  return parts_.db->changes() > 0;
}

Result<bool> Clusters::DeleteClusterIfUnchanged(int64_t id, std::string_view seen_status,
                                                std::string_view seen_config_json) {
  WriterLock lock(parts_);
  TRY_ASSIGN(Tx tx, parts_.db->begin());
  // The cluster row goes first because its WHERE clause is the check: the components and nodes may
  // be removed only once it has matched.
  TRY(parts_.db->exec("DELETE FROM clusters WHERE id=? AND status=? AND config_json=?", id,
                      seen_status, seen_config_json));
  if (parts_.db->changes() == 0) return false;  // tx rolls back: nothing was written
  TRY(parts_.db->exec("DELETE FROM components WHERE cluster_id=?", id));
  TRY(parts_.db->exec("DELETE FROM nodes WHERE cluster_id=?", id));
  TRY(tx.commit());
  return true;
}

// Writes without comparing, so the last caller wins; SwapClusterStatusAndConfig is the variant
// that gives way to a change made in between.
Status Clusters::UpdateClusterStatusAndConfig(int64_t id, std::string_view status,
                                              std::string_view config_json) {
  WriterLock lock(parts_);
  TRY(parts_.db->exec("UPDATE clusters SET status=?, config_json=?, updated_at=? WHERE id=?",
                      status, orBlank(config_json, "{}"), NowUTC(), id));
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  return Ok();
}

// Moves every kind of interrupted work to its failed status in one transaction, with a single
// timestamp. The counts in done are returned only after the commit, so an error at any step leaves
// all rows as they were.
Result<InterruptedWork> Clusters::FailInterruptedWork(const FailedNodeCheckFn& failed_check,
                                                      const InterruptedRemovals& removals) {
  WriterLock lock(parts_);
  const Time now = NowUTC();
  InterruptedWork done;
  TRY_ASSIGN(Tx tx, parts_.db->begin());
  struct Move {
    std::string_view from, to;
  };
  // No target word is also a source word, so a row moves at most once in this loop. The SQL trims
  // and lower-cases the stored word: " Preparing " becomes "prepare_failed" too.
  for (Move m :
       {Move{kClusterPreparing, kClusterPrepareFailed}, Move{kClusterIniting, kClusterInitFailed},
        Move{kClusterInstalling, kClusterInstallFailed}}) {
    TRY(parts_.db->exec("UPDATE clusters SET status=?, updated_at=? WHERE lower(trim(status))=?",
                        m.to, now, m.from));
    done.clusters += parts_.db->changes();
  }
  // These clusters are chosen by id whatever their status says; an id whose row is gone changes
  // nothing and adds 0.
  for (int64_t id : removals.cluster_ids) {
    TRY(parts_.db->exec("UPDATE clusters SET status=?, updated_at=? WHERE id=?",
                        kClusterDestroyFailed, now, id));
    done.clusters += parts_.db->changes();
  }
  // Here only the project is known, and the cluster row may be gone. The upsert creates a row
  // under destroyed_name to carry the failure, or, if one exists, changes only its status and
  // updated_at.
  for (int64_t pid : removals.destroy_project_ids) {
    TRY(parts_.db->exec(
        "INSERT INTO clusters (project_id, name, description, tags_json, status, config_json, "
        "maintenance_json, created_at, updated_at) VALUES (?, ?, '', ?, ?, '{}', '{}', ?, ?) "
        "ON CONFLICT(project_id, name) DO UPDATE SET status=excluded.status, "
        "updated_at=excluded.updated_at",
        pid, removals.destroyed_name, internal::encodeList(std::nullopt), kClusterDestroyFailed,
        now, now));
    done.clusters += parts_.db->changes();
  }
  TRY(parts_.db->exec("UPDATE nodes SET status=? WHERE is_maintenance=1 AND lower(trim(status))=?",
                      kMaintenanceError, kMaintenancePreparing));
  done.maintenance_rows = parts_.db->changes();
  {
    struct Cut {
      int64_t cluster_id;
      std::string ip;
    };
    TRY_ASSIGN(Stmt checking,
               parts_.db->prepare("SELECT cluster_id, ip FROM nodes WHERE lower(trim(status))=?"));
    checking.bindAll(kNodeChecking);
    // All matches are gathered before the first update, since the updates change the very column
    // this SELECT filters on. They are also needed one by one, because the report text differs for
    // each IP.
    TRY_ASSIGN(std::vector<Cut> cut, collect(checking, [](const Stmt& s) -> Result<Cut> {
                 return Cut{s.int64(0), s.text(1)};
               }));
    for (const Cut& c : cut) {
      // The callback runs with the writer lock held and the transaction open, so it should be
      // quick and must not write to the store itself.
      const FailedNodeCheck texts = failed_check(c.ip, now);
      TRY(parts_.db->exec(
          "UPDATE nodes SET status=?, check_report_json=?, storage_plan_json=?, "
          "checked_at=? WHERE cluster_id=? AND ip=?",
          kNodeCheckFailed, texts.report_json, texts.storage_plan_json, now, c.cluster_id, c.ip));
      done.nodes += parts_.db->changes();
    }
  }
  // Clears initialized_at as well, so a node whose initialization was cut off keeps no earlier
  // completion time. These rows add to the count from the check loop above.
  TRY(parts_.db->exec("UPDATE nodes SET status=?, initialized_at=NULL WHERE lower(trim(status))=?",
                      kNodeInitFailed, kNodeIniting));
  done.nodes += parts_.db->changes();
  TRY(parts_.db->exec(
      "UPDATE image_repositories SET status=?, updated_at=? WHERE lower(trim(status))=?",
      kRepoStatusInstallFailed, now, kRepoStatusInstalling));
  done.image_repositories = parts_.db->changes();
  TRY(tx.commit());
  return done;
}

}  // namespace tarsen::store
