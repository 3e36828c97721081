// Rewrites a small file whole, so that a reader, a crash or a full disk
// leaves either the old bytes or the new ones, never a part.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "foundation/base/error.h"

namespace tef::dcal {

// The new bytes go to a temporary file beside the target, are synced and
// renamed over it; the target keeps its mode (and its owner where we may
// set it); a new file gets `mode_if_new`. A symbolic link is followed, so
// the file it names is replaced and the link stays. Where the target
// cannot be renamed over (a file bind-mounted on its own), it is rewritten
// in place with its room reserved first.
error ReplaceFile(const std::string& path, std::string_view content, mode_t mode_if_new = 0644);

// The in-place form on its own: space for `content` is reserved before a
// byte of the old text is overwritten, then the file is cut to length and
// synced.
error RewriteInPlace(const std::string& path, std::string_view content);

}  // namespace tef::dcal
