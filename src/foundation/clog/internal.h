// Hooks for the package's own tests; not for other callers.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace tef::clog::internal {

// Where "standard output" lines go; -1 restores fd 1.
void SetStdoutFd(int fd);

// Back to the state before the first call: level debug, not set up, default
// level source, standard output. Stops the level thread (closing its stream).
void Reset();

// Level threads started since the last Reset.
int LevelThreadsStarted();

// "file:function:line" of a call site, "???:???:0" when unknown.
std::string SourceText(const std::source_location& loc);

// "void tef::pool::WorkerPool::Do(std::string_view)" -> "tef::pool::WorkerPool::Do".
std::string QualifiedName(std::string_view prettyFunction);

}  // namespace tef::clog::internal
