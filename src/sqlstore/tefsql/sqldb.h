// The SQL store: one object per process holding the dialect and the pool on
// the database "KELCore", opened by Init, closed by Fini, and opened again by
// the re-open route while requests may still be running.
//
// Requests never see freed state: every call takes its own reference to the
// pool and statements it uses, Init builds a complete new set before it
// publishes it, and Fini only unpublishes and closes (a connection still in
// use is closed when its request hands it back). Between Fini and a
// successful Init every operation answers ErrDBAccessFailed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/base/secret.h"
#include "foundation/calmsg/calmsg.h"
#include "sqlstore/db/odbc.h"
#include "sqlstore/tefsql/nulltime.h"
#include "sqlstore/tefsql/records.h"
#include "sqlstore/tefsql/uuid.h"

namespace tef::tefsql {

// The dialect. Every dialect decision asks whether it is DatastoreMSSQL and
// takes the MySQL form otherwise.
enum DatastoreType : int {
  DatastoreMySQL = 0,
  DatastoreMSSQL = 1,
};

// "mssql" for DatastoreMSSQL, "mysql" otherwise.
std::string_view DriverName(DatastoreType t);

inline constexpr std::string_view kDatabaseName = "KELCore";

// Database settings, as the configuration hands them over.
struct DBCreds {
  std::string address;  // "host:port" (MySQL) or "server=host;port=port" (SQL Server)
  std::string user;
  Secret password;
};

struct DBSecureInfo {
  std::string secure = "no";  // TLS only when exactly "yes"
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

// Where Init takes its settings from. The configuration package plugs its
// readers in here; unset members fall back to the environment form below.
struct SettingsProvider {
  std::function<Result<DBCreds>()> GetDBCreds;
  std::function<Result<DBSecureInfo>()> GetDBSecureInfo;
  std::function<Result<std::string>()> GetDBConnParam;
};

// DB_URI, DB_USER and DB_PASS from the environment; secure "no"; no extra
// connection parameter.
SettingsProvider EnvSettingsProvider();

// Pool limits and ODBC driver names (tests shrink the limits).
struct PoolOptions {
  int max_open = 150;
  int max_idle = 10;
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(300);
  // Limits of every database call, well below the REST answer deadline, so
  // a database that stops answering fails its callers instead of holding
  // them. The drivers take whole seconds.
  std::chrono::seconds connect_timeout{5};  // reach the server and log in
  std::chrono::seconds read_timeout{10};    // wait for an answer
  std::chrono::seconds write_timeout{10};   // send a statement
  // Wait for a free connection when all are in use.
  std::chrono::milliseconds pool_wait{5000};
  std::string mysql_odbc_driver = "MariaDB Unicode";
  std::string mssql_odbc_driver = "FreeTDS";
  // The database Init creates and opens (tests use one of their own).
  std::string database{kDatabaseName};
};

// What a journal's start-up step works with: the dialect and the new pool
// that Init is building. Statements prepared here become visible to the
// operations (through SqlDB::Stmt) when Init succeeds.
class JournalSetup {
 public:
  JournalSetup(DatastoreType t, std::shared_ptr<db::DB> pool) : type_(t), pool_(std::move(pool)) {}

  DatastoreType DbType() const { return type_; }
  db::DB& DB() const { return *pool_; }
  const std::shared_ptr<db::DB>& Pool() const { return pool_; }

  // Prepares `sql` now (a bad statement fails here with the driver's error)
  // and keeps it under `name`, replacing an earlier one of that name.
  error Prepare(std::string_view name, std::string_view sql);
  // The statement kept under `name` by this Setup, or null.
  std::shared_ptr<db::Stmt> Prepared(std::string_view name) const;

  // Init takes the statements when it publishes the pool.
  std::map<std::string, std::shared_ptr<db::Stmt>, std::less<>> TakeStatements();

 private:
  DatastoreType type_;
  std::shared_ptr<db::DB> pool_;
  std::map<std::string, std::shared_ptr<db::Stmt>, std::less<>> stmts_;
};

// The short name; test fixtures must use JournalSetup (gtest reserves Setup).
using Setup = JournalSetup;

// One journal's start-up step and how Init reports it.
struct JournalStep {
  std::string name;  // e.g. "initObjectJournal"
  std::function<error(JournalSetup&)> init;
  // Logged at error level on failure. With err_as_field the text is logged
  // as it is, with the tags POLICY and INIT and the error as the log call's
  // error member; otherwise with DATABASE and INIT, its one %v filled with
  // the error.
  std::string failure_msg;
  std::string success_msg;  // debug level, same tags
  bool err_as_field = false;
  // Core journals run after all engine journals; their failures end Init
  // with "Init Core journals failed, %v\n" instead of the policy line.
  bool core = false;
};

// The journals Init starts, in order (engine journals, then core journals).
std::vector<JournalStep> StandardJournalSteps();

class SqlDB {
 public:
  SqlDB();
  ~SqlDB();
  SqlDB(const SqlDB&) = delete;
  SqlDB& operator=(const SqlDB&) = delete;

  // Connects, creates the database when missing, and starts every journal.
  // May run again after Fini (or instead of it: the old pool is then closed
  // once the new one is published).
  error Init();
  // Opens the existing database for reading, as an audit does: the same
  // settings and connection as Init, but no database is created, no journal
  // is started and nothing is prepared or changed. Operations that need a
  // journal's prepared statement answer ErrDBAccessFailed; DB() serves.
  error OpenExisting();
  // Closes every prepared statement and the pool. Safe after a failed Init
  // and when already closed.
  void Fini();

  DatastoreType DbType() const;
  bool IsOpen() const;

  // The open pool; when the store is closed a closed pool whose every call
  // answers ErrDBAccessFailed. Never null.
  std::shared_ptr<db::DB> DB() const;
  // The statement a journal prepared under `name`; when the store is closed
  // or no such statement exists, a closed statement answering
  // ErrDBAccessFailed. Never null.
  std::shared_ptr<db::Stmt> Stmt(std::string_view name) const;

  // A new transaction on the pool. Failure: ErrDBAccessFailed "Creating a
  // transaction failed" wrapping the driver's error; nothing logged.
  Result<db::Tx> Begin();

  // New-id inserts: the id the database assigned, or 0 with the error.
  // SQL Server runs the insert with "; select SCOPE_IDENTITY()" appended
  // (InsertWrapperStmt: the prepared text already ends with it).
  template <class... A>
  Result<int64_t> InsertWrapperStmt(const std::shared_ptr<db::Stmt>& stmt, A&&... a) {
    return InsertWrapperStmtP(stmt, db::MakeParams(std::forward<A>(a)...));
  }
  template <class... A>
  Result<int64_t> InsertWrapperQuery(std::string_view query, A&&... a) {
    return InsertWrapperQueryP(query, db::MakeParams(std::forward<A>(a)...));
  }
  template <class... A>
  Result<int64_t> InsertWrapperTx(db::Tx& tx, std::string_view query, A&&... a) {
    return InsertWrapperTxP(tx, query, db::MakeParams(std::forward<A>(a)...));
  }
  Result<int64_t> InsertWrapperStmtP(const std::shared_ptr<db::Stmt>& stmt, const db::Params& p);
  Result<int64_t> InsertWrapperQueryP(std::string_view query, const db::Params& p);
  Result<int64_t> InsertWrapperTxP(db::Tx& tx, std::string_view query, const db::Params& p);

  // ---- Cloud accounts (cloudaccount.cpp). SecKey is the sealed secret as
  // stored: passed through as its bytes, never logged.
  Result<calmsg::DbCloudAccount> FindByIDInCloudAccountJournal(CloudAccountIDT id);
  Result<calmsg::DbCloudAccount> FindByNameInCloudAccountJournal(std::string_view name);
  // Newest first.
  Result<std::vector<calmsg::DbCloudAccount>> GetAllInCloudAccountJournal();
  Result<calmsg::AddCloudAccountResponse> AddToCloudAccount(const calmsg::AddCloudAccountRequest& req);
  Result<calmsg::AddCloudAccountResponse> AddToCloudAccountWithTx(db::Tx& tx, const calmsg::AddCloudAccountRequest& req);
  error DeleteFromCloudAccountJournal(CloudAccountIDT id);
  error ModifyInCloudAccount(CloudAccountIDT id, const calmsg::ModifyCloudAccountRequestT& req);
  error ModifyInCloudAccountWithTx(db::Tx& tx, CloudAccountIDT id, const calmsg::ModifyCloudAccountRequestT& req);

  // ---- Agents (agent.cpp). Capabilities are stored joined by "," and read
  // back split at every ",".
  // Adds the agent or, when its insert fails and an agent of that name
  // exists, refreshes that row's host and capabilities. Gives back the
  // record it was given, or an empty one with the error.
  Result<calmsg::DbAgent> AddToAgentsListJournal(const calmsg::DbAgent& agent);
  Result<calmsg::DbAgent> FindByAgentIDInAgentsListJournal(std::string_view id);
  Result<calmsg::DbAgent> FindByAgentNameInAgentsListJournal(std::string_view name);
  // May come with ErrDBAccessFailed beside the agents read before a failure.
  Result<std::vector<calmsg::DbAgent>> GetAllInAgentsListJournal();
  // A name without a row changes nothing and succeeds.
  error UpdateAgentHostInfoInListJournal(std::string_view name, std::string_view host);
  error UpdateAgentCapabilitiesInListJournal(std::string_view name, std::string_view capabilities);
  error DeleteFromAgentsListJournal(std::string_view id);
  // All or nothing: refused while a tier names one of the agents.
  error DeleteAllFromAgentsListJournal();

  // ---- Policies (policy.cpp). A policy is never removed: a delete marks it
  // (status 3). Operations that take a transaction pointer run in it when it
  // is not null, on the pool otherwise, and never commit or roll it back.
  Result<calmsg::DbPolicy> FindByPolicyNameInPoliciesJournal(std::string_view name);
  // True when no active policy carries the name.
  Result<bool> CheckForUniqueName(std::string_view name);
  Result<calmsg::DbPolicy> FindByPolicyIDInPoliciesJournal(PolicyIDT id);
  // The record given, with the new id.
  Result<calmsg::DbPolicy> AddToPoliciesJournal(const calmsg::DbPolicy& policy);
  Result<calmsg::DbPolicy> AddToPoliciesJournalTx(const calmsg::DbPolicy& policy, db::Tx* tx);
  // The active policies, newest first, without the master all-files policy.
  Result<std::vector<calmsg::DbPolicy>> GetAllFromPoliciesJournal();
  // Marks the policy, its siblings and its master deleted.
  error DeleteFromPolicyListJournal(PolicyIDT id);
  // Every tier of the old policy names the new one.
  error UpdatePolicyIDinTier(PolicyIDT oldId, PolicyIDT newId, db::Tx& tx);
  // Writes only the flagged values; nothing flagged: nothing runs.
  error ModifyInPolicyListJournal(PolicyIDT id, const ModifyPolicyRequestT& req, db::Tx* tx);
  Result<calmsg::DbPolicy> UpdateInPolicyListJournal(PolicyIDT id, const calmsg::DbPolicy& policy);
  // One page (50) of expired file status entries, earliest first. May come
  // with ErrDBAccessFailed beside the entries read.
  Result<std::vector<calmsg::FileT>> GetAllFilesForStatusCheck(int64_t offset);
  // Every row, master and deleted ones included.
  Result<int64_t> GetPolicyCount();
  // Adds one more master all-files policy row.
  error InitGlobalFilesPolicy();

  // ---- Tier change requests and views (tier.cpp).
  // Write only the flagged values of the request, in the caller's
  // transaction or on the pool; nothing flagged: nothing runs.
  error ModifyInTiersWithTx(db::Tx& tx, TierIDT id, const calmsg::ModifyTierRequestT& req);
  error ModifyInTiersJournal(TierIDT id, const calmsg::ModifyTierRequestT& req);
  // Tiers with the names of their agent, cloud account and policy. The lists
  // are newest first and may come with ErrDBAccessFailed beside every row.
  Result<calmsg::DbTierView> FindByIDInTiersView(TierIDT id);
  Result<calmsg::DbTierView> FindByTierNameInTiersView(std::string_view agentName, std::string_view primaryVolume);
  Result<std::vector<calmsg::DbTierView>> GetAllInTiersView();
  // Tiers without a shadow volume (the empty text).
  Result<std::vector<calmsg::DbTierView>> GetCloudInTiersView();
  // Tiers with a shadow volume.
  Result<std::vector<calmsg::DbTierView>> GetSVTInTiersView();
  // Every tier with its newest run (none: run id 0, "Yet to Start", "None").
  Result<std::vector<calmsg::DbTierStatusView>> GetAllInTiersStatusView();

  // ---- Data keys, encryption policy, backup copies (encryptdb.cpp).
  error AddtoEncryptJournal(int64_t id, const Secret& key);
  Result<Secret> GetKeyfromEncryptJournal(int64_t id);
  // `id` is the decimal text of a key id.
  error CheckEncryptIDfromEncryptJournal(std::string_view id);
  error DeletefromEncryptJournalwithTx(std::string_view id, db::Tx& tx);
  Result<Secret> GetKeyfromEncryptPool(int64_t id);
  error AddtoEncryptPoolwithTx(int64_t id, const Secret& key, db::Tx& tx);
  error UpdateEncryptPoolwithTx(int64_t id, const Secret& key, db::Tx& tx);
  // No policy row: nullopt and no error.
  Result<std::optional<CryptPolicy>> GetEncryptPolicy();
  error UpdateEncryptPolicy(const CryptPolicy& policy);
  error UpdateEncryptPolicyTr(const CryptPolicy& policy, db::Tx& tx);
  // Keeps bk_<table> and bkk_<table>; `table` must be one of the store's
  // own tables (anything else is refused and logged).
  void UpdateBackupTables(std::string_view table);

  // ---- Object journal (object.cpp).
  error AddtoObjectJournalwithTx(db::Tx& tx, const Uuid& objectId, TierIDT source, CloudAccountIDT target,
                                 std::string_view bucket, int64_t size, std::string_view hash, int64_t keyId);
  ObjectTarget GetObjectfromJournal(const Uuid& objectId);
  // Cursor over (objectid); the caller closes it.
  Result<db::Rows> GetObjectsByTierID(TierIDT tierId);
  error DeletefromObjectJournalwithTx(db::Tx& tx, const Uuid& objectId);
  // The same with another delete text (the take-back's).
  error DeletefromObjectJournalwithTx(db::Tx& tx, const Uuid& objectId, std::string_view sql);
  error ForceDeleteFromObjectJournal(TierIDT tierId);
  error ForceDeletefromObjectJournalwithTxandLimit(db::Tx& tx, TierIDT tierId, int64_t limit);
  Result<bool> IsCloudAccountInUseByData(CloudAccountIDT id);
  // Cursor over (chunkid, objectid) of every chunk of the tier.
  Result<db::Rows> GetChunksAndObjectsByTierID(TierIDT tierId);

  // ---- Chunk journal (chunk.cpp).
  error AddtoChunkJournalwithTx(db::Tx& tx, const Uuid& chunkId, const Uuid& objectId);
  ObjectFromChunk RetrieveObjectfromChunk(const Uuid& chunkId);
  // No row: db::ErrNoRows(); other failures: the driver's error.
  Result<std::string> GetObjectIdForChunkId(std::string_view chunkId);
  ObjectFromChunkWithTime RetrieveObjectfromChunkWithTimestamp(const Uuid& chunkId);
  FileDetails RetrieveFileDetails(std::string_view fileId);
  error DecreaseUseCountinChunkJournalwithTx(const std::vector<calmsg::FileChunkInfo>& chunks, db::Tx& tx);
  // Cursor over (chunkid, objectid) of the objects whose use count is 0.
  Result<db::Rows> GetUnUsedChunksfromJournal();
  // Lowers each chunk's object's use count by one (not below 0), all or none.
  error DeletefromChunkJournal(const std::vector<calmsg::Chunk>& chunks);
  ObjectByChecksum RetrieveObjectInfoByCheckSum(TierIDT source, CloudAccountIDT target, std::string_view bucket,
                                                std::string_view hash);
  Result<std::vector<calmsg::ChunkInfo>> GetChunkInfoForFile(std::string_view fileId);

  // ---- Run history (runhistory.cpp). Times are written in UTC; the readers
  // give NULL counters and texts as 0 and empty, a NULL time as the zero time.
  Result<calmsg::DbRunHistory> AddToRunHistoryJournal(const calmsg::DbRunHistory& run);
  Result<bool> CheckForPolicyIDInRHist(PolicyIDT id);
  Result<int64_t> GetCountInRHist();
  Result<calmsg::DbRunHistory> FindByRunIDInRunHistory(calmsg::RunIDT id);
  Result<calmsg::DbRunHistory> FindRunningJobInRunHistory(TierIDT tierId);
  Result<calmsg::DbRunHistory> FindStoppedJobInRunHistory(TierIDT tierId);
  // Only ID is set: the highest completed run that is no recall estimate, or 0.
  Result<calmsg::DbRunHistory> FindLastCompletedJobInRunHistory(TierIDT tierId);
  // Tier 0: every tier; start 0: from the first (descending: the last) run.
  RunHistoryPage GetPartlyFromRunHistory(TierIDT tierId, calmsg::RunIDT start, bool ascending, uint16_t count);
  RunSourceTarget GetSourceAndTargetDetails(calmsg::RunIDT id);
  // Whether any run of the tier has migrated files.
  Result<bool> IsRunHistoryExistsForTierAndFilesMigrated(TierIDT tierId);
  // The lists may come with ErrDBAccessFailed beside the rows read.
  Result<std::vector<calmsg::DbRunIDTierIDPair>> GetCloudTiersListForAgentWithStatus(
      std::string_view agentName, const std::vector<std::string>& statuses);
  Result<std::vector<calmsg::TierInfoWithLatestRunDetailT>> GetCloudTiersListWithStatus(
      const std::vector<std::string>& statuses);
  error DeletefromRunHistoryForTierIDwithTx(db::Tx& tx, TierIDT tierId);
  // Changes of one run: one statement each, counters by delta.
  error ModifyInRunHistory(calmsg::RunIDT id, const calmsg::ModifyRunInfoRequestT& req);
  error ModifyInRunHistorywithTx(db::Tx& tx, calmsg::RunIDT id, const calmsg::ModifyRunInfoRequestT& req);
  error CompleteJobInRunHistory(calmsg::RunIDT id, Time endTime, uint64_t estimatedSpace, uint8_t estimateForRecall);
  error UpdateJobStatusInRunHistory(calmsg::RunIDT id, std::string_view status, std::string_view errorDetails, Time at,
                                    std::string_view stopSource);
  error IncrementInstanceInRunHistory(calmsg::RunIDT id);
  error UpdateJobFailureInRunHistory(calmsg::RunIDT id, std::string_view status, std::string_view errorDetails,
                                     Time at);
  error UpdateFileCountDataSizeInRunHistory(calmsg::RunIDT id, uint64_t fileCount, uint64_t dataSize, bool migrated);
  error FailAllRunningJobsInRunHistory();
  // The database the store opens ("KELCore" outside tests).
  std::string DatabaseName() const;

  // ---- File journal (file.cpp).
  // One chunk: one statement; several: all rows or none.
  error AddtoFileJournal(const Uuid& fileId, const std::vector<calmsg::FileChunkInfo>& chunks);
  Result<std::vector<calmsg::FileChunkInfo>> RetrievefromFileJournal(std::string_view fileId);
  // The file's time as text; no row: empty.
  Result<std::string> RetrieveFileTimestamp(std::string_view fileId);
  error DeletefromFileJournalwithTx(std::string_view fileId, db::Tx& tx);
  // Cursor over (fileid) of the file rows that list the chunk; the caller
  // closes it.
  Result<db::Rows> GetDanglingFilesFromFileJournal(std::string_view chunkId);
  Result<uint64_t> GetCountFromFileJournal();

  // ---- Metadata journal and file watches (metadata.cpp).
  error AddtoMetadataJournal(std::string_view fileId, TierIDT source, std::string_view parentId, std::string_view name,
                             bool isFile, std::string_view metadata);
  // Fills `info` from the row of info.FileID.
  error RetrievefromMetadataJournal(calmsg::MetadataInfo& info);
  error UpdateMetadataJournal(std::string_view fileId, TierIDT source, std::string_view parentId, std::string_view name,
                              bool isFile, std::string_view metadata);
  error CheckFileIDfromMetadataJournal(std::string_view fileId);
  error DeletefromMetadataJournalwithTx(std::string_view fileId, db::Tx& tx);
  error WatchFileForModify(std::string_view fileId, Time ttl);
  error UnWatchFileForModify(std::string_view fileId);
  Result<bool> IsSourceInUse(TierIDT tierId);
  // Batched deletes of a tier's entries (in the caller's transaction) and of
  // its files' watches (each batch on its own); they repeat until a batch
  // deletes nothing.
  error DeletefromMetadataJournalForTierIDwithTxandLimit(db::Tx& tx, int64_t limit, TierIDT tierId);
  error DeletefromFileStatusMonitor(int64_t limit, TierIDT tierId);
  // The walk up to "root"; a missing parent or a cycle fails it.
  FilePathInfo GetFileInfo(std::string_view fileId);
  Result<std::string> GetVolFromFileID(std::string_view fileId);
  // Cursor over (fileid) of every entry of the tier; the caller closes it.
  Result<db::Rows> GetFileIDsFromMetaDataJournalByTierID(TierIDT tierId);
  error UpdateMetadataDst(std::string_view fileId, std::string_view parentId, std::string_view name);

  // ---- Purges across the core journals (common.cpp).
  // One transaction for the file's metadata and file rows; its watch ends
  // after the commit.
  error DeletefromAllJournals(std::string_view fileId, const std::vector<calmsg::FileChunkInfo>& chunks, bool metadata);
  error ForceDeleteFromAllJournals(TierIDT tierId);
  // One transaction per file.
  error ForceDeleteFromMetaDataAndFileJournals(TierIDT tierId);
  // One transaction per file that lists a chunk of the tier, then one per
  // chunk for its object and chunk rows.
  error DeleteDanglingFiles(TierIDT tierId);

  // ---- Across the object and chunk journals (common.cpp).
  // `mayCommit`, when given, is asked right before the commit; false rolls
  // back (the caller no longer waits for the result).
  error AddtoObjectandChunkJournal(const Uuid& chunkId, const Uuid& objectId, TierIDT source, CloudAccountIDT target,
                                   std::string_view bucket, int64_t size, std::string_view hash, int64_t keyId,
                                   const std::function<bool()>& mayCommit = {});
  error UpdateObjectAndChunkJournalOnDeDup(const Uuid& objectId, const Uuid& chunkId, int64_t useCount);
  error UpdateUsageCountOnObject(const Uuid& objectId, int64_t useCount);
  error UpdateUsageCountOnObjectWithTx(db::Tx& tx, const Uuid& objectId, int64_t useCount);
  error DeletefromObjectandChunkJournal(const Uuid& chunkId, const Uuid& objectId);
  // The same for an upload answered with an error after its commit was sent
  // (the commit may still be settling): the delete waits for the upload's
  // transaction in both dialects, so the rows cannot appear after it.
  error TakeBackObjectandChunkJournal(const Uuid& chunkId, const Uuid& objectId);

  // ---- Tiers (tier.cpp). Run times are written and read as UTC.
  Result<calmsg::DbTier> AddToTiersWithTx(db::Tx& tx, const calmsg::DbTier& tier);
  error DeleteFromTiersWithTx(db::Tx& tx, TierIDT id);
  error MarkTierDeactive(TierIDT id);
  Result<calmsg::DbTier> FindByIDInTiersJournal(TierIDT id);
  Result<calmsg::DbTier> FindByTierInTiersJournal(std::string_view agentId, std::string_view primaryVolume);
  // The lists may come with ErrDBAccessFailed beside the rows read.
  Result<std::vector<calmsg::DbTier>> GetMinimalTiersJournalInfo();
  Result<std::vector<calmsg::DbTier>> FindByCloudIDInTiersJournal(CloudAccountIDT id);
  Result<bool> IsCloudAccountUsedByTiers(CloudAccountIDT id);
  Result<bool> IsPolicyUsedByTiers(PolicyIDT id);
  Result<std::vector<calmsg::PingEpochsDBResp>> GetAllEpochs();

  // Seams. Each takes effect at the next Init.
  void SetSettingsProvider(SettingsProvider p);
  void SetJournalSteps(std::vector<JournalStep> steps);
  void SetPoolOptions(PoolOptions o);

 private:
  struct State;
  std::shared_ptr<const State> Snapshot() const;
  // Init (bootstrap) or OpenExisting.
  error Open(bool bootstrap);
  // DeletefromObjectandChunkJournal with the object delete's text.
  error DeleteObjectAndChunk(const Uuid& chunkId, const Uuid& objectId, std::string_view sql);

  mutable std::mutex mu_;  // guards the members below
  std::shared_ptr<const State> state_;
  DatastoreType db_type_ = DatastoreMySQL;
  SettingsProvider settings_;
  std::vector<JournalStep> steps_;
  bool steps_set_ = false;
  PoolOptions pool_opts_;

  std::mutex life_mu_;  // one Init or Fini at a time
};

// The process-wide store, created empty on first use.
SqlDB& Instance();

}  // namespace tef::tefsql
