// Object and chunk ids: random (version 4) UUIDs, kept as the store keeps
// them.
#pragma once

#include "foundation/base/error.h"
#include "sqlstore/tefsql/uuid.h"

namespace tef::dcal {

using Uuid = tefsql::Uuid;

// A new random version-4 UUID; fails only when the secure random source
// does.
Result<Uuid> NewUuid();

}  // namespace tef::dcal
