// What every handler writes and reads: JSON replies and errors, request
// bodies decoded into records, and the small text helpers the handlers call
// unqualified. Nothing here holds state; any thread may call it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/strings.hpp"
#include "platform/text_bounds.hpp"

namespace tarsen::store {
struct User;
}

namespace tarsen::api {

using http::Request;
using http::ResponseWriter;

// ---- replies ----

// "Content-Type: application/json", the status, the value as JSON and a line
// end (see json::Write for the escaping; maps must be sorted by the caller,
// json::SortKeys).
void writeJSON(ResponseWriter& w, int status, const json::value& v);
// The same for an array or object as it stands, without making a value of it.
void writeJSON(ResponseWriter& w, int status, const json::array& a);
void writeJSON(ResponseWriter& w, int status, const json::object& o);
// {"error": text} with the status of the error's kind (httpStatusFor): for an
// error passed through from the store, the driver or the runner.
void writeError(ResponseWriter& w, const Error& err);
// {"error": text} with a status the handler chose itself.
void writeError(ResponseWriter& w, int status, const Error& err);
void writeErrorText(ResponseWriter& w, int status, std::string_view message);
// 405 {"error":"method not allowed"}, no Allow header.
void methodNotAllowed(ResponseWriter& w);
// The plain-text "404 page not found".
void notFoundText(ResponseWriter& w);
// {"error": text} and {"ok": true} as values.
json::value errorResponse(std::string_view message);
json::value okResponse();

// ---- text bounds (platform/text_bounds.hpp) ----

// checkTextBounds that answers 400 with its error; true when all are within.
bool withinTextBounds(ResponseWriter& w, std::initializer_list<BoundedText> fields);

// ---- request bodies ----

// Decodes the first JSON value of the body. On failure writes 400
// {"error":"invalid json: <decoder's message>"} ("EOF" for an empty body)
// and returns nullopt.
std::optional<json::value> decodeValue(ResponseWriter& w, const Request& r);

// Decodes the body into a request record. T provides
//   static constexpr std::string_view kJSONName = "loginRequest";
//   void readFields(json::FieldReader& f);   // f.String("username", username)...
// Keys the record lacks are ignored; what follows the first value is not read.
// Type mismatches answer 400 like malformed text.
template <class T>
bool decode(ResponseWriter& w, const Request& r, T& target) {
  std::optional<json::value> v = decodeValue(w, r);
  if (!v) return false;
  json::FieldReader reader(*v, T::kJSONName);
  target.readFields(reader);
  if (!reader.ok()) {
    writeErrorText(w, 400, "invalid json: " + reader.status().error().text());
    return false;
  }
  return true;
}

// A JSON value read into one of the installer driver's records
// (the fromJSON beside the record's type, found by argument-dependent
// lookup); false after answering 400 "invalid json: ...".
template <class T>
bool readRecord(ResponseWriter& w, const json::value& v, T& out) {
  if (Status st = fromJSON(v, out); !st) {
    writeErrorText(w, 400, "invalid json: " + st.error().text());
    return false;
  }
  return true;
}

// The whole body read as a driver record; false after answering 400.
template <class T>
bool decodeRecord(ResponseWriter& w, const Request& r, T& out) {
  std::optional<json::value> v = decodeValue(w, r);
  return v && readRecord(w, *v, out);
}

// A writer that discards everything: a fresh empty header map on every call,
// writes report success, statuses are ignored. For converters that call
// decode and answer with their own message.
class NilWriter final : public ResponseWriter {
 public:
  http::Headers& Header() override;
  void WriteHeader(int) override {}
  bool Write(std::string_view) override { return true; }
  bool Flush() override { return true; }
  std::stop_token ClientGoneToken() override { return {}; }
  Status TakeOver(const http::TakeOverFn&) override { return Err("no connection"); }

 private:
  http::Headers scratch_;
};

// ---- small helpers ----

// The user as the API shows it: created_at, disabled_at (null when enabled),
// id, role, username; never the password hash.
json::value publicUser(const store::User& u);

std::string defaultString(std::string_view value, std::string_view fallback);
int64_t defaultInt(int64_t value, int64_t fallback);

// General text helpers, platform/strings', named here so handlers call them
// unqualified.
using tarsen::joinURLPath;
using tarsen::parseInt64;
using tarsen::parsePathID;
using tarsen::slugUID;
using tarsen::splitPath;
using tarsen::TrimUnicodeSpace;

// Percent-decodes one path segment.
Result<std::string> decodeSegment(std::string_view segment);

}  // namespace tarsen::api
