/*
 * Turns stored shell templates and tool arguments into the text or Step that runs on this machine
 * or on the maintenance node. A scripted step first looks up its template, then adds its own keys
 * to the caller's data, and rendering lays that data over the common cluster keys. Having a
 * maintenance host decides both which directories the scripts see and whether a local or a remote
 * Step comes back. Rendering problems do not reach the caller as errors: they become a script that
 * fails when it runs.
 */
#include "fellwick/scripts.hpp"

#include <utility>

#include "fellwick/command.hpp"
#include "platform/strings.hpp"

namespace tarsen::fellwick {
namespace {

void putQuoted(ScriptData& data, std::string_view key, std::string_view raw_key,
               std::string_view value) {
  data[std::string(key)] = shellQuote(value);
  data[std::string(raw_key)] = std::string(value);
}

}  // namespace

// The whole message is quoted as one word, so quotes, dollar signs or line breaks in the template
// error are printed and not interpreted by the shell.
std::string scriptRenderError(std::string_view key, std::string_view error) {
  std::string message = "ERROR: system script ";
  message += key;
  message += " template render failed: ";
  message += error;
  return "echo " + shellQuote(message) + " >&2\nexit 2";
}

// For example, "/srv/pkg/inst//" is cut to "/srv/pkg/inst" and gives "/srv/pkg".
std::string remoteInstallerParent(std::string_view installer_dir) {
  while (!installer_dir.empty() && installer_dir.back() == '/') installer_dir.remove_suffix(1);
  std::string parent = pathDir(installer_dir);
  if (parent == "." || parent.empty()) return "/opt/tarsen";
  return parent;
}

ScriptData componentScriptData(const ComponentOptions& o) {
  namespace k = data_key;
  ScriptData d;
  putQuoted(d, k::kComponentName, k::kComponentNameRaw, o.name);
  putQuoted(d, k::kComponentVariant, k::kComponentVariantRaw, o.variant);
  putQuoted(d, k::kXPUMode, k::kXPUModeRaw, o.xpu_mode);
  putQuoted(d, k::kDBConn, k::kDBConnRaw, o.db_conn);
  putQuoted(d, k::kDBToken, k::kDBTokenRaw, o.db_token);
  putQuoted(d, k::kDBData, k::kDBDataRaw, o.db_data);
  // Decimal text holds nothing the shell would split or expand, so numbers get a single key
  // without a Raw twin.
  d[std::string(k::kServerPort)] = std::to_string(o.server_port);
  putQuoted(d, k::kKubeConn, k::kKubeConnRaw, o.kube_conn);
  d[std::string(k::kProxyPort)] = std::to_string(o.proxy_port);
  putQuoted(d, k::kRDMAMode, k::kRDMAModeRaw, o.rdma_mode);
  d[std::string(k::kHAMIGPUSplit)] = std::to_string(o.hami_gpu_split);
  d[std::string(k::kHAMIMemSplit)] = std::to_string(o.hami_mem_split);
  d[std::string(k::kMinioSize)] = std::to_string(o.minio_size);
  putQuoted(d, k::kMinioPath, k::kMinioPathRaw, o.minio_path);
  return d;
}

// A missing map, an unknown key and a template of nothing but white space all give the empty
// string, which callers take as "no stored template".
std::string Client::systemScript(std::string_view key) const {
  if (!scripts) return "";
  auto it = scripts->find(std::string(key));
  if (it == scripts->end()) return "";
  return std::string(TrimASCIISpace(it->second));
}

std::string Client::fellwickDirForScript() const {
  return hasMaintenanceHost() ? remoteFellwickDir() : dir;
}

// With a maintenance host this is the fixed component directory, not the remote tool directory;
// locally both are the same dir.
std::string Client::componentFellwickDirForScript() const {
  return hasMaintenanceHost() ? std::string(kComponentFellwickDir) : dir;
}

ScriptData Client::commonScriptData() const {
  namespace k = data_key;
  ScriptData d;
  putQuoted(d, k::kClusterName, k::kClusterNameRaw, cluster_name);
  putQuoted(d, k::kFellwickDir, k::kFellwickDirRaw, fellwickDirForScript());
  putQuoted(d, k::kComponentFellwickDir, k::kComponentFellwickDirRaw,
            componentFellwickDirForScript());
  const std::string installer = remoteInstallerDir();
  putQuoted(d, k::kRemoteInstallerDir, k::kRemoteInstallerDirRaw, installer);
  // The parent is taken from the unquoted path and quoted afterwards, since quote characters would
  // become part of the path being cut.
  d[std::string(k::kRemoteInstallerParent)] = shellQuote(remoteInstallerParent(installer));
  d[std::string(k::kMaintenanceHost)] =
      shellQuote(maintenance ? TrimASCIISpace(maintenance->host) : std::string_view());
  d[std::string(k::kMaintenanceSSHUser)] =
      maintenance && !maintenance->ssh.user.empty() ? maintenance->ssh.user : "root";
  return d;
}

std::string Client::renderSystemScript(std::string_view key, std::string_view fallback,
                                       const ScriptData& data) const {
  std::string text = systemScript(key);
  if (text.empty()) text = std::string(fallback);
  if (text.empty()) return "";
  ScriptData merged = commonScriptData();
  // Step data goes in last, so it wins over a common key of the same name.
  for (const auto& [k, v] : data) merged[k] = v;
  Result<std::string> rendered = RenderTextTemplate(key, text, merged);
  if (!rendered) return scriptRenderError(key, rendered.error().message);
  return std::move(*rendered);
}

Step Client::step(std::string_view name, const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_env) const {
  std::vector<std::string> env = {std::string(kDockerExecTTYEnv)};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  if (hasMaintenanceHost()) {
    // The directory and environment travel inside the command text here, while a local step
    // carries them in its fields. The && keeps the tool from running in the wrong directory when
    // cd fails.
    return remoteStep(name, "cd " + shellQuote(remoteFellwickDir()) + " && " + envAssignments(env) +
                                " " + shellJoin(args));
  }
  Step st;
  st.name = std::string(name);
  st.dir = dir;
  st.env = env;
  st.args = args;
  st.redacted = RedactedCommand(args, env);
  return st;
}

Step Client::brandleScriptStep(std::string_view name, std::string_view key,
                               const std::vector<std::string>& args, std::optional<ScriptData> data,
                               const std::vector<std::string>& extra_env,
                               const std::vector<std::string>& secrets) const {
  // Without a stored template the tool is called directly, with the same arguments and
  // environment.
  if (systemScript(key).empty()) return addStepSecrets(step(name, args, extra_env), secrets);

  namespace k = data_key;
  std::vector<std::string> env = {std::string(kDockerExecTTYEnv)};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  ScriptData d = data ? std::move(*data) : ScriptData{};
  d[std::string(k::kEnvAssignments)] = envAssignments(env);
  d[std::string(k::kBrandleCommand)] = shellJoin(args);
  // With args {"./tool", "add", "c1", "n1"}, the binary is ./tool, the action is add and the
  // remaining arguments are c1 and n1. With fewer than two arguments, action and arguments are not
  // set here.
  if (!args.empty()) d[std::string(k::kBrandleBinary)] = shellQuote(args[0]);
  if (args.size() >= 2) {
    d[std::string(k::kBrandleAction)] = shellQuote(args[1]);
    d[std::string(k::kBrandleArgs)] =
        shellJoin(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  // The empty fallback is enough because a stored template was found above.
  std::string script = renderSystemScript(key, "", d);

  if (!hasMaintenanceHost()) {
    Step st;
    st.name = std::string(name);
    st.dir = dir;
    st.env = env;
    st.args = {"sh", "-c", script};
    st.redacted = redactedWithSecrets(st.args, st.env, secrets);
    st.secrets = cleanSecrets(secrets);
    return st;
  }
  // Unlike step(), nothing is put before the script here: the template itself has to change
  // directory and place the environment assignments.
  return addStepSecrets(remoteStep(name, script), secrets);
}

}  // namespace tarsen::fellwick
