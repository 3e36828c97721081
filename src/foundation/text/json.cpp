/*
 * Decodes JSON text into a tree of targets driven by the events of nlohmann's parser, and dumps
 * JSON values back to text. Parse first runs the scanner, which finds the end of the first value
 * and stops once a depth, token or item budget is passed. The parser then gets just that slice,
 * with broken UTF-8 and lone surrogates in its strings replaced. The handler keeps a stack of open
 * containers and asks the innermost for the target of the next value. A type error ends the
 * filling but not the parse, so a later syntax error wins.
 */
#include "foundation/text/json.h"

#include <cstring>
#include <optional>
#include <string>

namespace tef::text::json_detail {

// With path "a.b" and a reason the text reads "json: cannot unmarshal string into field a.b of
// type T: reason"; an empty path means the top-level value. The input value itself is left out.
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

// An empty parent is the root, so its members get no leading dot: "" and "a" give "a", then "a"
// and "b" give "a.b".
std::string ChildPath(const std::string& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string s = parent;
  s.push_back('.');
  s += key;
  return s;
}

// Folds ASCII letters only: "ID" matches "id", while bytes outside ASCII must be equal. Comparing
// sizes first is enough because this folding never changes a length.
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
  // Assigned only after a successful parse, so a bad time leaves the earlier value in place.
  v_ = r.value;
  return nullptr;
}

// Null is accepted even when object_only_ is set; the other non-object kinds are refused then.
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
  // Takes over the parser's string buffer instead of copying it; the handler does not read the
  // string afterwards.
  v_ = std::move(s);
  return nullptr;
}
error AnyTarget::BeginObject() {
  v_ = nlohmann::json::object();
  return nullptr;
}
// The child gets object_only_ = false, as the restriction concerns the outermost value and not
// what is inside it.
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
  // The null is a slot for the child to fill. The handler is finished with one element before it
  // asks for the next, so growing the array cannot move a slot that is still being filled.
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

  // Returning true tells the parser to go on. The value events do so even after a type error,
  // which is kept in type_err_ instead.
  bool null() { return Scalar([](Target& t) { return t.Null(); }); }
  bool boolean(bool b) { return Scalar([b](Target& t) { return t.Bool(b); }); }
  bool number_integer(json::number_integer_t n) { return Scalar([n](Target& t) { return t.Int(n); }); }
  bool number_unsigned(json::number_unsigned_t n) { return Scalar([n](Target& t) { return t.Uint(n); }); }
  // Integers too large for 64 bits, such as 18446744073709551616, also arrive here, as the parser
  // falls back to a double.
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
    // Held until the value event that follows, which takes it. A null target here means that the
    // value is skipped, with everything inside it.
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

  // A handler that stopped the parse itself, as at the depth limit, has set syntax_err_; the plain
  // text is the fallback for a failure without a recorded reason.
  error SyntaxError(bool parsed) const {
    if (syntax_err_) return syntax_err_;
    if (!parsed) return Errorf("json: syntax error");
    return nullptr;
  }
  const error& TypeError() const { return type_err_; }

 private:
  // Hands out the target for the value that starts now, or null when it is to be skipped. An empty
  // stack means the top-level value, and root_ is moved out for it.
  std::unique_ptr<Target> TakeValueTarget() {
    if (skip_all_ || skip_depth_ > 0) return nullptr;
    if (stack_.empty()) return std::move(root_);
    if (is_array_.back()) return stack_.back()->Element();
    return std::move(pending_);
  }

  // Keeps the first type error. From here on no target is called again, so the tree stays as
  // filled up to this point.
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
    // Counted before the skip checks, so that skipped containers obey the depth limit too and
    // Close can tell when the top-level value ends.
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
      // Counts the open containers of a skipped value. For a skipped [[1]] it goes 1, 2, 1, 0, and
      // at 0 events reach the stack again.
      skip_depth_ = 1;
      return true;
    }
    if (error e = array ? t->BeginArray() : t->BeginObject()) {
      Fail(std::move(e));
      return true;
    }
    // Pushed only after the begin call succeeded. A refused container never gets on the stack, and
    // skip_all_ keeps Close from popping for it.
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
    // Runs after all children are closed and while the target still exists. It is not called for
    // containers still open when a type error occurs.
    stack_.back()->End();
    stack_.pop_back();
    is_array_.pop_back();
    pending_.reset();
    return true;
  }

  std::unique_ptr<Target> root_;
  std::vector<std::unique_ptr<Target>> stack_;
  // Grows and shrinks together with stack_: entry i tells whether stack_[i] is an array.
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

bool IsDelimiter(char c) { return IsSpace(c) || std::strchr(",:[]{}\"", c) != nullptr; }

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there
// starts none (RFC 3629: no overlong forms, no surrogates, nothing past
// U+10FFFF).
std::size_t ValidSequence(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  std::size_t n;
  // Range of the second byte, narrowed for four lead bytes: E0 80 would be overlong, ED A0 a
  // surrogate, F0 80 overlong, and F4 90 past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below; a sequence cut off by the end of the text counts as invalid.
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

// The code unit of "\uXXXX" at s[i], or -1.
long EscapedUnit(std::string_view s, std::size_t i) {
  // The length test comes first, so i may lie at or past the end, as it can when the caller looks
  // for a second escape at i + 6.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

// Returns nullopt when nothing had to change, so the caller can use the original text without a
// copy. Bytes outside strings are left for the parser to reject.
std::optional<std::string> ReplaceInvalidUTF8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::optional<std::string> out;
  std::size_t copied = 0;
  // Copies the untouched stretch since the last replacement, then the substitute. copied marks the
  // first input byte not yet handled, so calls must come in rising order of position.
  auto replace = [&](std::size_t at, std::size_t len, std::string_view with) {
    if (!out) out.emplace();
    out->append(text.substr(copied, at - copied));
    out->append(with);
    copied = at + len;
  };
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
    } else if (c == '\\') {
      // A backslash is skipped together with what it escapes, so \" does not end the string.
      long u = EscapedUnit(text, i);
      if (u >= 0xD800 && u <= 0xDBFF) {
        long low = EscapedUnit(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, 6, "\\uFFFD");
          i += 6;
        }
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        replace(i, 6, "\\uFFFD");
        i += 6;
      } else {
        // Other escapes, valid or not: the parser judges them.
        i += u >= 0 ? 6 : 2;
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      ++i;
    } else if (std::size_t n = ValidSequence(text, i)) {
      i += n;
    } else {
      // One byte at a time: a cut-off E2 82 becomes two U+FFFD, six bytes, which is the three per
      // byte that the scanner has counted.
      replace(i, 1, kReplacement);
      ++i;
    }
  }
  // Adds the rest after the last replacement, which would otherwise be lost.
  if (out) out->append(text.substr(copied));
  return out;
}

error Parse(std::string_view text, std::unique_ptr<Target> root, const DecodeOptions& opt, bool whole,
            std::size_t* end) {
  // Nothing is built before the scan has found the value within budget.
  ValueScanner scan(opt);
  scan.Feed(text);
  scan.Finish();
  if (scan.err()) return scan.err();
  // An unfinished value: the parser over the whole text says why.
  std::size_t value_end = scan.done() ? scan.consumed() : text.size();
  std::string_view value = text.substr(0, value_end);
  std::optional<std::string> fixed = ReplaceInvalidUTF8(value);
  std::string_view input = fixed ? std::string_view(*fixed) : value;

  // The size is that of the text the parser reads, since its error positions are compared with it;
  // a replacement may have made it longer than value.
  Handler h(std::move(root), opt.max_depth, input.size());
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(input.data(), input.data() + input.size(), &h,
                                       nlohmann::json::input_format_t::json, true, false);
  } catch (const std::bad_alloc&) {
    return Errorf("json: out of memory while decoding");
  } catch (const std::exception&) {
    return Errorf("json: syntax error");
  }
  if (error e = h.SyntaxError(parsed)) return e;
  if (whole) {
    // Checked here rather than by the parser, which would first read a
    // whole token after the value, of any size.
    for (std::size_t k = value_end; k < text.size(); ++k) {
      if (!IsSpace(text[k])) {
        return Errorf("json: invalid character after top-level value at offset " + std::to_string(k));
      }
    }
  }
  // Set even when a type error is returned, so the caller can go on behind the value. After a
  // syntax or budget error it is left untouched.
  if (end != nullptr) *end = value_end;
  return h.TypeError();
}

// Writes compact text with non-ASCII characters unescaped, and invalid UTF-8 replaced rather than
// thrown on. Exceptions become an error with an empty string.
Result<std::string> Dump(const nlohmann::ordered_json& j) {
  try {
    return {j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), nullptr};
  } catch (const std::exception&) {
    return {std::string(), Errorf("json: encoding failed")};
  }
}

}  // namespace tef::text::json_detail

namespace tef::text {

// Returns how many bytes of piece were taken. State lives in the members, so a value may be split
// anywhere, even inside an escape; once the value is complete or an error is set, further calls
// take nothing.
std::size_t ValueScanner::Feed(std::string_view piece) {
  if (done_ || err_) return 0;
  std::size_t i = 0;
  // Callers must leave the loop at once, before its own ++i runs. With take the current byte
  // belongs to the value: "[1] " ends at 3, while "12," ends at 2 without the comma.
  auto finish_here = [&](bool take) {
    if (take) ++i;
    done_ = true;
  };
  for (; i < piece.size() && !done_ && !err_; ++i) {
    char c = piece[i];
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (depth_ == 0) {
          finish_here(true);
          break;
        }
        continue;
      }
      // A byte outside ASCII may read as U+FFFD: it counts as the three
      // bytes it may become, so decoded strings stay within the budget.
      Token(static_cast<unsigned char>(c) < 0x80 ? 1 : 3);
      continue;
    }
    if (bare_) {
      // A top-level literal or number ends at the first delimiter, which
      // is not part of it.
      if (json_detail::IsDelimiter(c)) {
        finish_here(false);
        break;
      }
      Token(1);
      continue;
    }
    if (json_detail::IsSpace(c)) continue;
    started_ = true;
    switch (c) {
      case '"':
        in_string_ = true;
        break;
      case '{':
      case '[':
        if (++depth_ > opt_.max_depth) {
          err_ = Errorf("json: exceeded max depth of " + std::to_string(opt_.max_depth));
          break;
        }
        Item();
        break;
      case '}':
      case ']':
        // A stray closer at the top is taken alone, for the parser to report.
        if (depth_ == 0 || --depth_ == 0) {
          finish_here(true);
        }
        break;
      case ',':
      case ':':
        if (depth_ == 0) {
          finish_here(true);
        } else if (c == ',') {
          // Each opening bracket and each comma inside a container counts as one item: [1,2,3]
          // makes 3 and [] makes 1.
          Item();
        }
        break;
      default:
        // Inside a container the bytes of a literal or number are just counted, as only the
        // closing bracket can end the value there.
        if (depth_ == 0) bare_ = true;
        Token(1);
        break;
    }
    if (done_) break;
  }
  consumed_ += i;
  return i;
}

void ValueScanner::Finish() {
  if (done_ || err_) return;
  // White space only, or a bare value the end of the text completes; an
  // unfinished string or container stays unfinished.
  if (!started_ || bare_) done_ = true;
}

// Exactly max_token_bytes still passes. Feed ignores the result and stops through err_ in its loop
// condition.
bool ValueScanner::Token(std::size_t n) {
  token_bytes_ += n;
  if (token_bytes_ > opt_.max_token_bytes) {
    err_ = Errorf("json: over the decoding budget of " + std::to_string(opt_.max_token_bytes) +
                  " bytes of strings, numbers and literals");
    return false;
  }
  return true;
}

bool ValueScanner::Item() {
  if (++items_ > opt_.max_items) {
    err_ = Errorf("json: over the decoding budget of " + std::to_string(opt_.max_items) + " items");
    return false;
  }
  return true;
}

}  // namespace tef::text
