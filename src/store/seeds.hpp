// The rows that must exist from the first start, and their upgrade rules: the
// default project, the system defaults row, the two dictionary configurations
// and the system scripts of the opener's table. Migrate runs each routine at
// its place on every open; DefaultProject also runs ensureDefaultProject. Each
// returns the engine's error unchanged; rows written before a failure stay. Each
// runs on the writer connection it is given, whose lock the caller holds.
//
// Upgrade rule of the dictionaries and scripts: a value the operator never
// changed (or left blank) follows the built-in value of the running build; an
// edited one stays, and the new built-in value is kept beside it as the
// default. Names, overviews, descriptions and the system flag always follow
// the build.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "store/seed_scripts.hpp"

namespace tarsen::store {

class Db;

// Dictionary keys of the seeded configurations.
inline constexpr std::string_view kNodeCheckRequirementsKey = "node_check_requirements";
inline constexpr std::string_view kAICardCatalogKey = "ai_card_catalog";

// Inserts the default project unless a project with uid "default" exists.
Status ensureDefaultProject(Db& db);
// Creates the system defaults row and refills its blank values.
Status ensureDefaultSystemDefaults(Db& db);
// Creates or upgrades the built-in dictionary configurations.
Status ensureDefaultDictionaryConfigs(Db& db);
// Upserts the given system scripts, in order; an empty table writes nothing.
Status ensureDefaultSystemScripts(Db& db, SystemScriptSeedTable seeds);

// The built-in node check requirements, as the dictionary stores them.
std::string_view defaultNodeCheckRequirementsJSON();

// The built-in AI card catalog: {"accelerators": <the configuration's default
// card list>} written with two-space indentation.
std::string defaultAICardCatalogJSON();

// Whether a stored dictionary value is to be replaced by `next_default`: a
// blank value, a catalog of an older build, a value equal (as JSON) to the
// previous default, or one equal to the next default.
bool shouldUpgradeDefaultJSON(std::string_view value, std::string_view previous_default,
                              std::string_view next_default);

// Whether the text is an AI card catalog written by an older build.
bool looksLikeLegacyAICardCatalog(std::string_view text);

// Whether two texts hold the same JSON value: objects compare by keys and
// values in any order, arrays in order, numbers by their literal text (1 and
// 1.0 differ). Text after the first value is ignored; a text that does not
// begin with a readable value is the same as nothing.
bool sameJSON(std::string_view a, std::string_view b);

}  // namespace tarsen::store
