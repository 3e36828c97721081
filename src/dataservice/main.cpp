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
// 20 MiB across the workers even at one client. Two arenas per core keep
// almost all of that saving; one per core made threads that run at once
// share arenas and cost some 10% more CPU per small chunk at 64 clients.
// MALLOC_ARENA_MAX or the glibc tunable, when given, decides instead.
void CapMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t != nullptr && std::strstr(t, "arena_max") != nullptr) return;
  const unsigned cores = std::thread::hardware_concurrency();
  mallopt(M_ARENA_MAX, static_cast<int>(2 * (cores > 1 ? cores : 1)));
}

}  // namespace

int main() {
  // Before any thread starts, so no arena is made beyond the cap.
  CapMallocArenas();
  tef::dataservice::Main();
}
