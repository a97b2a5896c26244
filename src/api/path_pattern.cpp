/*
 * Fits a request path, cut into parts, to a route pattern and reads back what the pattern's
 * parameters took. Captures hold index ranges, so joinedParts and parameterValue need the same
 * parts vector that fitPattern was given. A part that failed to decode stays in place as nullopt,
 * which keeps the indexes true and leaves the failure to whoever reads that part.
 */
#include "api/path_pattern.hpp"

namespace tarsen::api {

std::vector<PathPart> rawParts(std::string_view rest) {
  std::vector<PathPart> parts;
  for (std::string& raw : splitPath(rest, "")) parts.emplace_back(std::move(raw));
  return parts;
}

std::vector<PathPart> decodedParts(std::string_view rest) {
  std::vector<PathPart> parts;
  for (const std::string& raw : splitPath(rest, "")) {
    // Splitting before decoding confines a bad escape to its own part; "a%2Fb" decodes to "a/b"
    // and becomes two parts below.
    Result<std::string> once = decodeSegment(raw);
    if (!once) {
      parts.emplace_back(std::nullopt);
      continue;
    }
    for (std::string& piece : splitPath(*once, "")) parts.emplace_back(std::move(piece));
  }
  return parts;
}

namespace {

bool isParameter(std::string_view segment) {
  return segment.starts_with('{') && segment.ends_with('}');
}

}  // namespace

std::optional<std::vector<Capture>> fitPattern(std::string_view pattern,
                                               const std::vector<PathPart>& parts) {
  // Views into the pattern, which outlives the match: the captures name
  // their parameters by them.
  std::vector<std::string_view> segments;
  // Runs at least once, so even an empty pattern yields one segment and back() below is valid.
  for (size_t at = 0;;) {
    const size_t slash = pattern.find('/', at);
    segments.push_back(pattern.substr(at, slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  size_t fixed = segments.size();
  bool open_end = false;
  size_t many = segments.size();  // the "{x...}" segment, if any
  if (segments.back() == "**") {
    open_end = true;
    fixed = segments.size() - 1;
  }
  for (size_t i = 0; i < fixed; ++i) {
    if (isParameter(segments[i]) && segments[i].ends_with("...}")) many = i;
  }
  const size_t n = parts.size();
  // Without an open segment the counts must be equal. This check also keeps every index below
  // within parts.
  if (many < fixed ? n < fixed : (open_end ? n < fixed : n != fixed)) return std::nullopt;
  std::vector<Capture> captures;
  for (size_t i = 0; i < fixed; ++i) {
    // Segments after "{x...}" are matched against the last parts.
    const size_t at = many < i ? n - (fixed - i) : i;
    std::string_view segment = segments[i];
    if (i == many) {
      // For "a/{x...}/b" and five parts, x takes [1, 4) and "b" is matched against part 4.
      captures.push_back({segment.substr(1, segment.size() - 5), i, n - (fixed - i - 1)});
    } else if (isParameter(segment)) {
      // An undecodable part is still captured here, whereas a literal segment rejects it.
      captures.push_back({segment.substr(1, segment.size() - 2), at, at + 1});
    } else if (!parts[at] || *parts[at] != segment) {
      return std::nullopt;
    }
  }
  return captures;
}

std::optional<std::string> joinedParts(const std::vector<PathPart>& parts, const Capture& c) {
  std::string joined;
  for (size_t i = c.from; i < c.to; ++i) {
    if (!parts[i]) return std::nullopt;
    // Going by index rather than by content keeps empty parts: "a", "", "b" give "a//b".
    if (i > c.from) joined += '/';
    joined += *parts[i];
  }
  return joined;
}

std::optional<std::string> parameterValue(const std::vector<PathPart>& parts, const Capture& c) {
  std::optional<std::string> joined = joinedParts(parts, c);
  if (!joined) return std::nullopt;
  Result<std::string> value = decodeSegment(*joined);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A path without the prefix comes back whole; the result is a view into the caller's path.
std::string_view subtreeRest(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return path;
}

}  // namespace tarsen::api
