// Schema helpers run by the journals' start-up steps: the SQL Server change-
// time triggers, the two views, the SQL Server indexes, and the statements of
// the backup copies. Each returns the driver's error unchanged and logs
// nothing; the caller decides what a failure means.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"
#include "sqlstore/db/odbc.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::tefsql {

// SQL Server: drop the trigger when it exists, then create it. MySQL: nothing.
error managePolicyCloudAccountTriggers(DatastoreType t, db::DB& pool);
error managePolicyAgentTriggers(DatastoreType t, db::DB& pool);
error managePoliciesTriggers(DatastoreType t, db::DB& pool);
error manageCoreChunkTriggers(DatastoreType t, db::DB& pool);
error managePolicyTierTriggers(DatastoreType t, db::DB& pool);
error manageCoreMetadataJournalTriggers(DatastoreType t, db::DB& pool);

// Views, made again at every start.
error managePolicyTierView(DatastoreType t, db::DB& pool);
error managePolicyRunHistoryView(DatastoreType t, db::DB& pool);

// SQL Server: each index when missing, stopping at the first failure.
// MySQL: nothing (the tables declare them).
error manageObjectIndexes(DatastoreType t, db::DB& pool);
error manageFileIndexes(DatastoreType t, db::DB& pool);

// Backup copies. The names are put into the text unchanged: pass only names
// from the store's own code.
std::string getCreateBkTableQuery(DatastoreType t, std::string_view bk_name, std::string_view table);
std::string getCreateTableFromStmt(DatastoreType t, std::string_view new_name, std::string_view table);
error updateOrDeleteBkTable(DatastoreType t, db::DB& pool, std::string_view bk_name, std::string_view table);

// The statement texts of the helpers above, in the order they run, for one
// dialect (empty for MySQL where a helper sends nothing).
namespace stmts {
std::vector<std::string> PolicyCloudAccountTriggers(DatastoreType t);
std::vector<std::string> PolicyAgentTriggers(DatastoreType t);
std::vector<std::string> PoliciesTriggers(DatastoreType t);
std::vector<std::string> CoreChunkTriggers(DatastoreType t);
std::vector<std::string> PolicyTierTriggers(DatastoreType t);
std::vector<std::string> CoreMetadataJournalTriggers(DatastoreType t);
std::vector<std::string> PolicyTierView(DatastoreType t);
std::vector<std::string> PolicyRunHistoryView(DatastoreType t);
std::vector<std::string> ObjectIndexes(DatastoreType t);
std::vector<std::string> FileIndexes(DatastoreType t);
std::vector<std::string> UpdateOrDeleteBkTable(DatastoreType t, std::string_view bk_name, std::string_view table);
}  // namespace stmts

}  // namespace tef::tefsql
