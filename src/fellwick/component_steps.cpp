// Component activation: each catalog component maps to one installer-tool
// command (two for the monitor with its database), run from the component
// directory on the maintenance node after it and the installer container
// were made ready.

#include <string>
#include <utility>

#include "fellwick/client.hpp"
#include "fellwick/command.hpp"
#include "fellwick/scripts.hpp"
#include "fellwick/shell_blocks.hpp"
#include "fellwick/steps.hpp"
#include "platform/strings.hpp"

namespace tarsen::fellwick {
namespace {

// Turns a component's options into one or two commands, each with its arguments, environment
// entries and values to mask, and then into steps in the same order. ActivateComponent picks the
// commands by name and hands each to componentScriptStep, which falls back to componentStep when
// there is no activation script. That fallback yields a remote shell script if a maintenance host
// is set, and otherwise a plain step with a directory, environment and argument list.
constexpr int64_t kDefaultHAMIGPUSplit = 4;
constexpr int64_t kDefaultHAMIMemSplit = 1;
constexpr int64_t kDefaultMinioSize = 1024;

// Adds flag and value as a pair or not at all, so a blank value never leaves a flag that would
// swallow the next argument.
void appendIfSet(std::vector<std::string>& args, std::string_view flag, const std::string& value) {
  if (IsBlank(value)) return;
  args.emplace_back(flag);
  args.push_back(value);
}

// The env entries are NAME=value texts. A sensitive value placed in args or env must be listed in
// secrets as well, since masking works from that list.
struct ComponentCommand {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<std::string> secrets;
};

ComponentCommand pintorCommand(const ComponentOptions& o) {
  ComponentCommand c{"Install InfluxDB", {"./brandle", "install-pintor"}, {}, {}};
  if (!o.db_data.empty()) c.env.push_back("DB_DATA=" + o.db_data);
  return c;
}

}  // namespace

Result<std::vector<Step>> Client::ActivateComponent(const ComponentOptions& o) const {
  ScriptData data = componentScriptData(o);
  std::vector<ComponentCommand> commands;
  const std::string& name = o.name;
  if (name == "osc") {
    commands.push_back({"Activate object storage CSI", {"./brandle", "activate-osc"}, {}, {}});
  } else if (name == "rdma") {
    commands.push_back({"Activate RDMA", {"./brandle", "activate-rdma", o.rdma_mode}, {}, {}});
  } else if (name == "tools") {
    commands.push_back({"Activate tools", {"./brandle", "activate-tools"}, {}, {}});
  } else if (name == "pintor") {
    commands.push_back(pintorCommand(o));
  } else if (name == "monitor") {
    // Queued ahead of the monitor, so the database step comes first in the result.
    if (o.install_db) commands.push_back(pintorCommand(o));
    // The database address may carry credentials of its own: masked like the token.
    ComponentCommand c{
        "Activate monitor", {"./brandle", "activate-monitor"}, {}, {o.db_token, o.db_conn}};
    appendIfSet(c.args, "--xpu-mode", o.xpu_mode);
    appendIfSet(c.args, "--db-influx-conn", o.db_conn);
    appendIfSet(c.args, "--db-influx-token", o.db_token);
    if (o.server_port > 0) {
      c.args.emplace_back("--server-port");
      c.args.push_back(std::to_string(o.server_port));
    }
    commands.push_back(std::move(c));
  } else if (name == "grimhaven") {
    // Only zero selects the default: 0 gives MINIO_SIZE=1024, while 2048 is passed on as it is.
    const int64_t size = o.minio_size == 0 ? kDefaultMinioSize : o.minio_size;
    ComponentCommand c{"Install object store", {"./brandle", "install-grimhaven"}, {}, {}};
    c.env.push_back("MINIO_SIZE=" + std::to_string(size));
    if (!o.minio_path.empty()) c.env.push_back("MINIO_PATH=" + o.minio_path);
    // The resolved size goes into the script data as well as the environment, so a script reading
    // either sees the same number.
    data[std::string(data_key::kMinioSize)] = std::to_string(size);
    commands.push_back(std::move(c));
  } else if (name == "k8s-monitor") {
    // The hami case must stay ahead of the general device-plugin branch, which would otherwise
    // take it and pass "hami" to activate-kdp.
    commands.push_back(
        {"Activate Kubernetes monitor", {"./brandle", "activate-k8s-monitor"}, {}, {}});
  } else if (name == "device-plugin" && o.variant == "hami") {
    // Each split falls back by itself: 0 and 2 give the arguments 4 and 2.
    const int64_t gpu = o.hami_gpu_split == 0 ? kDefaultHAMIGPUSplit : o.hami_gpu_split;
    const int64_t mem = o.hami_mem_split == 0 ? kDefaultHAMIMemSplit : o.hami_mem_split;
    commands.push_back(
        {"Activate HAMi",
         {"bash", "device-plugin/hami2.4.2/install", std::to_string(gpu), std::to_string(mem)},
         {},
         {}});
    data[std::string(data_key::kHAMIGPUSplit)] = std::to_string(gpu);
    data[std::string(data_key::kHAMIMemSplit)] = std::to_string(mem);
  } else if (name == "device-plugin") {
    commands.push_back(
        {"Activate device plugin", {"./brandle", "activate-kdp", o.variant}, {}, {}});
  } else if (name == "jupyterlab-proxy") {
    // The cluster connection string grants access to the cluster: masked.
    ComponentCommand c{
        "Activate JupyterLab proxy", {"./brandle", "activate-jupy-proxy"}, {}, {o.kube_conn}};
    if (!o.kube_conn.empty()) c.env.push_back("KUBE_CONN=" + o.kube_conn);
    if (o.proxy_port > 0) c.env.push_back("PROXY_PORT=" + std::to_string(o.proxy_port));
    commands.push_back(std::move(c));
  } else {
    return Err("unsupported component " + GoQuote(name), ErrorKind::invalid);
  }

  std::vector<Step> steps;
  for (ComponentCommand& c : commands) {
    // Passes a copy of data, so the command entries added for one step don't reach the next.
    steps.push_back(componentScriptStep(c.name, c.args, c.env, data, c.secrets));
  }
  return steps;
}

Step Client::componentStep(std::string_view name, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env) const {
  std::vector<std::string> env = {std::string(kDockerExecTTYEnv)};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  if (hasMaintenanceHost()) {
    const bool non_root = sshLoginUser(maintenance->ssh) != "root";
    // With set -e at the top, a failing preparation command ends the script before activation. The
    // assignments share the last line with the command and so apply to it alone, as in
    // MINIO_SIZE=1024 ./brandle install-grimhaven.
    std::string script = "set -e\n" + ensureEtcFellwickScript() + "\n" +
                         nonRootAnsibleConfigScript(non_root) + "\n" +
                         maintenanceDockerBootstrapScript() + "\n" +
                         std::string(shell_block::kComponentEnvironment) + "\n" +
                         envAssignments(env) + " " + shellJoin(args);
    return remoteStep(name, script);
  }
  Step st;
  st.name = std::string(name);
  st.dir = dir;
  st.env = env;
  st.args = args;
  // Built without the secrets list, which componentScriptStep adds once this step is returned.
  st.redacted = RedactedCommand(args, env);
  return st;
}

}  // namespace tarsen::fellwick
