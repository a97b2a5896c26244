// The task view and the log line forms that the task routes (GET
// /api/tasks, /api/tasks/{id}, .../logs, .../stream) and the image copy
// routes answer with, and the answer to a refused task start.
//
// Thread-safe: the task summaries are kept by the store (SummarizeTaskLog).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "api/handler.hpp"
#include "api/path_pattern.hpp"
#include "api/stream_ping.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "store/store.hpp"
#include "store/tasks.hpp"

namespace tarsen::api {

struct TaskScope;

// Stored lines a stream reads from the store at a time.
inline constexpr int64_t kStreamStoredPage = 100;
// Stored lines GET .../logs reads, encodes and sends at a time: what one
// reply holds, however long the log (a long task stores tens of thousands).
inline constexpr int64_t kTaskLogReplyPage = 1000;
inline constexpr int kTaskListLimit = 100;

// A log line as clients see it: trimmed, older releases' wording translated.
std::string normalizeTaskLogLine(std::string_view text);

// Copies of the lines with each text passed through normalizeTaskLogLine.
std::vector<store::TaskLog> publicTaskLogs(const std::vector<store::TaskLog>& lines);

// The last step line ("Step ", "==> Step ", "<== Step ") as the phase, and the
// last line on stream "error" or beginning "ERROR:" as the error message.
using TaskLogSummary = store::TaskLogSummary;
TaskLogSummary taskLogSummary(const std::vector<store::TaskLog>& lines);

// The task view, keys sorted: the task's fields (command text without the
// copy metadata line), "image_copy" for a copy-image task whose metadata
// decodes, and "phase" and "error_message" from its log when not empty. The
// summary is kept per task and brought up to date from the lines after the
// last one seen, so listing tasks does not read every line again. The status
// is the stored row's: an outcome the store has not taken yet is not shown.
json::value taskPayload(store::Store& store, const store::Task& task);

// A refused task start, answered through httpStatusFor: 409 for ErrBusy
// ("another task is running"), 500 for the runner's other refusals ("task
// has no steps", the store's insert), each with {"error": text}.
void writeRunnerError(http::ResponseWriter& w, const Error& err);

// One server-sent event: "data: " + the value's JSON + two line feeds.
// Returns false when the client is gone.
bool writeSSE(http::ResponseWriter& w, const json::value& v);

// GET /api/tasks: the project's latest tasks, newest first.
void handleTasks(Frame& f, store::Store& store, TaskViewCache& views, TaskListCache& lists,
                 http::ResponseWriter& w, const http::Request& r);
// Everything under /api/tasks/: any signed-in user; the id (not a number:
// 400), the project, the project's task (404 "not found"), then the task
// route table (routes.cpp). Its rules serve every method.
Opened<TaskScope> handleTask(Frame& f, store::Store& store, http::ResponseWriter& w,
                             const http::Request& r);

struct TaskScope {
  store::Task task;  // of the request's project
};
// /api/tasks/{id}, /api/tasks/{id}/logs?after=N, /api/tasks/{id}/stream.
void showTask(store::Store& store, http::ResponseWriter& w, const http::Request& r,
              const TaskScope& scope);
void showTaskLogs(store::Store& store, StreamReadGate& reads, http::ResponseWriter& w,
                  const http::Request& r, const TaskScope& scope);
void streamTaskLogs(store::Store& store, runner::Runner* runner, StreamReadGate& reads,
                    const StreamPing& ping, http::ResponseWriter& w, const http::Request& r,
                    const TaskScope& scope);
const SubtreeTable<TaskScope>& taskRoutes();

}  // namespace tarsen::api
