// Rewrites a small file whole, so that a reader, a crash or a full disk
// leaves either the old bytes or the new ones, never a part.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/base/error.h"

namespace tef::dcal {

// The new bytes go to a temporary file beside the target, are synced and
// renamed over it; the target keeps its mode (and its owner where we may
// set it); a new file gets `mode_if_new`. A symbolic link is followed, so
// the file it names is replaced and the link stays. Where the target
// cannot be renamed over (a file bind-mounted on its own), it is rewritten
// in place (RewriteInPlace).
error ReplaceFile(const std::string& path, std::string_view content, mode_t mode_if_new = 0644);

// The in-place form on its own: a whole copy of the old text is written
// beside the file (its folder synced, so the copy's name survives a crash)
// and space for `content` reserved before a byte of the old text is
// overwritten; then the file is cut to length and synced. A write
// that fails part-way puts the old text back and the update fails with its
// error; should even that fail, the copy stays and the error names it. When
// no copy can be made, nothing is touched.
error RewriteInPlace(const std::string& path, std::string_view content);

// The pieces of the two above, for other files written whole (the
// take-back records). Each returns 0 or an errno value.
//
// Writes all of `data` at `at` of the open file `path`.
int WriteAll(int fd, const std::string& path, std::string_view data, off_t at);
// Makes the folder's entries (a new or renamed name) durable; a file system
// that cannot sync folders (EINVAL) counts as done, and so does a folder we
// may write in but not read (EACCES), which cannot be opened to be synced.
int SyncDir(const std::string& dir);

// For tests: faults to inject into the writes and renames above. Not for
// other callers.
struct FileFaults {
  // Before writing n bytes at `at` to `path`: may lower n (a short write), or
  // return an errno value that fails the write.
  std::function<int(const std::string& path, off_t at, std::size_t& n)> write;
  // Before renaming a temporary file over `target`: an errno value fails it.
  std::function<int(const std::string& target)> rename;
  // Before syncing the folder `dir`: an errno value fails the sync.
  std::function<int(const std::string& dir)> syncDir;
};
void SetFileFaultsForTest(FileFaults faults);

}  // namespace tef::dcal
