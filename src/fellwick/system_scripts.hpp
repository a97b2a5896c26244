// The fourteen system scripts as this build ships them: their keys, names,
// overviews and descriptions in Chinese and English, and their shell
// templates, which the store seeds into every database (main.cpp hands it
// this table); and the driver's built-in texts, the template a step renders
// when the stored script of its key is blank. The node probe and the
// passwordless-SSH bootstrap fall back on their seeded texts, the others on
// the driver's compact forms. Pure constant data, safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tarsen::fellwick {

struct SystemScriptText {
  std::string_view key;
  std::string_view name;
  std::string_view overview_zh;
  std::string_view overview_en;
  std::string_view description_zh;
  std::string_view description_en;
  std::string_view content;  // template text; the seeded default content equals it
};

// The fourteen scripts in seeding order (which is also their row order on a
// new database). The texts are static: views of them stay valid for the
// whole process.
std::span<const SystemScriptText> SystemScriptTexts();

// The script with this key, or nullptr.
const SystemScriptText* FindSystemScriptText(std::string_view key);

// Built-in templates by system-script key; empty for keys whose fallback is
// not a script (install, delete, destroy and the components use the plain
// installer step; the terminal proxy runs the command itself).
std::string_view builtinSystemScript(std::string_view key);

// The text as a template that renders to exactly that text: every "{{" is
// written as the constant action {{"{{"}}. For built-in texts assembled from
// values (a typed command, a directory) that must not be read as actions.
std::string templateLiteral(std::string_view text);

}  // namespace tarsen::fellwick
