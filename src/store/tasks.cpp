/*
 * Reads and writes the rows of tasks and task_logs and turns them into records and JSON. Writes
 * take the WriterLock and use parts_.db; reads take a Reader, run one SELECT and scan its rows. A
 * task starts as running, gathers numbered log lines, and is closed by FinishTask or reopened by
 * MarkTaskRunning. The next line number of each task sits in parts_.next_log_seq, shared by both
 * ways of adding lines; it advances only once the insert or commit has succeeded, so memory and
 * table agree.
 */
#include "store/tasks.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "store/internal/store_parts.hpp"
#include "store/internal/text.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace tarsen::store {

using internal::Reader;
using internal::WriterLock;

namespace json = boost::json;

namespace {

// scanTask reads these columns by position, so a change of order here needs the same change there;
// kTaskLogColumns and scanTaskLog are tied in the same way.
constexpr std::string_view kTaskColumns =
    "id, project_id, cluster_id, type, status, command_redacted, started_by, started_at, "
    "finished_at, exit_code";
constexpr std::string_view kTaskLogColumns = "id, task_id, seq, stream, line, created_at";

Result<Task> scanTask(const Stmt& s) {
  Row r(s);
  Task t;
  t.id = r.int64();
  t.project_id = r.int64();
  t.cluster_id = r.optInt64();
  t.type = r.text();
  t.status = r.text();
  t.command_redacted = r.text();
  t.started_by = r.text();
  TRY_ASSIGN(t.started_at, r.time());
  TRY_ASSIGN(t.finished_at, r.optTime());
  if (auto code = r.optInt64()) t.exit_code = static_cast<int>(*code);
  return t;
}

Result<TaskLog> scanTaskLog(const Stmt& s) {
  Row r(s);
  TaskLog l;
  l.id = r.int64();
  l.task_id = r.int64();
  l.seq = r.int64();
  l.stream = r.text();
  l.line = r.text();
  TRY_ASSIGN(l.created_at, r.time());
  return l;
}

// A limit out of range gives the default, not the nearest bound: 200 stays 200, while 0 and 201
// both become 100.
int clampTaskListLimit(int limit) {
  if (limit < 1 || limit > kMaxTaskListLimit) return kDefaultTaskListLimit;
  return limit;
}

}  // namespace

// Unset optional fields are left out of the object instead of written as null, so a task just
// created has no finished_at or exit_code key.
json::value toJSON(const Task& t) {
  json::object o;
  o["id"] = t.id;
  o["project_id"] = t.project_id;
  if (t.cluster_id) o["cluster_id"] = *t.cluster_id;
  o["type"] = t.type;
  o["status"] = t.status;
  o["command_redacted"] = t.command_redacted;
  o["started_by"] = t.started_by;
  o["started_at"] = internal::timeJSON(t.started_at);
  if (t.finished_at) o["finished_at"] = internal::timeJSON(*t.finished_at);
  if (t.exit_code) o["exit_code"] = *t.exit_code;
  return o;
}

json::value toJSON(const TaskLog& l) {
  json::object o;
  o["id"] = l.id;
  o["task_id"] = l.task_id;
  o["seq"] = l.seq;
  o["stream"] = l.stream;
  o["line"] = l.line;
  o["created_at"] = internal::timeJSON(l.created_at);
  return o;
}

// The project id is resolved under the same lock as the insert, and the returned record is built
// from the values written instead of being read back.
Result<Task> Tasks::CreateTaskWithProjectAndCluster(int64_t project_id,
                                                    std::optional<int64_t> cluster_id,
                                                    std::string_view type,
                                                    std::string_view command_redacted,
                                                    std::string_view started_by) {
  WriterLock lock(parts_);
  TRY_ASSIGN(int64_t pid, internal::projectIDOrDefaultLocked(parts_, project_id));
  Time now = NowUTC();
  TRY(parts_.db->exec(
      "INSERT INTO tasks (project_id, cluster_id, type, status, command_redacted, started_by, "
      "started_at) VALUES (?, ?, ?, 'running', ?, ?, ?)",
      pid, cluster_id, type, command_redacted, started_by, now));
  Task t;
  // Must be read while the lock is held: a later insert on this connection would change the rowid.
  t.id = parts_.db->lastInsertRowid();
  t.project_id = pid;
  t.cluster_id = cluster_id;
  t.type = std::string(type);
  t.status = std::string(kTaskRunning);
  t.command_redacted = std::string(command_redacted);
  t.started_by = std::string(started_by);
  t.started_at = now;
  return t;
}

// An id that matches no row is not reported, and the status text is stored as given.
Status Tasks::FinishTask(int64_t task_id, std::string_view status, int exit_code) {
  WriterLock lock(parts_);
  return parts_.db->exec("UPDATE tasks SET status=?, finished_at=?, exit_code=? WHERE id=?", status,
                         NowUTC(), exit_code, task_id);
}

// Clears the end time and exit code, so the task reads as unfinished again. started_at stays, so
// the cached log summary, which is matched by start time, goes on from where it was.
Status Tasks::MarkTaskRunning(int64_t task_id) {
  WriterLock lock(parts_);
  TRY(parts_.db->exec(
      "UPDATE tasks SET status='running', finished_at=NULL, exit_code=NULL WHERE id=?", task_id));
  // SQLite counts matched rows even when their values do not differ, so 0 means that no task has
  // this id.
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  return Ok();
}

Status Tasks::DeleteTask(int64_t task_id) {
  WriterLock lock(parts_);
  TRY_ASSIGN(Tx tx, parts_.db->begin());
  TRY(parts_.db->exec("DELETE FROM task_logs WHERE task_id=?", task_id));
  // The task row goes last because changes() reports the latest statement; this way a task without
  // log lines still counts as found.
  TRY(parts_.db->exec("DELETE FROM tasks WHERE id=?", task_id));
  if (parts_.db->changes() == 0) return Err(ErrNotFound);  // tx rolls back: the lines stay
  TRY(tx.commit());
  // Done only after the commit: a failed delete leaves the lines in place, and their numbering and
  // summary must survive with them. Should the id be used again, its next number is read afresh
  // from the table.
  parts_.next_log_seq.erase(task_id);
  parts_.summaries.Drop(task_id);
  return Ok();
}

Result<std::vector<Task>> Tasks::ListTasksInProject(int64_t project_id, int limit) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format("SELECT {} FROM tasks WHERE project_id=? ORDER BY "
                                                 "started_at DESC, id DESC LIMIT ?",
                                                 kTaskColumns)));
  s.bindAll(project_id, clampTaskListLimit(limit));
  return collect(s, scanTask);
}

Result<std::vector<Task>> Tasks::ListRunningTasks() {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format("SELECT {} FROM tasks WHERE status=? ORDER BY id",
                                                 kTaskColumns)));
  s.bindAll(kTaskRunning);
  return collect(s, scanTask);
}

// No task gives an empty optional, not ErrNotFound. Of two tasks with the same start time, the
// higher id wins.
Result<std::optional<Task>> Tasks::LatestTaskInProject(int64_t project_id) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format("SELECT {} FROM tasks WHERE project_id=? ORDER BY "
                                                 "started_at DESC, id DESC LIMIT 1",
                                                 kTaskColumns)));
  s.bindAll(project_id);
  TRY_ASSIGN(bool row, s.step());
  if (!row) return std::optional<Task>{};
  TRY_ASSIGN(Task t, scanTask(s));
  return std::optional<Task>{std::move(t)};
}

Result<std::optional<Task>> Tasks::LatestTaskForCluster(int64_t cluster_id) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format("SELECT {} FROM tasks WHERE cluster_id=? ORDER BY "
                                                 "started_at DESC, id DESC LIMIT 1",
                                                 kTaskColumns)));
  s.bindAll(cluster_id);
  TRY_ASSIGN(bool row, s.step());
  if (!row) return std::optional<Task>{};
  TRY_ASSIGN(Task t, scanTask(s));
  return std::optional<Task>{std::move(t)};
}

Result<Task> Tasks::GetTask(int64_t task_id) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format("SELECT {} FROM tasks WHERE id=?", kTaskColumns)));
  s.bindAll(task_id);
  return scanOne(s, scanTask, ErrNotFound);
}

// Requires mu_. The table is read once per task; later numbers come from memory.
Result<int64_t> Tasks::nextTaskLogSeqLocked(int64_t task_id) {
  if (auto it = parts_.next_log_seq.find(task_id); it != parts_.next_log_seq.end())
    return it->second;
  TRY_ASSIGN(Stmt s, parts_.db->prepare("SELECT MAX(seq) FROM task_logs WHERE task_id=?"));
  s.bindAll(task_id);
  TRY_ASSIGN(bool row, s.step());
  // MAX over no rows yields one row holding NULL, hence the null check: no lines give 1, a highest
  // seq of 41 gives 42.
  int64_t next = (row && !s.isNull(0)) ? s.int64(0) + 1 : 1;
  parts_.next_log_seq[task_id] = next;
  return next;
}

Result<TaskLog> Tasks::AddTaskLog(int64_t task_id, std::string_view stream, std::string_view line) {
  WriterLock lock(parts_);
  TRY_ASSIGN(int64_t seq, nextTaskLogSeqLocked(task_id));
  Time now = NowUTC();
  TRY(parts_.db->exec(
      "INSERT INTO task_logs (task_id, seq, stream, line, created_at) VALUES (?, ?, ?, ?, ?)",
      task_id, seq, stream, line, now));
  // Advanced only after the insert: if that fails, the same number goes to the next line and
  // leaves no gap.
  parts_.next_log_seq[task_id] = seq + 1;
  return TaskLog{parts_.db->lastInsertRowid(), task_id,           seq,
                 std::string(stream),          std::string(line), now};
}

Result<std::vector<TaskLog>> Tasks::AddTaskLogs(int64_t task_id,
                                                const std::vector<TaskLogLine>& lines) {
  std::vector<TaskLog> out;
  if (lines.empty()) return out;
  WriterLock lock(parts_);
  TRY_ASSIGN(int64_t seq, nextTaskLogSeqLocked(task_id));
  Time now = NowUTC();
  std::string created = FormatStoredTime(now);
  out.reserve(lines.size());
  TRY_ASSIGN(Tx tx, parts_.db->begin());
  {
    TRY_ASSIGN(Stmt s, parts_.db->prepare("INSERT INTO task_logs (task_id, seq, stream, line, "
                                          "created_at) VALUES (?, ?, ?, ?, ?)"));
    // Task id and time are the same for each row and are bound once; the loop rebinds only 2 to 4
    // and relies on reset keeping the other bindings.
    s.bind(1, task_id);
    s.bind(5, created);
    for (const auto& l : lines) {
      // out.size() is the count inserted so far: with seq 5, three lines get 5, 6 and 7, and the
      // next number kept after the commit is 8.
      int64_t n = seq + static_cast<int64_t>(out.size());
      s.bind(2, n);
      s.bind(3, l.stream);
      s.bind(4, l.line);
      TRY(s.run());
      s.reset();
      out.push_back(TaskLog{parts_.db->lastInsertRowid(), task_id, n, l.stream, l.line, now});
    }
  }
  TRY(tx.commit());
  parts_.next_log_seq[task_id] = seq + static_cast<int64_t>(out.size());
  return out;
}

Result<std::vector<TaskLog>> Tasks::ListTaskLogs(int64_t task_id, int64_t after_seq) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format(
                         "SELECT {} FROM task_logs WHERE task_id=? AND seq>? ORDER BY seq, id",
                         kTaskLogColumns)));
  s.bindAll(task_id, after_seq);
  return collect(s, scanTaskLog);
}

Result<std::vector<TaskLog>> Tasks::ListTaskLogsPage(int64_t task_id, int64_t after_seq,
                                                     int64_t limit) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format("SELECT {} FROM task_logs WHERE task_id=? AND "
                                                 "seq>? ORDER BY seq, id LIMIT ?",
                                                 kTaskLogColumns)));
  s.bindAll(task_id, after_seq, limit);
  return collect(s, scanTaskLog);
}

}  // namespace tarsen::store
