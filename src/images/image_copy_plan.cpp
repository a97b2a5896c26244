/*
 * Holds the text rules of an image copy and the code that ends copy tasks whose target has
 * vanished. The reference helpers build on splitImageName, which tells a tag from a registry port,
 * and the validators are plain scans that change nothing. To end a task, the gone target is first
 * looked up without the settle lock; endRunningCopyTask then takes the lock, reads the task again
 * and writes the log line before the final status. The start-up pass sends each running copy task
 * with readable metadata down that same path.
 */
#include "images/image_copy_plan.hpp"

#include <fmt/format.h>

#include <mutex>

#include "fellwick/image_copy_job.hpp"
#include "platform/strings.hpp"
#include "platform/time.hpp"
#include "runner/runner.hpp"
#include "store/clusters.hpp"
#include "store/image_repositories.hpp"
#include "store/task_status_words.hpp"

namespace tarsen::images {
namespace {

namespace job = fellwick;

constexpr std::string_view kDigestPrefix = "sha256:";
constexpr size_t kSHA256HexLength = 64;
constexpr std::string_view kGoneTargetPrefix = "Image copy task failed: ";

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The line a copy task ends with when its target is gone, or "" while the
// repository and its cluster are there (or cannot be read just now, which
// says nothing about whether they are gone).
std::string goneTargetLine(store::Store& st, const store::Task& task,
                           const imageCopyTaskMeta& meta) {
  Result<store::ImageRepository> repo =
      st.imageRepositories().GetImageRepository(task.project_id, meta.target_repository_id);
  if (!repo) {
    if (!store::IsNotFound(repo.error())) return "";
    return fmt::format("{}target image repository {} no longer exists", kGoneTargetPrefix,
                       meta.target_repository_id);
  }
  // The cluster id comes from the repository row, so this lookup has to follow the first one.
  Result<store::Cluster> cluster =
      st.clusters().GetClusterByIDInProject(task.project_id, repo->cluster_id);
  if (cluster || !store::IsNotFound(cluster.error())) return "";
  return fmt::format("{}cluster {} of target image repository {} no longer exists",
                     kGoneTargetPrefix, repo->cluster_id, repo->name);
}

}  // namespace

std::mutex& imageCopySettleMutex() {
  // The settle lock; what it guards and its order: the header.
  static std::mutex mu;
  return mu;
}

std::string trimImagePath(std::string_view s) {
  return std::string(trimSlashes(TrimASCIISpace(s)));
}

bool validImageTag(std::string_view t) {
  if (t.empty() || t.size() > kImageTagMaxLength) return false;
  // The first character is stricter than the rest: "_a" and "1.0" pass, ".a" and "-a" do not.
  if (!isAlnum(t[0]) && t[0] != '_') return false;
  for (char c : t) {
    if (!isAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool validImageRepository(std::string_view repo) {
  if (repo.empty() || repo.size() > kImageReferenceMaxLength) return false;
  bool first = true;
  while (true) {
    size_t slash = repo.find('/');
    std::string_view part = repo.substr(0, slash);
    // An empty part also catches a leading, trailing or doubled slash: "team//app" and "team/app/"
    // are refused.
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      // The port and bracket characters pass only before the first slash: "reg:5000/team/app" is
      // accepted, "team/app:v1" is not.
      const bool registry_char = first && (c == ':' || c == '[' || c == ']');
      if (!isAlnum(c) && c != '.' && c != '_' && c != '-' && !registry_char) return false;
    }
    if (slash == std::string_view::npos) return true;
    repo.remove_prefix(slash + 1);
    first = false;
  }
}

bool validImageDigest(std::string_view d) {
  if (!d.starts_with(kDigestPrefix) || d.size() != kDigestPrefix.size() + kSHA256HexLength) {
    return false;
  }
  for (char c : d.substr(kDigestPrefix.size())) {
    // Upper-case hex is refused, so one digest has one accepted spelling.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool imageCopyStatusIsFinal(std::string_view st) {
  return st == job::kCopyStatusSuccess || st == job::kCopyStatusFailed ||
         st == job::kCopyStatusCanceled || st == job::kCopyStatusMissing;
}

// The caller must not hold the settle lock: the mutex is not recursive, and locking it twice on
// one thread would hang or worse.
bool endRunningCopyTask(store::Store& st, int64_t task_id, std::string_view line, int exit_code) {
  std::lock_guard lock(imageCopySettleMutex());
  Result<store::Task> current = st.tasks().GetTask(task_id);
  // The status is read under the lock, because another refresh may have ended the task or a delete
  // removed it since the caller looked. Such a task, or one that cannot be read, is left alone and
  // gets no second closing line.
  if (!current || current->status != store::kTaskRunning) return false;
  // Best effort: a task these writes miss stays running, and the next
  // refresh or start-up settles it again.
  (void)st.tasks().AddTaskLog(task_id, runner::kStreamError, line);
  (void)st.tasks().FinishTask(task_id, store::kTaskFailed, exit_code);
  return true;
}

bool endCopyTaskWithGoneTarget(store::Store& st, const store::Task& task,
                               const imageCopyTaskMeta& meta) {
  // Runs before the lock is taken; endRunningCopyTask checks the task's own state again
  // afterwards.
  const std::string line = goneTargetLine(st, task, meta);
  if (line.empty()) return false;
  return endRunningCopyTask(st, task.id, line, 1);
}

// With "cluster alpha was removed" this gives "Image copy task failed: cluster alpha was removed;
// the image copy was cancelled".
std::string copyCancelledLine(std::string_view why) {
  return fmt::format("{}{}; the image copy was cancelled", kGoneTargetPrefix, why);
}

std::string copyOutcomeUnknownLine(std::string_view why, std::string_view detail) {
  std::string line = fmt::format(
      "{}{}; the copy job could not be reached, so its outcome is unknown (the image may still "
      "reach the target repository)",
      kGoneTargetPrefix, why);
  if (!TrimASCIISpace(detail).empty()) line += ": " + std::string(TrimASCIISpace(detail));
  return line;
}

std::pair<std::string, std::string> splitImageName(std::string_view text) {
  std::string_view v = trimSlashes(TrimASCIISpace(text));
  if (v.empty()) return {"", ""};
  const size_t colon = v.rfind(':');
  const size_t slash = v.rfind('/');
  // A colon before the last slash belongs to a port. "reg:5000/team/app:v1" splits into
  // "reg:5000/team/app" and "v1", while "reg:5000/app" comes back whole with an empty tag.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    return {std::string(trimSlashes(v.substr(0, colon))),
            std::string(TrimASCIISpace(v.substr(colon + 1)))};
  }
  return {std::string(v), ""};
}

std::string imageRef(std::string_view repository, std::string_view tag) {
  const std::string repo = trimImagePath(repository);
  const std::string_view t = TrimASCIISpace(tag);
  if (repo.empty()) return "";
  // A tag already in the repository text wins: "team/app:v1" with tag "v2" stays "team/app:v1",
  // and "team/app" with "v2" becomes "team/app:v2".
  if (t.empty() || !splitImageName(repo).second.empty()) return repo;
  return repo + ":" + std::string(t);
}

std::string imageRegistryFromRef(std::string_view repository) {
  std::string_view v = trimSlashes(repository);
  std::string_view first = v.substr(0, v.find('/'));
  // A dot, a colon or the word "localhost" marks a host: "reg.local/team/app" gives "reg.local",
  // "team/app" gives "".
  if (first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos ||
      first == "localhost") {
    return std::string(first);
  }
  return "";
}

std::string imageModelName(std::string_view reference) {
  // The tag is removed before the last part is taken, so "reg:5000/team/app:v1" ends as "app".
  const std::string repo(trimSlashes(splitImageName(reference).first));
  if (repo.empty()) return "";
  const size_t slash = repo.rfind('/');
  return std::string(
      TrimASCIISpace(slash == std::string::npos ? repo : std::string_view(repo).substr(slash + 1)));
}

std::vector<std::string> splitNonEmptyLines(std::string_view text, int limit) {
  std::vector<std::string> out;
  // Blank lines do not count towards the limit, and a limit of zero or less gives an empty list.
  while (!text.empty() && static_cast<int>(out.size()) < limit) {
    size_t nl = text.find('\n');
    std::string_view line = TrimASCIISpace(text.substr(0, nl));
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<store::TaskLog> imageCopyRemoteTaskLogs(int64_t task_id, std::string_view status,
                                                    int exit_code, std::string_view log_text,
                                                    std::string_view stderr_text) {
  const Time now = NowUTC();
  std::vector<store::TaskLog> out;
  auto add = [&](std::string_view stream, std::string_view line) {
    store::TaskLog l;
    // Ids and sequence numbers are made up from the position, starting at 1, so they hold only
    // within this list and must not be used to look up stored log rows.
    l.id = static_cast<int64_t>(out.size()) + 1;
    l.task_id = task_id;
    l.seq = l.id;
    l.stream = std::string(stream);
    l.line = std::string(line);
    l.created_at = now;
    out.push_back(std::move(l));
  };
  const std::string st =
      status.empty() ? std::string(job::kCopyStatusRunning) : std::string(status);
  // The exit code is shown only for a final status; before that it would say nothing about the
  // outcome. An empty status counts as running.
  if (imageCopyStatusIsFinal(st)) {
    add(runner::kStreamSystem, fmt::format("Remote copy status: {}, exit code: {}", st, exit_code));
  } else {
    add(runner::kStreamSystem, fmt::format("Remote copy status: {}", st));
  }
  auto addLines = [&](std::string_view text, std::string_view stream) {
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      // Only the CR of a CR LF goes; indentation stays, unlike in splitNonEmptyLines.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!TrimASCIISpace(line).empty()) add(stream, line);
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  };
  // All of stdout comes before all of stderr, so the order of the list is not the order in which
  // the job wrote the lines.
  addLines(log_text, runner::kStreamStdout);
  addLines(stderr_text, runner::kStreamStderr);
  // One entry means that only the status line was added, both texts being empty or blank.
  if (out.size() == 1) add(runner::kStreamSystem, "Remote log is empty.");
  return out;
}

bool sshHostKeyNotice(std::string_view line) {
  line = TrimASCIISpace(line);
  return line.starts_with("Warning: Permanently added ") &&
         line.ends_with("to the list of known hosts.");
}

std::string imageCopyStartMessage(const runner::TerminalStepResult& run,
                                  std::chrono::seconds limit) {
  // A deadline is tested first, since output left by a run that was cut short would hide the real
  // cause.
  if (run.error && run.error->is(ErrorKind::deadline)) {
    return fmt::format("{} (the start limit is {}s)", run.error->text(), limit.count());
  }
  std::string err;
  std::string_view rest = run.stderr_text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Without this skip a harmless notice would fill the message, and the stdout or the run's
    // error behind it would not be reached.
    if (sshHostKeyNotice(line)) continue;
    err.append(line);
    err.push_back('\n');
  }
  std::string m(TrimASCIISpace(err));
  if (m.empty()) m = std::string(TrimASCIISpace(run.stdout_text));
  if (m.empty() && run.error) m = run.error->text();
  // Still empty when both outputs are blank and the run has no error.
  return m;
}

Result<int> FailOrphanedImageCopyTasks(store::Store& store) {
  TRY_ASSIGN(std::vector<store::Task> running, store.tasks().ListRunningTasks());
  int ended = 0;
  for (const store::Task& t : running) {
    if (t.type != kTaskCopyImage) continue;
    // A task whose metadata cannot be read names no target to check, so it stays running and is
    // not counted.
    Result<imageCopyTaskMeta> meta = decodeImageCopyTaskMeta(t);
    if (meta && endCopyTaskWithGoneTarget(store, t, *meta)) ++ended;
  }
  return ended;
}

}  // namespace tarsen::images
