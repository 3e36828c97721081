// Each start-up migration, run on a table made in its old form: the table
// takes the new form once, keeps its rows, and the next start changes nothing.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "schema_fixture.h"
#include "common/log_capture.h"
#include "sqlstore/tefsql/journals.h"

namespace tef::sqltest {
namespace {

using testlog::LogCapture;

// The lines of a schema dump that belong to `table`.
std::string TableLines(const std::string& dump, const std::string& table) {
  // The space in front and the "." or "(" behind keep longer names out: "policy_tiers" does not
  // match "policy_tiers_view.id". Column and index lines match by the dot, foreign keys by the
  // bracket. A key that points at the table matches too, as in "-> policy_agents(id)", but the
  // heading line "table policy_agents" does not.
  std::istringstream in(dump);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.find(" " + table + ".") != std::string::npos || line.find(" " + table + "(") != std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

bool HasLine(const std::string& dump, const std::string& line) {
  // The added newline lets the first line of the dump match like the others. Only whole lines
  // count, so the caller must give the two leading spaces, and "null default 0" at the end of a
  // line does not match "null default 00".
  return ("\n" + dump).find("\n" + line + "\n") != std::string::npos;
}

// The tests share one course: make a table in its old form with a row in it, run all the steps,
// check the new form and the row, then run the steps again and expect an equal dump. The database
// exists but is empty at the start, and is the test's own.
class SchemaMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("db");
    db_ = std::make_unique<PrivateDatabase>();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use db_ without
    // checking it again.
    ASSERT_EQ(db_->SetUpError(), nullptr) << ErrText(db_->SetUpError());
  }

  // The first `n` start-up steps, so that an old table can be made where its
  // foreign keys find their tables.
  void RunFirstSteps(size_t n) {
    // The steps also prepare statements, which are of no use here and are closed at the end; only
    // the tables matter.
    tefsql::Setup setup(tefsql::DatastoreMySQL, db_->SharedPool());
    auto steps = tefsql::StandardJournalSteps();
    // n must not exceed the number of steps, or at() throws. The count has to stop just short of
    // the step under test, because the old table is then made with a plain CREATE TABLE, which
    // fails if the new one is already there.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(steps.at(i).init(setup), nullptr) << steps[i].name;
    for (auto& [name, s] : setup.TakeStatements()) (void)s->Close();
  }

  void Exec(const std::vector<std::string>& sqls) {
    // A failed statement marks the test as failed and leaves this helper, but the calling test
    // goes on with its next line.
    for (const auto& sql : sqls) ASSERT_EQ(db_->Pool().Exec(sql).err, nullptr) << sql;
  }

  // Rows that the tier-related tables need for their foreign keys.
  void AddTierRows() {
    // In empty tables the account and the policy both get the id 1, which the tiers inserted by
    // the tests refer to together with agent 'a1'. The names of accounts and agents are unique, so
    // this works once per database. The tier itself is left to the tests, as one of them needs it
    // in an old table.
    Exec(
        {"INSERT INTO policy_cloudaccounts (name, type, uri, region, seckeyid, seckey) VALUES ('acc', 's3', 'u', 'r', "
         "'k', 0x01)",
         "INSERT INTO policy_agents (id, name, iscluster, host, fdn) VALUES ('a1', 'agent', 0, 'h', 'f')",
         "INSERT INTO policy_policies (name, description, version, rules) VALUES ('p', 'd', 1, '{}')"});
  }

  std::string Dump() { return DumpSchema(db_->Admin(), db_->Name()); }

  // The new form, from the start-up on an empty database.
  static const std::string& FreshDump() {
    // Built on the first call and then shared by all tests in the process, so the start-up on an
    // extra database is paid for once. Only the text is kept; the database object ends with the
    // lambda.
    static const std::string dump = [] {
      PrivateDatabase fresh;
      // The error becomes the dump text, so a comparison with it fails and shows the reason.
      if (auto e = RunJournalSteps(fresh.SharedPool())) return "start-up failed: " + ErrText(e);
      return DumpSchema(fresh.Admin(), fresh.Name());
    }();
    return dump;
  }

  template <class T>
  T One(const std::string& sql) {
    // After a failed query the caller gets the zero value, which may be just what it expects, so
    // the check on err below is what reports the failure.
    T v{};
    auto err = db_->Pool().QueryRow(sql).Scan(v);
    EXPECT_EQ(err, nullptr) << sql << ": " << ErrText(err);
    return v;
  }

  LogCapture logs_;
  std::unique_ptr<PrivateDatabase> db_;
};

TEST_F(SchemaMigration, AgentsGainCapabilities) {
  // This table has no foreign keys, so it can be made in the empty database without running any
  // steps first.
  Exec(
      {"CREATE TABLE policy_agents (id VARCHAR(36) NOT NULL, name VARCHAR(128) NOT NULL, iscluster TINYINT, host "
       "VARCHAR(512) NOT NULL, fdn VARCHAR(512) NOT NULL, createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
       "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), "
       "CONSTRAINT uc_agent UNIQUE (name))",
       "INSERT INTO policy_agents (id, name, iscluster, host, fdn) VALUES ('a1', 'old', 1, 'h', 'f')"});

  ASSERT_EQ(RunJournalSteps(db_->SharedPool()), nullptr);
  const std::string migrated = Dump();
  // Whole-table equality also covers the column order, so the added column must stand last, as it
  // does in a new table.
  EXPECT_EQ(TableLines(migrated, "policy_agents"), TableLines(FreshDump(), "policy_agents"));
  // The row is older than the column and so takes its default, the empty string.
  EXPECT_EQ(One<std::string>("SELECT capabilities FROM policy_agents WHERE id = 'a1'"), "");

  ASSERT_EQ(RunJournalSteps(db_->SharedPool()), nullptr);
  EXPECT_EQ(Dump(), migrated);
}

TEST_F(SchemaMigration, PoliciesGainMasterAndStatusAndLoseUniqueName) {
  Exec(
      {"CREATE TABLE policy_policies (id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL, description "
       "VARCHAR(512), createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT "
       "CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, version SMALLINT UNSIGNED NOT NULL, rules VARCHAR(4096) NOT "
       "NULL, PRIMARY KEY (id), CONSTRAINT u_policy_name UNIQUE (name))",
       "INSERT INTO policy_policies (name, description, version, rules) VALUES ('p', 'd', 1, '{}')"});

  ASSERT_EQ(RunJournalSteps(db_->SharedPool()), nullptr);
  const std::string migrated = Dump();
  // An upgraded table differs from a new one here: these two columns default to 0 and 1, where a
  // new table has NULL. That is why single lines are checked and not equality with FreshDump.
  EXPECT_TRUE(HasLine(migrated, "  policy_policies.masterid int(10) unsigned null default 0")) << migrated;
  EXPECT_TRUE(HasLine(migrated, "  policy_policies.status tinyint(4) null default 1")) << migrated;
  // A unique constraint appears in the dump as an index of the same name, so the name must be gone
  // from the whole text.
  EXPECT_EQ(migrated.find("u_policy_name"), std::string::npos) << migrated;
  EXPECT_EQ(One<int64_t>("SELECT masterid FROM policy_policies WHERE name = 'p'"), 0);
  EXPECT_EQ(One<int64_t>("SELECT status FROM policy_policies WHERE name = 'p'"), 1);
  // Names no longer have to be unique.
  Exec(
      {"INSERT INTO policy_policies (name, description, version, rules, masterid, status) VALUES ('p', 'd', 1, '{}', "
       "0, 1)"});

  // Two policies are now called 'p', so this run would also fail if a step tried to put the unique
  // constraint back.
  ASSERT_EQ(RunJournalSteps(db_->SharedPool()), nullptr);
  EXPECT_EQ(Dump(), migrated);
}

TEST_F(SchemaMigration, TiersGainIsRecall) {
  // Three steps make the account, agent and policy tables that the old tier table refers to, and
  // stop before the tier table itself.
  RunFirstSteps(3);
  AddTierRows();
  Exec(
      {"CREATE TABLE policy_tiers (id INT UNSIGNED NOT NULL AUTO_INCREMENT, agentid VARCHAR(36) NOT NULL, "
       "primaryvolume VARCHAR(16) NOT NULL, secondaryvolume VARCHAR(16) NOT NULL, cloudaccountid INT UNSIGNED NOT "
       "NULL, bucketname VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL, encryption TINYINT UNSIGNED NOT NULL "
       "DEFAULT 0, active TINYINT NOT NULL DEFAULT 0, policyid INT UNSIGNED NOT NULL, schedule VARCHAR(256), nextrun "
       "DATETIME NOT NULL, nextstoprun DATETIME, shadowvolume VARCHAR(256), epoch VARCHAR(256), createtime TIMESTAMP "
       "NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE "
       "CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT uc_src_pri UNIQUE (agentid, primaryvolume), FOREIGN KEY "
       "(agentid) REFERENCES policy_agents(id), FOREIGN KEY (cloudaccountid) REFERENCES policy_cloudaccounts(id), "
       "FOREIGN KEY (policyid) REFERENCES policy_policies(id) )",
       "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
       "policyid, nextrun) VALUES ('a1', 'C:', 'D:', 1, 'b', 'r', 1, '2024-01-01 00:00:00')"});

  ASSERT_EQ(RunJournalSteps(db_->SharedPool()), nullptr);
  const std::string migrated = Dump();
  // Looks for the line alone, so the place of the new column within the table is left open.
  EXPECT_TRUE(HasLine(migrated, "  policy_tiers.isrecall tinyint(3) unsigned not null default 0")) << migrated;
  EXPECT_EQ(One<int64_t>("SELECT isrecall FROM policy_tiers WHERE id = 1"), 0);
  // The view made after the migration shows the new column.
  EXPECT_EQ(One<int64_t>("SELECT isrecall FROM policy_tiers_view WHERE id = 1"), 0);

  ASSERT_EQ(RunJournalSteps(db_->SharedPool()), nullptr);
  EXPECT_EQ(Dump(), migrated);
}

TEST_F(SchemaMigration, RunHistoryGainsEstimatesAndPolicyWithOneKey) {
  // One step more than in the tier test, because the old run history refers to policy_tiers.
  RunFirstSteps(4);
  AddTierRows();
  Exec(
      {"INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
       "policyid, nextrun) VALUES ('a1', 'C:', 'D:', 1, 'b', 'r', 1, '2024-01-01 00:00:00')",
       "CREATE TABLE policy_runhistory (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, instance INT UNSIGNED, cloudtierid "
       "INT UNSIGNED NOT NULL, starttime DATETIME NOT NULL, endtime DATETIME, lastupdatedtime DATETIME NOT NULL, "
       "status "
       "VARCHAR(32), errordetails VARCHAR(100), triggersource VARCHAR(32), stopsource VARCHAR(32), filesmigrated "
       "BIGINT "
       "UNSIGNED, datasize BIGINT UNSIGNED NOT NULL, filesdeleted BIGINT UNSIGNED, datasizedeleted BIGINT UNSIGNED, "
       "INDEX ic_cloudtierid (cloudtierid), PRIMARY KEY (id), FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id))",
       "INSERT INTO policy_runhistory (cloudtierid, starttime, lastupdatedtime, datasize, status) VALUES (1, "
       "'2024-01-01 00:00:00', '2024-01-01 00:00:00', 7, 'completed')"});

  ASSERT_EQ(RunJournalSteps(db_->SharedPool()), nullptr);
  const std::string migrated = Dump();
  // errordetails grows from 100 to 200 characters, and the two estimates default to 0 where a new
  // table has NULL. The last line is from the view: it can list policyid only if it was made after
  // the column was added.
  for (const char* line : {"  policy_runhistory.errordetails varchar(200) null default NULL",
                           "  policy_runhistory.estimatedspace bigint(20) null default 0",
                           "  policy_runhistory.estimateforrecall tinyint(4) null default 0",
                           "  policy_runhistory.policyid int(10) unsigned null default NULL",
                           "  fk policy_runhistory(policyid) -> policy_policies(id) on delete RESTRICT",
                           "  policy_runinfo_latest.policyid int(10) unsigned null default NULL"}) {
    EXPECT_TRUE(HasLine(migrated, line)) << line << "\n" << migrated;
  }
  EXPECT_EQ(One<int64_t>("SELECT estimatedspace FROM policy_runhistory WHERE id = 1"), 0);
  EXPECT_EQ(One<int64_t>("SELECT estimateforrecall FROM policy_runhistory WHERE id = 1"), 0);
  // 7 is no column's default, so it shows that the old value itself was kept.
  EXPECT_EQ(One<int64_t>("SELECT datasize FROM policy_runhistory WHERE id = 1"), 7);

  ASSERT_EQ(RunJournalSteps(db_->SharedPool()), nullptr);
  const std::string again = Dump();
  EXPECT_EQ(again, migrated);
  // The server accepts several foreign keys on one column under different names, so a step that
  // added its key on each start would make them pile up. The condition on REFERENCED_TABLE_NAME
  // leaves out entries that are not foreign keys.
  EXPECT_EQ(One<int64_t>("SELECT COUNT(*) FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() AND "
                         "TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'policyid' AND REFERENCED_TABLE_NAME IS "
                         "NOT NULL"),
            1);
}

TEST_F(SchemaMigration, ObjectUseCountBecomesSigned) {
  // Six steps make the tier and account tables that the old object table refers to, but not yet
  // core_object_journal.
  RunFirstSteps(6);
  AddTierRows();
  Exec(
      {"INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
       "policyid, nextrun) VALUES ('a1', 'C:', 'D:', 1, 'b', 'r', 1, '2024-01-01 00:00:00')",
       "CREATE TABLE core_object_journal (objectid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT NULL, target INT "
       "UNSIGNED NOT NULL, bucket VARCHAR(64) NOT NULL, size INT UNSIGNED, hash CHAR(64) NOT NULL, enckey BIGINT, time "
       "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, usecount INT UNSIGNED, INDEX ih_object (hash), INDEX it_object "
       "(target), INDEX ib_object (bucket), INDEX ie_object (enckey), INDEX iu_object (usecount), FOREIGN KEY (source) "
       "REFERENCES policy_tiers(id), FOREIGN KEY (target) REFERENCES policy_cloudaccounts(id), PRIMARY KEY "
       "(objectid))",
       "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, usecount) VALUES ('o1', "
       "1, 1, 'b', 4, 'h', 0, 3)"});

  ASSERT_EQ(RunJournalSteps(db_->SharedPool()), nullptr);
  const std::string migrated = Dump();
  // Only the type of an existing column changes, so the result can equal a new table in full,
  // column order included.
  EXPECT_EQ(TableLines(migrated, "core_object_journal"), TableLines(FreshDump(), "core_object_journal"));
  EXPECT_EQ(One<int64_t>("SELECT usecount FROM core_object_journal WHERE objectid = 'o1'"), 3);
  // A negative count does not fit an unsigned column, so this proves the new type in use. It also
  // leaves such a value in place for the next start to cope with.
  Exec({"UPDATE core_object_journal SET usecount = -1 WHERE objectid = 'o1'"});

  ASSERT_EQ(RunJournalSteps(db_->SharedPool()), nullptr);
  EXPECT_EQ(Dump(), migrated);
}

// The old file journal: a cascading key and the column `offset`.
const char* const kOldFileJournal =
    "CREATE TABLE core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, `offset` INT NOT NULL, "
    "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, CONSTRAINT fk_file_chunk FOREIGN KEY (chunkid) REFERENCES "
    "core_chunk_journal (chunkid) ON DELETE CASCADE, INDEX ic_file (chunkid), INDEX if_file (fileid))";

TEST_F(SchemaMigration, FileJournalKeyStopsCascadingAndOffsetIsRenamed) {
  // Eight steps make the object and chunk tables, which the old file journal and its rows depend
  // on, and stop before the file journal.
  RunFirstSteps(8);
  AddTierRows();
  Exec(
      {"INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
       "policyid, nextrun) VALUES ('a1', 'C:', 'D:', 1, 'b', 'r', 1, '2024-01-01 00:00:00')",
       "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, usecount) VALUES ('o1', "
       "1, 1, 'b', 4, 'h', 0, 1)",
       "INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('c1', 'o1')", kOldFileJournal,
       "INSERT INTO core_file_journal (fileid, chunkid, `offset`) VALUES ('f1', 'c1', 4096)"});

  ASSERT_EQ(RunJournalSteps(db_->SharedPool()), nullptr);
  const std::string migrated = Dump();
  EXPECT_TRUE(HasLine(migrated, "  fk core_file_journal(chunkid) -> core_chunk_journal(chunkid) on delete RESTRICT"))
      << migrated;
  // A column can carry two keys, so finding the new one does not prove that the old one is gone.
  // If it were left, deletes would still cascade.
  EXPECT_FALSE(HasLine(migrated, "  fk core_file_journal(chunkid) -> core_chunk_journal(chunkid) on delete CASCADE"));
  EXPECT_NE(migrated.find("  core_file_journal.chunkoffset int(11)"), std::string::npos) << migrated;
  EXPECT_EQ(migrated.find("core_file_journal.offset"), std::string::npos) << migrated;
  // 4096 would not survive if the column were dropped and a new one added, so it shows a true
  // rename.
  EXPECT_EQ(One<int64_t>("SELECT chunkoffset FROM core_file_journal WHERE fileid = 'f1'"), 4096);
  EXPECT_NE(logs_.All().find("Constraint to drop be dropped fk_file_chunk"), std::string::npos);
  // A chunk that a file still lists can no longer be deleted from under it.
  EXPECT_NE(db_->Pool().Exec("DELETE FROM core_object_journal WHERE objectid = 'o1'").err, nullptr);

  // The first run logged the dropped constraint, so the checks below need the log from this point
  // on only.
  logs_.Mark();
  ASSERT_EQ(RunJournalSteps(db_->SharedPool()), nullptr);
  EXPECT_EQ(Dump(), migrated);
  const std::string second = logs_.All();
  // With no cascading key left there is nothing to drop. The rename, however, is tried on each
  // start and fails once `offset` is gone; the step logs that and goes on, which is why the run
  // above still returns no error.
  EXPECT_EQ(second.find("Constraint to drop"), std::string::npos) << second;
  EXPECT_NE(second.find("Alter File journal offset chunk failed, maybe column has been already altered"),
            std::string::npos)
      << second;
}

// Another database's file journal, with a cascading key of its own, neither
// stops our start-up nor is changed by it.
TEST_F(SchemaMigration, FileJournalKeyLookupStaysInOurDatabase) {
  // Lives on the same server and gets a key of the same name, fk_file_chunk. The catalogue covers
  // all databases, so a lookup that did not filter by schema would find this key.
  PrivateDatabase other;
  ASSERT_EQ(other.SetUpError(), nullptr);
  for (const char* sql :
       {"CREATE TABLE core_chunk_journal (chunkid VARCHAR(36) NOT NULL, PRIMARY KEY (chunkid))", kOldFileJournal}) {
    ASSERT_EQ(other.Pool().Exec(sql).err, nullptr) << sql;
  }

  ASSERT_EQ(RunJournalSteps(db_->SharedPool()), nullptr);
  // Our own database was empty, so its file journal was made in the new form and had no key to
  // replace.
  EXPECT_EQ(TableLines(Dump(), "core_file_journal"), TableLines(FreshDump(), "core_file_journal"));
  // Read through the other database's own connection; its key must still cascade, as it was made.
  EXPECT_TRUE(HasLine(DumpSchema(other.Admin(), other.Name()),
                      "  fk core_file_journal(chunkid) -> core_chunk_journal(chunkid) on delete CASCADE"));
  EXPECT_EQ(logs_.All().find("Constraint to drop"), std::string::npos);
}

}  // namespace
}  // namespace tef::sqltest
