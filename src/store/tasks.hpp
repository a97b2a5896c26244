// Tasks and their numbered log lines: the records and their JSON form. The
// queries are methods of Store (store.hpp), implemented in tasks.cpp; the
// numbering of log lines is atomic per store (see Store::AddTaskLog).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// One line handed to Store::AddTaskLogs.
struct TaskLogLine {
  std::string stream;
  std::string line;
};

// The default and the largest page of ListTasksInProject.
inline constexpr int kDefaultTaskListLimit = 100;
inline constexpr int kMaxTaskListLimit = 200;

boost::json::value toJSON(const Task& t);
boost::json::value toJSON(const TaskLog& l);

}  // namespace tarsen::store
