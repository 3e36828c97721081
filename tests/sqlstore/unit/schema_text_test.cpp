// Statement texts of the schema that SQL Server would get (no server here)
// and the builders with variable parts, in both dialects.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sqlstore/tefsql/journals.h"

namespace tef::tefsql {
namespace {

constexpr auto MS = DatastoreMSSQL;
constexpr auto My = DatastoreMySQL;

// T-SQL's CREATE TABLE has no IF NOT EXISTS clause, so the SQL Server text looks in sysobjects
// (xtype 'U' is a user table) and wraps the statement in BEGIN and END. The body passes through
// unchanged in both dialects.
TEST(SchemaText, CreateTableIfMissingWrapsTheBodyPerDialect) {
  EXPECT_EQ(sqltext::CreateTableIfMissing(MS, "t1", "a INT, PRIMARY KEY (a)"),
            "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='t1' AND xtype='U') BEGIN CREATE TABLE t1 (a INT, "
            "PRIMARY KEY (a)) END");
  EXPECT_EQ(sqltext::CreateTableIfMissing(My, "t1", "a INT, PRIMARY KEY (a)"),
            "CREATE TABLE IF NOT EXISTS t1 (a INT, PRIMARY KEY (a))");
}

// On MySQL the flag appends the foreign key clause, which has no existence test of its own:
// passing true again for a column that already has the key would ask the server for a second one.
TEST(SchemaText, RunHistoryMigrationAddsThePolicyKeyOnlyWithANewColumn) {
  const std::string base =
      "ALTER TABLE policy_runhistory ADD COLUMN IF NOT EXISTS estimatedspace BIGINT DEFAULT 0, ADD COLUMN IF NOT "
      "EXISTS "
      "estimateforrecall TINYINT DEFAULT 0, ADD COLUMN IF NOT EXISTS policyid INT(10) unsigned, MODIFY errordetails "
      "VARCHAR(200)";
  EXPECT_EQ(sqltext::AlterRunHistoryTable(My, false), base);
  EXPECT_EQ(sqltext::AlterRunHistoryTable(My, true),
            base + ", ADD FOREIGN KEY (policyid) REFERENCES policy_policies(id)");

  // SQL Server guards each block itself, whatever the caller found.
  const std::string ms = sqltext::AlterRunHistoryTable(MS, false);
  EXPECT_EQ(ms, sqltext::AlterRunHistoryTable(MS, true));
  // The key is declared inline with policyid, in the block that runs only when that column is
  // missing. The look at estimatedspace stands for estimateforrecall too, since one ADD creates
  // both. T-SQL cannot combine ALTER COLUMN with ADD, hence the third block.
  EXPECT_EQ(ms,
            "IF NOT EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_runhistory' AND "
            "COLUMN_NAME = 'estimatedspace') BEGIN ALTER TABLE policy_runhistory ADD estimatedspace BIGINT DEFAULT 0, "
            "estimateforrecall TINYINT DEFAULT 0 END IF NOT EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE "
            "TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'policyid') BEGIN ALTER TABLE policy_runhistory ADD "
            "policyid int foreign key references policy_policies(id) END IF EXISTS(SELECT * FROM "
            "INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'errordetails') BEGIN "
            "ALTER TABLE policy_runhistory ALTER COLUMN errordetails nvarchar(200) END");
}

// A constraint name cannot be bound as a parameter, so it enters the text as a quoted identifier.
// Only the closing quote character needs doubling: x] is written [x]]], and MySQL does the same
// with the backtick.
TEST(SchemaText, FileKeyDropQuotesTheCatalogueName) {
  struct Case {
    DatastoreType t;
    const char* name;
    const char* want;
  };
  // The second and fourth names hold the closing quote followed by more SQL; with the quote
  // doubled, all of it stays one identifier.
  for (const Case& c : {
           Case{MS, "FK__core_file__chunk__1A2B",
                "ALTER TABLE core_file_journal DROP CONSTRAINT [FK__core_file__chunk__1A2B]"},
           Case{MS, "x]; DROP TABLE t; --", "ALTER TABLE core_file_journal DROP CONSTRAINT [x]]; DROP TABLE t; --]"},
           Case{My, "core_file_journal_ibfk_1",
                "ALTER TABLE core_file_journal DROP FOREIGN KEY `core_file_journal_ibfk_1`"},
           Case{My, "a`; DROP TABLE t; --", "ALTER TABLE core_file_journal DROP FOREIGN KEY `a``; DROP TABLE t; --`"},
       }) {
    EXPECT_EQ(sqltext::FileDropKey(c.t, c.name), c.want);
  }
}

// Only keys that delete by cascade are looked up. The join compares the schema as well as the
// name, because another schema may use the same constraint name.
TEST(SchemaText, FileKeyLookupIsLimitedToOurOwnTable) {
  const std::string common =
      "select ref.CONSTRAINT_NAME from INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS AS ref inner join "
      "INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS tab on ref.CONSTRAINT_NAME=tab.CONSTRAINT_NAME and "
      "ref.CONSTRAINT_SCHEMA=tab.CONSTRAINT_SCHEMA where ref.DELETE_RULE ='CASCADE' and "
      "tab.TABLE_NAME='core_file_journal' and tab.TABLE_SCHEMA=";
  // INFORMATION_SCHEMA treats a MySQL database as a schema, so DATABASE() limits the lookup there;
  // on SQL Server SCHEMA_NAME() gives the caller's default schema.
  EXPECT_EQ(sqltext::FileCascadeKeyLookup(MS), common + "SCHEMA_NAME()");
  EXPECT_EQ(sqltext::FileCascadeKeyLookup(My), common + "DATABASE()");
}

// SCOPE_IDENTITY() sees only identity values made in its own scope, so the select has to travel in
// the same batch as the INSERT.
TEST(SchemaText, NewIdInsertsReadTheIdentityOnSqlServerOnly) {
  for (auto build : {sqltext::PolicyInsert, sqltext::RunHistoryInsert}) {
    const std::string ms = build(MS);
    const std::string my = build(My);
    EXPECT_EQ(ms, my + "; select SCOPE_IDENTITY()");
    // The equality above would also hold if both texts carried one select more, so its absence
    // from the MySQL text is checked separately.
    EXPECT_EQ(my.find("SCOPE_IDENTITY"), std::string::npos);
  }
}

// Every text that differs by dialect carries only its own dialect's forms,
// and each SQL Server CREATE TABLE is guarded by a test for the same table.
TEST(SchemaText, DialectTextsKeepToTheirDialect) {
  // std::function lets plain builders and the lambda share one list. The lambda passes true so
  // that the foreign key part of the MySQL text is checked too.
  const std::vector<std::pair<const char*, std::function<std::string(DatastoreType)>>> builders = {
      {"CreateCloudAccountTable", sqltext::CreateCloudAccountTable},
      {"CreateAgentsTable", sqltext::CreateAgentsTable},
      {"AlterAgentsTable", sqltext::AlterAgentsTable},
      {"CreatePoliciesTable", sqltext::CreatePoliciesTable},
      {"AlterPoliciesTable", sqltext::AlterPoliciesTable},
      {"CreateTiersTable", sqltext::CreateTiersTable},
      {"AlterTiersTable", sqltext::AlterTiersTable},
      {"CreateRunHistoryTable", sqltext::CreateRunHistoryTable},
      {"AlterRunHistoryTable", [](DatastoreType t) { return sqltext::AlterRunHistoryTable(t, true); }},
      {"CreateEncryptJournal", sqltext::CreateEncryptJournal},
      {"CreateEncryptPool", sqltext::CreateEncryptPool},
      {"CreateEncryptPolicy", sqltext::CreateEncryptPolicy},
      {"EncryptPolicyUpdate", sqltext::EncryptPolicyUpdate},
      {"CreateObjectTable", sqltext::CreateObjectTable},
      {"CreateChunkTable", sqltext::CreateChunkTable},
      {"ChunkLookupWithTime", sqltext::ChunkLookupWithTime},
      {"CreateFileTable", sqltext::CreateFileTable},
      {"FileRenameOffset", sqltext::FileRenameOffset},
      {"CreateFileStatusMonitor", sqltext::CreateFileStatusMonitor},
      {"FileTime", sqltext::FileTime},
      {"CreateMetadataTable", sqltext::CreateMetadataTable},
  };
  // The search is case-sensitive, hence both UNSIGNED and unsigned. IF NOT EXISTS is listed with
  // the start of a table name because the SQL Server guards contain the bare words too, followed
  // by a parenthesis.
  const std::vector<std::string> mysql_only = {"AUTO_INCREMENT",
                                               "UNSIGNED",
                                               "unsigned",
                                               "TIMESTAMP",
                                               "CURRENT_TIMESTAMP",
                                               "IF NOT EXISTS policy",
                                               "IF NOT EXISTS core",
                                               "IF NOT EXISTS encrypt",
                                               "IF NOT EXISTS file",
                                               "`",
                                               "limit",
                                               "CONVERT_TZ",
                                               "INDEX ",
                                               "MODIFY",
                                               "DROP INDEX"};
  const std::vector<std::string> mssql_only = {"IDENTITY",           "GETDATE", "NVARCHAR",  "sysobjects",
                                               "INFORMATION_SCHEMA", "TOP(",    "sp_rename", "DATEADD",
                                               "convert(varchar",    "BEGIN"};
  for (const auto& [name, build] : builders) {
    const std::string ms = build(MS);
    const std::string my = build(My);
    EXPECT_NE(ms, my) << name;
    for (const auto& w : mysql_only) EXPECT_EQ(ms.find(w), std::string::npos) << name << " (SQL Server) has " << w;
    for (const auto& w : mssql_only) EXPECT_EQ(my.find(w), std::string::npos) << name << " (MySQL) has " << w;

    // A text that creates no table, such as the one from AlterRunHistoryTable, has no guard to
    // compare.
    const auto create = ms.find("CREATE TABLE ");
    if (create == std::string::npos) continue;
    // 13 is the length of "CREATE TABLE " with its trailing space, and the name ends at the next
    // space: "CREATE TABLE t1 (a INT" yields t1.
    const std::string table = ms.substr(create + 13, ms.find(' ', create + 13) - create - 13);
    // rfind with start position 0 can match only at the beginning, which makes it a prefix test.
    EXPECT_EQ(ms.rfind("IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='" + table + "' AND xtype='U') BEGIN ", 0),
              0u)
        << ms;
    EXPECT_EQ(ms.substr(ms.size() - 3), "END") << ms;
    EXPECT_EQ(my.rfind("CREATE TABLE IF NOT EXISTS " + table + " (", 0), 0u) << my;
  }
}

}  // namespace
}  // namespace tef::tefsql
