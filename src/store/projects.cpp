/*
 * Reads and writes the rows of the projects and users tables and turns them into records and JSON.
 * Reads go through a Reader, while writes hold the WriterLock for the whole operation, so that the
 * row id or change count they ask for next belongs to their own statement. The *Locked functions
 * carry the default-project rule for callers that already hold that lock. Deleting a project and
 * disabling a user only stamp a time on the row, which stays readable.
 */
#include "store/projects.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "store/internal/store_parts.hpp"
#include "store/internal/text.hpp"
#include "store/seeds.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace tarsen::store {

using internal::Reader;
using internal::WriterLock;

namespace json = boost::json;

namespace {

// The scan functions below take the columns by position, not by name. A column added or moved here
// must be added or moved at the same place in the matching scan function.
constexpr std::string_view kProjectColumns =
    "id, uid, name, description, status, created_at, updated_at, deleted_at";
constexpr std::string_view kUserColumns =
    "id, username, password_hash, role, created_at, disabled_at";

Result<Project> scanProjectRows(const Stmt& s) {
  Row r(s);
  Project p;
  p.id = r.int64();
  p.uid = r.text();
  p.name = r.text();
  p.description = r.text();
  p.status = r.text();
  TRY_ASSIGN(p.created_at, r.time());
  TRY_ASSIGN(p.updated_at, r.time());
  TRY_ASSIGN(p.deleted_at, r.optTime());
  return p;
}

Result<User> scanUserRows(const Stmt& s) {
  Row r(s);
  User u;
  u.id = r.int64();
  u.username = r.text();
  u.password_hash = r.text();
  u.role = r.text();
  TRY_ASSIGN(u.created_at, r.time());
  TRY_ASSIGN(u.disabled_at, r.optTime());
  return u;
}

}  // namespace

json::value toJSON(const Project& p) {
  json::object o;
  o["id"] = p.id;
  o["uid"] = p.uid;
  o["name"] = p.name;
  o["description"] = p.description;
  o["status"] = p.status;
  o["created_at"] = internal::timeJSON(p.created_at);
  o["updated_at"] = internal::timeJSON(p.updated_at);
  // The key is left out, not written as null, while the project is not deleted.
  if (p.deleted_at) o["deleted_at"] = internal::timeJSON(*p.deleted_at);
  return o;
}

json::value toJSON(const User& u) {
  json::object o;
  o["id"] = u.id;
  o["username"] = u.username;
  o["role"] = u.role;
  o["created_at"] = internal::timeJSON(u.created_at);
  if (u.disabled_at) o["disabled_at"] = internal::timeJSON(*u.disabled_at);
  return o;
}

// Takes the writer lock even though it returns a record, because ensuring the default row may have
// to write it.
Result<Project> Projects::DefaultProject() {
  WriterLock lock(parts_);
  return internal::defaultProjectLocked(parts_);
}

Result<int64_t> Projects::ProjectIDOrDefault(int64_t project_id) {
  // A positive id returns before the lock is taken, so the common case never waits for a writer: 7
  // gives 7 at once, while 0 or -3 goes on to the default project.
  if (project_id > 0) return project_id;
  WriterLock lock(parts_);
  return internal::projectIDOrDefaultLocked(parts_, project_id);
}

Result<Project> internal::defaultProjectLocked(StoreParts& parts) {
  TRY(ensureDefaultProject(*parts.db));
  // GetProjectByUID asks for a Reader, which on this thread runs on the writer's connection under
  // the lock already held. The read therefore sees a row ensured just above, even inside a
  // transaction still open on that connection.
  return parts.projects.GetProjectByUID(kDefaultProjectUID);
}

Result<int64_t> internal::projectIDOrDefaultLocked(StoreParts& parts, int64_t project_id) {
  if (project_id > 0) return project_id;
  TRY_ASSIGN(Project p, defaultProjectLocked(parts));
  return p.id;
}

Result<std::vector<Project>> Projects::ListProjects(bool include_deleted) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  // The CASE gives the default project 0 and the others 1, so it leads whatever its updated_at.
  // The literal in the SQL must stay equal to kDefaultProjectUID. Archived projects are listed in
  // both modes, since the filter looks at deleted_at alone.
  std::string sql = fmt::format(
      "SELECT {} FROM projects{} ORDER BY CASE uid WHEN 'default' "
      "THEN 0 ELSE 1 END, updated_at DESC, id DESC",
      kProjectColumns, include_deleted ? "" : " WHERE deleted_at IS NULL");
  TRY_ASSIGN(Stmt s, rd.db().prepare(sql));
  return collect(s, scanProjectRows);
}

Result<Project> Projects::CreateProject(std::string_view uid, std::string_view name,
                                        std::string_view description) {
  WriterLock lock(parts_);
  // One clock reading serves both columns and the returned record, so a new project has created_at
  // equal to updated_at.
  Time now = NowUTC();
  TRY(parts_.db->exec(
      "INSERT INTO projects (uid, name, description, status, created_at, updated_at) "
      "VALUES (?, ?, ?, 'active', ?, ?)",
      uid, name, description, now, now));
  // Built from the arguments without reading the row back. lastInsertRowid belongs to the
  // connection, so it has to be read before the lock is released, or another insert could replace
  // it. The 'active' in the SQL and kProjectActive here must agree.
  return Project{parts_.db->lastInsertRowid(),
                 std::string(uid),
                 std::string(name),
                 std::string(description),
                 std::string(kProjectActive),
                 now,
                 now,
                 std::nullopt};
}

Result<Project> Projects::GetProjectByUID(std::string_view uid) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s,
             rd.db().prepare(fmt::format("SELECT {} FROM projects WHERE uid=?", kProjectColumns)));
  s.bindAll(uid);
  return scanOne(s, scanProjectRows, ErrNotFound);
}

Result<Project> Projects::UpdateProject(std::string_view uid, std::string_view name,
                                        std::string_view description) {
  WriterLock lock(parts_);
  TRY(parts_.db->exec(
      "UPDATE projects SET name=?, description=?, updated_at=? WHERE uid=? AND deleted_at IS NULL",
      name, description, NowUTC(), uid));
  // No changed row means that the uid is unknown or that its project is deleted; the caller gets
  // ErrNotFound for both.
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  return GetProjectByUID(uid);
}

// Changes the status but leaves deleted_at unset, so the project can still be updated and listed.
// Archiving it again succeeds and moves updated_at.
Status Projects::ArchiveProject(std::string_view uid) {
  if (uid == kDefaultProjectUID) return Err("default project cannot be archived");
  WriterLock lock(parts_);
  TRY(parts_.db->exec(
      "UPDATE projects SET status='archived', updated_at=? WHERE uid=? AND deleted_at IS NULL",
      NowUTC(), uid));
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  return Ok();
}

// Undoes both ArchiveProject and DeleteProject, which is why the WHERE has no deleted_at
// condition. A project that is already active also succeeds and gets a new updated_at.
Status Projects::RestoreProject(std::string_view uid) {
  WriterLock lock(parts_);
  TRY(parts_.db->exec(
      "UPDATE projects SET status='active', updated_at=?, deleted_at=NULL WHERE uid=?", NowUTC(),
      uid));
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  return Ok();
}

Status Projects::DeleteProject(std::string_view uid) {
  if (uid == kDefaultProjectUID) return Err("default project cannot be deleted");
  WriterLock lock(parts_);
  Time now = NowUTC();
  // Sets the status along with deleted_at, so a deleted project also reads as archived. Deleting
  // it a second time finds the row again and moves both times forward.
  TRY(parts_.db->exec(
      "UPDATE projects SET status='archived', deleted_at=?, updated_at=? WHERE uid=?", now, now,
      uid));
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  return Ok();
}

// Disabled users are counted too.
Result<int64_t> Projects::CountUsers() {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare("SELECT COUNT(*) FROM users"));
  TRY_ASSIGN(bool row, s.step());
  return row ? s.int64(0) : 0;
}

// The hash is stored as given, so the caller must have hashed the password before this call.
Result<User> Projects::CreateUser(std::string_view username, std::string_view password_hash,
                                  std::string_view role) {
  WriterLock lock(parts_);
  Time now = NowUTC();
  TRY(parts_.db->exec(
      "INSERT INTO users (username, password_hash, role, created_at) VALUES (?, ?, ?, ?)", username,
      password_hash, role, now));
  return User{parts_.db->lastInsertRowid(),
              std::string(username),
              std::string(password_hash),
              std::string(role),
              now,
              std::nullopt};
}

// A disabled user is returned like any other; a caller that must refuse one has to look at
// disabled_at.
Result<User> Projects::GetUserByUsername(std::string_view username) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s,
             rd.db().prepare(fmt::format("SELECT {} FROM users WHERE username=?", kUserColumns)));
  s.bindAll(username);
  return scanOne(s, scanUserRows, ErrNotFound);
}

Result<User> Projects::GetUserByID(int64_t id) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format("SELECT {} FROM users WHERE id=?", kUserColumns)));
  s.bindAll(id);
  return scanOne(s, scanUserRows, ErrNotFound);
}

Result<std::vector<User>> Projects::ListUsers() {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s,
             rd.db().prepare(fmt::format("SELECT {} FROM users ORDER BY id", kUserColumns)));
  return collect(s, scanUserRows);
}

// Keeps the row, so the user's id and name still resolve. A repeated call replaces the earlier
// disabled_at with the current time.
Status Projects::DisableUser(int64_t id) {
  WriterLock lock(parts_);
  return parts_.db->exec("UPDATE users SET disabled_at=? WHERE id=?", NowUTC(), id);
}

Status Projects::UpdateUserRole(int64_t id, std::string_view role) {
  WriterLock lock(parts_);
  return parts_.db->exec("UPDATE users SET role=? WHERE id=?", role, id);
}

}  // namespace tarsen::store
