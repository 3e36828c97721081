/*
 * Expands printf-style formats with Go's verbs, flags and inline error texts. SprintfArgs scans
 * the format, fills one Spec per directive and passes it with the next argument to that argument's
 * own format function; the Fmt functions turn a single value into text at the end of the Sink.
 * Padding comes last: a formatter notes out.Size() before it writes, and PadFrom then pads
 * whatever was added since. A verb that does not suit a value produces text such as
 * "%!d(bool=true)" in the output instead of a failure. Quoting, string precision and the format
 * scanner share DecodeRune, so they split malformed UTF-8 the same way.
 */
#include "foundation/text/format.h"

#include <cxxabi.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tef::text {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr int kMaxWidth = 1000000;  // Go's limit for widths and precisions

// Decodes one UTF-8 sequence at s[i]. Returns the rune and its length, or
// (-1, 1) for an invalid byte: overlong forms, surrogates and values past
// U+10FFFF are invalid.
std::pair<long, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // Yields the six payload bits of the byte k places on, or -1 when it is past the end or not of
  // the form 10xxxxxx. A sequence cut off by the end of the string is therefore invalid, not read
  // out of bounds.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80, which are
  // overlong.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {-1, 1};
    // Bytes E2 82 AC give 0x2000 | 0x80 | 0x2C = 0x20AC, the euro sign. The range test must
    // follow, since E0 80 80 has valid continuation bytes yet encodes a value below 0x800.
    const long r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    const int c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
    const long r = (long(b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // Lead byte F0 can still encode values below 0x10000, and F4 values above 0x10FFFF, so the
    // lead byte test alone is not enough.
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

// Encodes r as one to four UTF-8 bytes. Negative values, surrogates and values past U+10FFFF
// become U+FFFD, so the output stays valid UTF-8 and callers may pass -1 for "no such character".
void AppendRune(std::string& out, long r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

void AppendHexByte(std::string& out, char prefix, unsigned char b) {
  out.push_back('\\');
  out.push_back(prefix);
  out.push_back(kHexLower[b >> 4]);
  out.push_back(kHexLower[b & 0xF]);
}

void AppendUnicodeEscape(std::string& out, long r) {
  if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexLower[(r >> shift) & 0xF]);
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHexLower[(r >> shift) & 0xF]);
  }
}

// Runes that a terminal or a line-based reader would act on.
bool IsUnsafeRune(long r) { return (r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029; }

void AppendEscapedRune(std::string& out, long r, char quote, bool asciiOnly) {
  if (r == quote || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  switch (r) {
    case '\n':
      out += "\\n";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    AppendHexByte(out, 'x', static_cast<unsigned char>(r));
  } else if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (asciiOnly || IsUnsafeRune(r)) {
    AppendUnicodeEscape(out, r);
  } else {
    AppendRune(out, r);
  }
}

void AppendQuotedWith(std::string& out, std::string_view s, bool asciiOnly) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII runs are copied in one go.
    std::size_t j = i;
    while (j < s.size()) {
      const auto b = static_cast<unsigned char>(s[j]);
      if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= s.size()) break;
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      // An invalid byte is shown as \xNN and n is 1, so scanning resumes at the very next byte and
      // no input is lost.
      AppendHexByte(out, 'x', static_cast<unsigned char>(s[i]));
    } else {
      AppendEscapedRune(out, r, '"', asciiOnly);
    }
    i += n;
  }
  out.push_back('"');
}

void AppendQuotedRune(std::string& out, long r, bool asciiOnly) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  out.push_back('\'');
  AppendEscapedRune(out, r, '\'', asciiOnly);
  out.push_back('\'');
}

// Tells whether s can stand unchanged between backquotes, where no escapes exist. That rules out a
// backquote, invalid UTF-8, the byte order mark and control characters including newline; a tab is
// allowed. The empty string passes.
bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0 || r == '`' || r == 0xFEFF || r == 0x7F || (r < 0x20 && r != '\t') ||
        IsUnsafeRune(r)) {
      return false;
    }
    i += n;
  }
  return true;
}

// Counts the bytes that are not of the form 10xxxxxx, which for valid UTF-8 is one per rune,
// without decoding.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void AppendVerb(Sink& out, char32_t verb) {
  std::string tmp;
  AppendRune(tmp, static_cast<long>(verb));
  out.Append(tmp);
}

// Sign, prefix and digits of a number laid out with zero padding when asked.
void WriteNumber(Sink& out, std::string_view sign, std::string_view prefix,
                 std::string_view digits, std::size_t minDigits, const Spec& s, bool zeroPad) {
  const std::size_t start = out.Size();
  out.Append(sign);
  out.Append(prefix);
  // Zeros demanded by a precision come first: minDigits 5 with the digits "42" gives three.
  std::size_t zeros = minDigits > digits.size() ? minDigits - digits.size() : 0;
  // Zero padding goes between the prefix and the digits, so it has to be worked out here and not
  // in PadFrom. For "%06d" and -42, sign and digits use 3 columns, 3 zeros are added and the
  // result is "-00042".
  if (zeroPad && s.zero && !s.minus && s.width > 0) {
    const std::size_t used = sign.size() + prefix.size() + digits.size() + zeros;
    if (static_cast<std::size_t>(s.width) > used) zeros += s.width - used;
  }
  out.Append(zeros, '0');
  out.Append(digits);
  // Adds spaces only if the zeros did not already fill the width.
  detail::PadFrom(out, start, s);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedWith(out, s, false);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) { AppendQuotedWith(out, s, false); }

namespace detail {

// Makes a Go-like type name from the demangled C++ one: tef::teferr::ErrorT becomes
// "teferr.ErrorT". If demangling fails, the raw name is used.
std::string GoTypeName(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string n = (status == 0 && d != nullptr) ? std::string(d) : std::string(t.name());
  // __cxa_demangle returns malloc'd memory that the caller owns; on failure d is null, which free
  // accepts.
  std::free(d);
  if (n.rfind("tef::", 0) == 0) n.erase(0, 5);
  for (std::size_t i; (i = n.find("::")) != std::string::npos;) n.replace(i, 2, ".");
  return n;
}

// Pads the text written since start with spaces up to s.width. The offset start counts bytes while
// the width counts runes, so "é" at width 3 gets two spaces although it takes two bytes. A width
// of zero or less means no padding.
void PadFrom(Sink& out, std::size_t start, const Spec& s) {
  if (s.width <= 0) return;
  std::string& buf = out.Buffer();
  const std::size_t have = RuneCount(std::string_view(buf).substr(start));
  if (have >= static_cast<std::size_t>(s.width)) return;
  const std::size_t pad = s.width - have;
  if (s.minus) {
    buf.append(pad, ' ');
  } else {
    buf.insert(start, pad, ' ');
  }
}

// Opens the "%!verb(type=value)" text for a verb the type does not support. The caller writes the
// value and then calls BadVerbClose; the formatters here add no padding to this form.
void BadVerbOpen(Sink& out, const Spec& s, std::string_view type) {
  out.Append("%!");
  AppendVerb(out, s.verb);
  out.Append('(');
  out.Append(type);
  out.Append('=');
}

void BadVerbClose(Sink& out) { out.Append(')'); }

void FmtNil(Sink& out, const Spec& s) {
  if (s.Is(U'v') || s.Is(U's')) {
    const std::size_t start = out.Size();
    out.Append("<nil>");
    PadFrom(out, start, s);
  } else if (s.Is(U'p')) {
    const std::size_t start = out.Size();
    out.Append("0x0");
    PadFrom(out, start, s);
  } else {
    out.Append("%!");
    AppendVerb(out, s.verb);
    out.Append("(<nil>)");
  }
}

void FmtBool(Sink& out, bool v, const Spec& s) {
  if (s.Is(U'v') || s.Is(U't')) {
    const std::size_t start = out.Size();
    out.Append(v ? "true" : "false");
    PadFrom(out, start, s);
    return;
  }
  BadVerbOpen(out, s, "bool");
  out.Append(v ? "true" : "false");
  BadVerbClose(out);
}

// Takes magnitude and sign apart so that the most negative 64-bit value, whose magnitude 2^63 does
// not fit in int64_t, still prints. The verb selects base and prefix for the common path below the
// switch, while c, q, U and unsupported verbs finish inside their own case.
void FmtInt(Sink& out, std::uint64_t mag, bool negative, std::string_view type, const Spec& s) {
  int base = 10;
  std::string_view prefix;
  bool upper = false;
  switch (s.verb) {
    case U'd':
    case U'u':
    case U'v':
      break;
    case U'x':
      base = 16;
      if (s.sharp) prefix = "0x";
      break;
    case U'X':
      base = 16;
      upper = true;
      if (s.sharp) prefix = "0X";
      break;
    case U'o':
      base = 8;
      if (s.sharp) prefix = "0";
      break;
    case U'O':
      base = 8;
      prefix = "0o";
      break;
    case U'b':
      base = 2;
      if (s.sharp) prefix = "0b";
      break;
    case U'c': {
      const std::size_t start = out.Size();
      std::string tmp;
      AppendRune(tmp, negative || mag > 0x10FFFF ? 0xFFFD : static_cast<long>(mag));
      out.Append(tmp);
      PadFrom(out, start, s);
      return;
    }
    case U'q': {
      const std::size_t start = out.Size();
      std::string tmp;
      // The -1 stands for any value outside the Unicode range; AppendQuotedRune turns it into
      // U+FFFD.
      AppendQuotedRune(tmp, negative || mag > 0x10FFFF ? -1 : static_cast<long>(mag), s.plus);
      out.Append(tmp);
      PadFrom(out, start, s);
      return;
    }
    case U'U': {
      char buf[32];
      auto res = std::to_chars(buf, buf + sizeof buf, mag, 16);
      std::string digits(buf, res.ptr);
      for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      std::string text = negative ? "-U+" : "U+";
      // At least four hex digits are shown: 0xE9 prints as U+00E9, and with '#' the character
      // follows in single quotes.
      if (digits.size() < 4) text.append(4 - digits.size(), '0');
      text += digits;
      if (s.sharp && !negative && mag <= 0x10FFFF) {
        text += " '";
        AppendRune(text, static_cast<long>(mag));
        text += "'";
      }
      const std::size_t start = out.Size();
      out.Append(text);
      PadFrom(out, start, s);
      return;
    }
    default: {
      BadVerbOpen(out, s, type);
      char buf[32];
      char* p = buf;
      if (negative) *p++ = '-';
      auto res = std::to_chars(p, buf + sizeof buf, mag);
      out.Append(std::string_view(buf, res.ptr - buf));
      BadVerbClose(out);
      return;
    }
  }
  // Base 2 is the longest case, with 64 digits for a 64-bit magnitude; the sign and prefix are
  // kept out of this buffer.
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::size_t len = res.ptr - buf;
  if (upper) {
    for (std::size_t i = 0; i < len; ++i) {
      buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
    }
  }
  std::string_view digits(buf, len);
  std::size_t minDigits = 0;
  if (s.prec >= 0) {
    minDigits = static_cast<std::size_t>(s.prec);
    // An explicit zero precision prints nothing for zero.
    if (s.prec == 0 && mag == 0) digits = {};
  }
  // An octal "#" prefix is the leading zero itself.
  if (prefix == "0" && !digits.empty() && digits.front() == '0') prefix = {};
  // A minus sign wins over '+', and '+' wins over the space flag.
  const std::string_view sign = negative ? "-" : s.plus ? "+" : s.space ? " " : "";
  // An explicit precision switches zero padding off, so "%08.3d" with 7 gives five spaces and then
  // "007".
  WriteNumber(out, sign, prefix, digits, minDigits, s, s.prec < 0);
}

// Treats a char as a character for v, s, c and q, and as an unsigned number for other verbs: 'A'
// under %d is 65. The byte goes through unsigned char so that high bytes do not turn negative.
void FmtChar(Sink& out, char c, const Spec& s) {
  const auto b = static_cast<unsigned char>(c);
  if (s.Is(U'v') || s.Is(U's') || s.Is(U'c')) {
    const std::size_t start = out.Size();
    out.Append(c);
    PadFrom(out, start, s);
  } else if (s.Is(U'q')) {
    const std::size_t start = out.Size();
    std::string tmp;
    if (b < 0x80) {
      AppendQuotedRune(tmp, b, s.plus);
    } else {
      // A lone high byte is no character of its own.
      tmp += '\'';
      AppendHexByte(tmp, 'x', b);
      tmp += '\'';
    }
    out.Append(tmp);
    PadFrom(out, start, s);
  } else {
    Spec t = s;
    if (s.Is(U'c') || s.Is(U'q')) t.verb = U'd';
    FmtInt(out, b, false, "char", t);
  }
}

void FmtDuration(Sink& out, std::int64_t nanos, const Spec& s) {
  // Built from the right: unit, fraction, then whole seconds, minutes, hours.
  char buf[40];
  std::size_t w = sizeof buf;
  // Negating after the conversion to unsigned keeps the smallest int64_t well defined, where
  // negating the signed value would overflow.
  std::uint64_t u = nanos < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(nanos)
                              : static_cast<std::uint64_t>(nanos);
  auto put = [&](std::string_view t) {
    w -= t.size();
    std::memcpy(buf + w, t.data(), t.size());
  };
  auto putInt = [&](std::uint64_t v) {
    do {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
  };
  // The fraction of u / 10^prec without trailing zeros; u becomes the quotient.
  auto putFrac = [&](int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(u % 10);
      // Once a nonzero digit has been seen, print stays true, so trailing zeros are dropped but
      // inner ones are kept. For 1500 ns with prec 3 the digits arrive as 0, 0, 5; only ".5" is
      // written and u is left at 1, giving "1.5µs".
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      u /= 10;
    }
    if (print) buf[--w] = '.';
  };
  if (u == 0) {
    put("0s");
  } else if (u < 1000000000ULL) {
    put("s");
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      put("n");
    } else if (u < 1000000ULL) {
      prec = 3;
      put("\xC2\xB5");  // the micro sign
    } else {
      prec = 6;
      put("m");
    }
    putFrac(prec);
    putInt(u);
  } else {
    // From one second up, u is divided down in turn to seconds, minutes and hours. 90 s leaves 30
    // for the seconds and 1 for the minutes, giving "1m30s"; a full hour gives "1h0m0s" because
    // smaller units are kept once a larger one appears. Hours are not split into days.
    put("s");
    putFrac(9);
    putInt(u % 60);
    u /= 60;
    if (u > 0) {
      put("m");
      putInt(u % 60);
      u /= 60;
      if (u > 0) {
        put("h");
        putInt(u);
      }
    }
  }
  if (nanos < 0) buf[--w] = '-';
  const std::string_view text(buf + w, sizeof buf - w);
  // String verbs show the text built above; the rest format the plain nanosecond count, so 1.5 s
  // under %d is 1500000000.
  if (s.IsStringVerb()) {
    FmtString(out, text, "time.Duration", s);
  } else {
    FmtInt(out, nanos < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(nanos)
                          : static_cast<std::uint64_t>(nanos),
           nanos < 0, "time.Duration", s);
  }
}

void FmtFloat(Sink& out, double v, bool is32, const Spec& s) {
  const char32_t verb = s.verb;
  const std::string_view type = is32 ? "float32" : "float64";
  const bool known = verb == U'v' || verb == U'g' || verb == U'G' || verb == U'e' ||
                     verb == U'E' || verb == U'f' || verb == U'F';
  char buf[512];
  auto conv = [&](std::chars_format f, int prec) -> std::string_view {
    std::to_chars_result r;
    if (is32) {
      // Narrowing back to float matters for the shortest form: 0.1f prints as 0.1, while its exact
      // value as a double would need many more digits.
      const float x = static_cast<float>(v);
      r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, x, f)
                   : std::to_chars(buf, buf + sizeof buf, x, f, prec);
    } else {
      r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, v, f)
                   : std::to_chars(buf, buf + sizeof buf, v, f, prec);
    }
    if (r.ec != std::errc()) return "?";
    return std::string_view(buf, r.ptr - buf);
  };
  if (!known) {
    // The value inside the error text is printed by a recursive call with a default Spec. Its verb
    // must be one of the known ones, or the recursion would not end.
    Spec d;
    BadVerbOpen(out, s, type);
    FmtFloat(out, v, is32, d);
    BadVerbClose(out);
    return;
  }
  // Handled before the digit code so that the zero flag cannot put zeros in front of a word;
  // PadFrom uses spaces only. Positive infinity carries its plus sign even without the '+' flag.
  if (std::isnan(v) || std::isinf(v)) {
    std::string text;
    if (std::isnan(v)) {
      text = s.plus ? "+NaN" : s.space ? " NaN" : "NaN";
    } else {
      text = v < 0 ? "-Inf" : (s.space && !s.plus && verb != U'v') ? " Inf" : "+Inf";
    }
    const std::size_t start = out.Size();
    out.Append(text);
    PadFrom(out, start, s);
    return;
  }
  const int prec = s.prec;
  std::string_view num;
  std::string tmp;
  switch (verb) {
    case U'e':
    case U'E':
      num = conv(std::chars_format::scientific, prec < 0 ? 6 : prec);
      break;
    case U'f':
    case U'F':
      num = conv(std::chars_format::fixed, prec < 0 ? 6 : prec);
      break;
    default:  // v g G
      if (prec >= 0) {
        num = conv(std::chars_format::general, prec == 0 ? 1 : prec);
      } else {
        // Shortest digits; the %e form when the exponent is below -4 or 6
        // and up, as Go prints a float's default form.
        tmp = std::string(conv(std::chars_format::scientific, -1));
        const auto epos = tmp.find('e');
        const int exp = epos == std::string::npos ? 0 : std::atoi(tmp.c_str() + epos + 1);
        if (exp < -4 || exp >= 6) {
          num = tmp;
        } else {
          num = conv(std::chars_format::fixed, -1);
        }
      }
      break;
  }
  std::string text(num);
  if (verb == U'E' || verb == U'G') {
    for (char& c : text) c = c == 'e' ? 'E' : c;
  }
  std::string_view digits = text;
  std::string_view sign;
  // The sign is split off so that WriteNumber can put zeros after it: "%08.2f" with -3.14159 gives
  // "-0003.14". Unlike in FmtInt, a precision does not turn zero padding off here.
  if (!digits.empty() && digits.front() == '-') {
    sign = "-";
    digits.remove_prefix(1);
  } else if (s.plus) {
    sign = "+";
  } else if (s.space) {
    sign = " ";
  }
  WriteNumber(out, sign, {}, digits, 0, s, true);
}

// Formats text for v, s, q, x and X. Precision means runes for v and s, bytes for x and X, and has
// no effect on q. The type is used only in the error text for other verbs.
void FmtString(Sink& out, std::string_view v, std::string_view type, const Spec& s) {
  const std::size_t start = out.Size();
  switch (s.verb) {
    case U'v':
    case U's': {
      if (s.prec >= 0) {
        // Precision counts runes.
        std::size_t i = 0;
        // Advances by whole sequences so that a character is not cut in half: "%.2s" of "héllo"
        // keeps the three bytes of "hé".
        for (int n = 0; i < v.size() && n < s.prec; ++n) i += DecodeRune(v, i).second;
        v = v.substr(0, i);
      }
      out.Append(v);
      break;
    }
    case U'q': {
      std::string& buf = out.Buffer();
      if (s.sharp && CanBackquote(v)) {
        buf += '`';
        buf += v;
        buf += '`';
      } else {
        AppendQuotedWith(buf, v, s.plus);
      }
      break;
    }
    case U'x':
    case U'X': {
      const char* hex = s.Is(U'X') ? kHexUpper : kHexLower;
      std::size_t n = v.size();
      if (s.prec >= 0 && static_cast<std::size_t>(s.prec) < n) n = s.prec;
      std::string& buf = out.Buffer();
      buf.reserve(buf.size() + n * 2);
      for (std::size_t i = 0; i < n; ++i) {
        if (s.space && i > 0) buf += ' ';
        // With the space flag each byte gets its own prefix, otherwise only the first does: "hi"
        // is "0x6869" under %#x and "0x68 0x69" under "% #x".
        if (s.sharp && (s.space || i == 0)) buf += s.Is(U'X') ? "0X" : "0x";
        const auto b = static_cast<unsigned char>(v[i]);
        buf += hex[b >> 4];
        buf += hex[b & 0xF];
      }
      break;
    }
    default:
      BadVerbOpen(out, s, type);
      out.Append(v);
      BadVerbClose(out);
      return;
  }
  PadFrom(out, start, s);
}

// For s, q, x and X the bytes are treated as one string. Other verbs print a bracketed list in
// which the whole Spec applies to each element, so "%3d" of the bytes 1 and 2 gives "[  1   2]".
void FmtBytes(Sink& out, std::span<const unsigned char> v, std::string_view type,
              const Spec& s) {
  if (s.Is(U's') || s.Is(U'q') || s.Is(U'x') || s.Is(U'X')) {
    FmtString(out, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), type, s);
    return;
  }
  out.Append('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.Append(' ');
    FmtInt(out, v[i], false, "uint8", s);
  }
  out.Append(']');
}

// The null test must come first, since both the Error() call and typeid(*e) need a real object.
// typeid then yields the dynamic type, so an ErrorT under an unsupported verb is named
// "*teferr.ErrorT".
void FmtError(Sink& out, const IError* e, const Spec& s) {
  if (e == nullptr) {
    FmtNil(out, s);
    return;
  }
  if (s.IsStringVerb()) {
    FmtString(out, e->Error(), "error", s);
    return;
  }
  if (s.Is(U'p')) {
    FmtPointer(out, e, "*" + GoTypeName(typeid(*e)), s);
    return;
  }
  BadVerbOpen(out, s, "*" + GoTypeName(typeid(*e)));
  out.Append(e->Error());
  BadVerbClose(out);
}

// Prints an address as 0x and lower-case hex for p and v, so null is "0x0". The integer verbs go
// through FmtInt and so honour precision and zero padding.
void FmtPointer(Sink& out, const void* p, std::string_view type, const Spec& s) {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  if (s.Is(U'p') || s.Is(U'v')) {
    char buf[32] = {'0', 'x'};
    auto res = std::to_chars(buf + 2, buf + sizeof buf, addr, 16);
    const std::size_t start = out.Size();
    out.Append(std::string_view(buf, res.ptr - buf));
    PadFrom(out, start, s);
    return;
  }
  if (s.Is(U'd') || s.Is(U'x') || s.Is(U'X') || s.Is(U'o') || s.Is(U'b')) {
    Spec t = s;
    if (s.Is(U'x') || s.Is(U'X')) t.sharp = !t.sharp;  // Go prints 0x unless '#'
    FmtInt(out, addr, false, type, t);
    return;
  }
  BadVerbOpen(out, s, type);
  char buf[32] = {'0', 'x'};
  auto res = std::to_chars(buf + 2, buf + sizeof buf, addr, 16);
  out.Append(std::string_view(buf, res.ptr - buf));
  BadVerbClose(out);
}

namespace {

// Reads a decimal number at fmt[i]; false when there is none or it is too big.
bool ParseNum(std::string_view fmt, std::size_t& i, int& num, bool& tooLarge) {
  const std::size_t start = i;
  long long n = 0;
  tooLarge = false;
  while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
    n = n * 10 + (fmt[i] - '0');
    if (n > kMaxWidth) tooLarge = true;
    // Holding n just above the limit keeps a long digit run from overflowing, while the loop still
    // consumes every digit so that none is left to be read as the verb.
    if (tooLarge) n = kMaxWidth + 1;
    ++i;
  }
  num = static_cast<int>(n);
  return i > start;
}

// Takes an integer argument for '*'.
bool IntArg(std::span<const Arg> args, std::size_t& argNum, int& out) {
  if (argNum >= args.size()) return false;
  long long v = 0;
  const bool ok = args[argNum].asInt(args[argNum].ptr, &v);
  // The argument counts as used even if it is no integer or out of range, so the verb that follows
  // takes the next one. Negative values are accepted and interpreted by the caller.
  ++argNum;
  if (!ok || v > kMaxWidth || v < -kMaxWidth) return false;
  out = static_cast<int>(v);
  return true;
}

void FormatArg(Sink& out, const Arg& a, const Spec& s) { a.format(out, a.ptr, s); }

}  // namespace

// Each pass copies literal text up to '%', then reads flags, width, precision and verb in that
// order. Errors are written into the output and scanning goes on: "%d %d" with the single argument
// 1 gives "1 %!d(MISSING)".
void SprintfArgs(std::string& buf, std::string_view fmt, std::span<const Arg> args) {
  Sink out(buf);
  std::size_t argNum = 0;
  const std::size_t end = fmt.size();
  std::size_t i = 0;
  while (i < end) {
    const std::size_t lasti = i;
    while (i < end && fmt[i] != '%') ++i;
    if (i > lasti) out.Append(fmt.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'

    Spec s;
    for (; i < end; ++i) {
      const char c = fmt[i];
      if (c == '#') {
        s.sharp = true;
      } else if (c == '0') {
        // '-' beats '0' in either order: a zero after a minus is ignored here, and a later minus
        // clears the flag.
        s.zero = !s.minus;
      } else if (c == '+') {
        s.plus = true;
      } else if (c == '-') {
        s.minus = true;
        s.zero = false;
      } else if (c == ' ') {
        s.space = true;
      } else {
        break;
      }
    }

    // Width.
    if (i < end && fmt[i] == '*') {
      ++i;
      if (!IntArg(args, argNum, s.width)) {
        out.Append("%!(BADWIDTH)");
        s.width = -1;
      } else if (s.width < 0) {
        // A negative '*' width means left alignment, so "%*d" with -5 and 42 gives "42" and three
        // spaces.
        s.width = -s.width;
        s.minus = true;
        s.zero = false;
      }
    } else {
      bool tooLarge = false;
      int w = 0;
      if (ParseNum(fmt, i, w, tooLarge)) {
        if (tooLarge) {
          out.Append("%!(BADWIDTH)");
        } else {
          s.width = w;
        }
      }
    }

    // Precision.
    if (i < end && fmt[i] == '.') {
      ++i;
      if (i < end && fmt[i] == '*') {
        ++i;
        if (!IntArg(args, argNum, s.prec)) {
          out.Append("%!(BADPREC)");
          s.prec = -1;
        } else if (s.prec < 0) {
          s.prec = -1;
        }
      } else {
        bool tooLarge = false;
        int p = 0;
        // The result is ignored on purpose: with no digits after the dot, p stays 0.
        ParseNum(fmt, i, p, tooLarge);
        if (tooLarge) {
          out.Append("%!(BADPREC)");
        } else {
          s.prec = p;  // "%.f" means precision 0
        }
      }
    }

    if (i >= end) {
      // The format ended inside a directive, so "50%" becomes "50%!(NOVERB)". Leaving the loop
      // still reaches the check for unused arguments.
      out.Append("%!(NOVERB)");
      break;
    }
    auto [r, n] = DecodeRune(fmt, i);
    i += n;
    s.verb = r < 0 ? U'\uFFFD' : static_cast<char32_t>(r);

    // "%%" takes no argument for its verb, and flags or a width before the second '%' have no
    // effect on it.
    if (s.verb == U'%') {
      out.Append('%');
      continue;
    }
    if (argNum >= args.size()) {
      out.Append("%!");
      AppendVerb(out, s.verb);
      out.Append("(MISSING)");
      continue;
    }
    if (s.verb == U'v') {
      // For %v the flags move to plusV and sharpV, because FmtInt and FmtFloat read plus as "show
      // the sign"; 5 under %+v therefore stays "5".
      s.plusV = s.plus;
      s.plus = false;
      s.sharpV = s.sharp;
      s.sharp = false;
    }
    FormatArg(out, args[argNum], s);
    ++argNum;
  }

  // Leftover arguments are listed as type=value pairs separated by commas, with a nil one shown as
  // <nil> and no type. Arguments taken by '*' count as used.
  if (argNum < args.size()) {
    out.Append("%!(EXTRA ");
    const Spec v;
    for (std::size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out.Append(", ");
      if (args[k].isNil) {
        out.Append("<nil>");
        continue;
      }
      out.Append(args[k].type(args[k].ptr));
      out.Append('=');
      FormatArg(out, args[k], v);
    }
    out.Append(')');
  }
}

// Prints the arguments in brackets with single spaces between them, each with a default Spec; an
// empty list gives "[]".
void SprintListArgs(std::string& buf, std::span<const Arg> args) {
  Sink out(buf);
  const Spec v;
  out.Append('[');
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out.Append(' ');
    FormatArg(out, args[k], v);
  }
  out.Append(']');
}

}  // namespace detail

}  // namespace tef::text
