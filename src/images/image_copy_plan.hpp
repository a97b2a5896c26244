// The rules of an image copy that need no HTTP: image references and their
// parts, the names a copy accepts, the remote job's status words and log
// list, the message of a failed start, and the ending of copy tasks whose
// target is gone. Thread-safe; the one shared state is the settle lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "images/image_copy_meta.hpp"
#include "platform/error.hpp"
#include "runner/terminal.hpp"
#include "store/store.hpp"
#include "store/tasks.hpp"

namespace tarsen::images {

inline constexpr std::string_view kTaskCopyImage = "copy-image";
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
// ASCII blanks, then "/", trimmed from both ends.
std::string trimImagePath(std::string_view s);
// Tags as registries accept them: a word character, then up to 127 of word
// characters, "." and "-".
bool validImageTag(std::string_view t);
// Path parts of a repository: none empty, none "." or "..", each made of
// letters, digits, ".", "_" and "-" (the registry part may add ":" and
// brackets for a port or an IPv6 address); kImageReferenceMaxLength at most.
bool validImageRepository(std::string_view repo);
// "sha256:" and 64 lower-case hex digits.
bool validImageDigest(std::string_view d);

// ---- the remote job ----

// The job's status words after which it changes no more.
bool imageCopyStatusIsFinal(std::string_view status);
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

// ---- settling ----

// Settling a copy task (finish and image record) and deleting one are done
// under this lock, so a refresh that overlaps another refresh or a delete
// re-reads the row and acts on what it finds then. Taken before the store's
// own locks, never while holding them.
std::mutex& imageCopySettleMutex();
// Ends a running copy task whose target repository, or that repository's
// cluster, is gone: its job can no longer be reached, so no refresh would
// ever settle it. An "error" line names what is gone; the task ends "failed"
// with exit code 1. True when it was ended. Takes the settle lock.
bool endCopyTaskWithGoneTarget(store::Store& st, const store::Task& task,
                               const imageCopyTaskMeta& meta);
// Ends the copy task `task_id` when it still runs, under the settle lock: an
// "error" line, then "failed" with `exit_code`. True when it was ended.
bool endRunningCopyTask(store::Store& st, int64_t task_id, std::string_view line, int exit_code);
// The lines a copy task ends with when what it copies to goes while its job
// runs (`why` says what went, "cluster alpha was removed"): the job was
// cancelled, or it could not be reached (`detail` says why, may be blank).
std::string copyCancelledLine(std::string_view why);
std::string copyOutcomeUnknownLine(std::string_view why, std::string_view detail);
// At start-up, before serving: endCopyTaskWithGoneTarget for every copy
// task still "running". Returns how many were ended.
Result<int> FailOrphanedImageCopyTasks(store::Store& store);

}  // namespace tarsen::images
