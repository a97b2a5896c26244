// The operations that reach an image repository's host: the disk probe (of a
// record and one-shot), the install task with its completion (of a record and
// one-shot), the service listing, the image listing and the browser terminal.
// Short operations run one step inside the request; the install runs as a
// task of the runner.
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "api/frame.hpp"
#include "api/image_repositories.hpp"
#include "api/tasks.hpp"
#include "api/terminal_ws.hpp"
#include "cluster/maintenance.hpp"
#include "config/config.hpp"
#include "fellwick/command.hpp"
#include "fellwick/image_copy_job.hpp"
#include "fellwick/image_repo_query.hpp"
#include "images/image_repository_rules.hpp"
#include "platform/strings.hpp"
#include "platform/time.hpp"
#include "runner/runner.hpp"
#include "runner/terminal.hpp"
#include "security/secrets.hpp"
#include "store/image_repositories.hpp"
#include "store/projects.hpp"
#include "store/tasks.hpp"

namespace tarsen::api {

namespace {

using Clock = std::chrono::steady_clock;

// The installer client of one operation: the stored system scripts, the
// target's cluster and its maintenance node.
fellwick::Client clientFor(store::Store& store, const fellwick::Client& fellwick,
                           const ImageServiceTarget& t) {
  // The scripts, the cluster and the maintenance node are bound here once, so the handlers just
  // add the step they want. Both the cluster name and the node come from the same resolved target,
  // which keeps a step from reaching one cluster through the node of another.
  return cluster::fellwickWithSystemScripts(store, fellwick)
      .ForCluster(t.cluster.name, t.maintenance);
}

// A run that produced no exit code of its own: it could not start, a signal
// ended it, or it reached its limit.
bool failedWithoutExitCode(const runner::TerminalStepResult& run) {
  // Both conditions are needed. An error beside a real exit code such as 2 still counts as a
  // finished run: the service and image listings answer it with 200 and show the code in the body.
  // An error with exit code -1 makes them answer 500.
  return run.error.has_value() && run.exit_code == -1;
}

// A step's result with its wall time, for the listings that report both to the client.
struct TimedRun {
  runner::TerminalStepResult result;
  // Whole milliseconds, cut rather than rounded: 1999 microseconds give 1.
  int64_t duration_ms = 0;
};

// Runs the step inside the request and returns when it is over. The stop token comes from the
// response, so a client that goes away can end the run before the limit does.
TimedRun runTimed(ResponseWriter& w, const runner::Step& step, std::chrono::seconds limit) {
  // A steady clock cannot be set back while the step runs, so the difference taken below is never
  // negative.
  const auto started = Clock::now();
  TimedRun run;
  run.result = runner::runTerminalStep(w.ClientGoneToken(), step, limit);
  run.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  return run;
}

// The first steps of every record operation: Admin before the method, the
// project, then the record. Nullopt after answering.
struct RecordContext {
  // Kept for the install, which starts its task under this user's name.
  store::User user;
  store::Project project;
  store::ImageRepository record;
};

// Each check answers for itself, so a caller that gets nullopt must return without writing. The
// role comes first: a user who is not an administrator gets the same refusal whether or not the
// method, project or record would have been accepted.
std::optional<RecordContext> recordStart(Frame& f, store::Store& store, ResponseWriter& w,
                                         const Request& r, int64_t id, std::string_view method) {
  std::optional<store::User> user = f.require(w, r, store::kRoleAdmin);
  if (!user) return std::nullopt;
  if (r.method != method) {
    methodNotAllowed(w);
    return std::nullopt;
  }
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return std::nullopt;
  // The record is looked up by project id and record id together, and whatever error comes back is
  // answered as 404.
  Result<store::ImageRepository> rec =
      store.imageRepositories().GetImageRepository(project->id, id);
  if (!rec) {
    writeError(w, 404, rec.error());
    return std::nullopt;
  }
  return RecordContext{std::move(*user), std::move(*project), std::move(*rec)};
}

// Runs the disk probe on the target and answers with its JSON object and the
// added keys.
void probeDisks(store::Store& store, const fellwick::Client& fellwick, ResponseWriter& w,
                const ImageServiceTarget& t, std::optional<int64_t> repository_id) {
  const runner::Step step = clientFor(store, fellwick, t).ProbeImageServiceDisks(t.target);
  const runner::TerminalStepResult run =
      runner::runTerminalStep(w.ClientGoneToken(), step, kImageServiceDiskProbeLimit);
  // The message is the first text that is not blank out of stderr, stdout, the runner's error and
  // the exit status. A probe that ends with code 3 and prints nothing is reported as "disk probe
  // failed: exit status 3".
  if (run.error || run.exit_code != 0) {
    std::string message(TrimASCIISpace(run.stderr_text));
    if (message.empty()) message = std::string(TrimASCIISpace(run.stdout_text));
    if (message.empty() && run.error) message = run.error->text();
    if (message.empty()) message = "exit status " + std::to_string(run.exit_code);
    return writeErrorText(w, 500, "disk probe failed: " + message);
  }
  // The probe may print other text around its result, so one JSON line is picked out of stdout. An
  // empty line means there was none, which is an error even though the exit code was 0.
  const std::string line = images::lastJSONLine(run.stdout_text);
  if (line.empty()) return writeErrorText(w, 500, "disk probe returned no json");
  // With an error code passed in, the parser reports bad syntax through ec instead of throwing, so
  // broken output becomes a 500 answer with the parser's message.
  boost::system::error_code ec;
  json::value v = boost::json::parse(line, ec);
  if (ec) return writeErrorText(w, 500, "disk probe returned invalid json: " + ec.message());
  // Valid JSON can still be an array or a number. The keys below can be added to an object only,
  // so other kinds stop here.
  if (!v.is_object()) {
    return writeErrorText(w, 500, "disk probe returned invalid json: not a JSON object");
  }
  json::object& o = v.as_object();
  // The one-shot probe has no record and leaves this key out. The keys set here replace keys of
  // the same name that the probe printed.
  if (repository_id) o["repository_id"] = *repository_id;
  o["cluster_id"] = t.cluster.id;
  o["target_host"] = t.target.ip;
  json::SortKeys(o);
  writeJSON(w, 200, o);
}

// Answers 500 itself when there is no runner. Both installs call it after validating the request,
// so bad input is reported as such even without a runner.
bool runnerAvailable(runner::Runner* runner, ResponseWriter& w) {
  if (runner != nullptr) return true;
  writeErrorText(w, 500, "task runner is not available");
  return false;
}

// The body of a record's install holds just the decision about formatting. Device, directories,
// address and password are taken from the stored record, so a request cannot install with settings
// that differ from it.
struct imageRepositoryInstallRequest {
  static constexpr std::string_view kJSONName = "imageRepositoryInstallRequest";
  bool format = false;
  // Matters when format is true: it must then equal "format " and the record's device, such as
  // "format /dev/sdb".
  std::string confirmation;
  void readFields(json::FieldReader& f) {
    f.Bool("format", format).String("confirmation", confirmation);
  }
};

// How many times an install re-reads a record whose status moved between its
// read and its claim before it gives up.
constexpr int kInstallClaimAttempts = 3;

}  // namespace

// ---- disk probes ----

void handleImageServiceRepositoryDisks(Frame& f, store::Store& store,
                                       const fellwick::Client& fellwick, security::Secrets& secrets,
                                       ResponseWriter& w, const Request& r,
                                       const RepositoryScope& scope) {
  std::optional<RecordContext> c = recordStart(f, store, w, r, scope.id, "POST");
  if (!c) return;
  // Refused before the target is resolved, so an installed record costs no decryption and no
  // connection to the host.
  if (images::imageRepositoryInstalled(c->record.status)) {
    return writeErrorText(w, 409, "installed image repository cannot be modified");
  }
  // Target errors arrive with the kind failed_precondition, because what does not fit is the
  // stored record or its cluster and not this request.
  Result<ImageServiceTarget> t =
      imageServiceTargetFromRepository(store, secrets, c->project.id, c->record);
  if (!t) return writeError(w, t.error());
  probeDisks(store, fellwick, w, *t, c->record.id);
}

// The one-shot probe: target and login come from the body, no stored repository is read and
// nothing is saved. It lets a host be looked at before a record for it exists.
void handleImageServiceDisks(Frame& f, store::Store& store, const fellwick::Client& fellwick,
                             security::Secrets& secrets, ResponseWriter& w, const Request& r) {
  if (!f.require(w, r, store::kRoleAdmin)) return;
  if (r.method != "POST") return methodNotAllowed(w);
  imageServiceTargetRequest req;
  if (!decode(w, r, req)) return;
  // Has to run between decoding and the target rules. It turns the raw ssh value into the login
  // those rules read; without it a login in the body would be ignored.
  if (Status st = req.finish(); !st) {
    return writeErrorText(w, 400, "invalid json: " + st.error().text());
  }
  Result<ImageServiceTarget> t = imageServiceTargetFromRequest(f, store, secrets, r, req);
  if (!t) return writeError(w, t.error());
  probeDisks(store, fellwick, w, *t, std::nullopt);
}

// ---- install ----

void handleImageServiceRepositoryInstall(Frame& f, store::Store& store, runner::Runner* runner,
                                         const fellwick::Client& fellwick,
                                         const config::Config& cfg, security::Secrets& secrets,
                                         ResponseWriter& w, const Request& r,
                                         const RepositoryScope& scope) {
  // The install goes in stages: check the status, build and validate the options, store a missing
  // administrator password, claim the record, start the task. Checks of the input stand before the
  // claim, so a request refused for its settings leaves the status untouched.
  std::optional<RecordContext> c = recordStart(f, store, w, r, scope.id, "POST");
  if (!c) return;
  // Returns true after it has answered, so the caller just returns. It is used on the first read
  // and again on each re-read in the claim loop, where another request may have started or
  // finished an install meanwhile.
  auto refusedByStatus = [&w](std::string_view status) {
    if (images::imageRepositoryInstalled(status)) {
      writeErrorText(w, 409, "installed image repository cannot be modified or installed again");
      return true;
    }
    // Compared trimmed and without regard to letter case, so a differently written status still
    // blocks a second install.
    if (EqualFoldASCII(TrimASCIISpace(status), kRepoStatusInstalling)) {
      writeErrorText(w, 409, "image repository is already installing");
      return true;
    }
    return false;
  };
  if (refusedByStatus(c->record.status)) return;
  imageRepositoryInstallRequest body;
  if (!decode(w, r, body)) return;
  Result<ImageServiceTarget> t =
      imageServiceTargetFromRepository(store, secrets, c->project.id, c->record);
  if (!t) return writeError(w, t.error());
  Result<std::string> admin_pass = secrets.decrypt(c->record.admin_pass_encrypted);
  // A record without a stored password is not an error: whatever decrypt made of the blank text is
  // replaced by an empty password, and the option rules then fill in the default.
  if (IsBlank(c->record.admin_pass_encrypted)) admin_pass = std::string();
  if (!admin_pass) return writeError(w, admin_pass.error());

  // The cluster, host and login fields of opts stay unset. The target is already resolved, and the
  // option rules read the install settings alone.
  imageServiceInstallRequest opts;
  opts.device = c->record.device;
  opts.mount_dir = c->record.mount_dir;
  opts.listen_host = c->record.listen_host;
  opts.listen_port = c->record.listen_port;
  opts.admin_pass = *admin_pass;
  opts.data_volume = c->record.data_volume;
  opts.format = body.format;
  opts.confirmation = body.confirmation;
  // The stored settings pass the same rules as a request's. The confirmation is compared here too,
  // against the device of the record.
  Result<fellwick::ImageServiceInstallOptions> o =
      imageServiceInstallOptionsFromRequest(opts, t->target, defaultAdminPassword(cfg));
  if (!o) return writeError(w, 400, o.error());
  // Must come before the claim: a record set to installing with no runner would have no task to
  // move it on.
  if (!runnerAvailable(runner, w)) return;

  store::ImageRepository rec = std::move(c->record);
  // The claim: the status read is swapped for installing only while it is
  // still the stored one, so of two installs exactly one gets here.
  bool claimed = false;
  // Each pass stores a missing password and then tries the swap. If the status moved in between,
  // the record is read again and the next pass swaps from the new status. For example, a record
  // read as draft that has since become failed is missed on the first pass and claimed on the
  // second.
  for (int attempt = 0; attempt < kInstallClaimAttempts && !claimed; ++attempt) {
    Result<store::ImageRepository> ensured =
        ensureImageRepositoryAdminPassword(store, secrets, rec, o->admin_pass);
    // A conflict means the status changed before the password could be saved. That is the case the
    // loop exists for, so it leads to a re-read; other errors end the request.
    if (!ensured && ensured.error().kind != ErrorKind::conflict) {
      return writeError(w, ensured.error());
    }
    if (ensured) {
      rec = std::move(*ensured);
      // The swap changes the stored row, while rec.status keeps the status from before the claim.
      // The rollback after a failed start needs that value.
      Result<bool> swapped = store.imageRepositories().SwapImageRepositoryStatus(
          c->project.id, rec.id, rec.status, kRepoStatusInstalling, std::nullopt);
      if (!swapped) return writeError(w, swapped.error());
      claimed = *swapped;
      if (claimed) break;
    }
    Result<store::ImageRepository> again =
        store.imageRepositories().GetImageRepository(c->project.id, rec.id);
    if (!again) return writeError(w, 404, again.error());
    rec = std::move(*again);
    if (refusedByStatus(rec.status)) return;
  }
  // Reached when the status moved under every attempt without showing an installed or installing
  // record on a re-read.
  if (!claimed) return writeErrorText(w, 409, "image repository is already installing");

  // The completion can run long after this handler has returned, so it holds plain copies of the
  // ids and nothing of the request. The store and the runner must outlive the task.
  const int64_t project_id = c->project.id;
  const int64_t repo_id = rec.id;
  // Only the status belongs to the completion: a row changed meanwhile keeps
  // its other fields, and a row that is gone, or that left installing, is not
  // written. Persist retries the write and logs on the task what stayed
  // unsaved. The runner is the one that runs the task, so it is there when
  // the completion is called.
  runner::DoneFunc done = [&store, runner, project_id, repo_id](int64_t task_id, bool ok) {
    // Persist retries the write and logs on the task what stayed unsaved.
    (void)runner->Persist(task_id, "image repository status", [&] {
      // The time is taken inside the callback, so a retried write carries the time of that try. A
      // failed install passes no time.
      return ok ? store.imageRepositories().SwapImageRepositoryStatus(
                      project_id, repo_id, kRepoStatusInstalling, kRepoStatusInstalled, NowUTC())
                : store.imageRepositories().SwapImageRepositoryStatus(
                      project_id, repo_id, kRepoStatusInstalling, kRepoStatusInstallFailed,
                      std::nullopt);
    });
  };
  std::vector<runner::Step> steps =
      clientFor(store, fellwick, *t).InstallImageService(t->target, *o);
  Result<store::Task> task =
      runner->StartForProjectCluster(kTaskInstallImageService, t->cluster.project_id, t->cluster.id,
                                     c->user.username, std::move(steps), done);
  // With no task to finish, the record would stay in installing, a status that blocks both changes
  // and further installs.
  if (!task) {
    // Put back what this request wrote, and only that.
    (void)store.imageRepositories().SwapImageRepositoryStatus(
        project_id, repo_id, kRepoStatusInstalling, rec.status, std::nullopt);
    return writeRunnerError(w, task.error());
  }
  // 202, because the install has just been started. The client follows the returned task to learn
  // how it ends.
  writeJSON(w, 202, store::toJSON(*task));
}

void handleImageServiceInstall(Frame& f, store::Store& store, runner::Runner* runner,
                               const fellwick::Client& fellwick, const config::Config& cfg,
                               security::Secrets& secrets, ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = f.require(w, r, store::kRoleAdmin);
  if (!user) return;
  if (r.method != "POST") return methodNotAllowed(w);
  imageServiceInstallRequest req;
  if (!decode(w, r, req)) return;
  if (Status st = req.finish(); !st) {
    return writeErrorText(w, 400, "invalid json: " + st.error().text());
  }
  Result<ImageServiceTarget> t = imageServiceTargetFromRequest(f, store, secrets, r, req);
  if (!t) return writeError(w, t.error());
  Result<fellwick::ImageServiceInstallOptions> o =
      imageServiceInstallOptionsFromRequest(req, t->target, defaultAdminPassword(cfg));
  if (!o) return writeError(w, 400, o.error());
  if (!runnerAvailable(runner, w)) return;
  // No completion is passed, since there is no record whose status would have to follow. The
  // outcome shows on the task alone.
  Result<store::Task> task = runner->StartForProjectCluster(
      kTaskInstallImageService, t->cluster.project_id, t->cluster.id, user->username,
      clientFor(store, fellwick, *t).InstallImageService(t->target, *o));
  if (!task) return writeRunnerError(w, task.error());
  writeJSON(w, 202, store::toJSON(*task));
}

// ---- services ----

void handleImageServiceRepositoryServices(Frame& f, store::Store& store,
                                          const fellwick::Client& fellwick,
                                          security::Secrets& secrets, ResponseWriter& w,
                                          const Request& r, const RepositoryScope& scope) {
  std::optional<RecordContext> c = recordStart(f, store, w, r, scope.id, "POST");
  if (!c) return;
  if (!images::imageRepositoryInstalled(c->record.status)) {
    return writeErrorText(w, 409, "image repository must be installed before viewing services");
  }
  Result<ImageServiceTarget> t =
      imageServiceTargetFromRepository(store, secrets, c->project.id, c->record);
  if (!t) return writeError(w, t.error());
  // The fallback directory is built without a doubled slash: "/data/" gives "/data/solvane" and
  // "/" gives "/solvane". This matches what the record builder stores in solvane_dir.
  std::string mount = c->record.mount_dir;
  while (!mount.empty() && mount.back() == '/') mount.pop_back();
  const std::string dir = images::cleanRemoteAbsPath(c->record.solvane_dir, mount + "/solvane");
  if (dir.empty()) return writeErrorText(w, 400, "solvane_dir is invalid");
  const std::string command = fellwick::imageServiceServicesCommand(dir);
  const runner::Step step = clientFor(store, fellwick, *t).TerminalStep(t->target, command);
  const TimedRun run = runTimed(w, step, kImageServiceServicesLimit);
  // A command that ran and failed is still a result to show: its exit code and both streams go to
  // the client with status 200.
  json::object o{{"repository_id", c->record.id},     {"command", command},
                 {"stdout", run.result.stdout_text},  {"stderr", run.result.stderr_text},
                 {"exit_code", run.result.exit_code}, {"duration_ms", run.duration_ms}};
  json::SortKeys(o);
  writeJSON(w, failedWithoutExitCode(run.result) ? 500 : 200, o);
}

// ---- images ----

void handleImageServiceRepositoryImages(Frame& f, store::Store& store,
                                        const fellwick::Client& fellwick, const config::Config& cfg,
                                        security::Secrets& secrets, ResponseWriter& w,
                                        const Request& r, const RepositoryScope& scope) {
  std::optional<RecordContext> c = recordStart(f, store, w, r, scope.id, "POST");
  if (!c) return;
  if (!images::imageRepositoryInstalled(c->record.status)) {
    return writeErrorText(w, 409, "image repository must be installed before viewing images");
  }
  // The record is moved into the call, which may store a default password on it. From here on the
  // current record is the one in pw, and c->record must not be read.
  Result<AdminPasswordForCopy> pw =
      imageRepositoryAdminPasswordForCopy(store, cfg, secrets, std::move(c->record));
  if (!pw) return writeError(w, pw.error());
  if (IsBlank(pw->password)) {
    return writeErrorText(w, 400, "image repository admin password is required");
  }
  const store::ImageRepository& rec = pw->record;
  Result<ImageServiceTarget> t =
      imageServiceTargetFromRepository(store, secrets, c->project.id, rec);
  if (!t) return writeError(w, t.error());
  const std::string registry = images::imageRepositoryRegistry(rec);
  if (registry.empty()) {
    return writeErrorText(w, 400, "image repository listen address is invalid");
  }
  const std::string script = fellwick::imageRepositoryImagesCommand(registry, kRegistryAdminUser);
  // The password travels beside the script as a separate argument of the step, so it is not part
  // of the script text.
  runner::Step step =
      clientFor(store, fellwick, *t).TerminalStep(t->target, script, {pw->password});
  // Both spellings are masked. A password with a single quote in it reads differently once quoted
  // for the shell, so masking the plain form alone would miss the quoted one.
  fellwick::maskStepSecrets(step, {pw->password, fellwick::shellQuoteAlways(pw->password)});
  const TimedRun run = runTimed(w, step, kImageServiceImagesLimit);

  json::object o{{"repository_id", rec.id},           {"registry", registry},
                 {"project", kRegistryProject},       {"command", kImagesCommandText},
                 {"stdout", run.result.stdout_text},  {"stderr", run.result.stderr_text},
                 {"exit_code", run.result.exit_code}, {"duration_ms", run.duration_ms}};
  // The script's JSON line is merged into the answer when it parses to an object. Otherwise stdout
  // stays as printed and the image list below is empty.
  const std::string line = images::lastJSONLine(run.result.stdout_text);
  if (!line.empty()) {
    boost::system::error_code ec;
    json::value v = boost::json::parse(line, ec);
    if (!ec && v.is_object()) {
      // Keys printed by the script replace the ones set above, except stdout, which is written
      // again afterwards.
      for (const auto& kv : v.as_object()) o[kv.key()] = kv.value();
      std::string_view out = TrimASCIISpace(run.result.stdout_text);
      // The result line is cut off so that the client does not get it twice: "login ok" followed
      // by the JSON line leaves "login ok".
      if (out.ends_with(line)) out.remove_suffix(line.size());
      o["stdout"] = std::string(TrimASCIISpace(out));
    }
  }
  // Clients can rely on the key being there, also after a failed run.
  if (!o.contains("images")) o["images"] = json::array();
  const bool failed = failedWithoutExitCode(run.result);
  // A run that could not start has usually printed nothing, so the runner's error stands in for
  // stderr. Reading it is allowed because failed implies that an error is present.
  if (failed && IsBlank(run.result.stderr_text)) o["stderr"] = run.result.error->text();
  json::SortKeys(o);
  writeJSON(w, failed ? 500 : 200, o);
}

// ---- terminal ----

void handleImageServiceRepositoryTerminalWS(Frame& f, store::Store& store,
                                            const fellwick::Client& fellwick,
                                            security::Secrets& secrets, ResponseWriter& w,
                                            const Request& r, const RepositoryScope& scope) {
  // GET, because a WebSocket handshake is a GET request. The checks down to the target must all
  // come before the upgrade, as an ordinary error answer can no longer be sent after it.
  std::optional<RecordContext> c = recordStart(f, store, w, r, scope.id, "GET");
  if (!c) return;
  if (!images::imageRepositoryInstalled(c->record.status)) {
    return writeErrorText(w, 409, "image repository must be installed before opening terminal");
  }
  Result<ImageServiceTarget> t =
      imageServiceTargetFromRepository(store, secrets, c->project.id, c->record);
  if (!t) return writeError(w, t.error());
  // The callback below refers to this local step, so the step has to live until the callback is
  // done.
  const runner::Step step = clientFor(store, fellwick, *t).TerminalSessionStep(t->target);
  // The session ends with the browser's connection or the process; the
  // reply's client watch does not survive the upgrade.
  (void)terminalWSUpgrader.Upgrade(w, r, [&step](std::shared_ptr<http::WebSocket> conn) {
    // A default stop token has no source behind it and therefore never asks the session to stop.
    runner::runTerminalWebSocket(std::stop_token{}, std::move(conn), step);
  });
}

}  // namespace tarsen::api
