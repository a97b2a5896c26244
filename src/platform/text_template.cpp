/*
 * Parses a small {{...}} template language into a tree of nodes and renders that tree against a
 * set of string keys. Parser::Run alternates between plain text and actions: lexAction cuts an
 * action into tokens, handleAction turns them into a node or opens and closes if-blocks, and a
 * stack of open frames decides which list the next node joins. Executor then walks the finished
 * tree and appends to one output string. Syntax errors and unsupported constructs surface in
 * Parse, before any data is looked at.
 */
#include "platform/text_template.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/internal/escape.hpp"

namespace tarsen {
namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";

// Narrower than IsASCIISpace: \v and \f are neither skipped between tokens nor removed by the trim
// markers.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

// An operand of an action: a key of the data or a string constant.
struct Operand {
  bool is_key = false;
  std::string value;  // the key name, or the constant
};

// What an action evaluates: one operand, or eq / ne over operands.
struct Pipeline {
  enum class Fn { none, eq, ne };
  Fn fn = Fn::none;
  // One operand for none, exactly two for ne, at least two for eq. Parser::pipeline enforces this,
  // and Executor::eval indexes the list without checking again.
  std::vector<Operand> args;
  std::string source;  // the action text, for messages
};

}  // namespace

struct TextTemplate::Node {
  enum class Kind { text, action, branch };
  Kind kind = Kind::text;
  int line = 1;
  // A copy of the source text, so the tree does not depend on the buffer it was parsed from.
  std::string text;  // text
  Pipeline pipe;     // action, branch
  std::vector<Node> then_list;
  std::vector<Node> else_list;
  bool has_else = false;
};

namespace {

using Node = TextTemplate::Node;

// Includes kinds the language does not accept, such as numbers, variables and parentheses, so that
// operand() can name the construct it refuses.
enum class Tok { field, dot, ident, string, number, pipe, lparen, rparen, variable, other };

struct Token {
  Tok kind;
  std::string text;                 // the source text of the token
  std::vector<std::string> fields;  // field: the chain of names
  std::string value;                // string: the unquoted value
};

// Good for one Run: the line counters and the frame stack carry over between steps and are not
// reset. The source is held as a view and must stay alive until Run returns.
class Parser {
 public:
  Parser(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  Result<std::vector<Node>> Run() {
    std::vector<Node> root;
    // Set by a closing " -}}" and applied one round later, because the text it trims has not been
    // cut out yet.
    bool trim_next = false;
    size_t pos = 0;
    while (true) {
      size_t open = src_.find(kLeftDelim, pos);
      std::string_view text =
          src_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      const int text_line = line_;
      // Counted before trimming, so newlines that a trim marker removes from this text still
      // advance the line number.
      countLines(text);
      if (trim_next) {
        while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
        trim_next = false;
      }
      if (open == std::string_view::npos) {
        addText(root, text, text_line);
        break;
      }
      size_t p = open + kLeftDelim.size();
      // The "-" is a trim marker only with white space after it; "{{-1}}" is the number -1.
      const bool trim_left = p + 1 < src_.size() && src_[p] == '-' && isSpace(src_[p + 1]);
      if (trim_left) {
        while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
        p += 2;
      }
      // Must happen before the action is handled: an else or end changes the frame stack, and this
      // text would then land in the wrong list.
      addText(root, text, text_line);
      action_line_ = line_;

      // A comment starts right after the delimiter (and trim marker).
      if (src_.substr(p, 2) == "/*") {
        // Searches for the comment's own end, not for the closing delimiter, so a comment may
        // contain "}}".
        size_t close = src_.find("*/", p + 2);
        if (close == std::string_view::npos) return fail("unclosed comment");
        countLines(src_.substr(p, close + 2 - p));
        size_t after = close + 2;
        if (after + 3 <= src_.size() && isSpace(src_[after]) && src_[after + 1] == '-' &&
            src_.substr(after + 2, 2) == kRightDelim) {
          trim_next = true;
          pos = after + 4;
        } else if (src_.substr(after, 2) == kRightDelim) {
          pos = after + 2;
        } else {
          return fail("comment ends before closing delimiter");
        }
        continue;
      }

      std::vector<Token> tokens;
      size_t end = 0;
      TRY(lexAction(p, tokens, end, trim_next));
      pos = end;
      TRY(handleAction(root, tokens));
    }
    // A frame still open means an if without its end. The error carries the line where the text
    // ran out, not the line of the if.
    if (!frames_.empty()) return failAt(line_, "unexpected EOF");
    return root;
  }

 private:
  struct Frame {
    Node* node;
    bool in_else = false;
    bool chained = false;  // an "else if": closed by the same {{end}} as its parent
  };

  // Reports the line recorded at the action's opening delimiter, even when the trouble lies
  // further down in a multi-line action.
  std::unexpected<Error> fail(std::string_view message) const {
    return failAt(action_line_, message);
  }
  std::unexpected<Error> failAt(int line, std::string_view message) const {
    return Err(fmt::format("template: {}:{}: {}", name_, line, message), ErrorKind::invalid);
  }

  void countLines(std::string_view s) {
    for (char c : s) line_ += c == '\n';
  }

  // The list that new nodes join: the else or then side of the innermost open block, or the top
  // level when none is open.
  std::vector<Node>& currentList(std::vector<Node>& root) {
    if (frames_.empty()) return root;
    Frame& f = frames_.back();
    return f.in_else ? f.node->else_list : f.node->then_list;
  }

  void addText(std::vector<Node>& root, std::string_view text, int line) {
    if (text.empty()) return;
    Node n;
    n.kind = Node::Kind::text;
    n.line = line;
    n.text = std::string(text);
    currentList(root).push_back(std::move(n));
  }

  // Reads the tokens of one action starting at `p` up to its closing
  // delimiter; `end` is set just past it.
  Status lexAction(size_t p, std::vector<Token>& tokens, size_t& end, bool& trim_right) {
    while (true) {
      if (p >= src_.size()) return fail("unclosed action");
      // Has to come before the white-space case, which would swallow the blank and leave "-" as a
      // stray token. The marker takes four bytes: blank, "-" and "}}".
      if (p + 1 < src_.size() && isSpace(src_[p]) && src_[p + 1] == '-' &&
          src_.substr(p + 2, 2) == kRightDelim) {
        countLines(src_.substr(p, 1));
        trim_right = true;
        end = p + 4;
        return Ok();
      }
      if (src_.substr(p, 2) == kRightDelim) {
        end = p + 2;
        return Ok();
      }
      char c = src_[p];
      if (isSpace(c)) {
        if (c == '\n') ++line_;
        ++p;
        continue;
      }
      Token t;
      size_t start = p;
      if (c == '.') {
        if (p + 1 < src_.size() && isAlpha(src_[p + 1])) {
          t.kind = Tok::field;
          // Takes a whole chain such as .A.B as one token, with fields "A" and "B". A "." without
          // a name after it is left for the next token.
          while (p < src_.size() && src_[p] == '.' && p + 1 < src_.size() && isAlpha(src_[p + 1])) {
            size_t b = ++p;
            while (p < src_.size() && isAlnum(src_[p])) ++p;
            t.fields.emplace_back(src_.substr(b, p - b));
          }
        } else {
          t.kind = Tok::dot;
          ++p;
        }
      } else if (isAlpha(c)) {
        t.kind = Tok::ident;
        while (p < src_.size() && isAlnum(src_[p])) ++p;
      } else if (c == '"') {
        t.kind = Tok::string;
        ++p;
        while (true) {
          if (p >= src_.size() || src_[p] == '\n') return fail("unterminated quoted string");
          // Steps over the escaped character too, so \" does not end the string. This may move p
          // past the end of the source, which the check at the top of the loop catches.
          if (src_[p] == '\\') {
            p += 2;
            continue;
          }
          if (src_[p] == '"') break;
          ++p;
        }
        ++p;
        // p already stands past the closing quote, so the text between the quotes has length p -
        // start - 2: for "ab" that is 4 - 2 = 2.
        auto v =
            internal::Unescape(src_.substr(start + 1, p - start - 2), internal::EscapeRules::go);
        if (!v)
          return fail(fmt::format("invalid syntax in string {}", src_.substr(start, p - start)));
        t.value = std::move(*v);
      } else if (c == '`') {
        t.kind = Tok::string;
        // Raw strings have no escapes and may span lines, so their newlines have to be counted
        // here.
        size_t close = src_.find('`', p + 1);
        if (close == std::string_view::npos) return fail("unterminated raw quoted string");
        t.value = std::string(src_.substr(p + 1, close - p - 1));
        countLines(t.value);
        p = close + 1;
      } else if (isDigit(c) ||
                 ((c == '-' || c == '+') && p + 1 < src_.size() && isDigit(src_[p + 1]))) {
        t.kind = Tok::number;
        ++p;
        while (p < src_.size() && (isAlnum(src_[p]) || src_[p] == '.')) ++p;
      } else if (c == '|') {
        t.kind = Tok::pipe;
        ++p;
      } else if (c == '(') {
        t.kind = Tok::lparen;
        ++p;
      } else if (c == ')') {
        t.kind = Tok::rparen;
        ++p;
      } else if (c == '$') {
        t.kind = Tok::variable;
        ++p;
        while (p < src_.size() && isAlnum(src_[p])) ++p;
      } else {
        t.kind = Tok::other;
        ++p;
      }
      t.text = std::string(src_.substr(start, p - start));
      tokens.push_back(std::move(t));
    }
  }

  // Rebuilds the action from its tokens with one blank between them, so messages may show other
  // spacing than the template has.
  static std::string sourceOf(const std::vector<Token>& tokens, size_t from) {
    std::string s;
    for (size_t i = from; i < tokens.size(); ++i) {
      if (!s.empty()) s += ' ';
      s += tokens[i].text;
    }
    return s;
  }

  // Accepts a one-name field or a string constant. Every other token kind ends in an error that
  // says what is unsupported.
  Result<Operand> operand(const Token& t) const {
    switch (t.kind) {
      case Tok::field:
        // Data values are plain strings with nothing inside them to select, so .A.B fails and
        // names B.
        if (t.fields.size() > 1) {
          return fail(fmt::format("can't evaluate field {} in type string", t.fields[1]));
        }
        return Operand{true, t.fields[0]};
      case Tok::string:
        return Operand{false, t.value};
      case Tok::dot:
        return fail("the dot alone is not supported; name a key such as .Key");
      case Tok::number:
        return fail(fmt::format("unsupported number {}; compare with a quoted string", t.text));
      case Tok::variable:
        return fail(fmt::format("unsupported variable {}", t.text));
      case Tok::pipe:
        return fail("unsupported pipe \"|\"");
      case Tok::lparen:
      case Tok::rparen:
        return fail("unsupported parenthesized expression");
      case Tok::ident:
        if (t.text == "true" || t.text == "false" || t.text == "nil") {
          return fail(fmt::format("unsupported constant {}", t.text));
        }
        return fail(fmt::format("function \"{}\" not defined", t.text));
      case Tok::other:
        break;
    }
    return fail(fmt::format("unexpected {} in command", t.text));
  }

  Result<Pipeline> pipeline(const std::vector<Token>& tokens, size_t from, std::string_view ctx) {
    Pipeline pipe;
    pipe.source = sourceOf(tokens, from);
    if (from >= tokens.size()) return fail(fmt::format("missing value for {}", ctx));
    // Looked for first, so that .A | .B is reported as an unsupported pipe and not as an argument
    // given to a non-function.
    for (size_t i = from; i < tokens.size(); ++i) {
      if (tokens[i].kind == Tok::pipe) return fail("unsupported pipe \"|\"");
    }
    const Token& first = tokens[from];
    if (first.kind == Tok::ident && (first.text == "eq" || first.text == "ne")) {
      pipe.fn = first.text == "eq" ? Pipeline::Fn::eq : Pipeline::Fn::ne;
      for (size_t i = from + 1; i < tokens.size(); ++i) {
        TRY_ASSIGN(Operand op, operand(tokens[i]));
        pipe.args.push_back(std::move(op));
      }
      const size_t n = pipe.args.size();
      // eq compares its first operand with each later one, so it takes two or more; ne takes
      // exactly two.
      if (pipe.fn == Pipeline::Fn::eq && n < 2) {
        return fail(
            fmt::format("error calling eq: missing argument for comparison in {}", pipe.source));
      }
      if (pipe.fn == Pipeline::Fn::ne && n != 2) {
        return fail(fmt::format("wrong number of args for ne: want 2 got {}", n));
      }
      return pipe;
    }
    TRY_ASSIGN(Operand op, operand(first));
    if (from + 1 < tokens.size()) {
      return fail(fmt::format("can't give argument to non-function {}", first.text));
    }
    pipe.args.push_back(std::move(op));
    return pipe;
  }

  Status handleAction(std::vector<Node>& root, const std::vector<Token>& tokens) {
    if (tokens.empty()) return fail("missing value for command");
    const Token& head = tokens[0];
    if (head.kind == Tok::ident) {
      const std::string& w = head.text;
      if (w == "if") return openIf(root, tokens, 1, /*chained=*/false);
      if (w == "else") {
        if (frames_.empty() || frames_.back().in_else) return fail("unexpected {{else}}");
        Frame& f = frames_.back();
        // Set before openIf runs, so the node of an "else if" goes into this block's else_list.
        // That makes a chain a nest: in "{{if .A}}x{{else if .B}}y{{end}}" the branch on .B is the
        // only element of the else side of .A.
        f.in_else = true;
        f.node->has_else = true;
        if (tokens.size() == 1) return Ok();
        if (tokens[1].kind == Tok::ident && tokens[1].text == "if") {
          return openIf(root, tokens, 2, /*chained=*/true);
        }
        return fail(fmt::format("unexpected {} in else", tokens[1].text));
      }
      if (w == "end") {
        if (tokens.size() > 1) return fail(fmt::format("unexpected {} in end", tokens[1].text));
        if (frames_.empty()) return fail("unexpected {{end}}");
        while (frames_.back().chained) frames_.pop_back();
        // The loop above has dropped the "else if" frames that share this end; this drops the
        // plain if that began the chain. A chained frame is pushed only on top of an open one, so
        // the loop cannot empty the stack.
        frames_.pop_back();
        return Ok();
      }
      // These words get a message of their own; otherwise they would be reported as undefined
      // functions.
      if (w == "range" || w == "with" || w == "define" || w == "template" || w == "block" ||
          w == "break" || w == "continue") {
        return fail(
            fmt::format("unsupported action \"{}\"; only if, else and end are available", w));
      }
    }
    TRY_ASSIGN(Pipeline pipe, pipeline(tokens, 0, "command"));
    Node n;
    n.kind = Node::Kind::action;
    n.line = action_line_;
    n.pipe = std::move(pipe);
    currentList(root).push_back(std::move(n));
    return Ok();
  }

  Status openIf(std::vector<Node>& root, const std::vector<Token>& tokens, size_t from,
                bool chained) {
    TRY_ASSIGN(Pipeline pipe, pipeline(tokens, from, "if"));
    Node n;
    n.kind = Node::Kind::branch;
    n.line = action_line_;
    n.pipe = std::move(pipe);
    // Fetched before the new frame is pushed, so the node joins the enclosing block and not
    // itself.
    std::vector<Node>& list = currentList(root);
    list.push_back(std::move(n));
    frames_.push_back(Frame{&list.back(), false, chained});
    return Ok();
  }

  std::string name_;
  std::string_view src_;
  int line_ = 1;
  int action_line_ = 1;
  // Open if-blocks, innermost last. The pointers stay valid: a list only
  // grows while its own frame is the innermost one, and a frame is pushed
  // only for the element just appended.
  std::vector<Frame> frames_;
};

// Result of a pipeline: `b` counts when is_bool is set, as for eq and ne, and `s` otherwise.
struct Value {
  bool is_bool = false;
  bool b = false;
  std::string s;
};

class Executor {
 public:
  Executor(std::string_view name, const TemplateData& data) : name_(name), data_(data) {}

  // Calls itself for the chosen side of a branch, with the same output string, so text appears in
  // template order. Values are appended and not parsed again: one that holds "{{" comes out as
  // those characters.
  Status run(const std::vector<Node>& list, std::string& out) {
    for (const Node& n : list) {
      switch (n.kind) {
        case Node::Kind::text:
          out += n.text;
          break;
        case Node::Kind::action: {
          Value v = eval(n.pipe);
          out += v.is_bool ? (v.b ? "true" : "false") : v.s;
          break;
        }
        case Node::Kind::branch: {
          Value v = eval(n.pipe);
          // A string is true when it is not empty, so the values "false" and "0" both take the
          // then side. An eq or ne result is used as it is.
          bool truth = v.is_bool ? v.b : !v.s.empty();
          TRY(run(truth ? n.then_list : n.else_list, out));
          break;
        }
      }
    }
    return Ok();
  }

 private:
  std::string_view lookup(const Operand& op) const {
    if (!op.is_key) return op.value;
    auto it = data_.find(op.value);
    // A key missing from the data reads as an empty string, not an error: it prints nothing, is
    // false in an if, and equals "".
    return it == data_.end() ? std::string_view() : std::string_view(it->second);
  }

  Value eval(const Pipeline& p) const {
    Value v;
    switch (p.fn) {
      case Pipeline::Fn::none:
        v.s = std::string(lookup(p.args[0]));
        return v;
      case Pipeline::Fn::eq: {
        v.is_bool = true;
        std::string_view first = lookup(p.args[0]);
        // True as soon as one later operand matches the first: eq .Mode "a" "b" holds when .Mode
        // is either.
        for (size_t i = 1; i < p.args.size() && !v.b; ++i) v.b = first == lookup(p.args[i]);
        return v;
      }
      case Pipeline::Fn::ne:
        v.is_bool = true;
        v.b = lookup(p.args[0]) != lookup(p.args[1]);
        return v;
    }
    return v;
  }

  std::string_view name_;
  const TemplateData& data_;
};

}  // namespace

Result<TextTemplate> TextTemplate::Parse(std::string_view name, std::string_view text) {
  Parser parser(name, text);
  TRY_ASSIGN(std::vector<Node> nodes, parser.Run());
  auto root = std::make_shared<Node>();
  // The root only holds the top-level list in then_list. Its pipe has no operands, so it must not
  // be evaluated; Execute runs the list directly.
  root->kind = Node::Kind::branch;
  root->then_list = std::move(nodes);
  TextTemplate t;
  t.name_ = std::string(name);
  t.root_ = std::move(root);
  return t;
}

Result<std::string> TextTemplate::Execute(const TemplateData& data) const {
  std::string out;
  // A TextTemplate without a parsed tree renders as empty text.
  if (!root_) return out;
  Executor ex(name_, data);
  TRY(ex.run(root_->then_list, out));
  return out;
}

// Parses the text again on every call; to render one template many times, keep the result of Parse
// and call Execute on it.
Result<std::string> RenderTextTemplate(std::string_view name, std::string_view text,
                                       const TemplateData& data) {
  TRY_ASSIGN(TextTemplate t, TextTemplate::Parse(name, text));
  return t.Execute(data);
}

}  // namespace tarsen
