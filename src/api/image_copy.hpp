// /api/images/copy and /api/image-copy-tasks/{id}/...: image copies run as
// detached jobs on the maintenance node (see fellwick/image_copy_job.hpp).
// The start writes a copy-image task straight to the store (not through the
// runner); refreshes read the job's state and settle the task; a delete
// cancels the job and removes the task.
//
// Handlers run on connection threads; they share only what Server hands
// them. Settling a task (finish, image record) and deleting one are
// serialised in this process, so overlapping refreshes and deletes write the
// image record at most once, and never for a deleted task.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/server.hpp"
#include "platform/error.hpp"
#include "runner/terminal.hpp"
#include "store/tasks.hpp"

namespace tarsen::api {

inline constexpr std::string_view kTaskCopyImage = "copy-image";
inline constexpr std::string_view kImageCopyTasksPrefix = "/api/image-copy-tasks/";
inline constexpr std::chrono::seconds kImageCopyStartLimit{30};
inline constexpr std::chrono::seconds kImageCopyRefreshLimit{30};
inline constexpr std::chrono::seconds kImageCopyCancelLimit{20};
inline constexpr int kImageCopyStartLines = 20;
inline constexpr size_t kImageTagMaxLength = 128;
inline constexpr size_t kImageReferenceMaxLength = 1024;

// ---- references ----

// {repository, tag}: blanks and "/" trimmed at both ends; the tag is what
// follows the last ":" when it lies after the last "/" (else a port).
std::pair<std::string, std::string> splitImageName(std::string_view text);
std::string imageRef(std::string_view repository, std::string_view tag);
// The first path part when it holds "." or ":" or is "localhost"; else "".
std::string imageRegistryFromRef(std::string_view repository);
// The last path part of the repository; "" when blank.
std::string imageModelName(std::string_view reference);
// CR LF read as LF; trimmed, non-blank lines, at most `limit`.
std::vector<std::string> splitNonEmptyLines(std::string_view text, int limit);

// The log list a refresh shows (not stored).
std::vector<store::TaskLog> imageCopyRemoteTaskLogs(int64_t task_id, std::string_view status,
                                                    int exit_code, std::string_view log_text,
                                                    std::string_view stderr_text);

// ssh's notice that it recorded a host key it had not seen ("Warning:
// Permanently added ... to the list of known hosts."): not an error.
bool sshHostKeyNotice(std::string_view line);
// Why a start did not succeed: past the limit, the limit; else the trimmed
// stderr without ssh's host-key notices, else the trimmed stdout, else the
// run's error.
std::string imageCopyStartMessage(const runner::TerminalStepResult& run,
                                  std::chrono::seconds limit);

// At start-up, before serving: every copy-image task still "running" whose
// target repository, or that repository's cluster, no longer exists ends
// "failed" with exit code 1 after an "error" line naming what is gone (no
// refresh could reach its job any more). Returns how many were ended.
Result<int> FailOrphanedImageCopyTasks(store::Store& store);

void handleImageCopy(Server& s, ResponseWriter& w, const Request& r);
void handleImageCopyTask(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
