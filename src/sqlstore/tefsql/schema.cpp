/*
 * Builds the SQL text for triggers, views, indexes and backup tables in one of two dialects and
 * sends it to the server. The functions in stmts only return statement lists; the manage functions
 * hand such a list to RunAll, which executes it in order on the given pool. An empty list means
 * there is nothing to do for that dialect, and the pool is not touched. The dialect argument has
 * to match the server behind the pool, because nothing here compares the two.
 */
#include "sqlstore/tefsql/schema.h"

#include "foundation/text/format.h"

namespace tef::tefsql {

namespace stmts {

namespace {

// Drop the trigger when it exists, then create it (SQL Server only).
std::vector<std::string> Trigger(DatastoreType t, std::string_view name, std::string_view create) {
  if (t != DatastoreMSSQL) return {};
  // Drop and create are separate entries because SQL Server wants CREATE TRIGGER to be the first
  // statement of its batch. The name must equal the one written inside the create text: with a
  // mismatch the drop would miss the old trigger, and the next start would fail on a trigger that
  // already exists.
  return {text::Sprintf("IF EXISTS (SELECT * FROM sys.triggers WHERE name='%s') BEGIN DROP TRIGGER %s END", name, name),
          std::string(create)};
}

// The check looks for the index name alone, not for its table. An index of the same name on
// another table would therefore suppress the creation, which is why the names carry a suffix such
// as _object or _file.
std::string IndexIfMissing(std::string_view index, std::string_view table, std::string_view column) {
  return text::Sprintf(
      "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='%s') BEGIN CREATE INDEX %s ON %s (%s) END", index,
      index, table, column);
}

}  // namespace

// INSERTED holds the rows the update touched, so the join stamps exactly those: an UPDATE that
// changes three accounts refreshes three modifytime values. The trigger updates its own table,
// which does not fire it again as long as the database option RECURSIVE_TRIGGERS is off, its
// default.
std::vector<std::string> PolicyCloudAccountTriggers(DatastoreType t) {
  return Trigger(t, "cloudaccounts_modifytime_trigger",
                 "CREATE TRIGGER cloudaccounts_modifytime_trigger ON policy_cloudaccounts AFTER UPDATE AS UPDATE t set "
                 "modifytime=GETDATE() FROM policy_cloudaccounts AS t INNER JOIN INSERTED AS i on t.id = i.id");
}

std::vector<std::string> PolicyAgentTriggers(DatastoreType t) {
  return Trigger(t, "agents_modifytime_trigger",
                 "CREATE TRIGGER agents_modifytime_trigger ON policy_agents AFTER UPDATE AS UPDATE t set "
                 "modifytime=GETDATE() FROM policy_agents AS t INNER JOIN INSERTED AS i on t.id = i.id");
}

std::vector<std::string> PoliciesTriggers(DatastoreType t) {
  return Trigger(t, "policies_modifytime_trigger",
                 "CREATE TRIGGER policies_modifytime_trigger ON policy_policies AFTER UPDATE AS  UPDATE t set "
                 "modifytime=GETDATE() FROM policy_policies AS t INNER JOIN INSERTED AS i on t.id = i.id");
}

// The column is time here, not modifytime, and rows are matched on chunkid. If several rows shared
// a chunkid, an update of one would stamp them all.
std::vector<std::string> CoreChunkTriggers(DatastoreType t) {
  return Trigger(t, "chunkjournal_time_trigger",
                 "CREATE TRIGGER chunkjournal_time_trigger ON core_chunk_journal AFTER UPDATE AS  UPDATE t set "
                 "time=GETDATE() FROM core_chunk_journal AS t INNER JOIN INSERTED AS i on t.chunkid = i.chunkid");
}

std::vector<std::string> PolicyTierTriggers(DatastoreType t) {
  return Trigger(t, "policytier_modifytime_trigger",
                 "CREATE TRIGGER policytier_modifytime_trigger ON policy_tiers AFTER UPDATE AS  UPDATE t set "
                 "modifytime=GETDATE() FROM policy_tiers AS t INNER JOIN INSERTED AS i on t.id = i.id");
}

std::vector<std::string> CoreMetadataJournalTriggers(DatastoreType t) {
  return Trigger(t, "metajournal_time_trigger",
                 "CREATE TRIGGER metajournal_time_trigger ON core_metadata_journal AFTER UPDATE AS UPDATE t set "
                 "time=GETDATE() FROM core_metadata_journal AS t INNER JOIN INSERTED AS i on t.fileid = i.fileid");
}

// The inner joins drop a tier from the view when its agent, cloud account or policy row is
// missing. Both dialects list the same columns in the same order; keep the two texts in step when
// adding one.
std::vector<std::string> PolicyTierView(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return {
        "IF EXISTS (SELECT * FROM sys.views WHERE name = 'policy_tiers_view') BEGIN DROP VIEW policy_tiers_view END",
        "CREATE VIEW policy_tiers_view AS SELECT policy_tiers.id, policy_agents.name AS agentname, "
        "policy_tiers.primaryvolume, policy_tiers.secondaryvolume, policy_tiers.shadowvolume, "
        "policy_cloudaccounts.name AS cloudaccountname, policy_tiers.bucketname, policy_tiers.region, "
        "policy_tiers.encryption, policy_tiers.active, policy_policies.name as policyname, policy_tiers.isrecall, "
        "policy_tiers.schedule, policy_tiers.nextrun, policy_tiers.nextstoprun, policy_tiers.createtime, "
        "policy_tiers.modifytime  FROM policy_tiers INNER JOIN policy_agents ON policy_tiers.agentid = "
        "policy_agents.id INNER JOIN policy_cloudaccounts ON policy_tiers.cloudaccountid = policy_cloudaccounts.id "
        "INNER JOIN policy_policies ON policy_tiers.policyid = policy_policies.id "};
  }
  return {
      "CREATE OR REPLACE VIEW policy_tiers_view AS SELECT policy_tiers.id, policy_agents.name AS agentname, "
      "policy_tiers.primaryvolume, policy_tiers.secondaryvolume, policy_tiers.shadowvolume, "
      "policy_cloudaccounts.name AS cloudaccountname, policy_tiers.bucketname, policy_tiers.region, "
      "policy_tiers.encryption, policy_tiers.active, policy_policies.name as policyname, "
      "policy_tiers.isrecall,policy_tiers.schedule, policy_tiers.nextrun, policy_tiers.nextstoprun, "
      "policy_tiers.createtime, policy_tiers.modifytime FROM policy_tiers INNER JOIN policy_agents ON "
      "policy_tiers.agentid = policy_agents.id INNER JOIN policy_cloudaccounts ON policy_tiers.cloudaccountid = "
      "policy_cloudaccounts.id INNER JOIN policy_policies ON policy_tiers.policyid = policy_policies.id "};
}

// Shows the newest run per cloudtierid, taking the highest id as the newest. On SQL Server the
// newest run of each tier gets row number 1, and WITH TIES keeps all rows that share that first
// place. With runs 4 and 9 for tier 2 and run 7 for tier 3, runs 9 and 7 are numbered 1 and
// returned, while run 4 is numbered 2 and left out.
std::vector<std::string> PolicyRunHistoryView(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return {
        "IF EXISTS (SELECT * FROM sys.views WHERE name = 'policy_runinfo_latest') BEGIN DROP VIEW "
        "policy_runinfo_latest END",
        "CREATE VIEW policy_runinfo_latest AS SELECT TOP 1 WITH TIES id, instance, cloudtierid, starttime, endtime, "
        "lastupdatedtime, status, errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
        "datasizedeleted, estimatedspace, estimateforrecall from policy_runhistory order by ROW_NUMBER() "
        "OVER(PARTITION BY cloudtierid ORDER BY [id] DESC)"};
  }
  return {
      "CREATE OR REPLACE VIEW policy_runinfo_latest AS SELECT * FROM policy_runhistory WHERE id IN (SELECT "
      "MAX(id) FROM policy_runhistory GROUP BY cloudtierid DESC)"};
}

// Each text carries its own existence check, so a start after a partial failure passes over the
// indexes already made and continues with the rest.
std::vector<std::string> ObjectIndexes(DatastoreType t) {
  if (t != DatastoreMSSQL) return {};
  return {IndexIfMissing("iu_object", "core_object_journal", "usecount"),
          IndexIfMissing("ih_object", "core_object_journal", "hash"),
          IndexIfMissing("it_object", "core_object_journal", "target"),
          IndexIfMissing("ib_object", "core_object_journal", "bucket"),
          IndexIfMissing("ie_object", "core_object_journal", "enckey")};
}

std::vector<std::string> FileIndexes(DatastoreType t) {
  if (t != DatastoreMSSQL) return {};
  return {IndexIfMissing("ic_file", "core_file_journal", "chunkid"),
          IndexIfMissing("if_file", "core_file_journal", "fileid")};
}

std::vector<std::string> UpdateOrDeleteBkTable(DatastoreType t, std::string_view bk_name, std::string_view table) {
  if (t == DatastoreMSSQL) {
    // The drop has no existence check, so the backup table must already be there; otherwise RunAll
    // stops before the copy. Once it is dropped, the check in the second statement finds no table
    // and a full new copy is made.
    return {text::Sprintf("drop table %s", bk_name), getCreateBkTableQuery(t, bk_name, table)};
  }
  // Rows whose key is already in the backup are skipped, so nothing is refreshed or removed. With
  // keys 1 and 2 in the backup and 2 and 3 in the table, the backup ends with 1, 2 and 3, and row
  // 2 keeps its old content.
  return {text::Sprintf("INSERT ignore %s select * from %s", bk_name, table)};
}

}  // namespace stmts

namespace {

// Runs the statements in order; the first failure ends the run and is
// returned unchanged.
error RunAll(db::DB& pool, const std::vector<std::string>& texts) {
  // There is no transaction around the loop, so statements that ran before a failure are not
  // undone here.
  for (const auto& s : texts) {
    if (auto r = pool.Exec(s); r.err) return r.err;
  }
  return nullptr;
}

}  // namespace

error managePolicyCloudAccountTriggers(DatastoreType t, db::DB& pool) {
  return RunAll(pool, stmts::PolicyCloudAccountTriggers(t));
}
error managePolicyAgentTriggers(DatastoreType t, db::DB& pool) { return RunAll(pool, stmts::PolicyAgentTriggers(t)); }
error managePoliciesTriggers(DatastoreType t, db::DB& pool) { return RunAll(pool, stmts::PoliciesTriggers(t)); }
error manageCoreChunkTriggers(DatastoreType t, db::DB& pool) { return RunAll(pool, stmts::CoreChunkTriggers(t)); }
error managePolicyTierTriggers(DatastoreType t, db::DB& pool) { return RunAll(pool, stmts::PolicyTierTriggers(t)); }
error manageCoreMetadataJournalTriggers(DatastoreType t, db::DB& pool) {
  return RunAll(pool, stmts::CoreMetadataJournalTriggers(t));
}
// On SQL Server the view does not exist between the two statements, and it stays absent if the
// create fails, until a later run succeeds.
error managePolicyTierView(DatastoreType t, db::DB& pool) { return RunAll(pool, stmts::PolicyTierView(t)); }
error managePolicyRunHistoryView(DatastoreType t, db::DB& pool) { return RunAll(pool, stmts::PolicyRunHistoryView(t)); }
error manageObjectIndexes(DatastoreType t, db::DB& pool) { return RunAll(pool, stmts::ObjectIndexes(t)); }
error manageFileIndexes(DatastoreType t, db::DB& pool) { return RunAll(pool, stmts::FileIndexes(t)); }

// The dialects differ in what they leave behind. SQL Server's select into creates the table and
// copies the rows, but not the indexes. MySQL's LIKE copies columns and indexes but no rows, so
// the table stays empty until UpdateOrDeleteBkTable's insert fills it, and that insert relies on
// the copied keys to recognise duplicates.
std::string getCreateBkTableQuery(DatastoreType t, std::string_view bk_name, std::string_view table) {
  if (t == DatastoreMSSQL) {
    return text::Sprintf(
        "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='%s' AND xtype='U') BEGIN select * into %s from %s END",
        bk_name, bk_name, table);
  }
  return text::Sprintf("CREATE TABLE IF NOT EXISTS %s LIKE %s", bk_name, table);
}

// Copies the rows in both dialects, but an existing new_name is treated differently: SQL Server
// leaves it as it is and succeeds, while MySQL's create fails.
std::string getCreateTableFromStmt(DatastoreType t, std::string_view new_name, std::string_view table) {
  if (t == DatastoreMSSQL) return getCreateBkTableQuery(t, new_name, table);
  return text::Sprintf("create table %s select * from %s", new_name, table);
}

error updateOrDeleteBkTable(DatastoreType t, db::DB& pool, std::string_view bk_name, std::string_view table) {
  return RunAll(pool, stmts::UpdateOrDeleteBkTable(t, bk_name, table));
}

}  // namespace tef::tefsql
