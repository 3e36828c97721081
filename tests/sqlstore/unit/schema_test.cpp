/*
 * Checks the schema statements of both dialects without a database. The helpers that run
 * statements are called on a closed pool, where an error shows that one was sent, while the
 * statement lists and backup queries are compared as text. On MySQL the trigger and index helpers
 * send nothing, but the views are still created. The lists are meant to run from first to last,
 * since some of their statements undo or depend on the one before.
 */
#include "sqlstore/tefsql/schema.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/teferr/teferr.h"

namespace tef::tefsql {
namespace {

// A closed pool answers every statement with ErrDBAccessFailed, so a helper
// that returns no error on it has sent nothing.
TEST(SchemaHelpers, MySQLSendsNoTriggerOrIndexStatement) {
  using Helper = std::function<error(DatastoreType, db::DB&)>;
  const std::pair<const char*, Helper> helpers[] = {
      {"cloud accounts", managePolicyCloudAccountTriggers},
      {"agents", managePolicyAgentTriggers},
      {"policies", managePoliciesTriggers},
      {"chunks", manageCoreChunkTriggers},
      {"tiers", managePolicyTierTriggers},
      {"metadata", manageCoreMetadataJournalTriggers},
      {"object indexes", manageObjectIndexes},
      {"file indexes", manageFileIndexes},
  };
  auto closed = db::DB::ClosedPool();
  for (const auto& [name, h] : helpers) {
    EXPECT_EQ(h(DatastoreMySQL, *closed), nullptr) << name;
    // The same call for SQL Server must fail. It shows that the helper does reach the pool,
    // without which the missing error for MySQL would prove nothing.
    error err = h(DatastoreMSSQL, *closed);
    ASSERT_NE(err, nullptr) << name;
    EXPECT_EQ(teferr::AsCoded(err)->Code(), teferr::ErrDBAccessFailed) << name;
  }
  // Views are made in both dialects.
  EXPECT_NE(managePolicyTierView(DatastoreMySQL, *closed), nullptr);
  EXPECT_NE(managePolicyRunHistoryView(DatastoreMySQL, *closed), nullptr);
}

// SQL Server cannot run here, so its texts are held to the reviewed form:
// drop guard first, then the create, with the spacing the schema has always
// had (two blanks after AS in three of the triggers).
TEST(SchemaHelpers, SQLServerTriggerTexts) {
  // Comparing whole vectors checks the number and order of the statements as well as their text.
  // Drop and create are separate strings because SQL Server wants CREATE TRIGGER to be the first
  // statement of its batch. Each trigger joins INSERTED, so only the rows just updated get a new
  // time. The indexes are not dropped: an existing one is kept.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {stmts::PoliciesTriggers(DatastoreMSSQL),
       {"IF EXISTS (SELECT * FROM sys.triggers WHERE name='policies_modifytime_trigger') BEGIN DROP TRIGGER "
        "policies_modifytime_trigger END",
        "CREATE TRIGGER policies_modifytime_trigger ON policy_policies AFTER UPDATE AS  UPDATE t set "
        "modifytime=GETDATE() FROM policy_policies AS t INNER JOIN INSERTED AS i on t.id = i.id"}},
      {stmts::PolicyCloudAccountTriggers(DatastoreMSSQL),
       {"IF EXISTS (SELECT * FROM sys.triggers WHERE name='cloudaccounts_modifytime_trigger') BEGIN DROP TRIGGER "
        "cloudaccounts_modifytime_trigger END",
        "CREATE TRIGGER cloudaccounts_modifytime_trigger ON policy_cloudaccounts AFTER UPDATE AS UPDATE t set "
        "modifytime=GETDATE() FROM policy_cloudaccounts AS t INNER JOIN INSERTED AS i on t.id = i.id"}},
      {stmts::CoreChunkTriggers(DatastoreMSSQL),
       {"IF EXISTS (SELECT * FROM sys.triggers WHERE name='chunkjournal_time_trigger') BEGIN DROP TRIGGER "
        "chunkjournal_time_trigger END",
        "CREATE TRIGGER chunkjournal_time_trigger ON core_chunk_journal AFTER UPDATE AS  UPDATE t set time=GETDATE() "
        "FROM core_chunk_journal AS t INNER JOIN INSERTED AS i on t.chunkid = i.chunkid"}},
      {stmts::FileIndexes(DatastoreMSSQL),
       {"IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='ic_file') BEGIN CREATE INDEX ic_file ON "
        "core_file_journal (chunkid) END",
        "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='if_file') BEGIN CREATE INDEX if_file ON "
        "core_file_journal (fileid) END"}},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // Only the number of statements is checked here: a view takes two on SQL Server, and the tier
  // view takes one on MySQL.
  EXPECT_EQ(stmts::ObjectIndexes(DatastoreMSSQL).size(), 5u);
  EXPECT_EQ(stmts::PolicyTierView(DatastoreMSSQL).size(), 2u);
  EXPECT_EQ(stmts::PolicyRunHistoryView(DatastoreMSSQL).size(), 2u);
  EXPECT_EQ(stmts::PolicyTierView(DatastoreMySQL).size(), 1u);
}

TEST(SchemaHelpers, BackupStatementsPerDialect) {
  // SELECT INTO creates the copy with its rows in one step; when the table already exists, nothing
  // happens and the old copy stays.
  EXPECT_EQ(getCreateBkTableQuery(DatastoreMSSQL, "bk_encrypt_pool", "encrypt_pool"),
            "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='bk_encrypt_pool' AND xtype='U') BEGIN select * into "
            "bk_encrypt_pool from encrypt_pool END");
  // LIKE copies the columns and indexes but no rows, so on MySQL the new backup table is empty
  // until an insert fills it.
  EXPECT_EQ(getCreateBkTableQuery(DatastoreMySQL, "bk_encrypt_pool", "encrypt_pool"),
            "CREATE TABLE IF NOT EXISTS bk_encrypt_pool LIKE encrypt_pool");
  EXPECT_EQ(getCreateTableFromStmt(DatastoreMSSQL, "bkk_x", "x"), getCreateBkTableQuery(DatastoreMSSQL, "bkk_x", "x"));
  // Unlike the backup query above, this one copies the rows too, takes no indexes along and fails
  // if bkk_x already exists.
  EXPECT_EQ(getCreateTableFromStmt(DatastoreMySQL, "bkk_x", "x"), "create table bkk_x select * from x");
  // The order matters: with the create first, its guard would find the old table and do nothing,
  // and the drop would then leave no copy. The drop has no guard of its own, so bk_x must already
  // exist.
  EXPECT_EQ(stmts::UpdateOrDeleteBkTable(DatastoreMSSQL, "bk_x", "x"),
            (std::vector<std::string>{"drop table bk_x", getCreateBkTableQuery(DatastoreMSSQL, "bk_x", "x")}));
  // INSERT IGNORE passes over rows whose unique key is already in the backup. New rows of x are
  // added, but a row changed in x keeps its old backup values, and a row deleted from x stays in
  // the backup.
  EXPECT_EQ(stmts::UpdateOrDeleteBkTable(DatastoreMySQL, "bk_x", "x"),
            (std::vector<std::string>{"INSERT ignore bk_x select * from x"}));
}

}  // namespace
}  // namespace tef::tefsql
