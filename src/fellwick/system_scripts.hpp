// The installer driver's built-in texts for the system scripts: the template
// a step renders when the stored script of its key is blank. Each is a
// template over the same data as the stored script; the node probe and the
// passwordless-SSH bootstrap are the seeded texts themselves, the others are
// the driver's compact forms. Pure constant data, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarsen::fellwick {

// Built-in templates by system-script key; empty for keys whose fallback is
// not a script (install, delete, destroy and the components use the plain
// installer step; the terminal proxy runs the command itself).
std::string_view builtinSystemScript(std::string_view key);

// The text as a template that renders to exactly that text: every "{{" is
// written as the constant action {{"{{"}}. For built-in texts assembled from
// values (a typed command, a directory) that must not be read as actions.
std::string templateLiteral(std::string_view text);

}  // namespace tarsen::fellwick
