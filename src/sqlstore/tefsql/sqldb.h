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
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/base/secret.h"
#include "sqlstore/db/odbc.h"
#include "sqlstore/tefsql/nulltime.h"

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

  // Seams. Each takes effect at the next Init.
  void SetSettingsProvider(SettingsProvider p);
  void SetJournalSteps(std::vector<JournalStep> steps);
  void SetPoolOptions(PoolOptions o);

 private:
  struct State;
  std::shared_ptr<const State> Snapshot() const;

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
