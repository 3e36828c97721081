// printf-style formatting with Go's verbs and default text forms, so that the
// formats of log lines and messages come out as they are written.
//
//   Sprintf("%s: %v", name, err)   verbs %v %+v %s %d %u %q %p %x %X %c %f %e
//                                  %g %t %o %b %U %T and %%, flags "+-# 0",
//                                  width and precision (also '*')
//   SprintList(a, b)               "[a b]": the arguments as one list value
//
// Default text forms (%v): an error its Error() text ("<nil>" when null),
// integers in decimal, bool true/false, text unchanged, floats in Go's
// shortest form, ranges as "[a b c]", maps as "map[k:v]", byte containers as a
// list of numbers (but %s, %q and %x treat them as bytes), std::chrono
// durations as "1h2m3.5s". A type of another
// package opts in with a free function found by argument-dependent lookup:
//
//   void TefFormat(tef::text::Sink& out, const T& v, const tef::text::Spec& s);
//
// Record types usually just call text::Record(out, s, text::Field("ID", v.ID),
// ...), which prints "{1 x}" for %v and "{ID:1 Name:x}" for %+v. A type with a
// String() member and no TefFormat prints that text.
//
// Faults in the format or arguments never throw; they show up in the text the
// way Go shows them: "%!d(string=x)" (wrong verb), "%!v(MISSING)",
// "%!(EXTRA int=1, string=a)", "%!(NOVERB)", "%!(BADWIDTH)", "%!(BADPREC)".
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "foundation/base/error.h"

namespace tef::text {

// Where formatted text goes: appends to a string owned by the caller.
class Sink {
 public:
  explicit Sink(std::string& buf) noexcept : buf_(&buf) {}

  void Append(std::string_view s) { buf_->append(s); }
  void Append(char c) { buf_->push_back(c); }
  void Append(std::size_t n, char c) { buf_->append(n, c); }

  std::size_t Size() const noexcept { return buf_->size(); }
  std::string& Buffer() noexcept { return *buf_; }

 private:
  std::string* buf_;
};

// One parsed directive. plusV is %+v (records name their fields); plus is the
// '+' flag of any other verb (a sign for numbers, ASCII-only for %q).
struct Spec {
  char32_t verb = U'v';
  bool plusV = false;
  bool sharpV = false;
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;  // -1: none
  int prec = -1;   // -1: none

  bool Is(char32_t v) const noexcept { return verb == v; }
  bool IsStringVerb() const noexcept {
    return verb == U'v' || verb == U's' || verb == U'q' || verb == U'x' || verb == U'X';
  }
};

// A Go-style double-quoted string literal: \" \\ \n \t \r, \xNN for other
// control bytes, DEL and invalid UTF-8, \u00NN for C1 controls and \u2028,
// \u2029; other valid UTF-8 is kept as it is.
std::string Quote(std::string_view s);
// Same escapes, appended to out (the log writer's hot path).
void AppendQuoted(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------
// Non-template workers (format.cpp). Declared here for the templates below.
namespace detail {

void FmtBool(Sink& out, bool v, const Spec& s);
void FmtInt(Sink& out, std::uint64_t magnitude, bool negative, std::string_view type,
            const Spec& s);
void FmtFloat(Sink& out, double v, bool is32, const Spec& s);
void FmtString(Sink& out, std::string_view v, std::string_view type, const Spec& s);
// Bytes for %s %q %x %X; any other verb formats them as a list of numbers.
void FmtBytes(Sink& out, std::span<const unsigned char> v, std::string_view type,
              const Spec& s);
void FmtError(Sink& out, const IError* e, const Spec& s);
void FmtPointer(Sink& out, const void* p, std::string_view type, const Spec& s);
void FmtNil(Sink& out, const Spec& s);
void FmtChar(Sink& out, char c, const Spec& s);
// Go's duration text: "1h2m3.5s", "150ms", "0s".
void FmtDuration(Sink& out, std::int64_t nanos, const Spec& s);
// "%!<verb>(<type>=" ... ")" around a value printed with %v.
void BadVerbOpen(Sink& out, const Spec& s, std::string_view type);
void BadVerbClose(Sink& out);
// Pads what was appended since start to the width of s (spaces).
void PadFrom(Sink& out, std::size_t start, const Spec& s);

// An argument with its type erased; the engine is one non-template function.
struct Arg {
  const void* ptr;
  void (*format)(Sink&, const void*, const Spec&);
  std::string (*type)(const void*);
  bool (*asInt)(const void*, long long*);  // for '*' width and precision
  bool isNil;                              // a null error, nullptr
};

void SprintfArgs(std::string& out, std::string_view fmt, std::span<const Arg> args);
void SprintListArgs(std::string& out, std::span<const Arg> args);

// Lookup for the hook: poison pill so that only the ADL-found hook counts.
void TefFormat() = delete;

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept HasTefFormat = requires(Sink& out, const T& v, const Spec& s) { TefFormat(out, v, s); };

template <class T>
struct IsSmartPtr : std::false_type {};
template <class U>
struct IsSmartPtr<std::shared_ptr<U>> : std::true_type {
  using element = U;
};
template <class U, class D>
struct IsSmartPtr<std::unique_ptr<U, D>> : std::true_type {
  using element = U;
};

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class T>
concept ErrorObject = std::derived_from<std::remove_cv_t<T>, IError>;

template <class T>
concept ErrorPtr = IsSmartPtr<T>::value && ErrorObject<typename IsSmartPtr<T>::element>;

template <class T>
concept StringLike =
    std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
    std::same_as<T, const char*> || std::same_as<T, char*> ||
    (std::is_array_v<T> && std::same_as<std::remove_cv_t<std::remove_extent_t<T>>, char>);

template <class T>
concept CharType = std::same_as<T, char>;

template <class T>
concept IntegerType =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
    !std::same_as<T, wchar_t>;

template <class T>
concept ByteElem = std::same_as<std::remove_cv_t<T>, unsigned char> ||
                   std::same_as<std::remove_cv_t<T>, std::byte>;

template <class T>
concept ByteRange = std::ranges::contiguous_range<const T> && std::ranges::sized_range<const T> &&
                    ByteElem<std::ranges::range_value_t<const T>> && !StringLike<T>;

template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
} && std::ranges::input_range<const T>;

template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

// A range whose elements are its own type (std::filesystem::path,
// nlohmann::json) is no list: printing it element by element never ends.
template <class T>
concept SelfRange = std::same_as<std::remove_cvref_t<std::ranges::range_value_t<const T>>, T>;

template <class T>
concept ListRange = std::ranges::input_range<const T> && !StringLike<T> && !ByteRange<T> &&
                    !MapLike<T> && !SelfRange<T>;

template <class T>
std::string TypeName();

template <class T>
void FormatValue(Sink& out, const T& v, const Spec& s);

// "tef::teferr::ErrorT" reads as "teferr.ErrorT", the way Go names types.
std::string GoTypeName(const std::type_info& t);

template <class T>
std::string ClassName() {
  return GoTypeName(typeid(T));
}

template <class U>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_same_v<U, int>) return "int";
  if constexpr (std::is_same_v<U, unsigned>) return "uint";
  constexpr std::string_view names[2][4] = {{"uint8", "uint16", "uint32", "uint64"},
                                            {"int8", "int16", "int32", "int64"}};
  constexpr int idx = sizeof(U) == 1 ? 0 : sizeof(U) == 2 ? 1 : sizeof(U) == 4 ? 2 : 3;
  return names[std::is_signed_v<U> ? 1 : 0][idx];
}

template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    return "char";
  } else if constexpr (IntegerType<U>) {
    return std::string(IntTypeName<U>());
  } else if constexpr (std::is_same_v<U, double> || std::is_same_v<U, long double>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (StringLike<U>) {
    return "string";
  } else if constexpr (std::is_null_pointer_v<U>) {
    return "<nil>";
  } else if constexpr (std::is_enum_v<U>) {
    return ClassName<U>();
  } else if constexpr (IsDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (IsSmartPtr<U>::value) {
    return "*" + TypeName<typename IsSmartPtr<U>::element>();
  } else if constexpr (IsOptional<U>::value) {
    return "*" + TypeName<typename U::value_type>();
  } else if constexpr (std::is_pointer_v<U>) {
    return "*" + TypeName<std::remove_pointer_t<U>>();
  } else if constexpr (ErrorObject<U> || HasTefFormat<U> || Stringer<U>) {
    return ClassName<U>();
  } else if constexpr (ByteRange<U>) {
    return "[]uint8";
  } else if constexpr (MapLike<U>) {
    return "map[" + TypeName<typename U::key_type>() + "]" + TypeName<typename U::mapped_type>();
  } else if constexpr (ListRange<U>) {
    return "[]" + TypeName<std::ranges::range_value_t<const U>>();
  } else {
    return ClassName<U>();
  }
}

// The type text of a value as Go prints it in %!verb(type=value): an error
// shows its dynamic type.
template <class T>
std::string DynTypeName(const T& v) {
  if constexpr (ErrorPtr<T>) {
    if (v) return "*" + GoTypeName(typeid(*v));
    return "<nil>";
  } else {
    (void)v;
    return TypeName<T>();
  }
}

template <class P>
const void* AddrOf(const P& p) {
  if constexpr (std::is_pointer_v<P>) {
    return static_cast<const void*>(p);
  } else {
    return static_cast<const void*>(p.get());
  }
}

template <class E, class P>
void FormatPointee(Sink& out, const P& p, const Spec& s) {
  if (!p) {
    FmtNil(out, s);
    return;
  }
  if constexpr (std::is_void_v<E>) {
    FmtPointer(out, AddrOf(p), TypeName<P>(), s);
  } else if constexpr (ErrorObject<E>) {
    FmtError(out, &*p, s);
  } else if constexpr (HasTefFormat<E>) {
    if (s.Is(U'p')) {
      FmtPointer(out, AddrOf(p), TypeName<P>(), s);
    } else {
      out.Append('&');
      TefFormat(out, *p, s);
    }
  } else {
    FmtPointer(out, AddrOf(p), TypeName<P>(), s);
  }
}

template <class R>
void FormatList(Sink& out, const R& r, const Spec& s) {
  out.Append('[');
  bool first = true;
  for (const auto& e : r) {
    if (!first) out.Append(' ');
    first = false;
    FormatValue(out, e, s);
  }
  out.Append(']');
}

template <class T>
void FormatValue(Sink& out, const T& v, const Spec& s) {
  using U = std::remove_cvref_t<T>;
  if (s.Is(U'T')) {
    std::size_t start = out.Size();
    out.Append(DynTypeName(v));
    PadFrom(out, start, s);
    return;
  }
  if constexpr (HasTefFormat<U>) {
    if (s.Is(U'p')) {
      FmtPointer(out, static_cast<const void*>(&v), TypeName<U>(), s);
    } else {
      TefFormat(out, v, s);
    }
  } else if constexpr (ErrorObject<U>) {
    FmtError(out, &v, s);
  } else if constexpr (IsSmartPtr<U>::value) {
    FormatPointee<std::remove_cv_t<typename IsSmartPtr<U>::element>>(out, v, s);
  } else if constexpr (std::is_same_v<U, bool>) {
    FmtBool(out, v, s);
  } else if constexpr (CharType<U>) {
    FmtChar(out, v, s);
  } else if constexpr (IntegerType<U>) {
    if constexpr (std::is_signed_v<U>) {
      const long long x = v;
      const std::uint64_t mag =
          x < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
      FmtInt(out, mag, x < 0, IntTypeName<U>(), s);
    } else {
      FmtInt(out, static_cast<std::uint64_t>(v), false, IntTypeName<U>(), s);
    }
  } else if constexpr (std::is_enum_v<U>) {
    FormatValue(out, static_cast<std::underlying_type_t<U>>(v), s);
  } else if constexpr (IsDuration<U>::value) {
    FmtDuration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v).count(), s);
  } else if constexpr (std::is_floating_point_v<U>) {
    FmtFloat(out, static_cast<double>(v), std::is_same_v<U, float>, s);
  } else if constexpr (StringLike<U>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) {
        FmtNil(out, s);
        return;
      }
      FmtString(out, std::string_view(v), "string", s);
    } else if constexpr (std::is_array_v<U>) {
      // A char buffer need not be terminated: stop at its end.
      std::size_t n = 0;
      while (n < std::extent_v<U> && v[n] != '\0') ++n;
      FmtString(out, std::string_view(v, n), "string", s);
    } else {
      FmtString(out, std::string_view(v), "string", s);
    }
  } else if constexpr (std::is_null_pointer_v<U>) {
    FmtNil(out, s);
  } else if constexpr (IsOptional<U>::value) {
    if (v.has_value()) {
      FormatValue(out, *v, s);
    } else {
      FmtNil(out, s);
    }
  } else if constexpr (std::is_pointer_v<U>) {
    FormatPointee<std::remove_cv_t<std::remove_pointer_t<U>>>(out, v, s);
  } else if constexpr (ByteRange<U>) {
    auto sp = std::span(std::ranges::data(v), std::ranges::size(v));
    FmtBytes(out, {reinterpret_cast<const unsigned char*>(sp.data()), sp.size()}, "[]uint8", s);
  } else if constexpr (MapLike<U>) {
    out.Append("map[");
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out.Append(' ');
      first = false;
      FormatValue(out, k, s);
      out.Append(':');
      FormatValue(out, val, s);
    }
    out.Append(']');
  } else if constexpr (Stringer<U>) {
    if (s.IsStringVerb()) {
      FmtString(out, std::string_view(v.String()), {}, s);  // no bad verb here
    } else {
      BadVerbOpen(out, s, TypeName<U>());
      Spec sv;
      FmtString(out, std::string_view(v.String()), TypeName<U>(), sv);
      BadVerbClose(out);
    }
  } else if constexpr (ListRange<U>) {
    FormatList(out, v, s);
  } else {
    static_assert(sizeof(U) == 0,
                  "no text form for this type: give it a TefFormat(Sink&, const T&, const Spec&) "
                  "found by argument-dependent lookup");
  }
}

template <class T>
void FormatErased(Sink& out, const void* p, const Spec& s) {
  FormatValue(out, *static_cast<const T*>(p), s);
}

template <class T>
std::string TypeErased(const void* p) {
  return DynTypeName(*static_cast<const T*>(p));
}

template <class T>
bool IntErased(const void* p, long long* out) {
  if constexpr (IntegerType<T>) {
    const T v = *static_cast<const T*>(p);
    if constexpr (std::is_unsigned_v<T>) {
      if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return false;
    }
    *out = static_cast<long long>(v);
    return true;
  } else {
    (void)p;
    (void)out;
    return false;
  }
}

template <class T>
bool IsNilValue(const T& v) {
  if constexpr (std::is_null_pointer_v<T>) {
    return true;
  } else if constexpr (IsSmartPtr<T>::value) {
    if constexpr (ErrorPtr<T>) return v == nullptr;
    return false;
  } else {
    (void)v;
    return false;
  }
}

template <class T>
Arg MakeArg(const T& v) {
  // Arrays (string literals) decay to the array type itself here.
  return Arg{static_cast<const void*>(std::addressof(v)), &FormatErased<T>, &TypeErased<T>,
             &IntErased<T>, IsNilValue(v)};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Public entry points.

// Formats one value with a directive; what TefFormat hooks call for members.
template <class T>
void Format(Sink& out, const T& v, const Spec& spec) {
  detail::FormatValue(out, v, spec);
}

// A named member of a record, for Record().
template <class T>
struct FieldRef {
  std::string_view name;
  const T& value;
};

template <class T>
FieldRef<T> Field(std::string_view name, const T& value) {
  return FieldRef<T>{name, value};
}

// "{v1 v2}", or "{Name1:v1 Name2:v2}" for %+v; each member with the same verb.
template <class... T>
void Record(Sink& out, const Spec& spec, const FieldRef<T>&... fields) {
  out.Append('{');
  bool first = true;
  auto one = [&](const auto& f) {
    if (!first) out.Append(' ');
    first = false;
    if (spec.plusV) {
      out.Append(f.name);
      out.Append(':');
    }
    detail::FormatValue(out, f.value, spec);
  };
  (one(fields), ...);
  out.Append('}');
}

// Appends the formatted text to out.
template <class... A>
void Appendf(std::string& out, std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    detail::SprintfArgs(out, fmt, {});
  } else {
    const detail::Arg arr[] = {detail::MakeArg(args)...};
    detail::SprintfArgs(out, fmt, arr);
  }
}

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  std::string out;
  Appendf(out, fmt, args...);
  return out;
}

// The argument list as one value: "[a b c]"; no arguments give "[]".
template <class... A>
void AppendList(std::string& out, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    out.append("[]");
  } else {
    const detail::Arg arr[] = {detail::MakeArg(args)...};
    detail::SprintListArgs(out, arr);
  }
}

template <class... A>
std::string SprintList(const A&... args) {
  std::string out;
  AppendList(out, args...);
  return out;
}

}  // namespace tef::text
