// The JSON writer behind json::Write: a value, array or object to compact
// text in one buffer sized up front. The output is the form documented at
// json::Write (HTML-significant characters escaped, always valid UTF-8,
// numbers in shortest form); runs of bytes that need no escape are copied in
// one piece, so long strings such as recorded commands cost little more
// than a copy. Thread-safe, no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tarsen::json {

// Appends the text of the value to out.
void AppendJSON(std::string& out, const boost::json::value& v);
void AppendJSON(std::string& out, const boost::json::array& a);
void AppendJSON(std::string& out, const boost::json::object& o);

// Appends the text as a JSON string literal.
void AppendQuoted(std::string& out, std::string_view s);

// A buffer size the text will rarely exceed: the bytes of every string and
// key, punctuation, a bound for each number, and an allowance for escapes.
// Walks the tree once without formatting anything.
size_t SizeHint(const boost::json::value& v);
size_t SizeHint(const boost::json::array& a);
size_t SizeHint(const boost::json::object& o);

// The text in a string reserved by SizeHint with `spare` more bytes, so the
// caller can append a line end or the like without the buffer moving.
std::string Serialize(const boost::json::value& v, size_t spare = 0);
std::string Serialize(const boost::json::array& a, size_t spare = 0);
std::string Serialize(const boost::json::object& o, size_t spare = 0);

}  // namespace tarsen::json
