// The data service. Everything it does is in the library, so tests can
// drive the same entry.
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "dataservice/entry/entry.h"

namespace {

// glibc gives each new thread a malloc arena of its own, up to eight per
// core, and every arena keeps the transfer buffers its threads freed
// (libcurl's pieces of 128 and 256 KiB) resident: some 0.4 MiB each, over
// 20 MiB across the workers even at one client. As many arenas as cores
// still serve every thread that can run at once. MALLOC_ARENA_MAX or the
// glibc tunable, when given, decides instead.
void CapMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t != nullptr && std::strstr(t, "arena_max") != nullptr) return;
  const unsigned cores = std::thread::hardware_concurrency();
  mallopt(M_ARENA_MAX, static_cast<int>(cores > 2 ? cores : 2));
}

}  // namespace

int main() {
  // Before any thread starts, so no arena is made beyond the cap.
  CapMallocArenas();
  tef::dataservice::Main();
}
