// Statement parameters and column values of the SQL wrapper.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/base/secret.h"
#include "foundation/base/time.h"

namespace tef::db {

// Binary data for VARBINARY/BLOB columns. Text and bytes share std::string in
// this code base, so binary parameters say so explicitly (SQL Server refuses
// to convert character data into a binary column).
struct Blob {
  std::string bytes;
};

// SQL NULL as a parameter.
struct Null {};

// One bound "?" parameter.
class Param {
 public:
  using Variant = std::variant<Null, bool, int64_t, uint64_t, double, std::string, Blob, Time>;

  Param() = default;
  Param(Null) {}
  Param(std::nullptr_t) {}
  Param(bool b) : v_(b) {}
  template <std::signed_integral I>
  requires(!std::same_as<I, bool>) Param(I i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral I>
  requires(!std::same_as<I, bool>) Param(I i) : v_(static_cast<uint64_t>(i)) {}
  Param(double d) : v_(d) {}
  Param(float f) : v_(static_cast<double>(f)) {}
  Param(std::string s) : v_(std::move(s)) {}
  Param(std::string_view s) : v_(std::string(s)) {}
  Param(const char* s) : v_(std::string(s)) {}
  Param(Blob b) : v_(std::move(b)) {}
  Param(Time t) : v_(t) {}
  template <class T>
  Param(const std::optional<T>& o) {
    if (o) *this = Param(*o);
  }

  const Variant& value() const { return v_; }
  bool is_null() const { return std::holds_alternative<Null>(v_); }

 private:
  Variant v_;
};

using Params = std::vector<Param>;

template <class... A>
Params MakeParams(A&&... a) {
  Params p;
  p.reserve(sizeof...(A));
  (p.emplace_back(std::forward<A>(a)), ...);
  return p;
}

// One column of a fetched row, in the type the driver reported: integers as
// int64_t (uint64_t for unsigned BIGINT), DECIMAL/NUMERIC as their text, dates
// and times as Time, binary columns as Blob, character columns as text.
using Value = std::variant<Null, bool, int64_t, uint64_t, double, std::string, Blob, Time>;

inline bool IsNull(const Value& v) { return std::holds_alternative<Null>(v); }

// Conversions used by Scan. Each fails with a plain error naming the source
// and target kinds; none throws. A NULL fails except for std::optional and
// types with their own Scan.
error ScanInto(const Value& v, bool& out);
error ScanInto(const Value& v, int64_t& out);
error ScanInto(const Value& v, uint64_t& out);
error ScanInto(const Value& v, int32_t& out);
error ScanInto(const Value& v, uint32_t& out);
error ScanInto(const Value& v, int16_t& out);
error ScanInto(const Value& v, uint16_t& out);
error ScanInto(const Value& v, int8_t& out);
error ScanInto(const Value& v, uint8_t& out);
error ScanInto(const Value& v, double& out);
// Text and binary columns alike give their bytes; numbers their decimal text.
error ScanInto(const Value& v, std::string& out);
error ScanInto(const Value& v, Blob& out);
error ScanInto(const Value& v, Time& out);
error ScanInto(const Value& v, Value& out);

template <class T>
error ScanInto(const Value& v, std::optional<T>& out) {
  if (IsNull(v)) {
    out.reset();
    return nullptr;
  }
  T t{};
  if (auto e = ScanInto(v, t)) return e;
  out = std::move(t);
  return nullptr;
}

// A type with `error Scan(const db::Value&)` (NullTime, records of other
// packages) reads the value itself, NULL included.
template <class T>
requires requires(T& t, const Value& v) {
  { t.Scan(v) } -> std::convertible_to<error>;
}
error ScanInto(const Value& v, T& out) { return out.Scan(v); }

// "NULL", "int64", "text", ... for messages.
std::string_view KindName(const Value& v);

}  // namespace tef::db
