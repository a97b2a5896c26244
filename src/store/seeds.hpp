// The rows that must exist from the first start, and their upgrade rules: the
// default project, the system defaults row, the two dictionary configurations
// and the system scripts. Migrate runs each routine at its place on every
// open; DefaultProject also runs ensureDefaultProject. Each returns the
// engine's error unchanged.
#pragma once

#include "platform/error.hpp"

namespace tarsen::store {

class Store;

// Inserts the default project unless a project with uid "default" exists.
Status ensureDefaultProject(Store& store);
// Creates the system defaults row and refills its blank values.
Status ensureDefaultSystemDefaults(Store& store);
// Creates or upgrades the built-in dictionary configurations.
Status ensureDefaultDictionaryConfigs(Store& store);
// Upserts the built-in system scripts.
Status ensureDefaultSystemScripts(Store& store);

}  // namespace tarsen::store
