#include "api/components.hpp"

#include <optional>
#include <utility>

#include "api/catalog.hpp"
#include "api/tasks.hpp"
#include "cluster/maintenance.hpp"
#include "runner/runner.hpp"
#include "security/secrets.hpp"
#include "store/clusters.hpp"
#include "store/projects.hpp"
#include "store/tasks.hpp"

namespace tarsen::api {

namespace {

constexpr std::string_view kNoRunner = "task runner is not available";

// The options as they are kept with the component row: everything the
// operator chose except the database token, which is never written down.
std::string storedComponentOptions(fellwick::ComponentOptions options) {
  options.db_token.clear();
  return json::Write(fellwick::toJSON(options));
}

// Runs on the task thread after the request has ended. The cluster is read
// again by id: a cluster removed meanwhile gets no component row (ids are
// never reused, so a cluster registered again under the name is not touched).
// The runner is the one that runs the task, so it is there when this is called.
runner::DoneFunc activationCompletion(store::Store& store, runner::Runner* task_runner,
                                      int64_t cluster_id, std::string name, std::string variant,
                                      std::string stored) {
  return [&store, task_runner, cluster_id, name = std::move(name), variant = std::move(variant),
          stored = std::move(stored)](int64_t task_id, bool ok) {
    // Persist retries both and logs on the task what stayed unsaved.
    if (!task_runner->Persist(task_id, "component status",
                              [&] { return store.clusters().GetClusterByID(cluster_id); })) {
      return;
    }
    store::Component row;
    row.cluster_id = cluster_id;
    row.name = name;
    row.variant = variant;
    row.status = std::string(ok ? kComponentActive : kComponentFailed);
    row.config_json = stored;
    // Persist retries the write and logs on the task what stayed unsaved.
    (void)task_runner->Persist(task_id, "component status",
                               [&] { return store.clusters().UpsertComponent(row); });
  };
}

}  // namespace

void startComponentActivation(store::Store& store, runner::Runner* runner, ResponseWriter& w,
                              const Request& r, const store::User& user,
                              const store::Project& project, const store::Cluster& cluster,
                              const std::string& name, const ActivationClientFn& make_client,
                              bool prepare) {
  fellwick::ComponentOptions options;
  if (!decodeRecord(w, r, options)) return;
  if (Status st = checkComponentOptionsBounds(options); !st) return writeError(w, 400, st.error());
  options.name = name;

  Result<std::vector<store::Component>> stored = store.clusters().ListComponents(cluster.id);
  if (!stored) {
    writeError(w, stored.error());
    return;
  }
  if (Status st = validateComponentActivation(name, *stored); !st) {
    writeError(w, 409, st.error());
    return;
  }
  Result<fellwick::Client> client = make_client();
  if (!client) {
    writeError(w, client.error());
    return;
  }
  Result<std::vector<runner::Step>> activation = client->ActivateComponent(options);
  if (!activation) {
    writeError(w, activation.error());
    return;
  }
  std::vector<runner::Step> steps;
  if (prepare) steps = client->PrepareMaintenance();
  for (runner::Step& st : *activation) steps.push_back(std::move(st));

  if (runner == nullptr) {
    writeErrorText(w, 500, kNoRunner);
    return;
  }
  Result<store::Task> task = runner->StartForProjectCluster(
      std::string(kTaskActivatePrefix) + name, project.id, cluster.id, user.username,
      std::move(steps),
      activationCompletion(store, runner, cluster.id, name, options.variant,
                           storedComponentOptions(options)));
  if (!task) {
    writeRunnerError(w, task.error());
    return;
  }
  writeJSON(w, 202, store::toJSON(*task));
}

void handleClusterComponentByKey(store::Store& store, runner::Runner* runner,
                                 const fellwick::Client& fellwick, security::Secrets& secrets,
                                 ResponseWriter& w, const Request& r, const ClusterScope& scope) {
  // The maintenance login is opened only after the body and the
  // prerequisites passed, so a refusal names the first real problem.
  auto make_client = [&store, &fellwick, &secrets, &scope]() -> Result<fellwick::Client> {
    TRY_ASSIGN(fellwick::MaintenanceNode m,
               cluster::maintenanceFromCluster(secrets, scope.cluster));
    return cluster::fellwickWithSystemScripts(store, fellwick)
        .ForCluster(scope.cluster.name, std::move(m));
  };
  startComponentActivation(store, runner, w, r, scope.user, scope.project, scope.cluster,
                           scope.component, make_client, /*prepare=*/true);
}

}  // namespace tarsen::api
