// The chunk buffers lent out once the work that holds them has had time to
// give them back.
#pragma once

#include <chrono>
#include <cstddef>

#include "common/wait_for.h"
#include "foundation/cpool/cpool.h"

namespace tef::testenv {

// Polls until `want` buffers are out or `limit` passes; the count then.
inline std::size_t SettledOutstanding(std::size_t want = 0,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  WaitFor([want] { return cpool::Outstanding() == want; }, limit, std::chrono::milliseconds(2));
  return cpool::Outstanding();
}

}  // namespace tef::testenv
