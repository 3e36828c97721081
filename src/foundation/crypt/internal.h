// Helpers shared by the files of this package only.
#pragma once

#include <string>
#include <string_view>

#include "foundation/base/error.h"
#include "foundation/crypt/crypt.h"

namespace tef::crypt::detail {

// The tree access in force (a copy, so a concurrent SetConfigTree is safe).
ConfigTree Tree();

using tef::crypt::OpenSSLErrors;

// The whole file; the error reads "open PATH: reason" / "read PATH: reason".
tef::Result<std::string> ReadWholeFile(const std::string& path);

// An environment variable, empty when unset.
std::string Env(const char* name);

}  // namespace tef::crypt::detail

namespace tef::crypt::internal {

// For tests: asked after each keystream step of sealing (true) and opening
// (false); returning true makes that step count as failed. Null for none.
using StepFault = bool (*)(bool encrypting);
void SetStepFault(StepFault fault);

}  // namespace tef::crypt::internal
