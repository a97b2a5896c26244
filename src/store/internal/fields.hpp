// A record's one list of its fields: each field's column (which is also its
// JSON key), its member, and what is special about it. The list drives the
// record's column list, its scan, its INSERT and UPDATE and its JSON, so that
// a field is added in the struct and in the list and nowhere else. Included
// only by the store's own files. No state.
#pragma once

#include <fmt/format.h>
#include <boost/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "store/internal/text.hpp"
#include "store/sqlite.hpp"

namespace tarsen::store::internal {

// What is special about a field (flags, combined with |).
inline constexpr unsigned kFieldKey = 1;       // the row id: read, never written
inline constexpr unsigned kFieldOnInsert = 2;  // written when the row is made, never updated
inline constexpr unsigned kFieldSealed = 4;    // a sealed secret: never serialised

template <class R>
struct Field {
  using Member = std::variant<int64_t R::*, std::string R::*, bool R::*, Time R::*>;
  std::string_view column;
  Member member;
  unsigned flags = 0;
};

template <class R, size_t N>
using Fields = std::array<Field<R>, N>;

// "a, b, c" of the fields without any of the `skip` flags, in list order.
template <class R, size_t N>
std::string columnList(const Fields<R, N>& fields, unsigned skip = 0) {
  std::string out;
  for (const Field<R>& f : fields) {
    if ((f.flags & skip) != 0) continue;
    if (!out.empty()) out += ", ";
    out += f.column;
  }
  return out;
}

// One row selected with columnList(fields), into a record.
template <class R, size_t N>
Result<R> scanFields(const Stmt& s, const Fields<R, N>& fields) {
  Row row(s);
  R out;
  for (const Field<R>& f : fields) {
    if (auto m = std::get_if<int64_t R::*>(&f.member)) {
      out.*(*m) = row.int64();
    } else if (auto m = std::get_if<std::string R::*>(&f.member)) {
      out.*(*m) = row.text();
    } else if (auto m = std::get_if<bool R::*>(&f.member)) {
      out.*(*m) = row.boolean();
    } else if (auto m = std::get_if<Time R::*>(&f.member)) {
      TRY_ASSIGN(out.*(*m), row.time());
    }
  }
  return out;
}

// Binds the fields without any of the `skip` flags from parameter `next` on,
// in list order; `next` ends past the last one bound.
template <class R, size_t N>
void bindFields(Stmt& s, int& next, const R& record, const Fields<R, N>& fields, unsigned skip) {
  for (const Field<R>& f : fields) {
    if ((f.flags & skip) != 0) continue;
    std::visit([&](auto m) { s.bind(next++, record.*m); }, f.member);
  }
}

// Inserts every field but the key; the row's id is the connection's last
// insert rowid.
template <class R, size_t N>
Status insertFields(Db& db, std::string_view table, const R& record, const Fields<R, N>& fields) {
  std::string marks;
  for (const Field<R>& f : fields) {
    if ((f.flags & kFieldKey) != 0) continue;
    marks += marks.empty() ? "?" : ", ?";
  }
  TRY_ASSIGN(Stmt s, db.prepare(fmt::format("INSERT INTO {} ({}) VALUES ({})", table,
                                            columnList(fields, kFieldKey), marks)));
  int next = 1;
  bindFields(s, next, record, fields, kFieldKey);
  return s.run();
}

// Updates the row with the record's id: every field but the key and those
// written on insert only. The caller reads db.changes() for a missing row.
template <class R, size_t N>
Status updateFields(Db& db, std::string_view table, const R& record, const Fields<R, N>& fields) {
  std::string sets;
  const Field<R>* key = nullptr;
  for (const Field<R>& f : fields) {
    if ((f.flags & kFieldKey) != 0) key = &f;
    if ((f.flags & (kFieldKey | kFieldOnInsert)) != 0) continue;
    if (!sets.empty()) sets += ", ";
    sets += fmt::format("{}=?", f.column);
  }
  TRY_ASSIGN(Stmt s, db.prepare(fmt::format("UPDATE {} SET {} WHERE {}=?", table, sets,
                                            key != nullptr ? key->column : "id")));
  int next = 1;
  bindFields(s, next, record, fields, kFieldKey | kFieldOnInsert);
  if (key != nullptr) std::visit([&](auto m) { s.bind(next, record.*m); }, key->member);
  return s.run();
}

// The record's JSON: every field but the sealed ones, keyed by column, in
// list order; times as the store writes them in JSON.
template <class R, size_t N>
boost::json::object fieldsJSON(const R& record, const Fields<R, N>& fields) {
  boost::json::object o;
  for (const Field<R>& f : fields) {
    if ((f.flags & kFieldSealed) != 0) continue;
    if (auto m = std::get_if<Time R::*>(&f.member)) {
      o[f.column] = timeJSON(record.*(*m));
    } else {
      std::visit(
          [&](auto m) {
            if constexpr (!std::is_same_v<decltype(m), Time R::*>) o[f.column] = record.*m;
          },
          f.member);
    }
  }
  return o;
}

}  // namespace tarsen::store::internal
