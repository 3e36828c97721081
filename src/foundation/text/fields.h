// Field tables of plain records.
//
// A record lists its members once, in declaration order, in a static
// function Fields():
//
//   struct Chunk {
//     std::string ChunkID;
//     static constexpr auto Fields() {
//       return std::make_tuple(text::Member("ChunkID", &Chunk::ChunkID, "chunkid"));
//     }
//   };
//
// The JSON binder (json.h) reads and writes the members that have a JSON key;
// the format engine prints every member for %v and %+v (FormatRecord).
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

namespace tef::text {

// Field flags.
inline constexpr unsigned kOmitEmpty = 1;       // JSON: left out when zero or empty
inline constexpr unsigned kJSONObjectOnly = 2;  // nlohmann::json member: an object or null only

template <class R, class M>
struct FieldDesc {
  using record_type = R;
  using member_type = M;

  std::string_view name;  // the member's name, as %+v prints it
  std::string_view key;   // JSON key; empty: the member is not carried as JSON
  M R::*ptr;
  unsigned flags;
};

template <class R, class M>
constexpr FieldDesc<R, M> Member(std::string_view name, M R::*ptr, std::string_view key = {},
                                unsigned flags = 0) {
  return FieldDesc<R, M>{name, key, ptr, flags};
}

template <class T>
concept HasFields = requires { T::Fields(); };

// Calls f(desc) for every field of R in order.
template <HasFields R, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... d) { (f(d), ...); }, R::Fields());
}

}  // namespace tef::text
