// componentScriptStep stands apart from scripts.cpp because its fallback,
// componentStep, belongs with the component operations.
#include <utility>

#include "fellwick/command.hpp"
#include "fellwick/scripts.hpp"

namespace tarsen::fellwick {

// Builds the step for one component command: from the activation script when that script is not
// empty, otherwise from componentStep, which gets no script data. Both paths carry the secrets
// along for masking.
Step Client::componentScriptStep(std::string_view name, const std::vector<std::string>& args,
                                 const std::vector<std::string>& extra_env,
                                 std::optional<ScriptData> data,
                                 const std::vector<std::string>& secrets) const {
  if (systemScript(script_key::kActivateComponentsBrandle).empty()) {
    return addStepSecrets(componentStep(name, args, extra_env), secrets);
  }
  ScriptData d = data ? std::move(*data) : ScriptData{};
  // Written after the caller's data is taken over, so these two entries replace any it held under
  // the same keys.
  d[std::string(data_key::kComponentCommand)] = shellJoin(args);
  d[std::string(data_key::kComponentEnvAssignments)] = envAssignments(extra_env);
  return brandleScriptStep(name, script_key::kActivateComponentsBrandle, args, std::move(d),
                           extra_env, secrets);
}

}  // namespace tarsen::fellwick
