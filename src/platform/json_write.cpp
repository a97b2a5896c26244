/*
 * Turns Boost.JSON trees into compact text by recursion: AppendJSON on a value picks the branch
 * for its kind, containers call it again for their elements, and everything is appended to one
 * string. Keys and string values go through AppendQuoted, which finds the bytes to escape with a
 * table built at compile time. Serialize first has SizeHint walk the same tree to reserve the
 * buffer, then appends. The hint affects only allocation: a text that outgrows it still comes out
 * whole.
 */
#include "platform/json_write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "platform/utf8.hpp"

namespace tarsen::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Room for any int64, uint64 or shortest double, sign and exponent included.
constexpr size_t kNumberBytes = 32;

// What a byte needs inside a string literal.
constexpr unsigned char kCopy = 0;     // itself
constexpr unsigned char kUnicode = 1;  // \u00XX
constexpr unsigned char kLead = 2;     // start of a multi-byte sequence: validate
// Any other value is the letter of a two-byte escape: \" \\ \b \f \n \r \t.

constexpr std::array<unsigned char, 256> MakeByteClass() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kUnicode;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kLead;
  t['"'] = '"';
  t['\\'] = '\\';
  // From here to '\t' the entries overwrite kUnicode set by the first loop, so they must come
  // after it. The stored letter is what AppendQuoted puts behind the backslash.
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  // Kept out of the text so a reply embedded in HTML cannot open a tag or
  // an entity.
  t['<'] = kUnicode;
  t['>'] = kUnicode;
  t['&'] = kUnicode;
  return t;
}
constexpr std::array<unsigned char, 256> kByteClass = MakeByteClass();

void AppendDouble(std::string& out, double d) {
  // JSON has no literal for NaN or infinity.
  if (std::isnan(d) || std::isinf(d)) {
    out += "null";
    return;
  }
  char buf[kNumberBytes * 2];
  double a = std::fabs(d);
  // Zero is below 1e-6 but must print as 0, hence the first test. 0.000001 stays in fixed form,
  // while 1e-7 and 1e21 get an exponent; the upper limit also keeps fixed text to 21 integer
  // digits, well inside buf.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // "1e-07" reads "1e-7", as JavaScript writes it.
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // For 1e-07, n is 5: the 7 moves from index 4 to 3 and n drops to 4. 1e-10 has no zero at n -
    // 2 and is left alone.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <class Int>
void AppendInt(std::string& out, Int v) {
  char buf[kNumberBytes];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// An estimate, not a bound: 80 bytes give 80 + 10 + 2 = 92, but eight '<' take 50 bytes against a
// hint of 11.
size_t StringHint(size_t bytes) {
  // Quotes, plus an eighth for escapes: recorded commands quote and redirect
  // a lot, and one escape grows a byte to two or six.
  return bytes + bytes / 8 + 2;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const size_t n = s.size();
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    const unsigned char cls = kByteClass[c];
    if (cls == kCopy) {
      ++i;
      continue;
    }
    size_t len = 1;
    if (cls == kLead) {
      // Zero means no valid sequence starts here. One byte is then replaced and scanning resumes
      // at the next, so a bad lead byte does not swallow the good text behind it.
      len = ValidRuneLength(s, i);
      // U+2028 and U+2029 end lines in JavaScript.
      bool line_end = len == 3 && c == 0xE2 && static_cast<unsigned char>(p[i + 1]) == 0x80 &&
                      (static_cast<unsigned char>(p[i + 2]) & 0xFE) == 0xA8;
      // A valid sequence joins the pending run whole, so its continuation bytes are not looked up
      // in the table.
      if (len != 0 && !line_end) {
        i += len;
        continue;
      }
      out.append(p + run, i - run);
      if (len == 0) {
        out.append("\\ufffd", 6);
        len = 1;
      } else {
        out.append(static_cast<unsigned char>(p[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
      }
    } else {
      out.append(p + run, i - run);
      if (cls == kUnicode) {
        // The two hex digits are the byte's halves: '<' is 0x3C, giving 3 and c.
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, sizeof esc);
      } else {
        const char esc[2] = {'\\', static_cast<char>(cls)};
        out.append(esc, sizeof esc);
      }
    }
    i += len;
    run = i;
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

void AppendJSON(std::string& out, const boost::json::array& a) {
  out.push_back('[');
  bool first = true;
  for (const boost::json::value& e : a) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSON(out, e);
  }
  out.push_back(']');
}

void AppendJSON(std::string& out, const boost::json::object& o) {
  out.push_back('{');
  bool first = true;
  for (const auto& kv : o) {
    if (!first) out.push_back(',');
    first = false;
    AppendQuoted(out, std::string_view(kv.key().data(), kv.key().size()));
    out.push_back(':');
    AppendJSON(out, kv.value());
  }
  out.push_back('}');
}

void AppendJSON(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("null", 4);
      break;
    case boost::json::kind::bool_:
      if (v.get_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      break;
    case boost::json::kind::int64:
      AppendInt(out, v.get_int64());
      break;
    case boost::json::kind::uint64:
      AppendInt(out, v.get_uint64());
      break;
    case boost::json::kind::double_:
      AppendDouble(out, v.get_double());
      break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      AppendQuoted(out, std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array:
      AppendJSON(out, v.get_array());
      break;
    case boost::json::kind::object:
      AppendJSON(out, v.get_object());
      break;
  }
}

size_t SizeHint(const boost::json::array& a) {
  // Two brackets and a comma per element, one comma more than a non-empty array needs.
  size_t n = 2 + a.size();
  for (const boost::json::value& e : a) n += SizeHint(e);
  return n;
}

size_t SizeHint(const boost::json::object& o) {
  // Two braces, then a colon and a comma per member. {"a":1} counts 2 + 2 + 3 + 32 = 39 for 7
  // bytes of text.
  size_t n = 2 + o.size() * 2;
  for (const auto& kv : o) n += StringHint(kv.key().size()) + SizeHint(kv.value());
  return n;
}

size_t SizeHint(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return StringHint(v.get_string().size());
    case boost::json::kind::array:
      return SizeHint(v.get_array());
    case boost::json::kind::object:
      return SizeHint(v.get_object());
    default:
      // Null and booleans are counted like numbers, which is more than they need.
      return kNumberBytes;
  }
}

std::string Serialize(const boost::json::value& v, size_t spare) {
  std::string out;
  out.reserve(SizeHint(v) + spare);
  AppendJSON(out, v);
  return out;
}

std::string Serialize(const boost::json::array& a, size_t spare) {
  std::string out;
  out.reserve(SizeHint(a) + spare);
  AppendJSON(out, a);
  return out;
}

std::string Serialize(const boost::json::object& o, size_t spare) {
  std::string out;
  out.reserve(SizeHint(o) + spare);
  AppendJSON(out, o);
  return out;
}

}  // namespace tarsen::json
