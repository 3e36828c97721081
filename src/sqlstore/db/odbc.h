// A thin wrapper over unixODBC: a pool of connections with limits on open and
// idle connections and on their lifetime, statements with "?" parameters,
// prepared statements cached per connection, transactions, and a distinct
// no-rows result. Nothing here throws: failures are error values.
//
//   auto pool = db::DB::Open("mysql", settings);
//   auto row = pool.value->QueryRow("SELECT name FROM t WHERE id = ?", id);
//   std::string name;
//   if (auto err = row.Scan(name); db::IsNoRows(err)) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"
#include "sqlstore/db/connstr.h"
#include "sqlstore/db/value.h"

namespace tef::db {

// A failure reported by the driver or the driver manager.
class DriverError final : public IError {
 public:
  DriverError(std::string sqlstate, int native, std::string message)
      : sqlstate_(std::move(sqlstate)), native_(native), message_(std::move(message)) {}
  // "<message> (SQLSTATE <state>, <native>)"
  std::string Error() const override;
  const std::string& SqlState() const { return sqlstate_; }
  int NativeCode() const { return native_; }
  const std::string& Message() const { return message_; }
  // The connection can no longer be trusted (lost, or its state unknown).
  bool ConnectionLost() const;

 private:
  std::string sqlstate_;
  int native_;
  std::string message_;
};

std::shared_ptr<const DriverError> AsDriverError(const error& e);

// The distinct no-rows result of Row::Scan.
const error& ErrNoRows();
bool IsNoRows(const error& e);

// No connection of the pool came free within the pool's wait limit
// (ErrDBAccessFailed).
const error& ErrPoolTimeout();

// Any use of a closed pool, statement or finished transaction. A closed pool
// answers ErrDBAccessFailed (a coded error), so callers that pass driver
// errors on unchanged still report the store as unavailable.
const error& ErrClosed();
const error& ErrTxDone();

struct ExecResult {
  int64_t rows_affected = 0;   // SQL_NO_DATA (no row matched) counts as 0
  int64_t last_insert_id = 0;  // only from ExecInsert on "mysql"
};

namespace detail {
struct PoolCore;
struct Cursor;
struct TxCore;
struct StmtCore;

template <class... T>
error ScanValues(const std::vector<Value>& vals, const std::vector<std::string>& names, T&... out);
}  // namespace detail

// An open result set. It holds its connection until it is closed, reaches
// its end or is destroyed.
class Rows {
 public:
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Moves to the next row; false at the end or on a failure (see Err).
  bool Next();
  // Reads the current row's columns, in order, into the targets.
  template <class... T>
  error Scan(T&... out) const {
    return detail::ScanValues(Current(), ColumnNames(), out...);
  }
  const std::vector<Value>& Current() const;
  const std::vector<std::string>& ColumnNames() const;
  // The failure that ended Next, if any.
  error Err() const;
  error Close();

  explicit Rows(std::unique_ptr<detail::Cursor> c);

 private:
  std::unique_ptr<detail::Cursor> c_;
};

// The first row of a query, read at once; the rest is discarded.
class Row {
 public:
  Row() = default;
  explicit Row(error err) : err_(std::move(err)) {}
  Row(std::vector<Value> values, std::vector<std::string> names)
      : has_row_(true), values_(std::move(values)), names_(std::move(names)) {}

  // The query's failure, ErrNoRows when it gave no row, else the conversion
  // of the columns into the targets.
  template <class... T>
  error Scan(T&... out) const {
    if (err_) return err_;
    if (!has_row_) return ErrNoRows();
    return detail::ScanValues(values_, names_, out...);
  }
  error Err() const { return err_ ? err_ : (has_row_ ? nullptr : ErrNoRows()); }
  const std::vector<Value>& Values() const { return values_; }

 private:
  error err_;
  bool has_row_ = false;
  std::vector<Value> values_;
  std::vector<std::string> names_;
};

// A prepared statement. One made on the pool may be used by many threads at
// once: it is prepared on each connection the first time it runs there and
// the handle is kept with that connection. One made by a transaction runs on
// that transaction's connection only.
class Stmt {
 public:
  ~Stmt();

  template <class... A>
  Result<ExecResult> Exec(A&&... a) {
    return ExecP(MakeParams(std::forward<A>(a)...), false);
  }
  // Also reads the new AUTO_INCREMENT id ("mysql" only).
  template <class... A>
  Result<ExecResult> ExecInsert(A&&... a) {
    return ExecP(MakeParams(std::forward<A>(a)...), true);
  }
  template <class... A>
  Result<Rows> Query(A&&... a) {
    return QueryP(MakeParams(std::forward<A>(a)...));
  }
  template <class... A>
  Row QueryRow(A&&... a) {
    return QueryRowP(MakeParams(std::forward<A>(a)...));
  }

  Result<ExecResult> ExecP(const Params& p, bool want_insert_id);
  Result<Rows> QueryP(const Params& p);
  Row QueryRowP(const Params& p);

  // A statement whose every call answers `err` (a stand-in for a missing one).
  static std::shared_ptr<Stmt> Failing(error err);

  // Closing twice, or a statement never prepared, does nothing.
  error Close();
  bool Closed() const;
  const std::string& Text() const;

  explicit Stmt(std::shared_ptr<detail::StmtCore> core);

 private:
  friend class Tx;
  std::shared_ptr<detail::StmtCore> core_;
};

// A transaction on one connection of the pool, used by one thread. A
// transaction neither committed nor rolled back is rolled back when its last
// handle goes, so no way out of an operation leaves it open.
class Tx {
 public:
  Tx();
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  bool Valid() const { return core_ != nullptr; }

  template <class... A>
  Result<ExecResult> Exec(std::string_view sql, A&&... a) {
    return ExecP(sql, MakeParams(std::forward<A>(a)...), false);
  }
  template <class... A>
  Result<ExecResult> ExecInsert(std::string_view sql, A&&... a) {
    return ExecP(sql, MakeParams(std::forward<A>(a)...), true);
  }
  template <class... A>
  Result<Rows> Query(std::string_view sql, A&&... a) {
    return QueryP(sql, MakeParams(std::forward<A>(a)...));
  }
  template <class... A>
  Row QueryRow(std::string_view sql, A&&... a) {
    return QueryRowP(sql, MakeParams(std::forward<A>(a)...));
  }

  // The same through a handle the connection keeps prepared for this text
  // (for texts run often; at most a few per connection, others are
  // prepared per call).
  template <class... A>
  Result<ExecResult> ExecKept(std::string_view sql, A&&... a) {
    return ExecKeptP(sql, MakeParams(std::forward<A>(a)...), false);
  }

  Result<ExecResult> ExecP(std::string_view sql, const Params& p, bool want_insert_id);
  Result<ExecResult> ExecKeptP(std::string_view sql, const Params& p, bool want_insert_id);
  Result<Rows> QueryP(std::string_view sql, const Params& p);
  Row QueryRowP(std::string_view sql, const Params& p);

  // A statement prepared on this transaction's connection; closed at the
  // latest when the transaction ends.
  Result<std::shared_ptr<Stmt>> Prepare(std::string_view sql);
  // The same on the handle the connection keeps for this text (see
  // ExecKept): closed when the transaction ends, the handle stays.
  Result<std::shared_ptr<Stmt>> PrepareKept(std::string_view sql);
  // A pool statement run on this transaction's connection.
  std::shared_ptr<Stmt> Use(const std::shared_ptr<Stmt>& pool_stmt);

  error Commit();
  // ErrTxDone after a commit or rollback; changes nothing then.
  error Rollback();
  bool Done() const;

  explicit Tx(std::shared_ptr<detail::TxCore> core);

 private:
  Result<ExecResult> ExecOn(std::string_view sql, const Params& p, bool want_insert_id, bool kept);
  Result<std::shared_ptr<Stmt>> PrepareOn(std::string_view sql, bool kept);

  std::shared_ptr<detail::TxCore> core_;
};

struct PoolStats {
  int max_open = 0;  // 0: no limit
  int open = 0;      // connections open now (in use + idle)
  int in_use = 0;
  int idle = 0;
  int peak_open = 0;         // highest `open` seen
  int64_t opened_total = 0;  // connections ever opened
  int64_t wait_count = 0;    // waits for a free connection
  int64_t wait_timeouts = 0;  // waits that ended at the wait limit
  int64_t max_idle_closed = 0;
  int64_t max_lifetime_closed = 0;
};

// The connection pool. Opening it checks the driver name only; connections
// are made on first use (so a wrong address shows at the first statement).
class DB {
 public:
  // driver_name: "mysql" or "mssql" (decides how new ids are read).
  static Result<std::shared_ptr<DB>> Open(std::string_view driver_name, ConnSettings settings);
  // A pool that is closed from the start: every call answers ErrClosed.
  static std::shared_ptr<DB> ClosedPool();

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // 0 or less: no limit / no idle connections kept / no lifetime limit.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(std::chrono::milliseconds d);
  // How long a call waits for a connection to come free when the pool is
  // at its open limit; then it fails with ErrPoolTimeout. 0 or less: no
  // limit.
  void SetMaxWait(std::chrono::milliseconds d);

  // Takes a connection (opening one when needed) and runs a trivial query.
  error Ping();

  template <class... A>
  Result<ExecResult> Exec(std::string_view sql, A&&... a) {
    return ExecP(sql, MakeParams(std::forward<A>(a)...), false);
  }
  template <class... A>
  Result<ExecResult> ExecInsert(std::string_view sql, A&&... a) {
    return ExecP(sql, MakeParams(std::forward<A>(a)...), true);
  }
  template <class... A>
  Result<Rows> Query(std::string_view sql, A&&... a) {
    return QueryP(sql, MakeParams(std::forward<A>(a)...));
  }
  template <class... A>
  Row QueryRow(std::string_view sql, A&&... a) {
    return QueryRowP(sql, MakeParams(std::forward<A>(a)...));
  }
  // The same through a handle each connection keeps prepared for this text
  // (see Tx::ExecKept).
  template <class... A>
  Row QueryRowKept(std::string_view sql, A&&... a) {
    return QueryRowKeptP(sql, MakeParams(std::forward<A>(a)...));
  }

  Result<ExecResult> ExecP(std::string_view sql, const Params& p, bool want_insert_id);
  Result<Rows> QueryP(std::string_view sql, const Params& p);
  Row QueryRowP(std::string_view sql, const Params& p);
  Row QueryRowKeptP(std::string_view sql, const Params& p);

  // Prepares on one connection at once, so a bad statement fails here.
  Result<std::shared_ptr<Stmt>> Prepare(std::string_view sql);
  Result<Tx> Begin();

  // No new work is accepted; idle connections close now, those in use when
  // they are handed back. Closing twice does nothing.
  error Close();
  bool Closed() const;

  PoolStats Stats() const;
  const std::string& DriverName() const;

  explicit DB(std::shared_ptr<detail::PoolCore> core);

 private:
  Row QueryRowOn(std::string_view sql, const Params& p, bool kept);

  std::shared_ptr<detail::PoolCore> core_;
};

namespace detail {

error ScanMismatch(size_t have, size_t want);
error ScanColumnError(size_t index, const std::string& name, const error& cause);

template <class... T>
error ScanValues(const std::vector<Value>& vals, const std::vector<std::string>& names, T&... out) {
  if (vals.size() != sizeof...(T)) return ScanMismatch(vals.size(), sizeof...(T));
  error err;
  size_t i = 0;
  auto one = [&](auto& target) {
    if (!err) {
      if (auto e = ScanInto(vals[i], target)) err = ScanColumnError(i, i < names.size() ? names[i] : std::string(), e);
    }
    ++i;
  };
  (one(out), ...);
  return err;
}

}  // namespace detail

}  // namespace tef::db
