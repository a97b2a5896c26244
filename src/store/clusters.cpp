/*
 * Stores clusters, their nodes and their components in SQLite and turns them into JSON. Reads take
 * a Reader, run a SELECT over a fixed column list and pass each row to the matching scan function.
 * Writes hold the WriterLock until they return, so changes() still speaks of their own statement
 * when it is read. Writes of several statements add a transaction, which rolls back on any return
 * before commit(). Some writes overwrite whatever is there, while the Swap and IfUnchanged forms
 * write only if the row still holds what the caller saw.
 */
#include "store/clusters.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "platform/strings.hpp"
#include "store/cluster_status_words.hpp"
#include "store/internal/store_parts.hpp"
#include "store/internal/text.hpp"
#include "store/maintenance_node_status_words.hpp"
#include "store/node_status_words.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace tarsen::store {

using internal::Reader;
using internal::WriterLock;

namespace json = boost::json;

namespace {

// The order is a contract with scanClusterRows, which reads by position and not by name. A column
// added or moved here must be added or moved there too.
constexpr std::string_view kClusterColumns =
    "id, project_id, name, description, tags_json, status, config_json, maintenance_json, "
    "created_at, updated_at";
// Read by position in scanNode; keep the two in the same order.
constexpr std::string_view kNodeColumns =
    "id, cluster_id, ip, roles_json, ssh_user, ssh_port, auth_type, ssh_password_encrypted, "
    "sudo_password_encrypted, ssh_private_key_path, sudo, is_maintenance, xpu_mode, xpu_type, "
    "status, check_report_json, storage_plan_json, checked_at, initialized_at";
// Read by position in scanComponent.
constexpr std::string_view kComponentColumns = "id, cluster_id, name, variant, status, config_json";

// Falls back only on zero-length text; spaces count as a value.
std::string orBlank(std::string_view v, std::string_view fallback) {
  return std::string(v.empty() ? fallback : v);
}

// Each call on r takes the next column, so the order of these lines is what maps columns to
// fields. A timestamp that cannot be read fails the whole row.
Result<Cluster> scanClusterRows(const Stmt& s) {
  Row r(s);
  Cluster c;
  c.id = r.int64();
  c.project_id = r.int64();
  c.name = r.text();
  c.description = r.text();
  c.tags = internal::decodeList(r.text());
  c.status = r.text();
  c.config_json = r.text();
  c.maintenance_json = r.text();
  TRY_ASSIGN(c.created_at, r.time());
  TRY_ASSIGN(c.updated_at, r.time());
  return c;
}

Result<Node> scanNode(const Stmt& s) {
  Row r(s);
  Node n;
  n.id = r.int64();
  n.cluster_id = r.int64();
  n.ip = r.text();
  n.roles = internal::decodeList(r.text());
  n.ssh_user = r.text();
  n.ssh_port = r.int32();
  n.auth_type = r.text();
  // Both passwords are copied in their stored form; nothing here opens them.
  n.ssh_password_encrypted = r.text();
  n.sudo_password_encrypted = r.text();
  n.ssh_private_key_path = r.text();
  n.sudo = r.boolean();
  n.is_maintenance = r.boolean();
  n.xpu_mode = r.text();
  n.xpu_type = r.text();
  n.status = r.text();
  n.check_report_json = r.text();
  n.storage_plan_json = r.text();
  // These two times are optional: a node may never have been checked or initialized.
  TRY_ASSIGN(n.checked_at, r.optTime());
  TRY_ASSIGN(n.initialized_at, r.optTime());
  return n;
}

Result<Component> scanComponent(const Stmt& s) {
  Row r(s);
  Component c;
  c.id = r.int64();
  c.cluster_id = r.int64();
  c.name = r.text();
  c.variant = r.text();
  c.status = r.text();
  c.config_json = r.text();
  return c;
}

// A key of decimal digits only (no sign); nullopt for anything else, and for
// digits beyond the range of an id, which are then looked up as a name.
std::optional<int64_t> parseDigits(std::string_view key) {
  if (key.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so v never overflows. With v = 922337203685477580, a next digit 7
    // passes, as (INT64_MAX - 7) / 10 is that same number and the result is INT64_MAX; a next
    // digit 8 gives a limit of 922337203685477579 and is refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// maintenance_json is left out, and config_json goes out as a string holding JSON text, not as a
// nested object.
json::value toJSON(const Cluster& c) {
  json::object o;
  o["id"] = c.id;
  o["project_id"] = c.project_id;
  o["name"] = c.name;
  o["description"] = c.description;
  o["tags"] = internal::listJSON(c.tags);
  o["status"] = c.status;
  o["config_json"] = c.config_json;
  o["created_at"] = internal::timeJSON(c.created_at);
  o["updated_at"] = internal::timeJSON(c.updated_at);
  return o;
}

// The two encrypted password fields are left out on purpose of the output's shape: a new field of
// Node reaches callers only when it is added here by hand.
json::value toJSON(const Node& n) {
  json::object o;
  o["id"] = n.id;
  o["cluster_id"] = n.cluster_id;
  o["ip"] = n.ip;
  o["roles"] = internal::listJSON(n.roles);
  o["ssh_user"] = n.ssh_user;
  o["ssh_port"] = n.ssh_port;
  o["auth_type"] = n.auth_type;
  o["ssh_private_key_path"] = n.ssh_private_key_path;
  o["sudo"] = n.sudo;
  o["is_maintenance"] = n.is_maintenance;
  o["xpu_mode"] = n.xpu_mode;
  o["xpu_type"] = n.xpu_type;
  o["status"] = n.status;
  o["check_report_json"] = n.check_report_json;
  o["storage_plan_json"] = n.storage_plan_json;
  // A time that is not set leaves its key out altogether rather than giving null.
  if (n.checked_at) o["checked_at"] = internal::timeJSON(*n.checked_at);
  if (n.initialized_at) o["initialized_at"] = internal::timeJSON(*n.initialized_at);
  return o;
}

json::value toJSON(const Component& c) {
  json::object o;
  o["id"] = c.id;
  o["cluster_id"] = c.cluster_id;
  o["name"] = c.name;
  o["variant"] = c.variant;
  o["status"] = c.status;
  o["config_json"] = c.config_json;
  return o;
}

// Stored roles are trimmed and lower-cased, so " Maintenance " matches "maintenance". The role
// argument is only lower-cased and must come without surrounding spaces. A node without a role
// list has no role.
bool nodeHasRole(const Node& n, std::string_view role) {
  if (!n.roles) return false;
  std::string want = ToLowerASCII(role);
  for (const auto& r : *n.roles) {
    if (ToLowerASCII(TrimASCIISpace(r)) == want) return true;
  }
  return false;
}

// Inserts, or replaces the row with the same project and name. On replacement the id and
// created_at survive, while description, tags, status, config and maintenance text all take the
// new values, so a caller changing one of them must supply the others too.
Result<Cluster> Clusters::SaveCluster(const Cluster& c) {
  WriterLock lock(parts_);
  TRY_ASSIGN(int64_t pid, internal::projectIDOrDefaultLocked(parts_, c.project_id));
  Time now = NowUTC();
  TRY(parts_.db->exec(
      "INSERT INTO clusters (project_id, name, description, tags_json, status, config_json, "
      "maintenance_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(project_id, name) DO UPDATE SET description=excluded.description, "
      "tags_json=excluded.tags_json, status=excluded.status, config_json=excluded.config_json, "
      "maintenance_json=excluded.maintenance_json, updated_at=excluded.updated_at",
      pid, c.name, c.description, internal::encodeList(c.tags),
      orBlank(c.status, kClusterRegistered), orBlank(c.config_json, "{}"),
      orBlank(c.maintenance_json, "{}"), now, now));
  // Looked up by name because the last insert id does not identify the row when the upsert took
  // its update branch. It uses pid, the resolved project, since c.project_id may have been
  // replaced by the default.
  return GetClusterInProject(pid, c.name);
}

Result<Cluster> Clusters::GetClusterInProject(int64_t project_id, std::string_view name) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s,
             rd.db().prepare(fmt::format("SELECT {} FROM clusters WHERE project_id=? AND name=?",
                                         kClusterColumns)));
  s.bindAll(project_id, name);
  return scanOne(s, scanClusterRows, ErrNotFound);
}

Result<Cluster> Clusters::GetClusterByID(int64_t id) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s,
             rd.db().prepare(fmt::format("SELECT {} FROM clusters WHERE id=?", kClusterColumns)));
  s.bindAll(id);
  return scanOne(s, scanClusterRows, ErrNotFound);
}

// The project is part of the condition, so a cluster of another project is reported as not found.
Result<Cluster> Clusters::GetClusterByIDInProject(int64_t project_id, int64_t id) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format(
                         "SELECT {} FROM clusters WHERE project_id=? AND id=?", kClusterColumns)));
  s.bindAll(project_id, id);
  return scanOne(s, scanClusterRows, ErrNotFound);
}

// Accepts an id or a name, trimmed. The key "42" gives the cluster with id 42 if this project has
// one, otherwise the cluster named "42"; an id therefore hides a cluster whose name is the same
// digits.
Result<Cluster> Clusters::ResolveClusterInProject(int64_t project_id, std::string_view key) {
  std::string_view k = TrimASCIISpace(key);
  if (k.empty()) return Err(ErrNotFound);
  if (auto id = parseDigits(k)) {
    if (auto c = GetClusterByIDInProject(project_id, *id)) return c;
  }
  return GetClusterInProject(project_id, k);
}

Result<std::vector<Cluster>> Clusters::ListClustersInProject(int64_t project_id) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  // The id breaks ties between equal update times, which keeps the order the same from call to
  // call.
  TRY_ASSIGN(Stmt s,
             rd.db().prepare(fmt::format("SELECT {} FROM clusters WHERE project_id=? ORDER BY "
                                         "updated_at DESC, id DESC",
                                         kClusterColumns)));
  s.bindAll(project_id);
  return collect(s, scanClusterRows);
}

// Removes the components and nodes with the cluster, in one transaction so that no half-deleted
// cluster remains. An unknown id is not an error, as the number of changed rows is not looked at.
Status Clusters::DeleteCluster(int64_t id) {
  WriterLock lock(parts_);
  TRY_ASSIGN(Tx tx, parts_.db->begin());
  TRY(parts_.db->exec("DELETE FROM components WHERE cluster_id=?", id));
  TRY(parts_.db->exec("DELETE FROM nodes WHERE cluster_id=?", id));
  TRY(parts_.db->exec("DELETE FROM clusters WHERE id=?", id));
  return tx.commit();
}

// Replaces all columns of an existing (cluster_id, ip) row apart from its id and key. Empty
// passwords or unset times in n overwrite stored ones, so an edit should start from the node as
// read. To change one aspect, use the narrower writes below.
Status Clusters::UpsertNode(const Node& n) {
  WriterLock lock(parts_);
  return parts_.db->exec(
      "INSERT INTO nodes (cluster_id, ip, roles_json, ssh_user, ssh_port, auth_type, "
      "ssh_password_encrypted, sudo_password_encrypted, ssh_private_key_path, sudo, "
      "is_maintenance, xpu_mode, xpu_type, status, check_report_json, storage_plan_json, "
      "checked_at, initialized_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(cluster_id, ip) DO UPDATE SET roles_json=excluded.roles_json, "
      "ssh_user=excluded.ssh_user, ssh_port=excluded.ssh_port, auth_type=excluded.auth_type, "
      "ssh_password_encrypted=excluded.ssh_password_encrypted, "
      "sudo_password_encrypted=excluded.sudo_password_encrypted, "
      "ssh_private_key_path=excluded.ssh_private_key_path, sudo=excluded.sudo, "
      "is_maintenance=excluded.is_maintenance, xpu_mode=excluded.xpu_mode, "
      "xpu_type=excluded.xpu_type, status=excluded.status, "
      "check_report_json=excluded.check_report_json, "
      "storage_plan_json=excluded.storage_plan_json, checked_at=excluded.checked_at, "
      "initialized_at=excluded.initialized_at",
      n.cluster_id, n.ip, internal::encodeList(n.roles), n.ssh_user, n.ssh_port,
      orBlank(n.auth_type, "key"), n.ssh_password_encrypted, n.sudo_password_encrypted,
      n.ssh_private_key_path, n.sudo, n.is_maintenance, n.xpu_mode, n.xpu_type, n.status,
      orBlank(n.check_report_json, "{}"), orBlank(n.storage_plan_json, "{}"), n.checked_at,
      n.initialized_at);
}

Result<std::vector<Node>> Clusters::ListNodes(int64_t cluster_id) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  // The rows come in IP order from the (cluster_id, ip) index; the
  // maintenance nodes are moved to the front here. Sorting whole rows in the
  // engine instead would pass every check report through its sorter, which
  // spills to temporary files once a large cluster's rows outgrow its memory.
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format(
                         "SELECT {} FROM nodes WHERE cluster_id=? ORDER BY ip", kNodeColumns)));
  s.bindAll(cluster_id);
  TRY_ASSIGN(std::vector<Node> nodes, collect(s, scanNode));
  // The partition must be stable to keep IP order within both groups: nodes a, b, c with b as
  // maintenance come out as b, a, c.
  std::stable_partition(nodes.begin(), nodes.end(), [](const Node& n) { return n.is_maintenance; });
  return nodes;
}

Result<Node> Clusters::GetNode(int64_t cluster_id, std::string_view ip) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format("SELECT {} FROM nodes WHERE cluster_id=? AND ip=?",
                                                 kNodeColumns)));
  s.bindAll(cluster_id, ip);
  return scanOne(s, scanNode, ErrNotFound);
}

Status Clusters::UpdateNodeStatus(int64_t cluster_id, std::string_view ip,
                                  std::string_view status) {
  WriterLock lock(parts_);
  TRY(parts_.db->exec("UPDATE nodes SET status=? WHERE cluster_id=? AND ip=?", status, cluster_id,
                      ip));
  // SQLite counts matched rows even when the new value equals the old, so zero means there is no
  // such node, not that the status was already set.
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  return Ok();
}

// Sets one status on several nodes, all or none: the first node that is missing or not admitted
// ends the call and the transaction rolls back the earlier ones. The marks give each node's former
// status in the order of ips. An IP listed twice is judged the second time by the status just
// written.
Result<std::vector<NodeStatusMark>> Clusters::MarkNodeStatuses(
    int64_t cluster_id, const std::vector<std::string>& ips,
    const std::function<bool(std::string_view)>& admitted, std::string_view status) {
  WriterLock lock(parts_);
  TRY_ASSIGN(Tx tx, parts_.db->begin());
  std::vector<NodeStatusMark> marks;
  marks.reserve(ips.size());
  for (const std::string& ip : ips) {
    // Stays empty when there is no row, which keeps a missing node apart from one whose status is
    // "". The text is moved out of the inner block so that the read statement is gone before the
    // update runs.
    std::optional<std::string> held;
    {
      TRY_ASSIGN(Stmt read,
                 parts_.db->prepare("SELECT status FROM nodes WHERE cluster_id=? AND ip=?"));
      read.bindAll(cluster_id, ip);
      TRY_ASSIGN(bool row, read.step());
      if (row) held = read.text(0);
    }
    if (!held) return Err(fmt::format("node {} not found", ip), ErrorKind::invalid);
    // The predicate gets the status exactly as stored, so any trimming or case folding is up to
    // it. It runs under the writer lock.
    if (!admitted(*held)) {
      return Err(fmt::format("node {} status {} is not allowed", ip, *held), ErrorKind::invalid);
    }
    TRY(parts_.db->exec("UPDATE nodes SET status=? WHERE cluster_id=? AND ip=?", status, cluster_id,
                        ip));
    marks.push_back({ip, std::move(*held)});
  }
  TRY(tx.commit());
  return marks;
}

// Moves a node from one status to another only if it still holds from, compared exactly. False
// covers both a different status and a missing node.
Result<bool> Clusters::SwapNodeStatus(int64_t cluster_id, std::string_view ip,
                                      std::string_view from, std::string_view to) {
  WriterLock lock(parts_);
  TRY(parts_.db->exec("UPDATE nodes SET status=? WHERE cluster_id=? AND ip=? AND status=?", to,
                      cluster_id, ip, from));
  return parts_.db->changes() > 0;
}

Status Clusters::UpdateNodeRoles(int64_t cluster_id, std::string_view ip,
                                 const std::vector<std::string>& roles) {
  WriterLock lock(parts_);
  // Wrapped in an optional that is always set, so an empty vector is passed as an empty list and
  // not as an absent one.
  TRY(parts_.db->exec("UPDATE nodes SET roles_json=? WHERE cluster_id=? AND ip=?",
                      internal::encodeList(std::optional<std::vector<std::string>>(roles)),
                      cluster_id, ip));
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  return Ok();
}

// Stores a check result whatever the row holds now. A report or plan of only spaces becomes "{}"
// as well, which orBlank would have kept.
Status Clusters::SaveNodeCheck(int64_t cluster_id, std::string_view ip, std::string_view status,
                               std::string_view report_json, std::string_view storage_plan_json,
                               Time checked_at) {
  WriterLock lock(parts_);
  // A blank report or plan means none.
  auto doc = [](std::string_view v) { return std::string(TrimASCIISpace(v).empty() ? "{}" : v); };
  TRY(parts_.db->exec(
      "UPDATE nodes SET status=?, check_report_json=?, storage_plan_json=?, checked_at=? "
      "WHERE cluster_id=? AND ip=?",
      status, doc(report_json), doc(storage_plan_json), checked_at, cluster_id, ip));
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  return Ok();
}

// Stores a check result only if status and report are still those the caller saw, so a late result
// cannot replace a newer one. seen_report_json is compared as given, without the blank rule: a
// report saved as blank is held as "{}", and "" would not match it.
Result<bool> Clusters::SaveNodeCheckIfUnchanged(
    int64_t cluster_id, std::string_view ip, std::string_view seen_status,
    std::string_view seen_report_json, std::string_view status, std::string_view report_json,
    std::string_view storage_plan_json, Time checked_at) {
  WriterLock lock(parts_);
  auto doc = [](std::string_view v) { return std::string(TrimASCIISpace(v).empty() ? "{}" : v); };
  // One statement, so that the comparison and the write cannot be split by
  // a writer on another thread.
  TRY(parts_.db->exec(
      "UPDATE nodes SET status=?, check_report_json=?, storage_plan_json=?, checked_at=? "
      "WHERE cluster_id=? AND ip=? AND status=? AND check_report_json=?",
      status, doc(report_json), doc(storage_plan_json), checked_at, cluster_id, ip, seen_status,
      seen_report_json));
  return parts_.db->changes() > 0;
}

Status Clusters::MarkNodeInitialized(int64_t cluster_id, std::string_view ip,
                                     std::string_view status, Time initialized_at) {
  WriterLock lock(parts_);
  std::string word = ToLowerASCII(TrimASCIISpace(status));
  // Stays unset for any word other than the two below, and is then written as NULL, so a failed or
  // restarted initialization also clears an earlier time.
  std::optional<Time> when;
  if (word == kNodeReady || word == kMaintenanceActive) when = initialized_at;
  // The status is stored as passed in; the trimmed, lower-cased word served only for the
  // comparison.
  TRY(parts_.db->exec("UPDATE nodes SET status=?, initialized_at=? WHERE cluster_id=? AND ip=?",
                      status, when, cluster_id, ip));
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  return Ok();
}

Status Clusters::DeleteNode(int64_t cluster_id, std::string_view ip) {
  WriterLock lock(parts_);
  // Read under the writer lock, so no other writer can turn the node into a maintenance node
  // between this check and the delete.
  auto node = GetNode(cluster_id, ip);
  if (!node) {
    // Nothing to delete; any other failure is reported rather than passing
    // the maintenance-node guard unchecked.
    if (IsNotFound(node.error())) return Ok();
    return Err(node.error());
  }
  // Either mark is enough to refuse: the flag, or the role in the node's list.
  if (node->is_maintenance || nodeHasRole(*node, "maintenance")) {
    return Err("maintenance node cannot be deleted");
  }
  return parts_.db->exec("DELETE FROM nodes WHERE cluster_id=? AND ip=?", cluster_id, ip);
}

// The variant is part of the key, so one component name can have several rows in a cluster, one
// for each variant. config_json is stored as given, with no "{}" fallback.
Status Clusters::UpsertComponent(const Component& c) {
  WriterLock lock(parts_);
  return parts_.db->exec(
      "INSERT INTO components (cluster_id, name, variant, status, config_json) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(cluster_id, name, variant) DO UPDATE SET "
      "status=excluded.status, config_json=excluded.config_json",
      c.cluster_id, c.name, c.variant, c.status, c.config_json);
}

// The cluster itself is not looked up, so an unknown id is not told apart from a cluster without
// components.
Result<std::vector<Component>> Clusters::ListComponents(int64_t cluster_id) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format(
                         "SELECT {} FROM components WHERE cluster_id=? ORDER BY name, variant",
                         kComponentColumns)));
  s.bindAll(cluster_id);
  return collect(s, scanComponent);
}

}  // namespace tarsen::store
