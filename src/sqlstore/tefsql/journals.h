// Start-up steps of the journals, the names under which they keep their
// prepared statements, and the statement texts of the schema in both
// dialects. Each step creates its tables when missing, migrates them, runs
// its schema helpers and prepares its statements; it may run again on an
// existing schema and then changes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/error.h"
#include "foundation/calmsg/calmsg.h"
#include "sqlstore/db/value.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::tefsql {

// Statement slots, for SqlDB::Stmt.
namespace slot {
inline constexpr std::string_view kCloudAccountDelete = "cloudaccount.delete";
inline constexpr std::string_view kAgentInsert = "agent.insert";
inline constexpr std::string_view kAgentDelete = "agent.delete";
inline constexpr std::string_view kPolicyInsert = "policy.insert";
inline constexpr std::string_view kPolicyDelete = "policy.delete";
inline constexpr std::string_view kPolicyUpdate = "policy.update";
inline constexpr std::string_view kTierDelete = "tier.delete";
inline constexpr std::string_view kRunHistoryInsert = "runhistory.insert";
inline constexpr std::string_view kRunHistoryByID = "runhistory.byid";
inline constexpr std::string_view kRunHistoryRunning = "runhistory.running";
inline constexpr std::string_view kRunHistoryStopped = "runhistory.stopped";
inline constexpr std::string_view kRunHistoryFailAll = "runhistory.failall";
inline constexpr std::string_view kEncryptKeyInsert = "encrypt.keyinsert";
inline constexpr std::string_view kEncryptKeyRead = "encrypt.keyread";
inline constexpr std::string_view kEncryptIDCount = "encrypt.idcount";
inline constexpr std::string_view kEncryptPolicyInsert = "encrypt.policyinsert";
inline constexpr std::string_view kEncryptPolicyUpdate = "encrypt.policyupdate";
inline constexpr std::string_view kEncryptPolicyRead = "encrypt.policyread";
inline constexpr std::string_view kObjectLookup = "object.lookup";
inline constexpr std::string_view kChunkLookup = "chunk.lookup";
inline constexpr std::string_view kChunkLookupWithTime = "chunk.lookupwithtime";
inline constexpr std::string_view kFileChunkList = "file.chunklist";
inline constexpr std::string_view kFileTime = "file.time";
inline constexpr std::string_view kMetadataInsert = "metadata.insert";
inline constexpr std::string_view kMetadataLookup = "metadata.lookup";
inline constexpr std::string_view kMetadataUpdate = "metadata.update";
inline constexpr std::string_view kMetadataNameLookup = "metadata.namelookup";
}  // namespace slot

// The start-up steps, in the order Init runs them.
error initCloudAccountJournal(Setup& s);
error initAgentsListJournal(Setup& s);
error initPolicyJournal(Setup& s);
error initTiersJournal(Setup& s);
error initRunHistoryJournal(Setup& s);
error initEncryptJournal(Setup& s);
error initObjectJournal(Setup& s);
error initChunkJournal(Setup& s);
error initFileJournal(Setup& s);
error initMetadataJournal(Setup& s);

// Statement texts. Those that differ by dialect take it; the others are the
// same text in both.
namespace sqltext {

// SQL Server: the sysobjects guard around CREATE TABLE; MySQL: CREATE TABLE
// IF NOT EXISTS. `body` is what goes between the parentheses.
std::string CreateTableIfMissing(DatastoreType t, std::string_view table, std::string_view body);

std::string CreateCloudAccountTable(DatastoreType t);
inline constexpr std::string_view kCloudAccountDelete = "DELETE FROM policy_cloudaccounts WHERE id = ?";
inline constexpr std::string_view kCloudAccountByID =
    "SELECT id, name, type, uri, region, seckeyid, seckey FROM policy_cloudaccounts WHERE id = ?";
inline constexpr std::string_view kCloudAccountByName =
    "SELECT id, name, type, uri, region, seckeyid, seckey FROM policy_cloudaccounts WHERE name = ?";
inline constexpr std::string_view kCloudAccountAll =
    "SELECT id, name, type, uri, region, seckeyid, seckey FROM policy_cloudaccounts ORDER BY createtime DESC";
inline constexpr std::string_view kCloudAccountInsert =
    "INSERT INTO policy_cloudaccounts (name, type, uri, region, seckeyid, seckey) VALUES (?, ?, ?, ?, ?, ?)";

// A statement built per call and its bound values, in order.
struct BuiltStmt {
  std::string sql;
  db::Params params;
};
// The partial update of one cloud account: only flagged values, in the
// request's order, then the id. Nothing flagged: nullopt (no statement).
std::optional<BuiltStmt> ModifyCloudAccount(const calmsg::ModifyCloudAccountRequestT& req, calmsg::CloudAccountIDT id);

// The SET list of a partial update "<head><clause>, <clause> ... WHERE id = ?".
// Only fixed texts of the code go into it; every value is bound.
class SetClauses {
 public:
  explicit SetClauses(std::string_view head) { b_.sql = head; }
  // Adds `clause` and its value when `flag` is set, after ", " unless first.
  void Add(bool flag, std::string_view clause, db::Param value) {
    if (flag) AddForms(clause, {}, std::move(value));
  }
  // The same where the clause is written `first` when nothing stands before
  // it and `later` otherwise.
  void AddForms(std::string_view first, std::string_view later, db::Param value) {
    if (b_.params.empty()) {
      b_.sql += first;
    } else if (later.empty()) {
      b_.sql += ", ";
      b_.sql += first;
    } else {
      b_.sql += later;
    }
    b_.params.push_back(std::move(value));
  }
  size_t Count() const { return b_.params.size(); }
  // Appends a fixed text (after at least one clause).
  void Append(std::string_view text) { b_.sql += text; }
  // " WHERE id = ?" with the id; nullopt when no clause was added.
  std::optional<BuiltStmt> Finish(db::Param id) && {
    if (b_.params.empty()) return std::nullopt;
    b_.sql += " WHERE id = ?";
    b_.params.push_back(std::move(id));
    return std::move(b_);
  }

 private:
  BuiltStmt b_;
};

std::string CreateAgentsTable(DatastoreType t);
std::string AlterAgentsTable(DatastoreType t);
inline constexpr std::string_view kAgentInsert =
    "INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) VALUES (?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view kAgentDelete = "DELETE FROM policy_agents WHERE id = ?";
// Agents: lookups, changes, the list and the emptying of the table.
inline constexpr std::string_view kAgentByID =
    "SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents WHERE id = ?";
inline constexpr std::string_view kAgentByName =
    "SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents WHERE name = ?";
inline constexpr std::string_view kAgentAll = "SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents";
inline constexpr std::string_view kAgentSetHost = "UPDATE policy_agents SET host=? WHERE name=?";
inline constexpr std::string_view kAgentSetCapabilities = "UPDATE policy_agents SET capabilities=? WHERE name=?";
// A TRUNCATE is refused while any foreign key names the table, which the
// tiers' always does; a DELETE empties it whenever no tier names an agent.
inline constexpr std::string_view kAgentDeleteAll = "DELETE FROM policy_agents";

std::string CreatePoliciesTable(DatastoreType t);
std::string AlterPoliciesTable(DatastoreType t);
std::string PolicyInsert(DatastoreType t);
extern const std::string_view kPolicyDelete;
extern const std::string_view kPolicyUpdate;
// Policies: lookups, counts, the list, the tier move, the partial update
// and the page of expired file status entries.
// The insert as InsertWrapperTx takes it (PolicyInsert: as prepared).
inline constexpr std::string_view kPolicyInsertText =
    "INSERT INTO policy_policies (name, description, version, rules, masterid, status) VALUES (?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view kPolicyByName =
    "SELECT id, name, description, version, rules FROM policy_policies WHERE name = ?";
inline constexpr std::string_view kPolicyByID =
    "SELECT id, name, description, version, rules, masterid, status FROM policy_policies WHERE id = ?";
inline constexpr std::string_view kPolicyActiveNameCount =
    "SELECT COUNT(*) FROM policy_policies WHERE NAME = ? AND STATUS = 1 ";
inline constexpr std::string_view kPolicyActiveList =
    "SELECT id, name, description, version, rules FROM policy_policies where status = 1 ORDER BY createtime DESC ";
inline constexpr std::string_view kPolicyCount = "SELECT COUNT(*) FROM policy_policies";
inline constexpr std::string_view kPolicyMoveTiers = "UPDATE policy_tiers SET policyid = ? where policyid = ?";
// The name and rules of the master all-files policy row.
inline constexpr std::string_view kMasterPolicyName = "___MASTER_POLICY___";
extern const std::string_view kMasterPolicyRules;
// The partial update of one policy: only flagged values, in the request's
// order, then the id. Nothing flagged: nullopt (no statement).
std::optional<BuiltStmt> ModifyPolicy(const ModifyPolicyRequestT& req, calmsg::PolicyIDT id);
// One page of expired entries of file_status_monitor; binds the offset.
std::string FilesForStatusCheck(DatastoreType t);

std::string CreateTiersTable(DatastoreType t);
std::string AlterTiersTable(DatastoreType t);
inline constexpr std::string_view kTierDelete = "DELETE FROM policy_tiers WHERE id = ?";
inline constexpr std::string_view kTierInsert =
    "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
    "encryption, active, policyid, isrecall, schedule, nextrun, nextstoprun, shadowvolume, epoch) VALUES (?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view kTierDeactivate = "UPDATE policy_tiers SET active = 0 WHERE id = ?";
inline constexpr std::string_view kTierByID =
    "SELECT id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, encryption, active, "
    "policyid, isrecall, schedule, nextrun, nextstoprun, shadowvolume, epoch FROM policy_tiers WHERE id = ?";
inline constexpr std::string_view kTierByAgentVolume =
    "SELECT id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, encryption, active, "
    "policyid, isrecall, schedule, shadowvolume, epoch FROM policy_tiers WHERE agentid = ? AND primaryvolume = ?";
inline constexpr std::string_view kTierMinimalList = " SELECT id, cloudaccountid, bucketname, encryption FROM policy_tiers";
inline constexpr std::string_view kTierByCloudAccount =
    " SELECT bucketname, region FROM policy_tiers WHERE cloudaccountid = ?";
inline constexpr std::string_view kTierCountByCloudAccount =
    "SELECT COUNT(cloudaccountid) FROM policy_tiers where cloudaccountid = ?";
inline constexpr std::string_view kTierCountByPolicy = "SELECT COUNT(policyid) FROM policy_tiers where policyid = ?";
inline constexpr std::string_view kTierEpochs =
    "SELECT policy_agents.id, policy_agents.name, policy_agents.host ,shadowvolume,epoch FROM policy_agents  JOIN "
    "policy_tiers ON policy_agents.id = policy_tiers.agentid WHERE epoch != ?";
// The change of one tier: only flagged values, in the request's order, then
// the id; run times alone keep the row's modifytime. Nothing flagged:
// nullopt (no statement).
std::optional<BuiltStmt> ModifyTier(const calmsg::ModifyTierRequestT& req, calmsg::TierIDT id);
// Reads of policy_tiers_view and the status of every tier with its newest run.
inline constexpr std::string_view kTierViewByID =
    "SELECT id, agentname, primaryvolume, secondaryvolume, cloudaccountname, bucketname, region, encryption, active, "
    "policyname, isrecall, schedule, shadowvolume FROM policy_tiers_view WHERE id = ?";
inline constexpr std::string_view kTierViewByName =
    "SELECT id, agentname, primaryvolume, secondaryvolume, cloudaccountname, bucketname, region, encryption, active, "
    "policyname, isrecall, schedule, shadowvolume FROM policy_tiers_view WHERE agentname = ? AND primaryvolume = ?";
inline constexpr std::string_view kTierViewAll =
    "SELECT id, agentname, primaryvolume, secondaryvolume, cloudaccountname, bucketname, region, encryption, active, "
    "policyname, isrecall, schedule, shadowvolume FROM policy_tiers_view ORDER BY createtime DESC ";
inline constexpr std::string_view kTierViewCloud =
    "SELECT id, agentname, primaryvolume, cloudaccountname, bucketname, region, encryption, active, policyname, "
    "isrecall, schedule FROM policy_tiers_view WHERE shadowvolume = '' ORDER BY createtime DESC ";
inline constexpr std::string_view kTierViewSVT =
    "SELECT id, agentname, primaryvolume, cloudaccountname, bucketname, region, encryption, active, policyname, "
    "isrecall, schedule, shadowvolume FROM policy_tiers_view WHERE shadowvolume != '' ORDER BY createtime DESC ";
std::string TierStatusView(DatastoreType t);

std::string CreateRunHistoryTable(DatastoreType t);
// SQL Server: one guarded batch. MySQL: one ALTER TABLE, which also adds the
// key of policyid when that column is new (`policyid_missing`).
std::string AlterRunHistoryTable(DatastoreType t, bool policyid_missing);
// MySQL: whether policyid exists in our own database's table.
inline constexpr std::string_view kRunHistoryHasPolicyID =
    "SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
    "'policy_runhistory' AND COLUMN_NAME = 'policyid'";
std::string RunHistoryInsert(DatastoreType t);
extern const std::string_view kRunHistoryByID;
extern const std::string_view kRunHistoryRunning;
extern const std::string_view kRunHistoryStopped;
extern const std::string_view kRunHistoryFailAll;
// Run history reads and changes.
inline constexpr std::string_view kRunHistoryCountByPolicy =
    "SELECT COUNT(*) FROM policy_runhistory where policyid = ?";
inline constexpr std::string_view kRunHistoryCount = "SELECT COUNT(*) FROM policy_runhistory";
inline constexpr std::string_view kRunHistoryLastCompleted =
    "SELECT id FROM policy_runhistory WHERE cloudtierid = ? AND status = 'completed' AND estimateforrecall= 0 ORDER "
    "BY id ASC";
inline constexpr std::string_view kRunHistoryTierRunCount =
    "SELECT COUNT(cloudtierid) FROM  policy_runhistory where cloudtierid = ?";
inline constexpr std::string_view kRunHistoryTierFilesMigrated =
    "SELECT filesmigrated FROM  policy_runhistory where cloudtierid = ?";
inline constexpr std::string_view kRunHistoryDeleteByTier = "DELETE FROM policy_runhistory WHERE cloudtierid = ?";
// One page of runs: the start id itself is never part of it (0: from the
// first, or descending the last), tier 0 means every tier. At most count + 1
// rows come back, the one past the page telling whether another follows.
BuiltStmt RunHistoryPage(DatastoreType t, calmsg::TierIDT tier, calmsg::RunIDT start, bool ascending, uint16_t count);
// A run's tier with its cloud account, bucket and encryption flag. MySQL
// names the tables with the store's database.
std::string RunSourceAndTarget(DatastoreType t, std::string_view database);
// The tiers whose latest run has one of the statuses, for one agent or for
// all; one bound value per status, in the given order.
BuiltStmt TiersForAgentWithStatus(std::string_view agent, const std::vector<std::string>& statuses);
BuiltStmt TiersWithStatus(const std::vector<std::string>& statuses);
// The partial update of one run: only flagged values, counters and the
// instance raised by their delta in the statement itself. Nothing flagged:
// nullopt (no statement).
std::optional<BuiltStmt> ModifyRunInfo(const calmsg::ModifyRunInfoRequestT& req, calmsg::RunIDT id);

std::string CreateEncryptJournal(DatastoreType t);
std::string CreateEncryptPool(DatastoreType t);
std::string CreateEncryptPolicy(DatastoreType t);
std::string EncryptPolicyUpdate(DatastoreType t);
inline constexpr std::string_view kEncryptKeyInsert =
    "INSERT INTO core_encrypt_journal (encryptid, encryptKey) VALUES (?, ?)";
inline constexpr std::string_view kEncryptKeyRead = "SELECT encryptKey FROM core_encrypt_journal WHERE encryptid = ?";
inline constexpr std::string_view kEncryptIDCount = "SELECT COUNT(*) FROM core_encrypt_journal WHERE encryptid = ?";
inline constexpr std::string_view kEncryptPolicyInsert = "INSERT INTO encrypt_policy (encryptPol) VALUES (?)";
inline constexpr std::string_view kEncryptPolicyRead = "SELECT encryptPol FROM encrypt_policy ";
inline constexpr std::string_view kEncryptPolicySelect = "select encryptpol from encrypt_policy";
inline constexpr std::string_view kEncryptKeyDelete = "DELETE FROM core_encrypt_journal WHERE encryptid = ?";
inline constexpr std::string_view kEncryptPoolRead = "SELECT encryptKey FROM encrypt_pool WHERE encryptid = ?";
inline constexpr std::string_view kEncryptPoolInsert = "INSERT INTO encrypt_pool (encryptid, encryptKey) VALUES (?, ?)";
inline constexpr std::string_view kEncryptPoolUpdate = "UPDATE encrypt_pool set encryptKey=? where encryptid=?";
inline constexpr std::string_view kCountRows = "SELECT COUNT(*) FROM %s";
inline constexpr std::string_view kDropTable = "drop table %s";
// The tables UpdateBackupTables accepts: the store's own.
bool IsStoreTable(std::string_view name);

std::string CreateObjectTable(DatastoreType t);
inline constexpr std::string_view kAlterObjectUseCount = "ALTER TABLE core_object_journal MODIFY usecount INT SIGNED";
inline constexpr std::string_view kObjectLookup = "SELECT target,bucket FROM core_object_journal WHERE objectid = ?";
inline constexpr std::string_view kObjectInsert =
    "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, usecount) VALUES (?, ?, "
    "?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view kObjectsByTier = "SELECT objectid FROM core_object_journal WHERE source = ?";
inline constexpr std::string_view kObjectDelete = "DELETE from core_object_journal  where objectid = ? ";
// The delete of an upload taken back, whose insert may not have committed
// yet: it must wait for that transaction. SQL Server with row versioning
// (READ_COMMITTED_SNAPSHOT, optimized locking) would pass over the
// uncommitted row, so there the delete takes a locking read; MySQL and
// MariaDB wait anyway and keep kObjectDelete.
std::string_view TakeBackObjectDelete(DatastoreType t);
inline constexpr std::string_view kObjectCountByTarget = "SELECT COUNT(target) FROM core_object_journal where target = ? ";
inline constexpr std::string_view kChunksAndObjectsByTier =
    "SELECT core_chunk_journal.chunkid, core_chunk_journal.objectid FROM core_chunk_journal INNER JOIN "
    "core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE core_object_journal.source "
    "= ?";
inline constexpr std::string_view kObjectSetUseCount = "UPDATE core_object_journal SET usecount = ? WHERE objectid = ?";
// One bounded delete of a tier's objects and its values in the dialect's
// order (SQL Server: the limit first).
BuiltStmt ForceDeleteObjects(DatastoreType t, calmsg::TierIDT tier, int64_t limit);

std::string CreateChunkTable(DatastoreType t);
extern const std::string_view kChunkLookup;
std::string ChunkLookupWithTime(DatastoreType t);
inline constexpr std::string_view kChunkInsert = "INSERT INTO core_chunk_journal (chunkid, objectid) VALUES (?, ?)";
inline constexpr std::string_view kChunkObjectID = "SELECT objectid FROM core_chunk_journal where chunkid = ?";
inline constexpr std::string_view kUnusedChunks =
    "SELECT core_chunk_journal.chunkid,core_chunk_journal.objectid FROM core_chunk_journal INNER JOIN "
    "core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
    "core_object_journal.usecount=0";
// Lowers a chunk's object's use count by one, never below 0.
std::string DecreaseUseCount(DatastoreType t);
inline constexpr std::string_view kObjectByChecksum =
    "SELECT objectid, usecount FROM core_object_journal WHERE source = ? AND target = ? AND bucket = ? AND hash = ?";
inline constexpr std::string_view kChunkHash =
    "SELECT core_object_journal.hash FROM core_chunk_journal INNER JOIN core_object_journal ON "
    "core_chunk_journal.objectid=core_object_journal.objectid WHERE core_chunk_journal.chunkid = ?";
inline constexpr std::string_view kFileChunksByOffset =
    "SELECT core_file_journal.chunkid, core_file_journal.chunkoffset FROM core_file_journal WHERE "
    "core_file_journal.fileid = ? ORDER BY core_file_journal.chunkoffset ASC";

std::string CreateFileTable(DatastoreType t);
// The cascading foreign keys of our own core_file_journal.
std::string FileCascadeKeyLookup(DatastoreType t);
// Drops the named key; the name is quoted as an identifier.
std::string FileDropKey(DatastoreType t, std::string_view name);
inline constexpr std::string_view kFileAddKey =
    "ALTER TABLE core_file_journal  ADD FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid)";
std::string FileRenameOffset(DatastoreType t);
std::string CreateFileStatusMonitor(DatastoreType t);
inline constexpr std::string_view kFileChunkList =
    "SELECT chunkid, chunkoffset FROM core_file_journal WHERE fileid = ?";
std::string FileTime(DatastoreType t);
// File journal rows and their lookups.
inline constexpr std::string_view kFileInsert =
    "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES (?, ?, ?)";
inline constexpr std::string_view kFileDelete = "DELETE FROM core_file_journal WHERE fileid = ?";
inline constexpr std::string_view kFileDangling =
    "SELECT core_file_journal.fileid FROM core_file_journal INNER JOIN core_chunk_journal ON "
    "core_file_journal.chunkid=core_chunk_journal.chunkid WHERE core_chunk_journal.chunkid = ?";
inline constexpr std::string_view kFileCount = "SELECT COUNT(*) FROM core_file_journal";

std::string CreateMetadataTable(DatastoreType t);
inline constexpr std::string_view kMetadataInsert =
    "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES (?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view kMetadataLookup =
    "SELECT source, parentid, name, isfile, metadata FROM core_metadata_journal WHERE fileid = ?";
inline constexpr std::string_view kMetadataUpdate =
    "UPDATE core_metadata_journal SET source=?, parentid=?, name=?, isfile=?, metadata=? WHERE fileid=?";
inline constexpr std::string_view kMetadataNameLookup = "SELECT name FROM core_metadata_journal WHERE fileid = ?";
// Metadata entries, their tree and the watches of files.
inline constexpr std::string_view kMetadataDelete = "DELETE FROM core_metadata_journal WHERE fileid = ?";
inline constexpr std::string_view kMetadataParent = "select parentid, name from core_metadata_journal where fileid = ?";
inline constexpr std::string_view kMetadataVolume =
    "SELECT primaryvolume FROM policy_tiers WHERE id = (SELECT source FROM core_metadata_journal WHERE fileid = ?)";
inline constexpr std::string_view kMetadataFileIDsByTier = "SELECT fileid FROM core_metadata_journal WHERE source = ?";
inline constexpr std::string_view kMetadataMove = "UPDATE core_metadata_journal SET parentid=?, name=? WHERE fileid=?";
inline constexpr std::string_view kWatchInsert = "INSERT INTO file_status_monitor (fileid, ttl) VALUES (?, ?)";
inline constexpr std::string_view kWatchDelete = "DELETE FROM file_status_monitor where fileid = ?";
// Whether the tier holds at least one file entry.
std::string MetadataSourceInUse(DatastoreType t);
// One bounded delete of a tier's entries, or of the watches of its files,
// with its values in the dialect's order (SQL Server: the limit first).
BuiltStmt DeleteMetadataForTier(DatastoreType t, calmsg::TierIDT tier, int64_t limit);
BuiltStmt DeleteWatchesForTier(DatastoreType t, calmsg::TierIDT tier, int64_t limit);

}  // namespace sqltext

}  // namespace tef::tefsql
