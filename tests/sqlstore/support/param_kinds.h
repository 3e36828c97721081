// The kinds of a built statement's bound values, for checking builders.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "foundation/base/time.h"
#include "sqlstore/db/value.h"

namespace tef::sqltest {

// One letter per value: "s" text, "b" blob, "u" unsigned, "i" signed,
// "t" time, "?" anything else.
inline std::string Kinds(const db::Params& p) {
  std::string out;
  for (const auto& v : p) {
    const auto& x = v.value();
    if (std::holds_alternative<std::string>(x)) out += 's';
    else if (std::holds_alternative<db::Blob>(x)) out += 'b';
    else if (std::holds_alternative<uint64_t>(x)) out += 'u';
    else if (std::holds_alternative<int64_t>(x)) out += 'i';
    else if (std::holds_alternative<Time>(x)) out += 't';
    else out += '?';
  }
  return out;
}

}  // namespace tef::sqltest
