#include "api/image_copy.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "api/image_copy_meta.hpp"
#include "api/image_repositories.hpp"
#include "api/tasks.hpp"
#include "fellwick/command.hpp"
#include "fellwick/image_copy_job.hpp"
#include "platform/json.hpp"
#include "platform/strings.hpp"
#include "platform/time.hpp"
#include "runner/runner.hpp"
#include "runner/terminal.hpp"
#include "store/clusters.hpp"
#include "store/image_repositories.hpp"
#include "store/images.hpp"
#include "store/projects.hpp"
#include "store/store.hpp"
#include "store/task_status_words.hpp"
#include "store/tasks.hpp"

namespace tarsen::api {
namespace {

namespace job = fellwick;

using store::kTaskFailed;
using store::kTaskSuccess;
constexpr std::string_view kLatestTag = "latest";
constexpr std::string_view kLibraryPrefix = "library/";
constexpr std::string_view kDigestPrefix = "sha256:";
constexpr size_t kSHA256HexLength = 64;
constexpr std::string_view kGoneTargetPrefix = "Image copy task failed: ";

// Settling a copy task (finish and image record) and deleting one are done
// under this lock, so a refresh that overlaps another refresh or a delete
// re-reads the row and acts on what it finds then.
std::mutex& settleMutex() {
  static std::mutex mu;
  return mu;
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string trimBlankAndSlash(std::string_view s) {
  return std::string(trimSlashes(TrimASCIISpace(s)));
}

// A value that holds one of these could end the here-document that carries
// run.sh and run as shell on the maintenance node.
bool hasLineBreakOrNul(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Tags as registries accept them: a word character, then up to 127 of
// word characters, "." and "-".
bool validTag(std::string_view t) {
  if (t.empty() || t.size() > kImageTagMaxLength) return false;
  if (!isAlnum(t[0]) && t[0] != '_') return false;
  for (char c : t) {
    if (!isAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// Path parts of a repository: none empty, none "." or "..", each made of
// letters, digits, ".", "_" and "-" (the registry part may add ":" and
// brackets for a port or an IPv6 address).
bool validRepository(std::string_view repo) {
  if (repo.empty() || repo.size() > kImageReferenceMaxLength) return false;
  bool first = true;
  while (true) {
    size_t slash = repo.find('/');
    std::string_view part = repo.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      const bool registry_char = first && (c == ':' || c == '[' || c == ']');
      if (!isAlnum(c) && c != '.' && c != '_' && c != '-' && !registry_char) return false;
    }
    if (slash == std::string_view::npos) return true;
    repo.remove_prefix(slash + 1);
    first = false;
  }
}

bool validDigest(std::string_view d) {
  if (!d.starts_with(kDigestPrefix) || d.size() != kDigestPrefix.size() + kSHA256HexLength) {
    return false;
  }
  for (char c : d.substr(kDigestPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct imageCopyRequest {
  static constexpr std::string_view kJSONName = "imageCopyRequest";
  int64_t source_image_id = 0;
  std::string source_image;
  std::string source_auth_type;
  std::string source_username;
  std::string source_password;
  std::string source_token;
  bool source_tls_skip_verify = false;
  std::string source_model_name;
  std::string source_tag;
  int64_t target_repository_id = 0;
  std::string target_model_name;
  std::string target_tag;
  void readFields(json::FieldReader& f) {
    f.Int("source_image_id", source_image_id)
        .String("source_image", source_image)
        .String("source_auth_type", source_auth_type)
        .String("source_username", source_username)
        .String("source_password", source_password)
        .String("source_token", source_token)
        .Bool("source_tls_skip_verify", source_tls_skip_verify)
        .String("source_model_name", source_model_name)
        .String("source_tag", source_tag)
        .Int("target_repository_id", target_repository_id)
        .String("target_model_name", target_model_name)
        .String("target_tag", target_tag);
  }
};

struct imageCopyTarget {
  std::string SourceImage;
  std::string Image;
  std::string Repository;
  std::string Tag;
};

struct CopyPlan {
  runner::Step step;
  imageCopyTarget target;
  imageCopyTaskMeta meta;
  // Every form in which the three secrets reach the step's text.
  std::vector<std::string> mask;
  ImageServiceTarget service;
};

// The raw secret and the text shellQuoteAlways puts between its outer quotes;
// the command forms mask each of them in every further nesting.
std::vector<std::string> secretForms(const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const std::string& v : secrets) {
    if (v.empty()) continue;
    forms.push_back(v);
    const std::string quoted = job::shellQuoteAlways(v);
    forms.push_back(quoted.substr(1, quoted.size() - 2));
  }
  return fellwick::cleanSecrets(forms);
}

fellwick::NodeTarget imageCopyExecutionTarget(const fellwick::MaintenanceNode& m) {
  fellwick::NodeTarget t;
  t.ip = std::string(TrimASCIISpace(m.host));
  t.roles = {std::string(kImageServiceRole)};
  t.ssh = m.ssh;
  return t;
}

fellwick::Client copyClient(Server& s, const ImageServiceTarget& t) {
  return s.fellwickWithSystemScripts().ForCluster(t.cluster.name, t.maintenance);
}

Status refuseLineBreaks(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields) {
    if (hasLineBreakOrNul(value)) {
      return Err(fmt::format("{} must not contain CR, LF or NUL", name), ErrorKind::invalid);
    }
  }
  return Ok();
}

Result<CopyPlan> imageCopyStep(Server& s, int64_t project_id, const store::ImageRepository& repo,
                               const imageCopyRequest& req) {
  TRY(refuseLineBreaks({{"source_image", req.source_image},
                        {"source_auth_type", req.source_auth_type},
                        {"source_username", req.source_username},
                        {"source_password", req.source_password},
                        {"source_token", req.source_token},
                        {"source_model_name", req.source_model_name},
                        {"source_tag", req.source_tag},
                        {"target_model_name", req.target_model_name},
                        {"target_tag", req.target_tag}}));
  // 1. Source.
  std::string source_ref;
  std::string source_tag;
  std::string source_model;
  const std::string source_image(TrimASCIISpace(req.source_image));
  if (!source_image.empty() || req.source_image_id < 1) {
    source_ref = source_image;
  } else {
    TRY_ASSIGN(store::ImageRecord rec,
               s.store().images().GetImage(project_id, req.source_image_id));
    source_ref = imageRef(rec.repository, rec.tag);
    source_tag = std::string(TrimASCIISpace(req.source_tag));
    if (source_tag.empty()) source_tag = std::string(TrimASCIISpace(rec.tag));
    source_model = trimBlankAndSlash(req.source_model_name);
    if (source_model.empty()) source_model = imageModelName(rec.repository);
  }
  if (source_ref.size() > kImageReferenceMaxLength) {
    return Err("source image reference is too long", ErrorKind::invalid);
  }
  // A digest reference is copied by its digest; its tag, if any, only names
  // the target.
  std::string digest;
  if (size_t at = source_ref.find('@'); at != std::string::npos) {
    digest = source_ref.substr(at + 1);
    source_ref.resize(at);
    if (!validDigest(digest)) {
      return Err("source image digest must be sha256: followed by 64 hex digits",
                 ErrorKind::invalid);
    }
  }
  // 2. Split.
  auto [repository, parsed_tag] = splitImageName(source_ref);
  if (repository.empty()) return Err("source image address is required", ErrorKind::invalid);
  if (!validRepository(repository)) {
    return Err("source image reference is invalid", ErrorKind::invalid);
  }
  // 3. Tag.
  if (source_tag.empty()) source_tag = parsed_tag;
  if (!source_tag.empty() && !validTag(source_tag)) {
    return Err("source tag is invalid", ErrorKind::invalid);
  }
  std::string full_source;
  if (!digest.empty()) {
    full_source = repository + "@" + digest;
  } else {
    if (source_tag.empty()) source_tag = std::string(kLatestTag);
    full_source = repository + ":" + source_tag;
  }
  // 4. Registry.
  const std::string source_registry = imageRegistryFromRef(repository);
  if (source_registry.empty()) {
    return Err("source image address must include registry host", ErrorKind::invalid);
  }
  // 5. Model.
  if (source_model.empty()) source_model = imageModelName(repository);
  // 6. Target registry.
  const std::string target_registry = imageRepositoryRegistry(repo);
  if (target_registry.empty()) {
    return Err("target image repository listen address is invalid", ErrorKind::invalid);
  }
  // 7. Target model.
  std::string model = trimBlankAndSlash(req.target_model_name);
  if (model.empty()) model = source_model;
  if (model.empty()) return Err("target model name is required", ErrorKind::invalid);
  if (std::string_view(model).starts_with(kLibraryPrefix)) model.erase(0, kLibraryPrefix.size());
  if (model.empty() || !validRepository(model) || model.find(':') != std::string::npos ||
      model.find('[') != std::string::npos || model.find(']') != std::string::npos) {
    return Err("target model name is invalid", ErrorKind::invalid);
  }
  const std::string target_path = std::string(kLibraryPrefix) + model;
  // 8. Target tag.
  std::string target_tag(TrimASCIISpace(req.target_tag));
  if (target_tag.empty()) target_tag = source_tag.empty() ? std::string(kLatestTag) : source_tag;
  if (!validTag(target_tag)) return Err("target tag is invalid", ErrorKind::invalid);
  const std::string target_image = target_registry + "/" + target_path + ":" + target_tag;
  // 9. Administrator password.
  TRY_ASSIGN(AdminPasswordForCopy admin, imageRepositoryAdminPasswordForCopy(s, repo));
  if (IsBlank(admin.password)) {
    return Err("target image repository admin password is required", ErrorKind::invalid);
  }
  TRY(refuseLineBreaks({{"target image repository admin password", admin.password}}));
  // 10. Auth type.
  std::string auth = ToLowerASCII(TrimASCIISpace(req.source_auth_type));
  if (auth.empty()) auth = "none";
  if (auth != "none" && auth != "basic" && auth != "bearer") {
    return Err("source_auth_type must be none, basic or bearer", ErrorKind::invalid);
  }
  // 11. Where it runs.
  TRY_ASSIGN(ImageServiceTarget service, imageServiceTargetFromRepository(s, project_id, repo));
  // 12-13. Directory and run.sh.
  const std::string dir = job::imageCopyRemoteTaskDir(job::imageCopyTaskToken());
  job::imageCopyCommandData data;
  data.SourceRegistry = source_registry;
  data.SourceImage = full_source;
  data.SourceAuthType = auth;
  data.SourceUsername = std::string(TrimASCIISpace(req.source_username));
  data.SourcePassword = req.source_password;
  data.SourceToken = req.source_token;
  data.SourceTLSSkip = req.source_tls_skip_verify;
  data.TargetRegistry = target_registry;
  data.TargetImage = target_image;
  data.TargetUsername = std::string(kRegistryAdminUser);
  data.TargetPassword = admin.password;
  // 14. Step.
  const fellwick::NodeTarget exec = imageCopyExecutionTarget(service.maintenance);
  CopyPlan plan;
  plan.step =
      copyClient(s, service)
          .TerminalStep(exec, job::imageCopyRemoteStartCommand(dir, job::imageCopyCommand(data)),
                        job::imageCopySecretLines(data));
  plan.step.name = "Start image copy on maintenance " + exec.ip;
  plan.mask = secretForms({req.source_password, req.source_token, admin.password});
  fellwick::maskStepSecrets(plan.step, plan.mask);
  plan.target = {full_source, target_image, target_registry + "/" + target_path, target_tag};
  plan.meta = {repo.id, dir, full_source, target_image};
  plan.service = std::move(service);
  return plan;
}

void addLog(Server& s, int64_t task_id, std::string_view stream, std::string_view line) {
  (void)s.store().tasks().AddTaskLog(task_id, stream, line);
}

// The administrator password of the copy's target, for masking what a
// refresh shows; blank when it cannot be read.
std::vector<std::string> refreshMask(Server& s, const store::ImageRepository& repo) {
  auto pw = imageRepositoryAdminPasswordForCopy(s, repo);
  if (!pw) return {};
  return secretForms({pw->password});
}

bool terminalStatus(std::string_view st) {
  return st == job::kCopyStatusSuccess || st == job::kCopyStatusFailed ||
         st == job::kCopyStatusCanceled || st == job::kCopyStatusMissing;
}

// The digest a copy by digest names in its source reference.
std::string digestOf(std::string_view source_image) {
  size_t at = source_image.rfind('@');
  return at == std::string_view::npos ? "" : std::string(source_image.substr(at + 1));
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
  Result<store::Cluster> cluster =
      st.clusters().GetClusterByIDInProject(task.project_id, repo->cluster_id);
  if (cluster || !store::IsNotFound(cluster.error())) return "";
  return fmt::format("{}cluster {} of target image repository {} no longer exists",
                     kGoneTargetPrefix, repo->cluster_id, repo->name);
}

// Ends a running copy task whose target is gone: its job can no longer be
// reached, so no refresh would ever settle it. True when it was ended.
bool endCopyTaskWithGoneTarget(store::Store& st, const store::Task& task,
                               const imageCopyTaskMeta& meta) {
  const std::string line = goneTargetLine(st, task, meta);
  if (line.empty()) return false;
  std::lock_guard lock(settleMutex());
  Result<store::Task> current = st.tasks().GetTask(task.id);
  if (!current || current->status != store::kTaskRunning) return false;
  (void)st.tasks().AddTaskLog(task.id, runner::kStreamError, line);
  (void)st.tasks().FinishTask(task.id, kTaskFailed, 1);
  return true;
}

void refreshImageCopyTask(Server& s, ResponseWriter& w, const store::Project& project,
                          const store::Task& task) {
  Result<imageCopyTaskMeta> meta = decodeImageCopyTaskMeta(task);
  if (!meta) return writeError(w, meta.error());
  Result<store::ImageRepository> repo =
      s.store().imageRepositories().GetImageRepository(project.id, meta->target_repository_id);
  if (!repo) {
    (void)endCopyTaskWithGoneTarget(s.store(), task, *meta);
    return writeError(w, 404, repo.error());
  }
  Result<ImageServiceTarget> service = imageServiceTargetFromRepository(s, project.id, *repo);
  if (!service) {
    (void)endCopyTaskWithGoneTarget(s.store(), task, *meta);
    return writeError(w, service.error());
  }
  const fellwick::NodeTarget exec = imageCopyExecutionTarget(service->maintenance);
  runner::Step step =
      copyClient(s, *service)
          .TerminalStep(exec, job::imageCopyRemoteStatusCommand(meta->remote_task_dir));
  const runner::TerminalStepResult run =
      runner::runTerminalStep(w.ClientGoneToken(), step, kImageCopyRefreshLimit);
  job::CopyRemoteStatus remote = job::parseImageCopyRemoteStatus(run.stdout_text);
  const bool failed_run = run.error.has_value() || run.exit_code != 0;
  if (failed_run && remote.status.empty()) {
    std::string detail(TrimASCIISpace(run.stderr_text));
    if (detail.empty() && run.error) detail = run.error->text();
    return writeErrorText(w, 502, "copy task status refresh failed: " + detail);
  }
  if (remote.status.empty()) remote.status = std::string(job::kCopyStatusRunning);

  int exit_code = remote.exit_code;
  {
    std::lock_guard lock(settleMutex());
    // Act on the row as it is now: another refresh may have settled it, a
    // delete may have removed it.
    Result<store::Task> current = s.store().tasks().GetTask(task.id);
    if (current && current->status != kTaskSuccess) {
      if (!terminalStatus(remote.status)) {
        if (current->status != store::kTaskRunning)
          (void)s.store().tasks().MarkTaskRunning(task.id);
      } else {
        const bool ok = remote.status == job::kCopyStatusSuccess && exit_code == 0;
        if (!ok && exit_code == 0) exit_code = 1;
        const std::string_view want = ok ? kTaskSuccess : kTaskFailed;
        if (current->status != want) {
          (void)s.store().tasks().FinishTask(task.id, want, exit_code);
          if (ok) {
            auto [repository, tag] = splitImageName(meta->target_image);
            store::ImageRecord rec;
            rec.project_id = task.project_id;
            rec.name = imageModelName(repository);
            rec.repository = repository;
            rec.tag = tag;
            rec.digest = digestOf(meta->source_image);
            rec.description = "Copied from " + meta->source_image;
            (void)s.store().images().SaveImage(rec);
          }
        }
      }
    } else if (terminalStatus(remote.status) && remote.status != job::kCopyStatusSuccess &&
               exit_code == 0) {
      exit_code = 1;
    }
  }
  Result<store::Task> after = s.store().tasks().GetTask(task.id);
  if (!after) return writeError(w, after.error());
  const std::vector<std::string> mask = refreshMask(s, *repo);
  std::vector<store::TaskLog> logs = imageCopyRemoteTaskLogs(
      task.id, remote.status, exit_code, fellwick::redactTextWithSecrets(remote.log, mask),
      fellwick::redactTextWithSecrets(run.stderr_text, mask));
  json::array list;
  for (const store::TaskLog& l : publicTaskLogs(logs)) list.push_back(store::toJSON(l));
  json::object o;
  o["logs"] = std::move(list);
  o["remote_status"] = remote.status;
  o["source_image"] = meta->source_image;
  o["target_image"] = meta->target_image;
  o["task"] = taskPayload(s.store(), *after);
  json::SortKeys(o);
  writeJSON(w, 200, o);
}

// Stops the job when the task still says where it runs; any failure is
// silent, so a delete always goes on.
void cancelRemoteImageCopyTask(Server& s, ResponseWriter& w, const store::Project& project,
                               const store::Task& task) {
  Result<imageCopyTaskMeta> meta = decodeImageCopyTaskMeta(task);
  if (!meta) return;
  Result<store::ImageRepository> repo =
      s.store().imageRepositories().GetImageRepository(project.id, meta->target_repository_id);
  if (!repo) return;
  Result<ImageServiceTarget> service = imageServiceTargetFromRepository(s, project.id, *repo);
  if (!service) return;
  const fellwick::NodeTarget exec = imageCopyExecutionTarget(service->maintenance);
  runner::Step step =
      copyClient(s, *service)
          .TerminalStep(exec, job::imageCopyRemoteCancelCommand(meta->remote_task_dir));
  (void)runner::runTerminalStep(w.ClientGoneToken(), step, kImageCopyCancelLimit);
}

}  // namespace

std::pair<std::string, std::string> splitImageName(std::string_view text) {
  std::string_view v = trimSlashes(TrimASCIISpace(text));
  if (v.empty()) return {"", ""};
  const size_t colon = v.rfind(':');
  const size_t slash = v.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    return {std::string(trimSlashes(v.substr(0, colon))),
            std::string(TrimASCIISpace(v.substr(colon + 1)))};
  }
  return {std::string(v), ""};
}

std::string imageRef(std::string_view repository, std::string_view tag) {
  const std::string repo = trimBlankAndSlash(repository);
  const std::string_view t = TrimASCIISpace(tag);
  if (repo.empty()) return "";
  if (t.empty() || !splitImageName(repo).second.empty()) return repo;
  return repo + ":" + std::string(t);
}

std::string imageRegistryFromRef(std::string_view repository) {
  std::string_view v = trimSlashes(repository);
  std::string_view first = v.substr(0, v.find('/'));
  if (first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos ||
      first == "localhost") {
    return std::string(first);
  }
  return "";
}

std::string imageModelName(std::string_view reference) {
  const std::string repo(trimSlashes(splitImageName(reference).first));
  if (repo.empty()) return "";
  const size_t slash = repo.rfind('/');
  return std::string(
      TrimASCIISpace(slash == std::string::npos ? repo : std::string_view(repo).substr(slash + 1)));
}

std::vector<std::string> splitNonEmptyLines(std::string_view text, int limit) {
  std::vector<std::string> out;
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
  if (terminalStatus(st)) {
    add(runner::kStreamSystem, fmt::format("Remote copy status: {}, exit code: {}", st, exit_code));
  } else {
    add(runner::kStreamSystem, fmt::format("Remote copy status: {}", st));
  }
  auto addLines = [&](std::string_view text, std::string_view stream) {
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!TrimASCIISpace(line).empty()) add(stream, line);
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  };
  addLines(log_text, runner::kStreamStdout);
  addLines(stderr_text, runner::kStreamStderr);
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
  if (run.error && run.error->is(ErrorKind::deadline)) {
    return fmt::format("{} (the start limit is {}s)", run.error->text(), limit.count());
  }
  std::string err;
  std::string_view rest = run.stderr_text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (sshHostKeyNotice(line)) continue;
    err.append(line);
    err.push_back('\n');
  }
  std::string m(TrimASCIISpace(err));
  if (m.empty()) m = std::string(TrimASCIISpace(run.stdout_text));
  if (m.empty() && run.error) m = run.error->text();
  return m;
}

Result<int> FailOrphanedImageCopyTasks(store::Store& store) {
  TRY_ASSIGN(std::vector<store::Task> running, store.tasks().ListRunningTasks());
  int ended = 0;
  for (const store::Task& t : running) {
    if (t.type != kTaskCopyImage) continue;
    Result<imageCopyTaskMeta> meta = decodeImageCopyTaskMeta(t);
    if (meta && endCopyTaskWithGoneTarget(store, t, *meta)) ++ended;
  }
  return ended;
}

void handleImageCopy(Server& s, ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = s.require(w, r, store::kRoleAdmin);
  if (!user) return;
  if (r.method != "POST") return methodNotAllowed(w);
  std::optional<store::Project> project = s.requireProject(w, r);
  if (!project) return;
  imageCopyRequest req;
  if (!decode(w, r, req)) return;
  // References and tags have the limits of their own rules below.
  if (!withinTextBounds(w, {nameText("source_username", req.source_username)})) return;
  Result<store::ImageRepository> repo =
      s.store().imageRepositories().GetImageRepository(project->id, req.target_repository_id);
  if (!repo) return writeError(w, 404, repo.error());
  if (!imageRepositoryInstalled(repo->status)) {
    return writeErrorText(w, 409,
                          "target image repository must be installed before copying images");
  }
  Result<CopyPlan> plan = imageCopyStep(s, project->id, *repo, req);
  if (!plan) return writeError(w, 400, plan.error());

  const std::string command = encodeImageCopyTaskMeta(plan->meta) + "\n" + plan->step.redacted;
  Result<store::Task> task = s.store().tasks().CreateTaskWithProjectAndCluster(
      project->id, repo->cluster_id, kTaskCopyImage, command, user->username);
  if (!task) return writeError(w, task.error());
  const int64_t id = task->id;
  addLog(s, id, runner::kStreamSystem, "Image copy task created on maintenance node.");

  const runner::TerminalStepResult run =
      runner::runTerminalStep(w.ClientGoneToken(), plan->step, kImageCopyStartLimit);
  for (const std::string& line : splitNonEmptyLines(run.stdout_text, kImageCopyStartLines)) {
    addLog(s, id, runner::kStreamStdout, fellwick::redactTextWithSecrets(line, plan->mask));
  }
  for (const std::string& line : splitNonEmptyLines(run.stderr_text, kImageCopyStartLines)) {
    addLog(s, id, runner::kStreamStderr, fellwick::redactTextWithSecrets(line, plan->mask));
  }

  json::object o;
  o["source_image"] = plan->target.SourceImage;
  o["target_image"] = plan->target.Image;
  if (run.error || run.exit_code != 0) {
    const std::string message = fellwick::redactTextWithSecrets(
        imageCopyStartMessage(run, kImageCopyStartLimit), plan->mask);
    addLog(s, id, runner::kStreamError, "Failed to start remote image copy task: " + message);
    (void)s.store().tasks().FinishTask(id, kTaskFailed, run.exit_code == 0 ? 1 : run.exit_code);
    o["error_message"] = message;
  } else {
    addLog(s, id, runner::kStreamSystem,
           "Remote image copy is running. Open logs to refresh status.");
  }
  Result<store::Task> after = s.store().tasks().GetTask(id);
  o["task"] = taskPayload(s.store(), after ? *after : *task);
  json::SortKeys(o);
  writeJSON(w, 202, o);
}

void handleImageCopyTask(Server& s, ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = s.require(w, r);
  if (!user) return;
  std::string_view rest = r.path;
  if (rest.starts_with(kImageCopyTasksPrefix)) rest.remove_prefix(kImageCopyTasksPrefix.size());
  rest = trimSlashes(rest);
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty() || parts[0].empty()) return notFoundText(w);
  Result<int64_t> id = parseInt64(parts[0]);
  if (!id) return writeErrorText(w, 400, "invalid copy task id");
  std::optional<store::Project> project = s.requireProject(w, r);
  if (!project) return;
  Result<store::Task> task = s.store().tasks().GetTask(*id);
  if (!task || task->project_id != project->id || task->type != kTaskCopyImage) {
    return writeErrorText(w, 404, "not found");
  }
  if (parts.size() > 1) {
    if (parts[1] != "refresh" || parts.size() > 2) return notFoundText(w);
    if (r.method != "POST") return methodNotAllowed(w);
    return refreshImageCopyTask(s, w, *project, *task);
  }
  if (r.method != "DELETE") return methodNotAllowed(w);
  if (!s.require(w, r, store::kRoleAdmin)) return;
  cancelRemoteImageCopyTask(s, w, *project, *task);
  Status deleted = [&] {
    std::lock_guard lock(settleMutex());
    return s.store().tasks().DeleteTask(*id);
  }();
  if (!deleted) return writeError(w, deleted.error());
  writeJSON(w, 200, okResponse());
}

}  // namespace tarsen::api
