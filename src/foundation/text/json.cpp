#include "foundation/text/json.h"

#include <cstring>

namespace tef::text::json_detail {

error Target::Mismatch(std::string_view json_type, std::string_view why) const {
  std::string s = "json: cannot unmarshal ";
  s += json_type;
  if (path_.empty()) {
    s += " into value of type ";
  } else {
    s += " into field ";
    s += path_;
    s += " of type ";
  }
  s += TypeName();
  if (!why.empty()) {
    s += ": ";
    s += why;
  }
  return Errorf(std::move(s));
}

std::string ChildPath(const std::string& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string s = parent;
  s.push_back('.');
  s += key;
  return s;
}

bool KeyEqualFold(std::string_view want, std::string_view got) {
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(want[i]);
    unsigned char b = static_cast<unsigned char>(got[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

error SizeError(std::size_t size, std::size_t limit) {
  return Errorf("json: input of " + std::to_string(size) + " bytes is over the limit of " +
                std::to_string(limit) + " bytes");
}

error TimeTarget::String(std::string& s) {
  Result<Time> r = Time::ParseRFC3339(s);
  if (!r.ok()) return Mismatch("string", "not an RFC 3339 time");
  v_ = r.value;
  return nullptr;
}

error AnyTarget::Null() {
  v_ = nullptr;
  return nullptr;
}
error AnyTarget::Bool(bool b) {
  if (object_only_) return Mismatch("bool");
  v_ = b;
  return nullptr;
}
error AnyTarget::Int(int64_t n) {
  if (object_only_) return Mismatch("number");
  v_ = n;
  return nullptr;
}
error AnyTarget::Uint(uint64_t n) {
  if (object_only_) return Mismatch("number");
  v_ = n;
  return nullptr;
}
error AnyTarget::Float(double d) {
  if (object_only_) return Mismatch("number");
  v_ = d;
  return nullptr;
}
error AnyTarget::String(std::string& s) {
  if (object_only_) return Mismatch("string");
  v_ = std::move(s);
  return nullptr;
}
error AnyTarget::BeginObject() {
  v_ = nlohmann::json::object();
  return nullptr;
}
std::unique_ptr<Target> AnyTarget::Member(std::string_view key) {
  // A repeated key lands in the same slot: the last value counts. The path
  // stays the member's own: input keys never reach an error text.
  return std::make_unique<AnyTarget>(v_[std::string(key)], Path(), false);
}
error AnyTarget::BeginArray() {
  if (object_only_) return Mismatch("array");
  v_ = nlohmann::json::array();
  return nullptr;
}
std::unique_ptr<Target> AnyTarget::Element() {
  v_.push_back(nullptr);
  return std::make_unique<AnyTarget>(v_.back(), Path(), false);
}

namespace {

// Feeds parser events to the target tree. After the first type error the
// rest of the input is only checked for syntax, so a syntax error anywhere
// is what gets reported.
class Handler {
 public:
  using json = nlohmann::json;

  Handler(std::unique_ptr<Target> root, std::size_t max_depth, std::size_t size)
      : root_(std::move(root)), max_depth_(max_depth), size_(size) {}

  bool null() { return Scalar([](Target& t) { return t.Null(); }); }
  bool boolean(bool b) { return Scalar([b](Target& t) { return t.Bool(b); }); }
  bool number_integer(json::number_integer_t n) { return Scalar([n](Target& t) { return t.Int(n); }); }
  bool number_unsigned(json::number_unsigned_t n) { return Scalar([n](Target& t) { return t.Uint(n); }); }
  bool number_float(json::number_float_t d, const json::string_t&) {
    return Scalar([d](Target& t) { return t.Float(d); });
  }
  bool string(json::string_t& s) { return Scalar([&s](Target& t) { return t.String(s); }); }
  bool binary(json::binary_t&) { return true; }  // not produced by the JSON reader

  bool start_object(std::size_t) { return Open(false); }
  bool start_array(std::size_t) { return Open(true); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(json::string_t& k) {
    if (skip_all_ || skip_depth_ > 0) return true;
    pending_ = stack_.back()->Member(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    // Neither the token nor the library's message is used in the text:
    // both can quote the input.
    if (position > size_) {
      syntax_err_ = Errorf("json: unexpected end of JSON input");
    } else if (std::strstr(ex.what(), "UTF-8") != nullptr) {
      syntax_err_ = Errorf("json: invalid UTF-8 in string at offset " + std::to_string(position));
    } else if (root_done_) {
      syntax_err_ = Errorf("json: invalid character after top-level value at offset " + std::to_string(position));
    } else {
      syntax_err_ = Errorf("json: syntax error at offset " + std::to_string(position));
    }
    return false;
  }

  error Outcome(bool parsed) const {
    if (syntax_err_) return syntax_err_;
    if (!parsed) return Errorf("json: syntax error");
    return type_err_;
  }

 private:
  std::unique_ptr<Target> TakeValueTarget() {
    if (skip_all_ || skip_depth_ > 0) return nullptr;
    if (stack_.empty()) return std::move(root_);
    if (is_array_.back()) return stack_.back()->Element();
    return std::move(pending_);
  }

  void Fail(error e) {
    if (!type_err_) type_err_ = std::move(e);
    skip_all_ = true;
  }

  template <class F>
  bool Scalar(F&& apply) {
    if (std::unique_ptr<Target> t = TakeValueTarget()) {
      if (error e = apply(*t)) Fail(std::move(e));
    }
    if (depth_ == 0) root_done_ = true;
    return true;
  }

  bool Open(bool array) {
    if (++depth_ > max_depth_) {
      syntax_err_ = Errorf("json: exceeded max depth of " + std::to_string(max_depth_));
      return false;
    }
    if (skip_all_) return true;
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    std::unique_ptr<Target> t = TakeValueTarget();
    if (!t) {
      skip_depth_ = 1;
      return true;
    }
    if (error e = array ? t->BeginArray() : t->BeginObject()) {
      Fail(std::move(e));
      return true;
    }
    stack_.push_back(std::move(t));
    is_array_.push_back(array);
    return true;
  }

  bool Close() {
    --depth_;
    if (depth_ == 0) root_done_ = true;
    if (skip_all_) return true;
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    stack_.back()->End();
    stack_.pop_back();
    is_array_.pop_back();
    pending_.reset();
    return true;
  }

  std::unique_ptr<Target> root_;
  std::vector<std::unique_ptr<Target>> stack_;
  std::vector<bool> is_array_;
  std::unique_ptr<Target> pending_;
  std::size_t max_depth_;
  std::size_t size_;
  std::size_t depth_ = 0;
  std::size_t skip_depth_ = 0;
  bool skip_all_ = false;
  bool root_done_ = false;
  error syntax_err_;
  error type_err_;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past the closing quote of the string opening at text[i], or npos.
std::size_t StringEnd(std::string_view text, std::size_t i) {
  for (std::size_t j = i + 1; j < text.size(); ++j) {
    if (text[j] == '\\') {
      ++j;
    } else if (text[j] == '"') {
      return j + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::size_t ScanValueEnd(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == text.size()) return std::string_view::npos;
  char c = text[i];
  if (c == '"') return StringEnd(text, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    for (std::size_t j = i; j < text.size(); ++j) {
      char d = text[j];
      if (d == '"') {
        j = StringEnd(text, j);
        if (j == std::string_view::npos) return j;
        --j;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return std::string_view::npos;
  }
  // A literal or a number runs to the next delimiter; a stray delimiter is
  // taken alone so that the parser reports it.
  std::size_t j = i;
  while (j < text.size() && !IsSpace(text[j]) && std::strchr(",:[]{}\"", text[j]) == nullptr) ++j;
  return j == i ? i + 1 : j;
}

error Parse(std::string_view text, std::unique_ptr<Target> root, const DecodeOptions& opt) {
  Handler h(std::move(root), opt.max_depth, text.size());
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &h,
                                       nlohmann::json::input_format_t::json, true, false);
  } catch (const std::bad_alloc&) {
    return Errorf("json: out of memory while decoding");
  } catch (const std::exception&) {
    return Errorf("json: syntax error");
  }
  return h.Outcome(parsed);
}

Result<std::string> Dump(const nlohmann::ordered_json& j) {
  try {
    return {j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), nullptr};
  } catch (const std::exception&) {
    return {std::string(), Errorf("json: encoding failed")};
  }
}

}  // namespace tef::text::json_detail
