// Hooks for the package's own tests; not for other callers.
#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

namespace tef::clog::internal {

// Where "standard output" lines go; -1 restores fd 1.
void SetStdoutFd(int fd);

// Back to the state before the first call: level debug, not set up, default
// level source and back-off, standard output. Waits for a set-up attempt
// that runs and stops the level thread (closing its stream).
void Reset();

// Level threads started since the last Reset.
int LevelThreadsStarted();

// The pause after a failed set-up before a log call starts the next one:
// `min`, doubling up to `max` (defaults 1 s and 30 s). A pause under way
// ends at once.
void SetSetUpBackoff(std::chrono::milliseconds min, std::chrono::milliseconds max);

// Set-up attempts made by log calls since the last Reset, and whether one
// is running now.
int SetUpAttempts();
bool SetUpRunning();

// "file:function:line" of a call site, "???:???:0" when unknown.
std::string SourceText(const std::source_location& loc);

// "void tef::pool::WorkerPool::Do(std::string_view)" -> "tef::pool::WorkerPool::Do".
std::string QualifiedName(std::string_view prettyFunction);

}  // namespace tef::clog::internal
