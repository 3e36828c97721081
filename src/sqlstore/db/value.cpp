#include "sqlstore/db/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "foundation/text/format.h"

namespace tef::db {

namespace {

error CannotConvert(const Value& v, std::string_view target) {
  return Errorf(text::Sprintf("converting %s to %s is unsupported", KindName(v), target));
}

// Integers of every width go through int64/uint64 with range checks.
template <class I>
error ParseInt(std::string_view s, I& out, std::string_view target) {
  // DECIMAL columns hand their value over as text; accept "12" and "12.000".
  auto dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  if (dot != std::string_view::npos) {
    for (char c : s.substr(dot + 1)) {
      if (c != '0') return Errorf(text::Sprintf("converting text %q to %s: not an integer", s, target));
    }
  }
  I v{};
  auto [p, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), v);
  if (ec != std::errc() || p != whole.data() + whole.size() || whole.empty()) {
    return Errorf(text::Sprintf("converting text %q to %s: invalid syntax or out of range", s, target));
  }
  out = v;
  return nullptr;
}

template <class I>
error ToSigned(const Value& v, I& out, std::string_view target) {
  int64_t wide = 0;
  if (auto p = std::get_if<int64_t>(&v)) {
    wide = *p;
  } else if (auto u = std::get_if<uint64_t>(&v)) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Errorf(text::Sprintf("converting %d to %s: value out of range", *u, target));
    }
    wide = static_cast<int64_t>(*u);
  } else if (auto b = std::get_if<bool>(&v)) {
    wide = *b ? 1 : 0;
  } else if (auto s = std::get_if<std::string>(&v)) {
    if (auto e = ParseInt(*s, wide, target)) return e;
  } else if (auto d = std::get_if<double>(&v)) {
    if (std::trunc(*d) != *d || std::fabs(*d) > 9.2e18) {
      return Errorf(text::Sprintf("converting %v to %s: not an integer", *d, target));
    }
    wide = static_cast<int64_t>(*d);
  } else {
    return CannotConvert(v, target);
  }
  if (wide < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
      wide > static_cast<int64_t>(std::numeric_limits<I>::max())) {
    return Errorf(text::Sprintf("converting %d to %s: value out of range", wide, target));
  }
  out = static_cast<I>(wide);
  return nullptr;
}

template <class U>
error ToUnsigned(const Value& v, U& out, std::string_view target) {
  uint64_t wide = 0;
  if (auto p = std::get_if<int64_t>(&v)) {
    if (*p < 0) return Errorf(text::Sprintf("converting %d to %s: value out of range", *p, target));
    wide = static_cast<uint64_t>(*p);
  } else if (auto u = std::get_if<uint64_t>(&v)) {
    wide = *u;
  } else if (auto b = std::get_if<bool>(&v)) {
    wide = *b ? 1 : 0;
  } else if (auto s = std::get_if<std::string>(&v)) {
    if (auto e = ParseInt(*s, wide, target)) return e;
  } else if (auto d = std::get_if<double>(&v)) {
    if (*d < 0 || std::trunc(*d) != *d || *d > 1.8e19) {
      return Errorf(text::Sprintf("converting %v to %s: not an unsigned integer", *d, target));
    }
    wide = static_cast<uint64_t>(*d);
  } else {
    return CannotConvert(v, target);
  }
  if (wide > static_cast<uint64_t>(std::numeric_limits<U>::max())) {
    return Errorf(text::Sprintf("converting %d to %s: value out of range", wide, target));
  }
  out = static_cast<U>(wide);
  return nullptr;
}

}  // namespace

std::string_view KindName(const Value& v) {
  static constexpr std::string_view kNames[] = {"NULL", "bool", "int64", "uint64", "float64", "text", "bytes", "time"};
  return kNames[v.index()];
}

error ScanInto(const Value& v, bool& out) {
  if (auto b = std::get_if<bool>(&v)) {
    out = *b;
    return nullptr;
  }
  int64_t i = 0;
  if (auto e = ToSigned(v, i, "bool")) return e;
  if (i != 0 && i != 1) return Errorf(text::Sprintf("converting %d to bool: not 0 or 1", i));
  out = i == 1;
  return nullptr;
}

error ScanInto(const Value& v, int64_t& out) { return ToSigned(v, out, "int64"); }
error ScanInto(const Value& v, int32_t& out) { return ToSigned(v, out, "int32"); }
error ScanInto(const Value& v, int16_t& out) { return ToSigned(v, out, "int16"); }
error ScanInto(const Value& v, int8_t& out) { return ToSigned(v, out, "int8"); }
error ScanInto(const Value& v, uint64_t& out) { return ToUnsigned(v, out, "uint64"); }
error ScanInto(const Value& v, uint32_t& out) { return ToUnsigned(v, out, "uint32"); }
error ScanInto(const Value& v, uint16_t& out) { return ToUnsigned(v, out, "uint16"); }
error ScanInto(const Value& v, uint8_t& out) { return ToUnsigned(v, out, "uint8"); }

error ScanInto(const Value& v, double& out) {
  if (auto d = std::get_if<double>(&v)) {
    out = *d;
  } else if (auto i = std::get_if<int64_t>(&v)) {
    out = static_cast<double>(*i);
  } else if (auto u = std::get_if<uint64_t>(&v)) {
    out = static_cast<double>(*u);
  } else if (auto s = std::get_if<std::string>(&v)) {
    double d = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), d);
    if (ec != std::errc() || p != s->data() + s->size() || s->empty()) {
      return Errorf(text::Sprintf("converting text %q to float64: invalid syntax", *s));
    }
    out = d;
  } else {
    return CannotConvert(v, "float64");
  }
  return nullptr;
}

error ScanInto(const Value& v, std::string& out) {
  if (auto s = std::get_if<std::string>(&v)) {
    out = *s;
  } else if (auto b = std::get_if<Blob>(&v)) {
    out = b->bytes;
  } else if (auto i = std::get_if<int64_t>(&v)) {
    out = std::to_string(*i);
  } else if (auto u = std::get_if<uint64_t>(&v)) {
    out = std::to_string(*u);
  } else if (auto t = std::get_if<Time>(&v)) {
    out = t->FormatSQL();
  } else if (auto bo = std::get_if<bool>(&v)) {
    out = *bo ? "1" : "0";
  } else if (auto d = std::get_if<double>(&v)) {
    out = text::Sprintf("%v", *d);
  } else {
    return CannotConvert(v, "text");
  }
  return nullptr;
}

error ScanInto(const Value& v, Blob& out) {
  if (auto b = std::get_if<Blob>(&v)) {
    out = *b;
  } else if (auto s = std::get_if<std::string>(&v)) {
    out.bytes = *s;
  } else {
    return CannotConvert(v, "bytes");
  }
  return nullptr;
}

error ScanInto(const Value& v, Time& out) {
  if (auto t = std::get_if<Time>(&v)) {
    out = *t;
    return nullptr;
  }
  return CannotConvert(v, "time");
}

error ScanInto(const Value& v, Value& out) {
  out = v;
  return nullptr;
}

}  // namespace tef::db
