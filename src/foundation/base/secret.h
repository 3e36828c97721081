// Byte strings and secrets.
//
// Bytes: keys, node data and other binary values are plain std::string used
// as a byte container: the length is size(), NUL bytes are ordinary bytes, and
// nothing treats the contents as text or as a C string.
//
// Secret: a byte string (a password, a secret access key, a key) that never
// prints. Its stream operator, its text form for the format engine and its
// JSON encoding all give the fixed mask; the bytes are reached only through
// Reveal(), which makes every use visible at the call site. The storage is
// wiped when the value is dropped or overwritten.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tef {

// Overwrites the bytes of s (its whole capacity) and empties it.
void WipeBytes(std::string& s);

using Bytes = std::string;

class Secret {
 public:
  static constexpr std::string_view kMask = "[REDACTED]";

  Secret() = default;
  explicit Secret(std::string&& bytes) : bytes_(std::move(bytes)) { WipeBytes(bytes); }
  explicit Secret(std::string_view bytes) : bytes_(bytes) {}
  explicit Secret(const char* text) : bytes_(text != nullptr ? text : "") {}
  Secret(const char* data, std::size_t size) : bytes_(data, size) {}

  Secret(const Secret&) = default;
  Secret(Secret&& o) noexcept;
  Secret& operator=(const Secret& o);
  Secret& operator=(Secret&& o) noexcept;
  ~Secret();

  // The secret bytes. Never pass them to a log line or an error text.
  const std::string& Reveal() const { return bytes_; }
  std::string_view View() const { return bytes_; }
  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  // Replaces the bytes; the old ones are wiped first.
  void Assign(std::string_view bytes);
  void Clear();

  // Constant-time comparison (the bytes may be compared against a guess).
  friend bool operator==(const Secret& a, const Secret& b);

  // The text form: always the mask.
  std::string String() const { return std::string(kMask); }

 private:
  std::string bytes_;
};

std::ostream& operator<<(std::ostream& os, const Secret& s);

}  // namespace tef
