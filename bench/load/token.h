// The bearer token of a load run: a JSON Web Token signed with HMAC-SHA256
// under the product key, as the product's own servers carry.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "foundation/base/error.h"
#include "foundation/base/secret.h"

namespace tef::bench {

// Reads the raw product key (16, 24 or 32 bytes) from a file.
tef::Result<tef::Secret> ReadKeyFile(const std::string& path);

// A token of type "sauth" with the role "server", valid from now for
// `lifetime`. The result is itself a secret.
tef::Result<tef::Secret> MakeServerToken(const tef::Secret& key, std::chrono::seconds lifetime);

}  // namespace tef::bench
