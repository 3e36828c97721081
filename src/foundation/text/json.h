// JSON binder: reads and writes records that list their members with
// Fields() (fields.h).
//
// Reading follows one set of rules in both modes:
//   - keys match a member's key exactly, else without regard to letter case;
//   - a key given twice counts with its last value;
//   - keys of no member are ignored;
//   - a value of the wrong JSON type fails, and so does a number for an
//     integer member that is not a plain integer (no 1.0, no 1e3) within the
//     member's range;
//   - an absent or null member keeps its value (null empties a list);
//   - each byte of a string that is not valid UTF-8, and each \u escape of
//     an unpaired surrogate, reads as U+FFFD.
// What decoding may build is bounded (DecodeOptions): a text over the budget
// is refused by a scan that builds nothing, before the parser runs.
// On any failure the target is left exactly as it was.
//
// Error texts name the member's key and the types involved, never the input:
// a request may carry a secret, and parser messages echo what they read.
//
// Writing gives compact JSON with a record's keys in declaration order;
// members without a key are left out, secrets are written as the mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/base/secret.h"
#include "foundation/base/time.h"
#include "foundation/text/fields.h"
#include "foundation/text/format.h"

namespace tef::text {

// Requests larger than this are refused before parsing.
inline constexpr std::size_t kMaxJSONBody = std::size_t{64} << 20;
// Nesting deeper than this is refused (nothing we read nests past a few
// levels; the limit keeps hostile input from exhausting memory or stack).
inline constexpr std::size_t kMaxJSONDepth = 10000;

// The budget of one decoding, far above any request we serve (a list of 4201
// chunk ids is about 8400 items and 150 KB of tokens), so that a hostile text
// cannot make decoding build gigabytes out of a capped body:
// items are containers and the elements or members that follow a comma...
inline constexpr std::size_t kMaxJSONItems = std::size_t{1} << 18;
// ...and token bytes are those of strings, keys, numbers and literals (a
// byte of a string outside ASCII counts three: it may read as U+FFFD).
inline constexpr std::size_t kMaxJSONTokenBytes = std::size_t{8} << 20;

struct DecodeOptions {
  std::size_t max_bytes = kMaxJSONBody;
  std::size_t max_depth = kMaxJSONDepth;
  std::size_t max_items = kMaxJSONItems;
  std::size_t max_token_bytes = kMaxJSONTokenBytes;
};

// Follows a JSON text as it arrives, building nothing: finds where its first
// value ends and refuses it as soon as it goes over the depth or the budget
// of DecodeOptions. Used before parsing, and by readers of a stream that stop
// at the end of the first value.
class ValueScanner {
 public:
  explicit ValueScanner(const DecodeOptions& opt = {}) : opt_(opt) {}

  // Takes the next piece of the text; returns how many of its bytes belong
  // to the first value (and the white space before it). Takes nothing once
  // done() or err().
  std::size_t Feed(std::string_view piece);
  // The text has ended: a bare literal or number at the top ends with it.
  void Finish();
  // The first value is complete (it may still be malformed: the parser says).
  bool done() const { return done_; }
  // Over the depth or the budget; nothing should be parsed then.
  const error& err() const { return err_; }
  // Bytes taken so far.
  std::size_t consumed() const { return consumed_; }
  // True once anything but white space has been seen.
  bool started() const { return started_; }

 private:
  bool Token(std::size_t n);
  bool Item();

  DecodeOptions opt_;
  std::size_t consumed_ = 0;
  std::size_t depth_ = 0;
  std::size_t items_ = 0;
  std::size_t token_bytes_ = 0;
  bool started_ = false;
  bool done_ = false;
  bool in_string_ = false;
  bool escape_ = false;
  bool bare_ = false;  // inside a top-level literal or number
  error err_;
};

// Whole-text decoding: text holds one JSON value and nothing but white space
// after it.
template <class T>
error DecodeWhole(std::string_view text, T& out, const DecodeOptions& opt = {});

// Stream decoding: the first JSON value of text is read, what follows is
// left unread. The value is the number of bytes consumed (leading white space
// and the value itself).
template <class T>
Result<std::size_t> DecodeStream(std::string_view text, T& out, const DecodeOptions& opt = {});

// Compact JSON text of v.
template <class T>
Result<std::string> EncodeJSON(const T& v);

// ---------------------------------------------------------------------------
// Implementation.

namespace json_detail {

// Receives the parse events for one value. Containers hand out a child
// target per member or element; nullptr means "skip that value".
class Target {
 public:
  explicit Target(std::string path) : path_(std::move(path)) {}
  virtual ~Target() = default;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  virtual error Null() { return nullptr; }
  virtual error Bool(bool) { return Mismatch("bool"); }
  virtual error Int(int64_t) { return Mismatch("number"); }
  virtual error Uint(uint64_t) { return Mismatch("number"); }
  virtual error Float(double) { return Mismatch("number"); }
  virtual error String(std::string&) { return Mismatch("string"); }
  virtual error BeginObject() { return Mismatch("object"); }
  virtual std::unique_ptr<Target> Member(std::string_view /*key*/) { return nullptr; }
  virtual error BeginArray() { return Mismatch("array"); }
  virtual std::unique_ptr<Target> Element() { return nullptr; }
  virtual void End() {}

 protected:
  virtual std::string TypeName() const = 0;
  const std::string& Path() const { return path_; }
  // "json: cannot unmarshal <json type> into field <path> of type <type>"
  error Mismatch(std::string_view json_type, std::string_view why = {}) const;

 private:
  std::string path_;
};

std::string ChildPath(const std::string& parent, std::string_view key);

// Key matching: exact bytes, or equal under simple case folding.
bool KeyEqualFold(std::string_view want, std::string_view got);

// Runs the parser over the first value of text and feeds the events to
// root. Whole-text decoding (`whole`) then requires nothing but white space
// after the value; stream decoding gives the value's end offset in `end`.
error Parse(std::string_view text, std::unique_ptr<Target> root, const DecodeOptions& opt, bool whole,
            std::size_t* end = nullptr);
error SizeError(std::size_t size, std::size_t limit);
// text with each invalid UTF-8 byte inside a string replaced by U+FFFD and
// each \u escape of an unpaired surrogate by \uFFFD; nullopt when there is
// nothing to replace.
std::optional<std::string> ReplaceInvalidUTF8(std::string_view text);

template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;

template <class I>
constexpr std::string_view IntName() {
  if constexpr (std::is_same_v<I, bool>) return "bool";
  else if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "int8";
    else if constexpr (sizeof(I) == 2) return "int16";
    else if constexpr (sizeof(I) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(I) == 1) return "uint8";
    else if constexpr (sizeof(I) == 2) return "uint16";
    else if constexpr (sizeof(I) == 4) return "uint32";
    else return "uint64";
  }
}

template <class M>
std::unique_ptr<Target> MakeTarget(M& m, std::string path, unsigned flags);

class BoolTarget final : public Target {
 public:
  BoolTarget(bool& v, std::string path) : Target(std::move(path)), v_(v) {}
  error Bool(bool b) override {
    v_ = b;
    return nullptr;
  }

 protected:
  std::string TypeName() const override { return "bool"; }

 private:
  bool& v_;
};

template <class I>
class IntTarget final : public Target {
 public:
  IntTarget(I& v, std::string path) : Target(std::move(path)), v_(v) {}
  // The parser reports non-negative integers as Uint; Int(0) is "-0", which
  // is not a valid unsigned integer text.
  error Int(int64_t n) override {
    if constexpr (std::is_signed_v<I>) {
      if (n < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          n > static_cast<int64_t>(std::numeric_limits<I>::max()))
        return Mismatch("number", "out of range");
      v_ = static_cast<I>(n);
      return nullptr;
    } else {
      return Mismatch("number", n == 0 ? "not a plain integer" : "out of range");
    }
  }
  error Uint(uint64_t n) override {
    if (n > static_cast<uint64_t>(std::numeric_limits<I>::max())) return Mismatch("number", "out of range");
    v_ = static_cast<I>(n);
    return nullptr;
  }
  error Float(double) override { return Mismatch("number", "not a plain integer within range"); }

 protected:
  std::string TypeName() const override { return std::string(IntName<I>()); }

 private:
  I& v_;
};

template <class F>
class FloatTarget final : public Target {
 public:
  FloatTarget(F& v, std::string path) : Target(std::move(path)), v_(v) {}
  error Int(int64_t n) override { return Set(static_cast<double>(n)); }
  error Uint(uint64_t n) override { return Set(static_cast<double>(n)); }
  error Float(double d) override { return Set(d); }

 protected:
  std::string TypeName() const override { return sizeof(F) == 4 ? "float32" : "float64"; }

 private:
  error Set(double d) {
    if constexpr (sizeof(F) < sizeof(double)) {
      if (d > std::numeric_limits<F>::max() || d < std::numeric_limits<F>::lowest())
        return Mismatch("number", "out of range");
    }
    v_ = static_cast<F>(d);
    return nullptr;
  }
  F& v_;
};

class StringTarget final : public Target {
 public:
  StringTarget(std::string& v, std::string path) : Target(std::move(path)), v_(v) {}
  error String(std::string& s) override {
    v_ = std::move(s);
    return nullptr;
  }

 protected:
  std::string TypeName() const override { return "string"; }

 private:
  std::string& v_;
};

class SecretTarget final : public Target {
 public:
  SecretTarget(Secret& v, std::string path) : Target(std::move(path)), v_(v) {}
  error String(std::string& s) override {
    v_ = Secret(std::move(s));
    WipeBytes(s);
    return nullptr;
  }

 protected:
  std::string TypeName() const override { return "string"; }

 private:
  Secret& v_;
};

class TimeTarget final : public Target {
 public:
  TimeTarget(Time& v, std::string path) : Target(std::move(path)), v_(v) {}
  error String(std::string& s) override;

 protected:
  std::string TypeName() const override { return "time"; }

 private:
  Time& v_;
};

// Any JSON value; with kJSONObjectOnly the top accepts only an object.
class AnyTarget final : public Target {
 public:
  AnyTarget(nlohmann::json& v, std::string path, bool object_only)
      : Target(std::move(path)), v_(v), object_only_(object_only) {}
  error Null() override;
  error Bool(bool b) override;
  error Int(int64_t n) override;
  error Uint(uint64_t n) override;
  error Float(double d) override;
  error String(std::string& s) override;
  error BeginObject() override;
  std::unique_ptr<Target> Member(std::string_view key) override;
  error BeginArray() override;
  std::unique_ptr<Target> Element() override;

 protected:
  std::string TypeName() const override { return object_only_ ? "object" : "value"; }

 private:
  nlohmann::json& v_;
  bool object_only_;
};

template <class V>
class ListTarget final : public Target {
 public:
  ListTarget(V& v, std::string path) : Target(std::move(path)), v_(v) {}
  error Null() override {
    v_.clear();
    return nullptr;
  }
  error BeginArray() override {
    v_.clear();
    return nullptr;
  }
  std::unique_ptr<Target> Element() override {
    v_.emplace_back();
    return MakeTarget(v_.back(), Path(), 0);
  }

 protected:
  std::string TypeName() const override { return "[]" + detail::TypeName<typename V::value_type>(); }

 private:
  V& v_;
};

template <HasFields R>
class RecordTarget final : public Target {
 public:
  RecordTarget(R& v, std::string path) : Target(std::move(path)), v_(v) {}
  error BeginObject() override { return nullptr; }
  std::unique_ptr<Target> Member(std::string_view key) override {
    // An exact match wins over a case-folded one.
    int want = -1;
    int i = 0;
    ForEachField<R>([&](const auto& f) {
      if (want < 0 && !f.key.empty() && f.key == key) want = i;
      ++i;
    });
    if (want < 0) {
      i = 0;
      ForEachField<R>([&](const auto& f) {
        if (want < 0 && !f.key.empty() && KeyEqualFold(f.key, key)) want = i;
        ++i;
      });
    }
    std::unique_ptr<Target> t;
    if (want < 0) return t;
    i = 0;
    ForEachField<R>([&](const auto& f) {
      if (i++ == want) t = MakeTarget(v_.*(f.ptr), ChildPath(Path(), f.key), f.flags);
    });
    return t;
  }

 protected:
  std::string TypeName() const override { return detail::ClassName<R>(); }

 private:
  R& v_;
};

template <class M>
std::unique_ptr<Target> MakeTarget(M& m, std::string path, unsigned flags) {
  if constexpr (std::is_same_v<M, bool>) {
    return std::make_unique<BoolTarget>(m, std::move(path));
  } else if constexpr (std::is_integral_v<M>) {
    return std::make_unique<IntTarget<M>>(m, std::move(path));
  } else if constexpr (std::is_floating_point_v<M>) {
    return std::make_unique<FloatTarget<M>>(m, std::move(path));
  } else if constexpr (std::is_same_v<M, std::string>) {
    return std::make_unique<StringTarget>(m, std::move(path));
  } else if constexpr (std::is_same_v<M, Secret>) {
    return std::make_unique<SecretTarget>(m, std::move(path));
  } else if constexpr (std::is_same_v<M, Time>) {
    return std::make_unique<TimeTarget>(m, std::move(path));
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    return std::make_unique<AnyTarget>(m, std::move(path), (flags & kJSONObjectOnly) != 0);
  } else if constexpr (kIsVector<M>) {
    return std::make_unique<ListTarget<M>>(m, std::move(path));
  } else if constexpr (HasFields<M>) {
    return std::make_unique<RecordTarget<M>>(m, std::move(path));
  } else {
    static_assert(sizeof(M) == 0, "type not supported by the JSON binder");
  }
}

template <class M>
bool IsEmptyValue(const M& m) {
  if constexpr (std::is_arithmetic_v<M>) return m == M{};
  else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, Secret> || kIsVector<M>)
    return m.empty();
  else if constexpr (std::is_same_v<M, nlohmann::json>) return m.is_null() || (m.is_object() && m.empty());
  else return false;  // records and times are never "empty"
}

template <class M>
nlohmann::ordered_json Encode(const M& m) {
  using OJ = nlohmann::ordered_json;
  if constexpr (std::is_same_v<M, bool> || std::is_arithmetic_v<M>) {
    return OJ(m);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return OJ(m);
  } else if constexpr (std::is_same_v<M, Secret>) {
    return OJ(std::string(Secret::kMask));
  } else if constexpr (std::is_same_v<M, Time>) {
    return OJ(m.FormatRFC3339());
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    return OJ(m);
  } else if constexpr (kIsVector<M>) {
    OJ a = OJ::array();
    for (const auto& e : m) a.push_back(Encode(e));
    return a;
  } else if constexpr (HasFields<M>) {
    OJ o = OJ::object();
    ForEachField<M>([&](const auto& f) {
      if (f.key.empty()) return;
      const auto& mv = m.*(f.ptr);
      if ((f.flags & kOmitEmpty) != 0 && IsEmptyValue(mv)) return;
      o[std::string(f.key)] = Encode(mv);
    });
    return o;
  } else {
    static_assert(sizeof(M) == 0, "type not supported by the JSON binder");
  }
}

Result<std::string> Dump(const nlohmann::ordered_json& j);

}  // namespace json_detail

template <class T>
error DecodeWhole(std::string_view text, T& out, const DecodeOptions& opt) {
  static_assert(std::is_copy_constructible_v<T>, "decoding works on a copy");
  if (text.size() > opt.max_bytes) return json_detail::SizeError(text.size(), opt.max_bytes);
  try {
    T tmp(out);
    error err = json_detail::Parse(text, json_detail::MakeTarget(tmp, std::string(), 0), opt, true);
    if (err) return err;
    out = std::move(tmp);
    return nullptr;
  } catch (const std::exception&) {
    return Errorf("json: out of memory while decoding");
  }
}

template <class T>
Result<std::size_t> DecodeStream(std::string_view text, T& out, const DecodeOptions& opt) {
  static_assert(std::is_copy_constructible_v<T>, "decoding works on a copy");
  Result<std::size_t> r;
  if (text.size() > opt.max_bytes) {
    r.err = json_detail::SizeError(text.size(), opt.max_bytes);
    return r;
  }
  try {
    T tmp(out);
    std::size_t end = 0;
    r.err = json_detail::Parse(text, json_detail::MakeTarget(tmp, std::string(), 0), opt, false, &end);
    if (r.err) return r;
    out = std::move(tmp);
    r.value = end;
  } catch (const std::exception&) {
    r.err = Errorf("json: out of memory while decoding");
  }
  return r;
}

template <class T>
Result<std::string> EncodeJSON(const T& v) {
  try {
    return json_detail::Dump(json_detail::Encode(v));
  } catch (const std::exception&) {
    return Result<std::string>{{}, Errorf("json: encoding failed")};
  }
}

}  // namespace tef::text
