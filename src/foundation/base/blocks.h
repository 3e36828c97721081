// Work handed the bytes of a buffer block by block, in order, while each
// block is still in cache: a digest taken as a body arrives or as a chunk is
// sealed or opened, instead of in a pass of its own afterwards.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

namespace tef {

using BlockSink = std::function<void(std::span<const std::byte>)>;

}  // namespace tef
