// Tasks and their numbered log lines: the records, their JSON form and the tasks
// room, Tasks (Store::tasks()), implemented in tasks.cpp and
// task_log_summaries.cpp; the numbering of log lines is atomic per store (see
// Tasks::AddTaskLog).
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "store/task_status_words.hpp"

namespace tarsen::store {

struct Task {
  int64_t id = 0;
  int64_t project_id = 0;
  std::optional<int64_t> cluster_id;
  std::string type;
  std::string status;  // "running", then "success" or "failed"
  std::string command_redacted;
  std::string started_by;
  Time started_at{};
  std::optional<Time> finished_at;
  std::optional<int> exit_code;
};

struct TaskLog {
  int64_t id = 0;
  int64_t task_id = 0;
  int64_t seq = 0;  // 1, 2, 3, ... per task
  std::string stream;
  std::string line;
  Time created_at{};
};

// One line handed to Tasks::AddTaskLogs.
struct TaskLogLine {
  std::string stream;
  std::string line;
};

// The default and the largest page of ListTasksInProject.
inline constexpr int kDefaultTaskListLimit = 100;
inline constexpr int kMaxTaskListLimit = 200;

// What the task view shows from a task's log (its phase and error message).
struct TaskLogSummary {
  std::string phase;
  std::string error_message;
};

// Adds one line to a summary.
using TaskLogFold = void (*)(TaskLogSummary&, const TaskLog&);

boost::json::value toJSON(const Task& t);
boost::json::value toJSON(const TaskLog& l);

namespace internal {
class StoreParts;
}

// The tasks room (Store::tasks()): tasks and their numbered log lines. Thread
// rules and errors: store.hpp.
class Tasks {
 public:
  explicit Tasks(internal::StoreParts& parts) : parts_(parts) {}
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Status "running", started now; project 0 is the default project.
  Result<Task> CreateTaskWithProjectAndCluster(int64_t project_id,
                                               std::optional<int64_t> cluster_id,
                                               std::string_view type,
                                               std::string_view command_redacted,
                                               std::string_view started_by);
  Status FinishTask(int64_t task_id, std::string_view status, int exit_code);  // no check
  Status MarkTaskRunning(int64_t task_id);
  // Deletes the log lines and the task in one transaction; ErrNotFound keeps the lines.
  Status DeleteTask(int64_t task_id);
  // started_at newest first, then id highest first; limit 1..200, else 100.
  Result<std::vector<Task>> ListTasksInProject(int64_t project_id, int limit);
  // Every task of every project whose status is "running", oldest first,
  // however many there are.
  Result<std::vector<Task>> ListRunningTasks();
  Result<std::optional<Task>> LatestTaskInProject(int64_t project_id);
  Result<std::optional<Task>> LatestTaskForCluster(int64_t cluster_id);
  Result<Task> GetTask(int64_t task_id);
  // Stores one line with the task's next sequence number. The line is already
  // masked by the caller; the task's existence is not checked.
  Result<TaskLog> AddTaskLog(int64_t task_id, std::string_view stream, std::string_view line);
  // Stores many lines of one task in one transaction, numbered consecutively
  // in list order, all with one created time. All or none are stored.
  Result<std::vector<TaskLog>> AddTaskLogs(int64_t task_id, const std::vector<TaskLogLine>& lines);
  // Lines with seq greater than after_seq, by seq.
  Result<std::vector<TaskLog>> ListTaskLogs(int64_t task_id, int64_t after_seq);
  // At most `limit` of them: readers of long logs page through them so that
  // no single read holds the store for long.
  Result<std::vector<TaskLog>> ListTaskLogsPage(int64_t task_id, int64_t after_seq, int64_t limit);
  // The summary of the task's log as `fold` builds it line by line. Kept per
  // task (bounded, dropped by DeleteTask) and brought up to date from the
  // lines stored after the last one it covers, so a task list does not read
  // every line again. `fold` must be the same function at every call.
  Result<TaskLogSummary> SummarizeTaskLog(const Task& task, TaskLogFold fold);
  // SummarizeTaskLog of each task, in order, reading the new lines of all of
  // them in one statement. The lines handed to `fold` carry task id,
  // sequence number, stream and text (no id or time).
  Result<std::vector<TaskLogSummary>> SummarizeTaskLogs(const std::vector<Task>& tasks,
                                                        TaskLogFold fold);

 private:
  Result<int64_t> nextTaskLogSeqLocked(int64_t task_id);

  internal::StoreParts& parts_;
};

}  // namespace tarsen::store
