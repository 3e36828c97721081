// Settings of the process read from its environment as durations.
#pragma once

#include <chrono>

#include "sqlstore/tefsql/sqldb.h"

namespace tef::dataservice {

// The variable `name` when it is a positive duration ("90s", "15m", "1h"),
// else `def`. A value that is set but unusable is logged.
std::chrono::milliseconds DurationSetting(const char* name, std::chrono::milliseconds def);

// Where the store takes its database settings from: the configuration tree
// first, the environment when the tree has no database address.
tefsql::SettingsProvider ConfigSettings();

// The store's time limits over its defaults: TEF_DB_CONNECT_TIMEOUT,
// TEF_DB_READ_TIMEOUT and TEF_DB_WRITE_TIMEOUT (rounded up to whole
// seconds, as the drivers take them) and TEF_DB_POOL_WAIT_TIMEOUT.
tefsql::PoolOptions StorePoolOptions();

// How long a request waits for its task: TEF_TASK_WAIT_TIMEOUT.
std::chrono::milliseconds TaskWait();

// Whether the object stores' sessions sign each upload's body with its
// SHA-256 rather than as an unsigned payload: TEF_S3_SIGNED_PAYLOAD set to
// "1", "true" or "yes" (any letter case). Another value that is set is
// logged and counts as unset.
bool SignPayload();

}  // namespace tef::dataservice
