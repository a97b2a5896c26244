/*
 * Copies a container image into a project's installed image repository by starting a detached job
 * on the maintenance node of that repository's cluster. The start turns the request into a
 * CopyPlan, stores a task whose command opens with the encoded job details, and only then runs the
 * plan's step. Refreshes, deletes and cluster removals decode those details from the task to find
 * the job's directory again, so nothing about a job is kept in memory between requests. What the
 * job reports reaches the task through settleCopyTask, which shares one mutex with the delete and
 * reads the row again under it.
 */
#include "api/image_copy.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "api/frame.hpp"
#include "api/image_repositories.hpp"
#include "api/tasks.hpp"
#include "cluster/maintenance.hpp"
#include "config/config.hpp"
#include "fellwick/command.hpp"
#include "fellwick/image_copy_job.hpp"
#include "images/image_copy_meta.hpp"
#include "images/image_copy_plan.hpp"
#include "images/image_repository_rules.hpp"
#include "platform/json.hpp"
#include "platform/strings.hpp"
#include "platform/time.hpp"
#include "runner/runner.hpp"
#include "runner/terminal.hpp"
#include "security/secrets.hpp"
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

// Takes off every slash at both ends, so "/7/refresh/" becomes "7/refresh" and a path of slashes
// alone becomes empty. The result is a view into the caller's text and must not outlive it.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

using store::kTaskFailed;
using store::kTaskSuccess;
// Stands in for a source that has neither tag nor digest, and for the target's tag when a source
// given by digest names none.
constexpr std::string_view kLatestTag = "latest";
// Every target path goes under this prefix. A model that already starts with it loses it first, so
// "library/app" and "app" both end as "library/app".
constexpr std::string_view kLibraryPrefix = "library/";
// The exit code of a job stopped by its cancel.
constexpr int kCopyCancelledExitCode = 130;

// A value that holds one of these could end the here-document that carries
// run.sh and run as shell on the maintenance node.
bool hasLineBreakOrNul(std::string_view v) {
  // The length 3 is given because a string_view made from the bare literal would end at the NUL,
  // which would then not be searched for.
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The body of a copy request. The source is named either by source_image, which wins when it is
// not blank, or by source_image_id. source_model_name and source_tag shape the copy only in the
// second case; with source_image, the model and tag come from the reference itself.
struct imageCopyRequest {
  static constexpr std::string_view kJSONName = "imageCopyRequest";
  // A value below 1 counts as not given.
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

// The copy's two ends as the reply shows them. Image is Repository, ":" and Tag joined.
// imageCopyStep fills the struct by position, so a change in the order of the fields must be made
// there too.
struct imageCopyTarget {
  std::string SourceImage;
  std::string Image;
  std::string Repository;
  std::string Tag;
};

// What imageCopyStep hands to handleImageCopy once the request has passed its checks: a step ready
// to run, and what is needed to record it and to mask its output.
struct CopyPlan {
  runner::Step step;
  imageCopyTarget target;
  // Stored in the task's command. It is the only link from the task back to the job's directory
  // and target repository.
  images::imageCopyTaskMeta meta;
  // Every form in which the three secrets reach the step's text.
  std::vector<std::string> mask;
  ImageServiceTarget service;
};

// The raw secret and the text shellQuoteAlways puts between its outer quotes;
// the command forms mask each of them in every further nesting.
std::vector<std::string> secretForms(const std::vector<std::string>& secrets) {
  // Gives two forms for each secret that is set. They are equal when quoting changes nothing
  // inside the quotes, and differ when the secret has characters that the quoting must escape.
  std::vector<std::string> forms;
  for (const std::string& v : secrets) {
    if (v.empty()) continue;
    forms.push_back(v);
    const std::string quoted = job::shellQuoteAlways(v);
    // Drops the first and last character, the outer quotes, so that the escaped text is also found
    // where it stands inside a longer quoted string.
    forms.push_back(quoted.substr(1, quoted.size() - 2));
  }
  return fellwick::cleanSecrets(forms);
}

// The start, the status read and the cancel all build their target here, so they reach the same
// host with the same SSH settings.
fellwick::NodeTarget imageCopyExecutionTarget(const fellwick::MaintenanceNode& m) {
  fellwick::NodeTarget t;
  t.ip = std::string(TrimASCIISpace(m.host));
  t.roles = {std::string(kImageServiceRole)};
  t.ssh = m.ssh;
  return t;
}

fellwick::Client copyClient(store::Store& store, const fellwick::Client& fellwick,
                            const ImageServiceTarget& t) {
  return cluster::fellwickWithSystemScripts(store, fellwick)
      .ForCluster(t.cluster.name, t.maintenance);
}

// Runs one of the job's commands on the maintenance node where it runs.
runner::TerminalStepResult runOnCopyHost(store::Store& store, const fellwick::Client& fellwick,
                                         const ImageServiceTarget& t, std::string command,
                                         std::stop_token stop, std::chrono::seconds limit) {
  // The start does not come through here: its step carries secrets and is masked in imageCopyStep
  // first. The status and cancel commands are built from the job's directory alone.
  const fellwick::NodeTarget exec = imageCopyExecutionTarget(t.maintenance);
  runner::Step step = copyClient(store, fellwick, t).TerminalStep(exec, std::move(command));
  return runner::runTerminalStep(std::move(stop), step, limit);
}

// What a run that reached no job tells: its error output, else its error.
std::string unreachedDetail(const runner::TerminalStepResult& run) {
  // The result is empty when the command failed with nothing on stderr and no error set.
  std::string detail(TrimASCIISpace(run.stderr_text));
  if (detail.empty() && run.error) detail = run.error->text();
  return detail;
}

// Stops at the first field that fails, in the order listed. The message names the field and leaves
// out its value, which may be a secret.
Status refuseLineBreaks(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields) {
    if (hasLineBreakOrNul(value)) {
      return Err(fmt::format("{} must not contain CR, LF or NUL", name), ErrorKind::invalid);
    }
  }
  return Ok();
}

// Checks the request and builds the plan without starting the job or creating the task, so a
// refused request leaves no task behind. The reference checks come first, and the password and
// maintenance node are looked up only once the names are known to be valid. The caller answers
// every error from here with 400.
Result<CopyPlan> imageCopyStep(store::Store& store, const fellwick::Client& fellwick,
                               const config::Config& cfg, security::Secrets& secrets,
                               int64_t project_id, const store::ImageRepository& repo,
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
  // Only the lookup by image id fills these two here. Otherwise they stay empty, and steps 3 and 5
  // take them from the parsed reference.
  std::string source_tag;
  std::string source_model;
  const std::string source_image(TrimASCIISpace(req.source_image));
  // With neither a source_image nor an id of at least 1, this branch also runs and leaves the
  // reference empty, which step 2 refuses as a missing address.
  if (!source_image.empty() || req.source_image_id < 1) {
    source_ref = source_image;
  } else {
    TRY_ASSIGN(store::ImageRecord rec, store.images().GetImage(project_id, req.source_image_id));
    source_ref = images::imageRef(rec.repository, rec.tag);
    source_tag = std::string(TrimASCIISpace(req.source_tag));
    // The tag is the first one found in this order: the request's, the image record's, then the
    // one parsed from the reference in step 3.
    if (source_tag.empty()) source_tag = std::string(TrimASCIISpace(rec.tag));
    source_model = images::trimImagePath(req.source_model_name);
    if (source_model.empty()) source_model = images::imageModelName(rec.repository);
  }
  // Measured before the digest is cut off, so the digest counts towards the limit.
  if (source_ref.size() > images::kImageReferenceMaxLength) {
    return Err("source image reference is too long", ErrorKind::invalid);
  }
  // A digest reference is copied by its digest; its tag, if any, only names
  // the target.
  std::string digest;
  // The digest has to go before the name is split, since it has a colon of its own. For
  // "reg:5000/app:1.2@sha256:..." the digest is "sha256:..." and "reg:5000/app:1.2" is left, whose
  // tag "1.2" can still name the target.
  if (size_t at = source_ref.find('@'); at != std::string::npos) {
    digest = source_ref.substr(at + 1);
    source_ref.resize(at);
    if (!images::validImageDigest(digest)) {
      return Err("source image digest must be sha256: followed by 64 hex digits",
                 ErrorKind::invalid);
    }
  }
  // 2. Split.
  auto [repository, parsed_tag] = images::splitImageName(source_ref);
  if (repository.empty()) return Err("source image address is required", ErrorKind::invalid);
  if (!images::validImageRepository(repository)) {
    return Err("source image reference is invalid", ErrorKind::invalid);
  }
  // 3. Tag.
  if (source_tag.empty()) source_tag = parsed_tag;
  if (!source_tag.empty() && !images::validImageTag(source_tag)) {
    return Err("source tag is invalid", ErrorKind::invalid);
  }
  // The reference the job pulls. With a digest the tag is left out, so the digest alone decides
  // what is copied; digestOf later reads it back from this text.
  std::string full_source;
  if (!digest.empty()) {
    full_source = repository + "@" + digest;
  } else {
    // Only a copy by tag gets the default here. With a digest, source_tag may stay empty, and step
    // 8 supplies the target's tag.
    if (source_tag.empty()) source_tag = std::string(kLatestTag);
    full_source = repository + ":" + source_tag;
  }
  // 4. Registry.
  const std::string source_registry = images::imageRegistryFromRef(repository);
  // No default registry is assumed: a reference in which no host is found is refused.
  if (source_registry.empty()) {
    return Err("source image address must include registry host", ErrorKind::invalid);
  }
  // 5. Model.
  if (source_model.empty()) source_model = images::imageModelName(repository);
  // 6. Target registry.
  const std::string target_registry = images::imageRepositoryRegistry(repo);
  if (target_registry.empty()) {
    return Err("target image repository listen address is invalid", ErrorKind::invalid);
  }
  // 7. Target model.
  std::string model = images::trimImagePath(req.target_model_name);
  if (model.empty()) model = source_model;
  if (model.empty()) return Err("target model name is required", ErrorKind::invalid);
  // The prefix is removed once, before the checks, and put back when target_path is built. What is
  // left is tested for empty again because the prefix may have been all there was.
  if (std::string_view(model).starts_with(kLibraryPrefix)) model.erase(0, kLibraryPrefix.size());
  // Colons and brackets are refused on top of the repository rule. The model becomes a path after
  // the registry host, where a colon would read as the start of the tag.
  if (model.empty() || !images::validImageRepository(model) ||
      model.find(':') != std::string::npos || model.find('[') != std::string::npos ||
      model.find(']') != std::string::npos) {
    return Err("target model name is invalid", ErrorKind::invalid);
  }
  const std::string target_path = std::string(kLibraryPrefix) + model;
  // 8. Target tag.
  std::string target_tag(TrimASCIISpace(req.target_tag));
  // Falls back to the source's tag, then to "latest". A source "reg:5000/app:1.2" with no
  // target_tag gives "1.2"; one by digest without a tag gives "latest".
  if (target_tag.empty()) target_tag = source_tag.empty() ? std::string(kLatestTag) : source_tag;
  if (!images::validImageTag(target_tag)) return Err("target tag is invalid", ErrorKind::invalid);
  // With target registry "reg:5000", model "app" and tag "1.2" this is "reg:5000/library/app:1.2".
  const std::string target_image = target_registry + "/" + target_path + ":" + target_tag;
  // 9. Administrator password.
  TRY_ASSIGN(AdminPasswordForCopy admin,
             imageRepositoryAdminPasswordForCopy(store, cfg, secrets, repo));
  // Tested before the step is built, so that a missing password is refused here and not met as a
  // failed login in the job.
  if (IsBlank(admin.password)) {
    return Err("target image repository admin password is required", ErrorKind::invalid);
  }
  // This password comes from the daemon's side and not from the request, so the check at the top
  // did not cover it, yet it goes into the same script.
  TRY(refuseLineBreaks({{"target image repository admin password", admin.password}}));
  // 10. Auth type.
  std::string auth = ToLowerASCII(TrimASCIISpace(req.source_auth_type));
  // A blank type means no login. The case is folded first, so "Basic" is accepted as "basic".
  if (auth.empty()) auth = "none";
  if (auth != "none" && auth != "basic" && auth != "bearer") {
    return Err("source_auth_type must be none, basic or bearer", ErrorKind::invalid);
  }
  // 11. Where it runs.
  TRY_ASSIGN(ImageServiceTarget service,
             imageServiceTargetFromRepository(store, secrets, project_id, repo));
  // 12-13. Directory and run.sh.
  const std::string dir = job::imageCopyRemoteTaskDir(job::imageCopyTaskToken());
  job::imageCopyCommandData data;
  data.SourceRegistry = source_registry;
  data.SourceImage = full_source;
  data.SourceAuthType = auth;
  // The username is trimmed, but the password and token are passed on exactly as sent, since a
  // space at either end may be part of them.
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
      copyClient(store, fellwick, service)
          .TerminalStep(exec, job::imageCopyRemoteStartCommand(dir, job::imageCopyCommand(data)),
                        job::imageCopySecretLines(data));
  plan.step.name = "Start image copy on maintenance " + exec.ip;
  // All the secrets are masked whatever the auth type, so a password sent along with "none" is
  // covered too.
  plan.mask = secretForms({req.source_password, req.source_token, admin.password});
  // Must be done before the plan is returned, because the caller stores the step's redacted text
  // in the task.
  fellwick::maskStepSecrets(plan.step, plan.mask);
  plan.target = {full_source, target_image, target_registry + "/" + target_path, target_tag};
  // Filled by position: repository id, job directory, source, target. The two images are both
  // strings, so swapping them would compile and mix up the image record.
  plan.meta = {repo.id, dir, full_source, target_image};
  // Moved last, because the execution target and the client above are built from it.
  plan.service = std::move(service);
  return plan;
}

void addLog(store::Store& store, int64_t task_id, std::string_view stream, std::string_view line) {
  // Best effort: the start's reply carries the outcome these lines tell.
  (void)store.tasks().AddTaskLog(task_id, stream, line);
}

// The administrator password of the copy's target, for masking what a
// refresh shows; blank when it cannot be read.
std::vector<std::string> refreshMask(store::Store& store, const config::Config& cfg,
                                     security::Secrets& secrets,
                                     const store::ImageRepository& repo) {
  auto pw = imageRepositoryAdminPasswordForCopy(store, cfg, secrets, repo);
  if (!pw) return {};
  return secretForms({pw->password});
}

// The digest a copy by digest names in its source reference.
std::string digestOf(std::string_view source_image) {
  // "reg/app@sha256:..." gives "sha256:...". A copy by tag gives an empty string, so its image
  // record carries no digest.
  size_t at = source_image.rfind('@');
  return at == std::string_view::npos ? "" : std::string(source_image.substr(at + 1));
}

// Writes what the job's state says onto its copy task, on the row as it is
// now (another refresh may have settled it, a delete may have removed it): a
// final state ends the task with the job's outcome and, for a success,
// records the image; any other state keeps it running. Returns the exit code
// the state stands for (a final state that is no success never reads 0).
int settleCopyTask(store::Store& store, const store::Task& task,
                   const images::imageCopyTaskMeta& meta, const job::CopyRemoteStatus& remote) {
  const bool final = images::imageCopyStatusIsFinal(remote.status);
  // Success takes both the status and an exit code of 0. A success status with exit code 7 fails
  // the task with 7.
  const bool ok = final && remote.status == job::kCopyStatusSuccess && remote.exit_code == 0;
  // A final state that is no success but reports 0 becomes 1, so a failed task is not stored with
  // the code of a success. A state that is not final keeps the code it reported.
  const int exit_code = final && !ok && remote.exit_code == 0 ? 1 : remote.exit_code;
  // Held from the read of the row to the save of the image. Without it a delete or another refresh
  // could come between them, and an image could be recorded for a task that is gone.
  std::lock_guard lock(images::imageCopySettleMutex());
  Result<store::Task> current = store.tasks().GetTask(task.id);
  // A deleted task is left alone, and a success is never taken back. A failed task may still
  // change, if the job turns out to be running or to have succeeded.
  if (!current || current->status == kTaskSuccess) return exit_code;
  if (!final) {
    // Puts a task back to running when it was marked failed, for example by a start that timed
    // out, while its job is in fact still at work.
    if (current->status != store::kTaskRunning)
      // A missed write is made again by the next refresh.
      (void)store.tasks().MarkTaskRunning(task.id);
    return exit_code;
  }
  const std::string_view want = ok ? kTaskSuccess : kTaskFailed;
  if (current->status == want) return exit_code;
  // A missed write is made again by the next refresh.
  (void)store.tasks().FinishTask(task.id, want, exit_code);
  // Once the success is stored, later calls return at the status check above and do not save the
  // image again.
  if (ok) {
    auto [repository, tag] = images::splitImageName(meta.target_image);
    store::ImageRecord rec;
    rec.project_id = task.project_id;
    rec.name = images::imageModelName(repository);
    rec.repository = repository;
    rec.tag = tag;
    rec.digest = digestOf(meta.source_image);
    rec.description = "Copied from " + meta.source_image;
    // A failed save leaves no image record; the task still shows the outcome.
    (void)store.images().SaveImage(rec);
  }
  return exit_code;
}

// Finds the job through the task's stored details, reads its state on the host, settles the task
// and answers with the row as it then stands. A failed copy is still a 200, with the failure shown
// in the task; error replies are for a refresh that could not be carried out.
void refreshImageCopyTask(store::Store& store, const fellwick::Client& fellwick,
                          const config::Config& cfg, security::Secrets& secrets, ResponseWriter& w,
                          const store::Project& project, const store::Task& task) {
  Result<images::imageCopyTaskMeta> meta = images::decodeImageCopyTaskMeta(task);
  if (!meta) return writeError(w, meta.error());
  Result<store::ImageRepository> repo =
      store.imageRepositories().GetImageRepository(project.id, meta->target_repository_id);
  if (!repo) {
    // Whether the task ended here does not change the answer.
    (void)images::endCopyTaskWithGoneTarget(store, task, *meta);
    return writeError(w, 404, repo.error());
  }
  Result<ImageServiceTarget> service =
      imageServiceTargetFromRepository(store, secrets, project.id, *repo);
  if (!service) {
    // Whether the task ended here does not change the answer.
    (void)images::endCopyTaskWithGoneTarget(store, task, *meta);
    return writeError(w, service.error());
  }
  const runner::TerminalStepResult run = runOnCopyHost(
      store, fellwick, *service, job::imageCopyRemoteStatusCommand(meta->remote_task_dir),
      w.ClientGoneToken(), kImageCopyRefreshLimit);
  job::CopyRemoteStatus remote = job::parseImageCopyRemoteStatus(run.stdout_text);
  const bool failed_run = run.error.has_value() || run.exit_code != 0;
  // A status that was read counts even if the command itself failed. Only a failed run with no
  // status is an error, and it leaves the task as it was.
  if (failed_run && remote.status.empty()) {
    return writeErrorText(w, 502, "copy task status refresh failed: " + unreachedDetail(run));
  }
  // A command that ended well but printed no status is taken as a job still running, so the task
  // is not finished on missing information.
  if (remote.status.empty()) remote.status = std::string(job::kCopyStatusRunning);

  const int exit_code = settleCopyTask(store, task, *meta, remote);
  // Read again so that the reply shows what settling did. If a delete came first, this read fails
  // and its error is the answer.
  Result<store::Task> after = store.tasks().GetTask(task.id);
  if (!after) return writeError(w, after.error());
  const std::vector<std::string> mask = refreshMask(store, cfg, secrets, *repo);
  // These log entries are made for this reply from the job's log and the command's stderr; they
  // are not added to the task's stored logs here.
  std::vector<store::TaskLog> logs = images::imageCopyRemoteTaskLogs(
      task.id, remote.status, exit_code, fellwick::redactTextWithSecrets(remote.log, mask),
      fellwick::redactTextWithSecrets(run.stderr_text, mask));
  json::array list;
  for (const store::TaskLog& l : publicTaskLogs(logs)) list.push_back(store::toJSON(l));
  json::object o;
  o["logs"] = std::move(list);
  o["remote_status"] = remote.status;
  o["source_image"] = meta->source_image;
  o["target_image"] = meta->target_image;
  o["task"] = taskPayload(store, *after);
  json::SortKeys(o);
  writeJSON(w, 200, o);
}

// Stops the job when the task still says where it runs; any failure is
// silent, so a delete always goes on.
void cancelRemoteImageCopyTask(store::Store& store, const fellwick::Client& fellwick,
                               security::Secrets& secrets, ResponseWriter& w,
                               const store::Project& project, const store::Task& task) {
  // Each lookup that fails ends the attempt, since without the directory, the repository and its
  // maintenance node there is nowhere to send the cancel.
  Result<images::imageCopyTaskMeta> meta = images::decodeImageCopyTaskMeta(task);
  if (!meta) return;
  Result<store::ImageRepository> repo =
      store.imageRepositories().GetImageRepository(project.id, meta->target_repository_id);
  if (!repo) return;
  Result<ImageServiceTarget> service =
      imageServiceTargetFromRepository(store, secrets, project.id, *repo);
  if (!service) return;
  // The delete goes on whether or not the job heard the cancel.
  (void)runOnCopyHost(store, fellwick, *service,
                      job::imageCopyRemoteCancelCommand(meta->remote_task_dir), w.ClientGoneToken(),
                      kImageCopyCancelLimit);
}

// One running copy task whose target's cluster is about to go: see
// settleImageCopiesOfRemovedCluster. `service` is that cluster's maintenance
// node, where the job runs.
void settleCopyBeforeClusterGoes(store::Store& store, const fellwick::Client& fellwick,
                                 const store::Task& task, const images::imageCopyTaskMeta& meta,
                                 const Result<ImageServiceTarget>& service, std::string_view why) {
  // The node could not be worked out, so the job cannot be asked. The task is ended with exit code
  // 1 now, because the settings needed to ask later go with the cluster.
  if (!service) {
    (void)images::endRunningCopyTask(
        store, task.id, images::copyOutcomeUnknownLine(why, service.error().text()), 1);
    return;
  }
  // Neither read is cut short when the caller goes: the task must end in
  // what the host said.
  const runner::TerminalStepResult run = runOnCopyHost(
      store, fellwick, *service, job::imageCopyRemoteStatusCommand(meta.remote_task_dir),
      std::stop_token(), kImageCopyRefreshLimit);
  job::CopyRemoteStatus remote = job::parseImageCopyRemoteStatus(run.stdout_text);
  // As in a refresh, a status that was read outweighs a failed command. With no status and a clean
  // run, the job counts as running and is cancelled below.
  if (remote.status.empty() && (run.error.has_value() || run.exit_code != 0)) {
    (void)images::endRunningCopyTask(store, task.id,
                                     images::copyOutcomeUnknownLine(why, unreachedDetail(run)), 1);
    return;
  }
  // The job ended by itself, so the task gets its real outcome, with the image record for a
  // success, and no cancel is sent.
  if (images::imageCopyStatusIsFinal(remote.status)) {
    (void)settleCopyTask(store, task, meta, remote);
    return;
  }
  const runner::TerminalStepResult cancel = runOnCopyHost(
      store, fellwick, *service, job::imageCopyRemoteCancelCommand(meta.remote_task_dir),
      std::stop_token(), kImageCopyCancelLimit);
  // A cancel that failed leaves it open whether the job stopped, so the task says the outcome is
  // unknown and ends with 1; only a cancel that went through gives 130.
  if (cancel.error.has_value() || cancel.exit_code != 0) {
    (void)images::endRunningCopyTask(
        store, task.id, images::copyOutcomeUnknownLine(why, unreachedDetail(cancel)), 1);
    return;
  }
  (void)images::endRunningCopyTask(store, task.id, images::copyCancelledLine(why),
                                   kCopyCancelledExitCode);
}

}  // namespace

// Must be called while the cluster's row and maintenance settings can still be read; after that,
// its running copies could only be ended as unknown.
void settleImageCopiesOfRemovedCluster(store::Store& store, const fellwick::Client& fellwick,
                                       security::Secrets& secrets, const store::Cluster& c) {
  Result<std::vector<store::Task>> running = store.tasks().ListRunningTasks();
  // Unlisted tasks stay as they are; a refresh after the removal ends them.
  if (!running) return;
  const std::string why = fmt::format("cluster {} was removed", c.name);
  // The cluster as it is now (a removal marks it as it goes), whatever the
  // status: only its maintenance node is needed.
  Result<ImageServiceTarget> service = [&]() -> Result<ImageServiceTarget> {
    // The lambda is there for the TRY macros: a failed lookup becomes the value of `service` and
    // does not leave the outer function. It is made once and its error is then given to each task
    // that needs it.
    TRY_ASSIGN(store::Cluster row, store.clusters().GetClusterByIDInProject(c.project_id, c.id));
    TRY_ASSIGN(fellwick::MaintenanceNode m, cluster::maintenanceFromCluster(secrets, row));
    return ImageServiceTarget{std::move(row), std::move(m), {}};
  }();
  // The tasks are handled one after another, each with up to 30 seconds for the status and 20 for
  // the cancel, so three unresponsive jobs can hold the caller for about 150 seconds.
  for (const store::Task& t : *running) {
    // The list covers all running tasks, so other types and other projects are passed over before
    // anything is decoded.
    if (t.type != images::kTaskCopyImage || t.project_id != c.project_id) continue;
    Result<images::imageCopyTaskMeta> meta = images::decodeImageCopyTaskMeta(t);
    if (!meta) continue;
    Result<store::ImageRepository> repo =
        store.imageRepositories().GetImageRepository(t.project_id, meta->target_repository_id);
    // Copies into a repository on another cluster go on running, even within the same project.
    if (!repo || repo->cluster_id != c.id) continue;
    settleCopyBeforeClusterGoes(store, fellwick, t, *meta, service, why);
  }
}

// Checks the role, method, project, body and target in turn, and creates the task only when the
// whole plan stands. The reply does not wait for the copy, only for the start of the job.
void handleImageCopy(Frame& f, store::Store& store, const fellwick::Client& fellwick,
                     const config::Config& cfg, security::Secrets& secrets, ResponseWriter& w,
                     const Request& r) {
  std::optional<store::User> user = f.require(w, r, store::kRoleAdmin);
  if (!user) return;
  if (r.method != "POST") return methodNotAllowed(w);
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return;
  imageCopyRequest req;
  if (!decode(w, r, req)) return;
  // References and tags have the limits of their own rules below.
  if (!withinTextBounds(w, {nameText("source_username", req.source_username),
                            secretText("source_password", req.source_password),
                            secretText("source_token", req.source_token)})) {
    return;
  }
  Result<store::ImageRepository> repo =
      store.imageRepositories().GetImageRepository(project->id, req.target_repository_id);
  if (!repo) return writeError(w, 404, repo.error());
  if (!images::imageRepositoryInstalled(repo->status)) {
    return writeErrorText(w, 409,
                          "target image repository must be installed before copying images");
  }
  Result<CopyPlan> plan = imageCopyStep(store, fellwick, cfg, secrets, project->id, *repo, req);
  if (!plan) return writeError(w, 400, plan.error());

  // The encoded details come first and the step's text after a line break. The redacted text is
  // used because the command is stored with the task.
  const std::string command =
      images::encodeImageCopyTaskMeta(plan->meta) + "\n" + plan->step.redacted;
  // Created before the job is started, so that the job's directory is on record even if the
  // start's outcome is lost; a refresh or delete can then still find the job.
  Result<store::Task> task = store.tasks().CreateTaskWithProjectAndCluster(
      project->id, repo->cluster_id, images::kTaskCopyImage, command, user->username);
  if (!task) return writeError(w, task.error());
  const int64_t id = task->id;
  addLog(store, id, runner::kStreamSystem, "Image copy task created on maintenance node.");

  // The wait ends after 30 seconds or when the client goes, whichever is first; both are handled
  // as a failed start below.
  const runner::TerminalStepResult run =
      runner::runTerminalStep(w.ClientGoneToken(), plan->step, kImageCopyStartLimit);
  for (const std::string& line :
       images::splitNonEmptyLines(run.stdout_text, kImageCopyStartLines)) {
    addLog(store, id, runner::kStreamStdout, fellwick::redactTextWithSecrets(line, plan->mask));
  }
  for (const std::string& line :
       images::splitNonEmptyLines(run.stderr_text, kImageCopyStartLines)) {
    addLog(store, id, runner::kStreamStderr, fellwick::redactTextWithSecrets(line, plan->mask));
  }

  json::object o;
  o["source_image"] = plan->target.SourceImage;
  o["target_image"] = plan->target.Image;
  // Either sign is enough. An error with exit code 0 is stored as 1, so the failed task does not
  // carry the code of a success.
  if (run.error || run.exit_code != 0) {
    const std::string message = fellwick::redactTextWithSecrets(
        images::imageCopyStartMessage(run, kImageCopyStartLimit), plan->mask);
    addLog(store, id, runner::kStreamError, "Failed to start remote image copy task: " + message);
    // A task left running is settled by its first refresh, which finds no job.
    (void)store.tasks().FinishTask(id, kTaskFailed, run.exit_code == 0 ? 1 : run.exit_code);
    // A failed start is still answered with 202, because the task exists. Callers have to look for
    // error_message or at the task's status.
    o["error_message"] = message;
  } else {
    addLog(store, id, runner::kStreamSystem,
           "Remote image copy is running. Open logs to refresh status.");
  }
  Result<store::Task> after = store.tasks().GetTask(id);
  // If the row cannot be read again, the one from its creation is shown, which may not yet have
  // the outcome of the start.
  o["task"] = taskPayload(store, after ? *after : *task);
  json::SortKeys(o);
  writeJSON(w, 202, o);
}

// Opens the subtree for its routes: it either writes the error reply and returns nothing, or
// returns the matched route with the project and task already loaded. A path ending in
// "7/refresh/" gives the parts "7" and "refresh", and task 7 is looked up.
Opened<ImageCopyTaskScope> handleImageCopyTask(Frame& f, store::Store& store, ResponseWriter& w,
                                               const Request& r) {
  std::optional<store::User> user = f.require(w, r);
  if (!user) return std::nullopt;
  const std::string_view rest = trimSlashes(subtreeRest(r.path, kImageCopyTasksPrefix));
  if (rest.empty()) {
    notFoundText(w);
    return std::nullopt;
  }
  const std::vector<PathPart> parts = rawParts(rest);
  if (parts[0]->empty()) {
    notFoundText(w);
    return std::nullopt;
  }
  Result<int64_t> id = parseInt64(*parts[0]);
  if (!id) {
    writeErrorText(w, 400, "invalid copy task id");
    return std::nullopt;
  }
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return std::nullopt;
  Result<store::Task> task = store.tasks().GetTask(*id);
  // An unknown id, a task of another project and a task of another type all get the same 404, so
  // the reply does not tell which it was.
  if (!task || task->project_id != project->id || task->type != images::kTaskCopyImage) {
    writeErrorText(w, 404, "not found");
    return std::nullopt;
  }
  // The task in the scope is the row as read here. It can be out of date by the time a route runs,
  // which is why settleCopyTask reads it again.
  return SubtreeOpening<ImageCopyTaskScope>{
      matchSubtree(imageCopyTaskRoutes(), parts),
      ImageCopyTaskScope{std::move(*project), std::move(*task)}};
}

void refreshImageCopyTaskRoute(store::Store& store, const fellwick::Client& fellwick,
                               const config::Config& cfg, security::Secrets& secrets,
                               ResponseWriter& w, const Request&, const ImageCopyTaskScope& scope) {
  refreshImageCopyTask(store, fellwick, cfg, secrets, w, scope.project, scope.task);
}

void deleteImageCopyTask(Frame& f, store::Store& store, const fellwick::Client& fellwick,
                         security::Secrets& secrets, ResponseWriter& w, const Request& r,
                         const ImageCopyTaskScope& scope) {
  // Asked again because handleImageCopyTask lets any signed-in user through.
  if (!f.require(w, r, store::kRoleAdmin)) return;
  // Done before the lock is taken: the cancel may last up to 20 seconds and would hold up every
  // other settle and delete.
  cancelRemoteImageCopyTask(store, fellwick, secrets, w, scope.project, scope.task);
  // Under the lock, a settle in progress finishes before the row goes, and one that comes later
  // finds no task and records no image.
  Status deleted = [&] {
    std::lock_guard lock(images::imageCopySettleMutex());
    return store.tasks().DeleteTask(scope.task.id);
  }();
  if (!deleted) return writeError(w, deleted.error());
  writeJSON(w, 200, okResponse());
}

}  // namespace tarsen::api
