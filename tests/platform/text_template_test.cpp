/*
 * Renders small templates and compares the complete output, or the complete error message, with a
 * table row. Both tables run against the same kData, so a row's result depends on its text alone,
 * and the label serves only to name a failing row. The last test instead parses one template and
 * executes it with several data sets. As messages are compared in full, a changed wording or line
 * count in the parser needs the matching rows changed too.
 */
#include "platform/text_template.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tarsen {
namespace {

// "Empty" is present with an empty value, while the keys Nope, A and B used in the tables are
// absent; a row for a missing key needs a name that is not listed here. "Quoted" shows that a
// value's quote marks go out unchanged.
const TemplateData kData = {
    {"Name", "tarsen"}, {"Mode", "online"}, {"Empty", ""}, {"Quoted", "'a b'"}, {"User", "ops"},
};

// The views point at string literals, which live as long as the program, so the constexpr table
// owns no text.
struct RenderCase {
  std::string_view label;
  std::string_view text;
  std::string_view want;
};

// The C++ literal takes away one level of escapes first. `\\t` thus reaches the template as a
// backslash and t, which becomes a tab between double quotes but would stay as it is between
// backquotes. A trim marker removes all blanks and newlines on its side: in "trim both sides of
// if" each `{{-` takes the newline before it and the newline after each action stays, so "set -e",
// "\necho on" and "\ndone" join to "set -e\necho on\ndone". A dash that follows `}}` is plain
// text.
constexpr RenderCase kRenderCases[] = {
    {"plain text", "echo hi\n", "echo hi\n"},
    {"empty", "", ""},
    {"substitution", "name={{.Name}} quoted={{.Quoted}}", "name=tarsen quoted='a b'"},
    {"blanks inside action", "[{{ .Name }}]", "[tarsen]"},
    {"missing key renders empty", "[{{.Nope}}]", "[]"},
    {"string constants", "{{\"a\\tb\\\"c\"}}|{{`r\\n`}}", "a\tb\"c|r\\n"},
    {"unicode escape", "{{\"\\u00e9\\x41\\101\"}}",
     "\xc3\xa9"
     "AA"},
    {"if true", "{{if .Name}}yes{{end}}", "yes"},
    {"if empty is false", "{{if .Empty}}yes{{else}}no{{end}}", "no"},
    {"if missing is false", "{{if .Nope}}yes{{else}}no{{end}}", "no"},
    {"eq", "{{if eq .Mode \"online\"}}on{{else}}off{{end}}", "on"},
    {"eq several, later match", "{{if eq .Mode \"x\" \"y\" \"online\"}}hit{{end}}", "hit"},
    {"eq several, no match", "{{if eq .Mode \"x\" \"y\"}}hit{{else}}miss{{end}}", "miss"},
    {"eq two keys", "{{if eq .Name .Name}}same{{end}}", "same"},
    {"eq missing key against empty", "{{if eq .Nope \"\"}}blank{{end}}", "blank"},
    {"ne", "{{if ne .User \"root\"}}sudo{{end}}", "sudo"},
    {"ne equal", "{{if ne .User \"ops\"}}sudo{{else}}plain{{end}}", "plain"},
    {"print comparison", "{{eq .Mode \"online\"}} {{ne .Mode \"online\"}}", "true false"},
    {"else if chain first",
     "{{if eq .Mode \"online\"}}A{{else if eq .Mode \"offline\"}}B{{else}}C{{end}}", "A"},
    {"else if chain second",
     "{{if eq .Mode \"x\"}}A{{else if eq .Mode \"online\"}}B{{else}}C{{end}}", "B"},
    {"else if chain last", "{{if eq .Mode \"x\"}}A{{else if eq .Mode \"y\"}}B{{else}}C{{end}}",
     "C"},
    {"else if without else", "{{if .Empty}}A{{else if .Empty}}B{{end}}.", "."},
    {"nested if", "{{if .Name}}[{{if eq .User \"root\"}}r{{else}}u{{end}}]{{end}}", "[u]"},
    {"nested inside else", "{{if .Empty}}x{{else}}{{if .Name}}{{.Name}}{{end}}!{{end}}", "tarsen!"},
    {"comment", "a{{/* gone\nover lines */}}b", "ab"},
    {"comment with trims", "a \n {{- /* c */ -}} \n b", "ab"},
    {"left trim", "a  \n\t{{- .Name}}", "atarsen"},
    {"right trim", "{{.Name -}}  \n  b", "tarsenb"},
    {"trim both sides of if",
     "set -e\n{{- if eq .Mode \"online\" }}\necho on\n{{- else }}\necho off\n{{- end }}\ndone",
     "set -e\necho on\ndone"},
    {"right trim only with blank before dash", "{{.Name}} -}} x", "tarsen -}} x"},
    {"braces inside string", "{{\"}}\"}}", "}}"},
    {"single brace is text", "a { b } {c}", "a { b } {c}"},
    {"newline inside action", "{{if\neq .Mode\n\"online\"}}ok{{end}}", "ok"},
};

TEST(TextTemplateTest, RendersTable) {
  for (const auto& c : kRenderCases) {
    Result<std::string> got = RenderTextTemplate("case", c.text, kData);
    // Stops at the first row that fails to render, since there is no text to compare; a wrong text
    // is only recorded and the later rows still run.
    ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.label;
  }
}

struct ErrorCase {
  std::string_view label;
  std::string_view text;
  std::string_view want;  // the whole message
};

constexpr ErrorCase kErrorCases[] = {
    {"unclosed action", "a\nb {{.Name", "template: t:2: unclosed action"},
    {"unclosed if", "{{if .Name}}\nx\n", "template: t:3: unexpected EOF"},
    {"stray end", "x\n{{end}}", "template: t:2: unexpected {{end}}"},
    {"stray else", "{{else}}", "template: t:1: unexpected {{else}}"},
    {"double else", "{{if .A}}{{else}}{{else}}{{end}}", "template: t:1: unexpected {{else}}"},
    {"if without value", "{{if}}x{{end}}", "template: t:1: missing value for if"},
    {"empty action", "{{}}", "template: t:1: missing value for command"},
    {"unknown function", "{{printf \"%s\" .Name}}",
     "template: t:1: function \"printf\" not defined"},
    {"and is not provided", "{{if and .A .B}}x{{end}}",
     "template: t:1: function \"and\" not defined"},
    {"pipe", "{{.Name | html}}", "template: t:1: unsupported pipe \"|\""},
    {"variable", "{{$x}}", "template: t:1: unsupported variable $x"},
    {"range", "{{range .A}}{{end}}",
     "template: t:1: unsupported action \"range\"; only if, else and end are available"},
    {"ne with three", "{{if ne .A \"x\" \"y\"}}{{end}}",
     "template: t:1: wrong number of args for ne: want 2 got 3"},
    {"eq with one", "{{if eq .A}}{{end}}",
     "template: t:1: error calling eq: missing argument for comparison in eq .A"},
    {"number", "{{if eq .A 1}}{{end}}",
     "template: t:1: unsupported number 1; compare with a quoted string"},
    {"field chain", "{{.A.B}}", "template: t:1: can't evaluate field B in type string"},
    {"dot alone", "{{.}}",
     "template: t:1: the dot alone is not supported; name a key such as .Key"},
    {"two operands", "{{.A .B}}", "template: t:1: can't give argument to non-function .A"},
    {"unterminated string", "{{\"abc}}", "template: t:1: unterminated quoted string"},
    {"unterminated raw string", "{{`abc}}", "template: t:1: unterminated raw quoted string"},
    {"bad escape", "{{\"\\q\"}}", "template: t:1: invalid syntax in string \"\\q\""},
    {"dash without blank is not a trim marker", "a {{-3}}",
     "template: t:1: unsupported number -3; compare with a quoted string"},
    {"unclosed comment", "{{/* x }}", "template: t:1: unclosed comment"},
    {"comment not at delimiter", "{{/* x */ .A}}",
     "template: t:1: comment ends before closing delimiter"},
    {"junk after end", "{{if .A}}{{end x}}", "template: t:1: unexpected x in end"},
    {"line counted across text and comments", "a\n{{/*\n\n*/}}\n{{end}}",
     "template: t:5: unexpected {{end}}"},
};

TEST(TextTemplateTest, ErrorsNameTemplateLineAndCause) {
  for (const auto& c : kErrorCases) {
    // The name "t" passed here is the one that the expected messages carry.
    Result<std::string> got = RenderTextTemplate("t", c.text, kData);
    // The rendered text is streamed only when the assertion fails, which is just when `got` holds
    // one.
    ASSERT_FALSE(got.has_value()) << c.label << " rendered: " << *got;
    EXPECT_EQ(got.error().message, c.want) << c.label;
  }
}

TEST(TextTemplateTest, ParsedTemplateRendersManyDataSets) {
  // The trim markers drop the blanks around each branch, while the blank between "fetch" and the
  // name is inside the text and stays, giving "fetch pkg".
  Result<TextTemplate> t = TextTemplate::Parse(
      "mode", "{{- if eq .Mode \"online\" -}} fetch {{.Name}} {{- else -}} local {{- end}}");
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(*t->Execute({{"Mode", "online"}, {"Name", "pkg"}}), "fetch pkg");
  // Name is absent here, which does not matter because the branch that uses it is not taken. The
  // result also shows that nothing from the run before is kept.
  EXPECT_EQ(*t->Execute({{"Mode", "offline"}}), "local");
  // With no data at all, .Mode counts as empty text, differs from "online" and selects the else
  // branch.
  EXPECT_EQ(*t->Execute({}), "local");
}

}  // namespace
}  // namespace tarsen
