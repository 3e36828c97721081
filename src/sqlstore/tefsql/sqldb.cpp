/*
 * Opens the store, publishes it to requests and closes it again. Open copies the settings, builds
 * a pool, lets the journal steps prepare statements through a JournalSetup, and then swaps the
 * finished State in; requests take a counted reference to it through Snapshot. Two locks divide
 * the work: life_mu_ is held for a whole Open or Fini, while mu_ covers only short copies and
 * swaps, and it is taken after life_mu_ where both are needed. The insert helpers hide how each
 * dialect reports a new id.
 */
#include "sqlstore/tefsql/sqldb.h"

#include <cstdlib>

#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "sqlstore/tefsql/connstrings.h"

namespace tef::tefsql {

namespace {

std::string Env(const char* name) {
  // getenv returns null for an unset variable, and building a string from null is undefined. An
  // unset and an empty variable look the same to callers.
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

const std::shared_ptr<db::DB>& ClosedPool() {
  // The holder is allocated once and never freed, so the returned reference stays valid even while
  // other static objects are being destroyed.
  static const auto* p = new std::shared_ptr<db::DB>(db::DB::ClosedPool());
  return *p;
}

}  // namespace

std::string_view DriverName(DatastoreType t) { return t == DatastoreMSSQL ? "mssql" : "mysql"; }

SettingsProvider EnvSettingsProvider() {
  SettingsProvider p;
  // The environment is read at each call, not when the provider is made, so a later Open sees
  // changed values. Unset variables give empty texts, not an error.
  p.GetDBCreds = [] {
    DBCreds c;
    c.address = Env("DB_URI");
    c.user = Env("DB_USER");
    c.password = Secret(Env("DB_PASS"));
    return Result<DBCreds>{std::move(c), nullptr};
  };
  p.GetDBSecureInfo = [] { return Result<DBSecureInfo>{DBSecureInfo{}, nullptr}; };
  p.GetDBConnParam = [] { return Result<std::string>{std::string(), nullptr}; };
  return p;
}

// ---- JournalSetup ----

error JournalSetup::Prepare(std::string_view name, std::string_view sql) {
  // Preparing comes before the lookup, so a failing text leaves the earlier statement of that name
  // in place and open.
  auto r = pool_->Prepare(sql);
  if (r.err) return r.err;
  auto it = stmts_.find(name);
  if (it != stmts_.end()) {
    (void)it->second->Close();
    it->second = std::move(r.value);
  } else {
    stmts_.emplace(std::string(name), std::move(r.value));
  }
  return nullptr;
}

std::shared_ptr<db::Stmt> JournalSetup::Prepared(std::string_view name) const {
  auto it = stmts_.find(name);
  return it == stmts_.end() ? nullptr : it->second;
}

// Open calls this once per setup: either to close the statements after a failed step or to move
// them into the new State.
std::map<std::string, std::shared_ptr<db::Stmt>, std::less<>> JournalSetup::TakeStatements() {
  return std::move(stmts_);
}

// ---- SqlDB ----

// One opened generation of the store: what a request works with. Requests
// hold it by reference count, so a re-open never frees it under them.
struct SqlDB::State {
  DatastoreType type = DatastoreMySQL;
  std::shared_ptr<db::DB> pool;
  std::map<std::string, std::shared_ptr<db::Stmt>, std::less<>> stmts;

  // The pool first: a request still holding one of these statements then
  // finds the store closed (ErrDBAccessFailed) whichever it reaches first.
  void Close() const {
    (void)pool->Close();
    for (const auto& [name, s] : stmts) (void)s->Close();
  }
};

SqlDB::SqlDB() : settings_(EnvSettingsProvider()) {}

SqlDB::~SqlDB() {
  std::shared_ptr<const State> st;
  {
    // Only the pointer is taken under the lock; closing happens outside it, so a slow driver does
    // not hold up other users of mu_.
    std::lock_guard lk(mu_);
    st = std::move(state_);
  }
  if (st) st->Close();
}

std::shared_ptr<const SqlDB::State> SqlDB::Snapshot() const {
  std::lock_guard lk(mu_);
  return state_;
}

// The dialect is stored apart from the State, so it can still be read after Fini. Before the first
// Open it is MySQL.
DatastoreType SqlDB::DbType() const {
  std::lock_guard lk(mu_);
  return db_type_;
}

bool SqlDB::IsOpen() const { return Snapshot() != nullptr; }

std::shared_ptr<db::DB> SqlDB::DB() const {
  auto st = Snapshot();
  return st ? st->pool : ClosedPool();
}

// The lookup works on one snapshot, but a separate call to DB() takes its own and may see a newer
// generation if a re-open falls between them.
std::shared_ptr<db::Stmt> SqlDB::Stmt(std::string_view name) const {
  auto st = Snapshot();
  if (!st) return db::Stmt::Failing(db::ErrClosed());
  auto it = st->stmts.find(name);
  if (it == st->stmts.end()) {
    return db::Stmt::Failing(
        teferr::New(teferr::ErrDBAccessFailed, text::Sprintf("No prepared statement named %s", name)));
  }
  return it->second;
}

void SqlDB::SetSettingsProvider(SettingsProvider p) {
  // Gaps are filled here so that Open can call all three members unchecked; calling an empty
  // std::function throws.
  SettingsProvider def = EnvSettingsProvider();
  if (!p.GetDBCreds) p.GetDBCreds = def.GetDBCreds;
  if (!p.GetDBSecureInfo) p.GetDBSecureInfo = def.GetDBSecureInfo;
  if (!p.GetDBConnParam) p.GetDBConnParam = def.GetDBConnParam;
  std::lock_guard lk(mu_);
  settings_ = std::move(p);
}

void SqlDB::SetJournalSteps(std::vector<JournalStep> steps) {
  std::lock_guard lk(mu_);
  steps_ = std::move(steps);
  // The flag tells a list that was set to empty, which starts no journals, from one that was never
  // set, which means the standard steps.
  steps_set_ = true;
}

void SqlDB::SetPoolOptions(PoolOptions o) {
  std::lock_guard lk(mu_);
  pool_opts_ = std::move(o);
}

namespace {

// Runs one group of journal steps; the first failure ends it.
error RunSteps(JournalSetup& setup, const std::vector<JournalStep>& steps, bool core) {
  for (const auto& step : steps) {
    // Open passes the same list twice, first for engine steps and then for core ones. A list of
    // core A, engine B, core C therefore runs as B, A, C. A step without an init function is
    // passed over without a log line.
    if (step.core != core || !step.init) continue;
    error err = step.init(setup);
    if (step.err_as_field) {
      clog::LogFields lf{clog::mname::POLICY, clog::op::INIT, err};
      if (err) {
        lf.Errorf(step.failure_msg);
      } else {
        lf.Debugf(step.success_msg);
      }
    } else {
      clog::LogFields lf{clog::mname::DATABASE, clog::op::INIT};
      if (err) {
        lf.Errorf(step.failure_msg, err);
      } else {
        lf.Debugf(step.success_msg);
      }
    }
    if (err) return err;
  }
  return nullptr;
}

}  // namespace

error SqlDB::Init() { return Open(true); }

error SqlDB::OpenExisting() { return Open(false); }

error SqlDB::Open(bool bootstrap) {
  // Held until Open returns, journal steps included, so a step that called Init or Fini on this
  // store would deadlock. Steps must work through their JournalSetup, since DB() still gives the
  // previous generation.
  std::lock_guard life(life_mu_);
  SettingsProvider sp;
  PoolOptions po;
  std::vector<JournalStep> steps;
  {
    // Working on copies keeps mu_ free during the slow connection work, and setters called
    // meanwhile affect only the next Open.
    std::lock_guard lk(mu_);
    sp = settings_;
    po = pool_opts_;
    steps = steps_set_ ? steps_ : StandardJournalSteps();
  }
  clog::LogFields lf{clog::mname::DATABASE, clog::op::INIT};

  auto info = getDBInfo(sp);
  if (info.err) {
    lf.Errorf("Error while getting datastore config, exiting, err: %v\n", info.err);
    return info.err;
  }
  auto sec = sp.GetDBSecureInfo();
  if (sec.err) {
    lf.Errorf("Error while getting database secure config: %s", sec.err);
    return sec.err;
  }
  const DatastoreType type = info.value.type;
  {
    std::lock_guard lk(mu_);
    db_type_ = type;
  }
  const auto& addr = info.value.address;
  const auto& secure = sec.value.secure;
  auto srv = getConnectionString(sp, po, type, addr, info.value.user, info.value.password, secure);
  if (srv.err) {
    lf.Errorf("Error while getting database connection string : %s", srv.err);
    return srv.err;
  }
  // The dialect, not a ':' in the address: an SQL Server host may be an
  // IPv6 address, and SQL Server reads none of the client files.
  if (secure == "yes" && type == DatastoreMySQL) {
    if (auto e = MakeMySQLTLSProfile(sec.value)) return e;
    UseTLSConfig(srv.value, "custom");
  }
  if (type == DatastoreMSSQL) {
    if (auto e = MakeFreeTDSConfig(secure)) return e;
  }

  auto driver = DriverName(type);
  if (bootstrap) {
    // The database may not exist yet, so the create statement needs a connection that does not
    // name it.
    auto server_pool = db::DB::Open(driver, std::move(srv.value));
    if (server_pool.err) {
      lf.Errorf("Failed to open a database connection. %v\n", server_pool.err);
      return server_pool.err;
    }
    // The server-level pool serves only the create statement.
    struct CloseOnExit {
      // The destructor runs on the error return as well as at the end of the block, so this pool
      // is closed before the database pool below is opened.
      std::shared_ptr<db::DB> p;
      ~CloseOnExit() { (void)p->Close(); }
    } close_server{server_pool.value};
    server_pool.value->SetMaxWait(po.pool_wait);

    if (auto r = server_pool.value->Exec(getCreateDBQuery(type, po.database)); r.err) {
      lf.Errorf("Unable to create Database KELCore, %v\n", r.err);
      return r.err;
    }
  }
  auto dbs = getDBConnectionString(sp, po, type, addr, info.value.user, info.value.password, po.database, secure);
  if (dbs.err) {
    lf.Errorf("Error while getting database connection string : %s", dbs.err);
    return dbs.err;
  }
  auto opened = db::DB::Open(driver, std::move(dbs.value));
  if (opened.err) {
    lf.Errorf("Error opening DB, %v\n", opened.err);
    return opened.err;
  }
  auto pool = opened.value;
  pool->SetConnMaxLifetime(po.max_lifetime);
  pool->SetMaxIdleConns(po.max_idle);
  pool->SetMaxOpenConns(po.max_open);
  pool->SetMaxWait(po.pool_wait);
  // Checks that the server answers before any journal step runs. On failure only the new pool is
  // closed, and a generation published earlier keeps serving.
  if (auto e = pool->Ping()) {
    lf.Errorf("Error opening DB, %v\n", e);
    (void)pool->Close();
    return e;
  }
  lf.Debugf("Successfully opened SQL package\n");

  JournalSetup setup(type, pool);
  auto fail = [&](std::string_view msg, const error& e) {
    // Nothing has been published at this point, so only the new statements and pool are closed.
    // Database changes made by earlier steps are not undone here.
    for (auto& [name, s] : setup.TakeStatements()) (void)s->Close();
    (void)pool->Close();
    lf.Errorf(msg, e);
    return e;
  };
  if (bootstrap) {
    if (auto e = RunSteps(setup, steps, false)) return fail("Init policy journals failed, %v\n", e);
    if (auto e = RunSteps(setup, steps, true)) return fail("Init Core journals failed, %v\n", e);
    lf.Infof("Init Core journals succeeded\n");
  }

  auto st = std::make_shared<State>();
  st->type = type;
  st->pool = pool;
  // After OpenExisting this map is empty, so Stmt answers every name with a failing statement
  // while DB() works.
  st->stmts = setup.TakeStatements();
  std::shared_ptr<const State> old;
  {
    std::lock_guard lk(mu_);
    // This swap is the moment of publication: later snapshots get the new State, and the old one
    // is closed after the lock is released.
    old = std::exchange(state_, std::move(st));
  }
  // Init without Fini: the previous generation goes now; requests still
  // holding it finish on it.
  if (old) old->Close();
  return nullptr;
}

void SqlDB::Fini() {
  std::lock_guard life(life_mu_);
  clog::LogFields{clog::mname::DATABASE, clog::op::INIT}.Debugf("Closing out DB\n");
  std::shared_ptr<const State> st;
  {
    std::lock_guard lk(mu_);
    st = std::move(state_);
    state_.reset();
  }
  // Null when the store was already closed, so a repeated Fini only logs.
  if (st) st->Close();
}

Result<db::Tx> SqlDB::Begin() {
  auto r = DB()->Begin();
  if (r.err) return {db::Tx(), teferr::New(teferr::ErrDBAccessFailed, "Creating a transaction failed", r.err)};
  return r;
}

namespace {

// The leading semicolon puts the select in the same batch as the insert. SCOPE_IDENTITY is limited
// to that scope, so an id generated inside a trigger is not returned by mistake.
constexpr std::string_view kScopeIdentity = "; select SCOPE_IDENTITY()";
constexpr std::string_view kMssqlInsertFailed = "Error while inserting data in mssql and getting the last insert id";

Result<int64_t> IdFromRow(const db::Row& row) {
  int64_t id = 0;
  // QueryRowP's result is not checked before this, so a failed insert also shows up here, as the
  // scan's error.
  if (auto e = row.Scan(id)) {
    clog::LogFields{clog::mname::POLICY, clog::op::INIT, e}.Errorf(kMssqlInsertFailed);
    return {0, e};
  }
  return {id, nullptr};
}

// InsertWrapperStmtP passes false for log, so these helpers log a failed prepared insert only on
// SQL Server, through IdFromRow.
Result<int64_t> IdFromExec(const Result<db::ExecResult>& r, bool log) {
  if (r.err) {
    if (log) clog::LogFields{clog::mname::POLICY, clog::op::INIT, r.err}.Errorf("Error while inserting data");
    return {0, r.err};
  }
  return {r.value.last_insert_id, nullptr};
}

}  // namespace

Result<int64_t> SqlDB::InsertWrapperStmtP(const std::shared_ptr<db::Stmt>& stmt, const db::Params& p) {
  if (!stmt) return {0, db::ErrClosed()};
  if (DbType() == DatastoreMSSQL) return IdFromRow(stmt->QueryRowP(p));
  return IdFromExec(stmt->ExecP(p, true), false);
}

Result<int64_t> SqlDB::InsertWrapperQueryP(std::string_view query, const db::Params& p) {
  if (DbType() == DatastoreMSSQL) {
    return IdFromRow(DB()->QueryRowP(std::string(query) + std::string(kScopeIdentity), p));
  }
  return IdFromExec(DB()->ExecP(query, p, true), true);
}

// Neither commits nor rolls back; after an error the transaction is still the caller's to end.
Result<int64_t> SqlDB::InsertWrapperTxP(db::Tx& tx, std::string_view query, const db::Params& p) {
  if (DbType() == DatastoreMSSQL) {
    return IdFromRow(tx.QueryRowP(std::string(query) + std::string(kScopeIdentity), p));
  }
  return IdFromExec(tx.ExecP(query, p, true), true);
}

// The static is initialised once even when several threads arrive together. Its destructor never
// runs, so closing this store's pool at shutdown takes a call to Fini.
SqlDB& Instance() {
  // Never destroyed: threads may still use it while the process exits.
  static SqlDB* inst = new SqlDB();
  return *inst;
}

}  // namespace tef::tefsql
