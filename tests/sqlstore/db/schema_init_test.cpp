/*
 * Starts the store on a database name that does not exist yet and compares what Init built with a
 * text dump of the whole schema. The fixture picks the name and sets the store's options, while
 * each test calls Init itself. The schema is read back through the admin connection of
 * FreshDatabaseName, not through the store under test. One test looks at a first start; the other
 * adds rows, closes the store with Fini, starts it again and expects the same schema and rows.
 * Both compare with kExpectedSchema, so a change to a table, view, index or key has to be made
 * there too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema_fixture.h"
#include "common/log_capture.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::sqltest {
namespace {

using testlog::LogCapture;

// The whole schema on MariaDB as the catalogue reports it: every table and
// view with its columns, keys and indexes.
const char* const kExpectedSchema = R"(table core_chunk_journal
table core_encrypt_journal
table core_file_journal
table core_metadata_journal
table core_object_journal
table encrypt_policy
table encrypt_pool
table file_status_monitor
table policy_agents
table policy_cloudaccounts
table policy_policies
table policy_runhistory
view policy_runinfo_latest
table policy_tiers
view policy_tiers_view
  core_chunk_journal.chunkid varchar(36) not null
  core_chunk_journal.objectid varchar(36) not null
  core_chunk_journal.time timestamp not null default current_timestamp() on update current_timestamp()
  core_encrypt_journal.encryptid bigint(20) not null
  core_encrypt_journal.encryptKey varbinary(32) not null
  core_file_journal.fileid varchar(36) not null
  core_file_journal.chunkid varchar(36) not null
  core_file_journal.chunkoffset int(11) not null
  core_file_journal.time timestamp not null default current_timestamp()
  core_metadata_journal.fileid varchar(36) not null
  core_metadata_journal.source int(10) unsigned not null
  core_metadata_journal.parentid varchar(36) not null
  core_metadata_journal.name varchar(255) not null
  core_metadata_journal.isfile tinyint(4) not null
  core_metadata_journal.metadata text not null
  core_metadata_journal.time timestamp not null default current_timestamp() on update current_timestamp()
  core_object_journal.objectid varchar(36) not null
  core_object_journal.source int(10) unsigned not null
  core_object_journal.target int(10) unsigned not null
  core_object_journal.bucket varchar(64) not null
  core_object_journal.size int(10) unsigned null default NULL
  core_object_journal.hash char(64) not null
  core_object_journal.enckey bigint(20) null default NULL
  core_object_journal.time timestamp not null default current_timestamp()
  core_object_journal.usecount int(11) null default NULL
  encrypt_policy.encryptPol varchar(4096) not null
  encrypt_policy.createtime timestamp not null default current_timestamp() on update current_timestamp()
  encrypt_pool.encryptid bigint(20) not null
  encrypt_pool.encryptKey varbinary(32) not null
  file_status_monitor.fileid varchar(36) not null
  file_status_monitor.ttl datetime not null
  policy_agents.id varchar(36) not null
  policy_agents.name varchar(128) not null
  policy_agents.iscluster tinyint(4) null default NULL
  policy_agents.host varchar(512) not null
  policy_agents.fdn varchar(512) not null
  policy_agents.createtime timestamp not null default current_timestamp()
  policy_agents.modifytime timestamp not null default current_timestamp() on update current_timestamp()
  policy_agents.capabilities varchar(512) not null default ''
  policy_cloudaccounts.id int(10) unsigned not null auto_increment
  policy_cloudaccounts.name varchar(64) not null
  policy_cloudaccounts.type varchar(32) not null
  policy_cloudaccounts.uri varchar(64) not null
  policy_cloudaccounts.region varchar(64) not null
  policy_cloudaccounts.seckeyid varchar(256) not null
  policy_cloudaccounts.seckey varbinary(512) not null
  policy_cloudaccounts.createtime timestamp not null default current_timestamp()
  policy_cloudaccounts.modifytime timestamp not null default current_timestamp() on update current_timestamp()
  policy_policies.id int(10) unsigned not null auto_increment
  policy_policies.name varchar(64) not null
  policy_policies.description varchar(512) null default NULL
  policy_policies.createtime timestamp not null default current_timestamp()
  policy_policies.modifytime timestamp not null default current_timestamp() on update current_timestamp()
  policy_policies.version smallint(5) unsigned not null
  policy_policies.rules varchar(4096) not null
  policy_policies.masterid int(10) unsigned null default NULL
  policy_policies.status tinyint(4) null default NULL
  policy_runhistory.id bigint(20) unsigned not null auto_increment
  policy_runhistory.instance int(10) unsigned null default NULL
  policy_runhistory.cloudtierid int(10) unsigned not null
  policy_runhistory.starttime datetime not null
  policy_runhistory.endtime datetime null default NULL
  policy_runhistory.lastupdatedtime datetime not null
  policy_runhistory.status varchar(32) null default NULL
  policy_runhistory.errordetails varchar(200) null default NULL
  policy_runhistory.triggersource varchar(32) null default NULL
  policy_runhistory.stopsource varchar(32) null default NULL
  policy_runhistory.filesmigrated bigint(20) unsigned null default NULL
  policy_runhistory.datasize bigint(20) unsigned not null
  policy_runhistory.filesdeleted bigint(20) unsigned null default NULL
  policy_runhistory.datasizedeleted bigint(20) unsigned null default NULL
  policy_runhistory.estimatedspace bigint(20) null default NULL
  policy_runhistory.estimateforrecall tinyint(4) null default NULL
  policy_runhistory.policyid int(10) unsigned null default NULL
  policy_runinfo_latest.id bigint(20) unsigned not null default 0
  policy_runinfo_latest.instance int(10) unsigned null default NULL
  policy_runinfo_latest.cloudtierid int(10) unsigned not null
  policy_runinfo_latest.starttime datetime not null
  policy_runinfo_latest.endtime datetime null default NULL
  policy_runinfo_latest.lastupdatedtime datetime not null
  policy_runinfo_latest.status varchar(32) null default NULL
  policy_runinfo_latest.errordetails varchar(200) null default NULL
  policy_runinfo_latest.triggersource varchar(32) null default NULL
  policy_runinfo_latest.stopsource varchar(32) null default NULL
  policy_runinfo_latest.filesmigrated bigint(20) unsigned null default NULL
  policy_runinfo_latest.datasize bigint(20) unsigned not null
  policy_runinfo_latest.filesdeleted bigint(20) unsigned null default NULL
  policy_runinfo_latest.datasizedeleted bigint(20) unsigned null default NULL
  policy_runinfo_latest.estimatedspace bigint(20) null default NULL
  policy_runinfo_latest.estimateforrecall tinyint(4) null default NULL
  policy_runinfo_latest.policyid int(10) unsigned null default NULL
  policy_tiers.id int(10) unsigned not null auto_increment
  policy_tiers.agentid varchar(36) not null
  policy_tiers.primaryvolume varchar(16) not null
  policy_tiers.secondaryvolume varchar(16) not null
  policy_tiers.cloudaccountid int(10) unsigned not null
  policy_tiers.bucketname varchar(64) not null
  policy_tiers.region varchar(64) not null
  policy_tiers.encryption tinyint(3) unsigned not null default 0
  policy_tiers.active tinyint(4) not null default 0
  policy_tiers.policyid int(10) unsigned not null
  policy_tiers.isrecall tinyint(3) unsigned not null default 0
  policy_tiers.schedule varchar(256) null default NULL
  policy_tiers.nextrun datetime not null
  policy_tiers.nextstoprun datetime null default NULL
  policy_tiers.shadowvolume varchar(256) null default NULL
  policy_tiers.epoch varchar(256) null default NULL
  policy_tiers.createtime timestamp not null default current_timestamp()
  policy_tiers.modifytime timestamp not null default current_timestamp() on update current_timestamp()
  policy_tiers_view.id int(10) unsigned not null default 0
  policy_tiers_view.agentname varchar(128) not null
  policy_tiers_view.primaryvolume varchar(16) not null
  policy_tiers_view.secondaryvolume varchar(16) not null
  policy_tiers_view.shadowvolume varchar(256) null default NULL
  policy_tiers_view.cloudaccountname varchar(64) not null
  policy_tiers_view.bucketname varchar(64) not null
  policy_tiers_view.region varchar(64) not null
  policy_tiers_view.encryption tinyint(3) unsigned not null default 0
  policy_tiers_view.active tinyint(4) not null default 0
  policy_tiers_view.policyname varchar(64) not null
  policy_tiers_view.isrecall tinyint(3) unsigned not null default 0
  policy_tiers_view.schedule varchar(256) null default NULL
  policy_tiers_view.nextrun datetime not null
  policy_tiers_view.nextstoprun datetime null default NULL
  policy_tiers_view.createtime timestamp not null default current_timestamp()
  policy_tiers_view.modifytime timestamp not null default current_timestamp()
  index core_chunk_journal.objectid unique (objectid)
  index core_chunk_journal.PRIMARY unique (chunkid)
  index core_encrypt_journal.PRIMARY unique (encryptid)
  index core_file_journal.ic_file (chunkid)
  index core_file_journal.if_file (fileid)
  index core_metadata_journal.PRIMARY unique (fileid)
  index core_metadata_journal.source (source)
  index core_object_journal.ib_object (bucket)
  index core_object_journal.ie_object (enckey)
  index core_object_journal.ih_object (hash)
  index core_object_journal.it_object (target)
  index core_object_journal.iu_object (usecount)
  index core_object_journal.PRIMARY unique (objectid)
  index core_object_journal.source (source)
  index encrypt_pool.PRIMARY unique (encryptid)
  index file_status_monitor.fileid unique (fileid)
  index policy_agents.PRIMARY unique (id)
  index policy_agents.uc_agent unique (name)
  index policy_cloudaccounts.PRIMARY unique (id)
  index policy_cloudaccounts.uc_name unique (name)
  index policy_policies.PRIMARY unique (id)
  index policy_runhistory.ic_cloudtierid (cloudtierid)
  index policy_runhistory.policyid (policyid)
  index policy_runhistory.PRIMARY unique (id)
  index policy_tiers.cloudaccountid (cloudaccountid)
  index policy_tiers.policyid (policyid)
  index policy_tiers.PRIMARY unique (id)
  index policy_tiers.uc_src_pri unique (agentid,primaryvolume)
  fk core_chunk_journal(objectid) -> core_object_journal(objectid) on delete CASCADE
  fk core_file_journal(chunkid) -> core_chunk_journal(chunkid) on delete RESTRICT
  fk core_metadata_journal(source) -> policy_tiers(id) on delete RESTRICT
  fk core_object_journal(source) -> policy_tiers(id) on delete RESTRICT
  fk core_object_journal(target) -> policy_cloudaccounts(id) on delete RESTRICT
  fk policy_runhistory(cloudtierid) -> policy_tiers(id) on delete RESTRICT
  fk policy_runhistory(policyid) -> policy_policies(id) on delete RESTRICT
  fk policy_tiers(agentid) -> policy_agents(id) on delete RESTRICT
  fk policy_tiers(cloudaccountid) -> policy_cloudaccounts(id) on delete RESTRICT
  fk policy_tiers(policyid) -> policy_policies(id) on delete RESTRICT
)";

// Every statement slot the start-up fills.
const std::vector<std::string_view> kSlots = {
    tefsql::slot::kCloudAccountDelete,
    tefsql::slot::kAgentInsert,
    tefsql::slot::kAgentDelete,
    tefsql::slot::kPolicyInsert,
    tefsql::slot::kPolicyDelete,
    tefsql::slot::kPolicyUpdate,
    tefsql::slot::kTierDelete,
    tefsql::slot::kRunHistoryInsert,
    tefsql::slot::kRunHistoryByID,
    tefsql::slot::kRunHistoryRunning,
    tefsql::slot::kRunHistoryStopped,
    tefsql::slot::kRunHistoryFailAll,
    tefsql::slot::kEncryptKeyInsert,
    tefsql::slot::kEncryptKeyRead,
    tefsql::slot::kEncryptIDCount,
    tefsql::slot::kEncryptPolicyInsert,
    tefsql::slot::kEncryptPolicyUpdate,
    tefsql::slot::kEncryptPolicyRead,
    tefsql::slot::kObjectLookup,
    tefsql::slot::kChunkLookup,
    tefsql::slot::kChunkLookupWithTime,
    tefsql::slot::kFileChunkList,
    tefsql::slot::kFileTime,
    tefsql::slot::kMetadataInsert,
    tefsql::slot::kMetadataLookup,
    tefsql::slot::kMetadataUpdate,
    tefsql::slot::kMetadataNameLookup,
};

// Each test gets a new fixture object, and so a database name and a store of its own. The order of
// the members matters: they are destroyed from the last to the first, so the store goes before the
// database is dropped, and the log capture outlives both.
class SchemaInit : public ::testing::Test {
 protected:
  // Leaves the store configured but not started, so that a test can check the result of Init
  // itself.
  void SetUp() override {
    TEF_REQUIRE_SERVICE("db");
    // Built here and not with the fixture, so that no connection is opened ahead of the service
    // check above. The constructor drops a leftover database of that name and creates none, which
    // leaves the creation to Init.
    db_ = std::make_unique<FreshDatabaseName>();
    store_.SetSettingsProvider(db_->Env().Provider());
    tefsql::PoolOptions po;
    // The same name is later given to DumpSchema and to the catalogue query, so the store and the
    // checks look at one database.
    po.database = db_->Name();
    po.max_open = 4;
    store_.SetPoolOptions(po);
  }
  // The framework calls this even when the test body stopped at a failed assertion, so Fini may
  // also follow an Init that failed. It runs before the members are destroyed, which closes the
  // store while its database still exists.
  void TearDown() override { store_.Fini(); }

  // Takes a query that yields one integer. It goes through the store's own pool, so it needs a
  // successful Init first, and table names without a schema refer to the test's database.
  int64_t Count(const std::string& sql) {
    // No row count can be -1, so a failed read cannot be mistaken for a real result by the
    // caller's comparison.
    int64_t n = -1;
    auto err = store_.DB()->QueryRow(sql).Scan(n);
    // Does not end the test; the caller still gets -1, and its own comparison fails as well.
    EXPECT_EQ(err, nullptr) << sql << ": " << ErrText(err);
    return n;
  }

  // Declared first, and so already capturing when the store is constructed.
  LogCapture logs_;
  std::unique_ptr<FreshDatabaseName> db_;
  // Declared last because it must be destroyed first, ahead of the database it was connected to.
  tefsql::SqlDB store_;
};

TEST_F(SchemaInit, EmptyServerGetsDatabaseAndWholeSchemaAndStatements) {
  // Ends the test on failure, since all the checks below read what Init was to create.
  ASSERT_EQ(store_.Init(), nullptr);

  // Asks the server's catalogue through the admin connection, so the answer does not depend on
  // which database the store believes it opened.
  int64_t dbs = -1;
  ASSERT_EQ(db_->Admin()
                .QueryRow("SELECT COUNT(*) FROM INFORMATION_SCHEMA.SCHEMATA WHERE SCHEMA_NAME = ?", db_->Name())
                .Scan(dbs),
            nullptr);
  EXPECT_EQ(dbs, 1);
  // The comparison is exact, order included: tables and views by name, then columns in table
  // order, then indexes, then foreign keys. A column added in the middle of a table therefore has
  // to be put at the same place in the expected text. Types and defaults are in the server's own
  // spelling, such as "bigint(20)" and "current_timestamp()", so a server that words them
  // differently fails here with an equivalent schema.
  EXPECT_EQ(DumpSchema(db_->Admin(), db_->Name()), kExpectedSchema);
  // Covers just the slots listed in kSlots, so a new statement needs an entry there to be checked.
  // A failed expectation does not end the loop, and one run names every listed slot whose text is
  // empty.
  for (auto name : kSlots) {
    EXPECT_FALSE(store_.Stmt(name)->Text().empty()) << "no statement in slot " << name;
  }
  const std::string text = logs_.All();
  // These two messages show that the start-up got through the tier step and the core journals, the
  // latter being the message that a failed start must not log.
  EXPECT_NE(text.find("Init jobs list journal succeeded"), std::string::npos);
  EXPECT_NE(text.find("Init Core journals succeeded"), std::string::npos);
}

// Fills the tables between two starts of the same store. The second start meets tables in their
// present form and must neither alter them nor lose what they hold.
TEST_F(SchemaInit, SecondInitKeepsSchemaAndRows) {
  ASSERT_EQ(store_.Init(), nullptr);
  // This pool comes from the first start and is used only until Fini below. The later checks call
  // DB() again to reach the pool of the second start.
  auto pool = store_.DB();
  // The order follows the foreign keys: account, agent and policy come before the tier that names
  // them, the tier before its runs and the object, the object before the chunk, and the chunk
  // before the file. The references of 1 rely on the tables being empty, as an auto-increment id
  // then starts at 1. The two runs share tier 1 and lie a day apart, which gives the latest-run
  // view something to choose from.
  const std::vector<std::string> rows = {
      "INSERT INTO policy_cloudaccounts (name, type, uri, region, seckeyid, seckey) VALUES ('acc', 's3', "
      "'http://127.0.0.1:1', 'r', 'k', 0x00ff)",
      "INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) VALUES ('a1', 'agent', 0, 'h', 'f', "
      "'x,y')",
      "INSERT INTO policy_policies (name, description, version, rules, masterid, status) VALUES ('p', 'd', 1, '{}', 0, "
      "1)",
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
      "policyid, "
      "nextrun) VALUES ('a1', 'C:', 'D:', 1, 'b', 'r', 1, '2024-01-01 00:00:00')",
      "INSERT INTO policy_runhistory (cloudtierid, starttime, lastupdatedtime, datasize, status) VALUES (1, "
      "'2024-01-01 00:00:00', '2024-01-01 00:00:00', 0, 'completed')",
      "INSERT INTO policy_runhistory (cloudtierid, starttime, lastupdatedtime, datasize, status) VALUES (1, "
      "'2024-01-02 00:00:00', '2024-01-02 00:00:00', 0, 'running')",
      "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, usecount) VALUES ('o1', "
      "1, 1, 'b', 4, 'h', 0, 1)",
      "INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('c1', 'o1')",
      "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES ('f1', 'c1', 0)",
      "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES ('f1', 1, 'root', "
      "'n', 1, '{}')",
      "INSERT INTO core_encrypt_journal (encryptid, encryptKey) VALUES (-5, 0x0102)",
      "INSERT INTO encrypt_policy (encryptPol) VALUES ('{}')",
  };
  // Stops at the first failure, because later rows refer to earlier ones and would only add errors
  // that follow from it.
  for (const auto& sql : rows) ASSERT_EQ(pool->Exec(sql).err, nullptr) << sql;
  // Taken after the inserts and before the restart, so that a difference found later can only come
  // from the second start. The dump holds no rows and no auto-increment counters, so the inserts
  // themselves do not show in it.
  const std::string before = DumpSchema(db_->Admin(), db_->Name());

  // Fini has to come first, so that the second Init is a new start and not a call on an open
  // store. The provider and pool options from SetUp are not given again; the store must still have
  // them after Fini.
  store_.Fini();
  ASSERT_EQ(store_.Init(), nullptr);

  // This comparison finds what the second start changed, and the next one finds what was already
  // wrong after the first. With only the second, the two causes could not be told apart.
  EXPECT_EQ(DumpSchema(db_->Admin(), db_->Name()), before);
  EXPECT_EQ(before, kExpectedSchema);
  // Both runs must still be in the table itself; the view checked at the end shows one of them.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM policy_runhistory"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_file_journal"), 1);
  // The row has the id -5, so its survival also shows that the id column takes negative numbers.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM core_encrypt_journal"), 1);
  std::string caps;
  ASSERT_EQ(store_.DB()->QueryRow("SELECT capabilities FROM policy_agents WHERE id = 'a1'").Scan(caps), nullptr);
  // The column's default is the empty string, so "x,y" can only be the inserted value; a column
  // dropped and added again would read as empty.
  EXPECT_EQ(caps, "x,y");

  // The views made again at start-up read the kept rows: the tier with its
  // names, and its latest run only.
  std::string agent, account, policy;
  // Id 1 is the tier inserted above, the first row of its table. The view replaces the ids of its
  // agent, account and policy with their names.
  ASSERT_EQ(store_.DB()
                ->QueryRow("SELECT agentname, cloudaccountname, policyname FROM policy_tiers_view WHERE id = 1")
                .Scan(agent, account, policy),
            nullptr);
  // Joining the names checks all three at once, and as they differ, a view that mixed up two of
  // its columns would give another text, such as "acc/agent/p".
  EXPECT_EQ(agent + "/" + account + "/" + policy, "agent/acc/p");
  std::string status;
  // The run of 2 January is "running" and the one of 1 January "completed", so the status tells
  // which was picked. The later run also has the higher id, so the test does not settle whether
  // the view goes by id or by time. It shows too that a restart leaves a running entry as it is.
  ASSERT_EQ(store_.DB()->QueryRow("SELECT status FROM policy_runinfo_latest WHERE cloudtierid = 1").Scan(status),
            nullptr);
  EXPECT_EQ(status, "running");
  // The status query above reads a single row and would not notice a second one. Two rows here
  // would mean that the view lists older runs as well.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM policy_runinfo_latest"), 1);
}

}  // namespace
}  // namespace tef::sqltest
