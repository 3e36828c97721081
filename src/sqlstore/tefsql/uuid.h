// Object and chunk ids: UUIDs kept in VARCHAR(36) columns as their
// 36-character lower-case text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/base/error.h"

namespace tef::tefsql {

class Uuid {
 public:
  // The all-zero UUID.
  constexpr Uuid() noexcept = default;
  explicit constexpr Uuid(const std::array<uint8_t, 16>& b) noexcept : bytes_(b) {}

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in either letter case, also inside
  // braces or after "urn:uuid:", and the 32 hex digits alone.
  static Result<Uuid> Parse(std::string_view text);

  // 36 characters, lower case (also the %v / %s form).
  std::string String() const;
  const std::array<uint8_t, 16>& Bytes() const noexcept { return bytes_; }
  bool IsZero() const noexcept { return bytes_ == std::array<uint8_t, 16>{}; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace tef::tefsql
