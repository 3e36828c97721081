// The road from other subsystems to the SQL store.
#pragma once

#include "sqlstore/tefsql/sqldb.h"

namespace tef::db {

// The process-wide store (tefsql::Instance()).
inline tefsql::SqlDB& Instance() { return tefsql::Instance(); }

}  // namespace tef::db
