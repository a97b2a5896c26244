// A text-template engine for the subset of Go's text/template that the
// editable system scripts use, rendered against a map of string keys:
//
//   {{.Key}}                       the value of Key; a missing key renders empty
//   {{"text"}} {{`raw`}}           a string constant
//   {{if P}} .. {{else if P}} .. {{else}} .. {{end}}
//                                  P is an operand (true when non-empty) or
//                                  eq A B [C ...] (A equals any of the rest) or
//                                  ne A B; operands are keys or string constants
//   {{/* comment */}}              discarded
//   {{- ...}} {{... -}}            trim the white space (space, tab, CR, LF)
//                                  before / after the action
//
// Everything else (other functions, pipes, variables, range, with, define,
// template, numbers) is an error that names the template, the line and what
// was found. Parsed templates are immutable; Execute may be called from any
// number of threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarsen {

using TemplateData = std::map<std::string, std::string, std::less<>>;

class TextTemplate {
 public:
  // Parses `text`; `name` appears in error messages ("template: <name>:<line>: ...").
  static Result<TextTemplate> Parse(std::string_view name, std::string_view text);

  // Renders the template against `data`.
  Result<std::string> Execute(const TemplateData& data) const;

  struct Node;  // the parse tree; defined in the .cpp

 private:
  std::string name_;
  std::shared_ptr<const Node> root_;
};

// Parse followed by Execute.
Result<std::string> RenderTextTemplate(std::string_view name, std::string_view text,
                                       const TemplateData& data);

}  // namespace tarsen
