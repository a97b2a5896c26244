/*
 * Implements the parts of the HTTP interface that need no connection: header lookup, cookie and
 * query parsing, URL escaping, and the stock error and redirect replies. Request looks up cookies
 * through Headers and decodes query pairs on each call, caching nothing. The reply helpers work
 * through ResponseWriter and set every header before WriteHeader, because later changes have no
 * effect.
 */
#include "platform/http.hpp"

#include <fmt/format.h>

#include "platform/strings.hpp"

namespace tarsen::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two hex digits after it. The error quotes at most three bytes, fewer when the
      // text ends early: "%4" is reported as "%4".
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Err(fmt::format("invalid URL escape \"{}\"", bad), ErrorKind::invalid);
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Accepts printable ASCII except the blank and the separators, the characters HTTP allows in a
// token.
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Blank and comma are allowed here although they need quoting; FormatSetCookie adds the quotes and
// Request::Cookie strips them.
bool IsCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Visits every name=value pair of the query whose escapes decode.
template <class Fn>
void ForEachQueryPair(std::string_view query, Fn fn) {
  // Stops as soon as fn returns true. A pair that is empty, contains ';' or has a broken escape is
  // skipped without an error, so one bad parameter doesn't hide the others. A pair without '=' has
  // an empty value.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    if (fn(*key, *value)) return;
  }
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFoldASCII(k, name)) return true;
  }
  return false;
}

// The new entry goes to the end, so a replaced field loses its former place in the order.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  entries_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  entries_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFoldASCII(e.first, name); });
}

std::string FormatSetCookie(const Cookie& c) {
  if (!IsCookieName(c.name)) return "";
  std::string value;
  // Bytes a cookie value may not hold are dropped, not escaped: "a;b" is written as "ab". Callers
  // with arbitrary bytes must encode them first.
  for (unsigned char ch : c.value) {
    if (IsCookieValueByte(ch)) value.push_back(static_cast<char>(ch));
  }
  std::string out = c.name + "=";
  if (value.find_first_of(" ,") != std::string::npos) {
    out += "\"" + value + "\"";
  } else {
    out += value;
  }
  if (!c.path.empty()) {
    std::string path;
    // Dropping ';' and control bytes keeps a path from starting another attribute or header line.
    for (unsigned char ch : c.path) {
      if (ch >= 0x20 && ch < 0x7f && ch != ';') path.push_back(static_cast<char>(ch));
    }
    out += "; Path=" + path;
  }
  if (c.max_age > 0) {
    out += fmt::format("; Max-Age={}", c.max_age);
  } else if (c.max_age < 0) {
    out += "; Max-Age=0";
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case Cookie::SameSite::lax:
      out += "; SameSite=Lax";
      break;
    case Cookie::SameSite::strict:
      out += "; SameSite=Strict";
      break;
    case Cookie::SameSite::none:
      out += "; SameSite=None";
      break;
    case Cookie::SameSite::unset:
      break;
  }
  return out;
}

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// Works byte by byte, so each byte of a UTF-8 character gets its own escape. '%' and '?' are
// escaped as well: "a b?" becomes "a%20b%3F", and an already escaped "%20" becomes "%2520". Pass
// an unescaped path without its query.
std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Request::Query(std::string_view name) const {
  std::string found;
  // Names are compared after decoding, and the first match wins. The value is the visitor's own
  // decoded copy, so it can be moved out.
  ForEachQueryPair(raw_query, [&](const std::string& k, std::string& v) {
    if (k != name) return false;
    found = std::move(v);
    return true;
  });
  return found;
}

// Tells a parameter that is present but empty from a missing one, for which Query returns ""
// alike.
bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  ForEachQueryPair(raw_query, [&](const std::string& k, std::string&) {
    found = k == name;
    return found;
  });
  return found;
}

// Cookie names compare with case, unlike header names. A match whose value holds a forbidden byte
// is passed over, so a later cookie of the same name can still be returned. "sid" without '='
// yields an empty string, not nullopt.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const std::string& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimSpacesAndTabs(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view key = part.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      if (!IsCookieName(key) || key != name) continue;
      // One pair of surrounding quotes is removed before the check, since a quote inside the value
      // is not allowed.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid = true;
      for (unsigned char c : value) valid = valid && IsCookieValueByte(c);
      if (!valid) continue;
      return std::string(value);
    }
  }
  return std::nullopt;
}

// A status that is not listed gives "", so callers must cope with an empty text.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "URI Too Long";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

void PlainError(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  // A length the handler set for its intended body would not fit this message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

void NotFound(ResponseWriter& w) { PlainError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  // Checked before any header is touched, so the 414 reply carries no Location.
  if (location.size() > kMaxLocationBytes) {
    PlainError(w, "414 URI Too Long", 414);
    return;
  }
  Headers& h = w.Header();
  // Must be read before Content-Type is set below. A type already set by the handler means no HTML
  // body is added here.
  bool had_type = h.Has("Content-Type");
  h.Set("Location", std::string(location));
  bool body = !had_type && (r.method == "GET" || r.method == "HEAD");
  if (body) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (body) {
    // The location stands both in a quoted attribute and in markup, so characters with meaning
    // there become entities: "/a?x=1&y=2" turns into "/a?x=1&amp;y=2". The Location header keeps
    // the unescaped text.
    std::string escaped;
    for (char c : location) {
      switch (c) {
        case '&':
          escaped += "&amp;";
          break;
        case '<':
          escaped += "&lt;";
          break;
        case '>':
          escaped += "&gt;";
          break;
        case '"':
          escaped += "&#34;";
          break;
        case '\'':
          escaped += "&#39;";
          break;
        default:
          escaped.push_back(c);
      }
    }
    w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", escaped, StatusText(status)));
  }
}

}  // namespace tarsen::http
