#include "sqlstore/db/odbc.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"

namespace tef::db {

namespace detail {

using Clock = std::chrono::steady_clock;

namespace {

SQLHENV Env() {
  static SQLHENV env = []() -> SQLHENV {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQL_NULL_HENV;
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

std::atomic<uint64_t> g_next_id{1};

// Bumped each time a pool statement is closed or dropped. A connection
// sweeps its statement handles only when this moved since its last sweep,
// not on every hand-back.
std::atomic<uint64_t> g_stmt_ends{0};

// Hash for the kept texts, so a look-up needs no copy of the text.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

// The diagnostics of a failed call. `secret`, when given, is masked in the
// text (a driver may echo parts of a connection string).
error DiagError(SQLSMALLINT type, SQLHANDLE h, SQLRETURN rc, std::string_view what, std::string_view secret = {}) {
  std::string state, message;
  int native = 0;
  if (h != SQL_NULL_HANDLE) {
    for (SQLSMALLINT i = 1; i <= 8; ++i) {
      SQLCHAR st[6] = {0};
      SQLINTEGER nat = 0;
      SQLCHAR msg[1024] = {0};
      SQLSMALLINT len = 0;
      SQLRETURN r = SQLGetDiagRec(type, h, i, st, &nat, msg, sizeof msg, &len);
      if (!SQL_SUCCEEDED(r)) break;
      if (i == 1) {
        state = reinterpret_cast<char*>(st);
        native = static_cast<int>(nat);
      } else {
        message += "; ";
      }
      message += reinterpret_cast<char*>(msg);
    }
  }
  if (message.empty()) message = text::Sprintf("%s failed (ODBC return code %d)", what, static_cast<int>(rc));
  if (secret.size() >= 3) ReplaceAll(message, secret, Secret::kMask);
  return std::make_shared<DriverError>(std::move(state), native, std::move(message));
}

bool IsConnectionLoss(const error& e) {
  auto d = AsDriverError(e);
  return d && d->ConnectionLost();
}

}  // namespace

// One ODBC connection with the statements prepared on it.
struct Conn {
  struct Cached {
    std::weak_ptr<StmtCore> owner;
    SQLHSTMT h = SQL_NULL_HSTMT;
    bool busy = false;
  };

  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;
  int query_timeout = 0;  // seconds, set on each statement handle
  bool bad = false;
  // Autocommit is off: a MySQL transaction ended and left it so, since the
  // next transaction on this connection would only turn it off again (a
  // round trip each way). Turned back on before any other use.
  bool manual_commit = false;
  uint64_t id = g_next_id.fetch_add(1);
  Clock::time_point created = Clock::now();
  Clock::time_point returned = Clock::now();
  std::unordered_map<uint64_t, Cached> stmts;
  // Handles of statements run often by text, prepared here at first use
  // (see KeptHandle).
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> kept;
  // g_stmt_ends as of the last sweep that left nothing to free.
  uint64_t swept_at = 0;

  ~Conn() {
    for (auto& [k, c] : stmts) SQLFreeHandle(SQL_HANDLE_STMT, c.h);
    stmts.clear();
    for (auto& [k, c] : kept) SQLFreeHandle(SQL_HANDLE_STMT, c.h);
    kept.clear();
    if (dbc != SQL_NULL_HDBC) {
      if (connected) SQLDisconnect(dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
  }

  void Note(const error& e) {
    if (e && IsConnectionLoss(e)) bad = true;
  }
  // Frees the handles of statements that were closed or dropped.
  void Sweep();
};

struct StmtCore {
  uint64_t id = g_next_id.fetch_add(1);
  std::string sql;
  std::shared_ptr<PoolCore> pool;    // pool statement
  std::weak_ptr<TxCore> tx;          // transaction statement
  std::shared_ptr<StmtCore> parent;  // a pool statement used in a transaction
  SQLHSTMT own = SQL_NULL_HSTMT;     // handle of a statement prepared in a transaction
  bool own_busy = false;
  bool kept = false;  // a transaction statement on its connection's kept handle
  error fail;         // a stand-in's answer
  std::atomic<bool> closed{false};

  ~StmtCore();
  bool IsClosed() const { return closed.load(std::memory_order_acquire) || (parent && parent->IsClosed()); }
};

void Conn::Sweep() {
  // Read before the walk: a statement ending during it moves the counter
  // again, so the next hand-back sweeps once more.
  const uint64_t ends = g_stmt_ends.load(std::memory_order_acquire);
  if (ends == swept_at) return;
  bool left = false;
  for (auto it = stmts.begin(); it != stmts.end();) {
    auto o = it->second.owner.lock();
    if (!o || o->IsClosed()) {
      if (it->second.busy) {
        left = true;  // still reading rows: freed by a later sweep
      } else {
        SQLFreeHandle(SQL_HANDLE_STMT, it->second.h);
        it = stmts.erase(it);
        continue;
      }
    }
    ++it;
  }
  if (!left) swept_at = ends;
}

struct PoolCore : std::enable_shared_from_this<PoolCore> {
  std::string driver_name;
  bool mysql = false;
  ConnSettings settings;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Conn>> idle;  // most recently returned at the back
  bool closed = false;
  int max_open = 0;
  int max_idle = 2;
  Clock::duration max_lifetime{0};
  Clock::duration max_wait{0};
  int open = 0;
  int in_use = 0;
  int peak_open = 0;
  int64_t opened_total = 0;
  int64_t wait_count = 0;
  int64_t wait_timeouts = 0;
  int64_t max_idle_closed = 0;
  int64_t max_lifetime_closed = 0;

  bool Expired(const Conn& c, Clock::time_point now) const {
    return max_lifetime.count() > 0 && now - c.created >= max_lifetime;
  }

  Result<std::unique_ptr<Conn>> Connect();
  // `manual`: the caller wants the connection for a transaction.
  Result<std::unique_ptr<Conn>> Acquire(bool manual);
  void Release(std::unique_ptr<Conn> c);
  // Idle connections past their lifetime or over the idle limit; called with mu held.
  void PruneLocked(std::vector<std::unique_ptr<Conn>>& out, Clock::time_point now);
};

// A connection taken from the pool; handed back when dropped.
struct Lease {
  std::shared_ptr<PoolCore> pool;
  std::unique_ptr<Conn> conn;

  Lease() = default;
  Lease(std::shared_ptr<PoolCore> p, std::unique_ptr<Conn> c) : pool(std::move(p)), conn(std::move(c)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      Reset();
      pool = std::move(o.pool);
      conn = std::move(o.conn);
    }
    return *this;
  }
  ~Lease() { Reset(); }
  void Reset() {
    if (conn) {
      conn->Sweep();
      pool->Release(std::move(conn));
    }
    pool.reset();
  }
};

Result<std::unique_ptr<Conn>> PoolCore::Connect() {
  auto c = std::make_unique<Conn>();
  SQLHENV env = Env();
  if (env == SQL_NULL_HENV) return {nullptr, Errorf("sql: cannot set up the ODBC environment")};
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, env, &c->dbc);
  if (!SQL_SUCCEEDED(rc)) {
    c->dbc = SQL_NULL_HDBC;
    return {nullptr, DiagError(SQL_HANDLE_ENV, env, rc, "SQLAllocHandle")};
  }
  if (settings.login_timeout_seconds > 0) {
    SQLSetConnectAttr(c->dbc, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(settings.login_timeout_seconds)), 0);
  }
  Secret text(Render(settings));
  SQLCHAR out[1024];
  SQLSMALLINT out_len = 0;
  rc = SQLDriverConnect(c->dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.data())),
                        static_cast<SQLSMALLINT>(text.size()), out, sizeof out, &out_len, SQL_DRIVER_NOPROMPT);
  // The completed connection text carries the password as well.
  std::memset(out, 0, sizeof out);
  if (!SQL_SUCCEEDED(rc)) {
    return {nullptr, DiagError(SQL_HANDLE_DBC, c->dbc, rc, "SQLDriverConnect", settings.password.View())};
  }
  c->connected = true;
  c->query_timeout = settings.query_timeout_seconds;
  return {std::move(c), nullptr};
}

void PoolCore::PruneLocked(std::vector<std::unique_ptr<Conn>>& out, Clock::time_point now) {
  for (auto it = idle.begin(); it != idle.end();) {
    if (Expired(**it, now)) {
      out.push_back(std::move(*it));
      it = idle.erase(it);
      --open;
      ++max_lifetime_closed;
    } else {
      ++it;
    }
  }
  int keep = std::max(max_idle, 0);
  while (static_cast<int>(idle.size()) > keep) {
    out.push_back(std::move(idle.front()));
    idle.pop_front();
    --open;
    ++max_idle_closed;
  }
}

Result<std::unique_ptr<Conn>> PoolCore::Acquire(bool manual) {
  std::vector<std::unique_ptr<Conn>> to_close;
  std::unique_lock lk(mu);
  const bool bounded = max_wait.count() > 0;
  // Clamped to the clock's end: the longest wait a setting allows must not
  // wrap into the past.
  const auto start = Clock::now();
  const auto wait_until = max_wait > Clock::time_point::max() - start ? Clock::time_point::max() : start + max_wait;
  for (;;) {
    if (closed) {
      lk.unlock();
      to_close.clear();
      return {nullptr, ErrClosed()};
    }
    auto now = Clock::now();
    PruneLocked(to_close, now);
    // The most recently returned connection already in the commit mode the
    // caller needs (switching the mode costs a round trip each way), else
    // the most recently returned one.
    auto pick = idle.end();
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->manual_commit == manual) {
        pick = std::prev(it.base());
        break;
      }
    }
    if (pick == idle.end() && !idle.empty()) pick = std::prev(idle.end());
    if (pick != idle.end()) {
      auto c = std::move(*pick);
      idle.erase(pick);
      ++in_use;
      lk.unlock();
      to_close.clear();
      // A connection idle for a while may have been dropped by the server
      // (restart, wait_timeout); ask before handing it out rather than fail
      // the caller's statement. Busy connections skip the round trip.
      if (now - c->returned > std::chrono::seconds(1)) {
        SQLUINTEGER dead = SQL_CD_FALSE;
        SQLRETURN rc = SQLGetConnectAttr(c->dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
        if (SQL_SUCCEEDED(rc) && dead == SQL_CD_TRUE) {
          c.reset();
          lk.lock();
          --in_use;
          --open;
          // The others idle as long went the same way (or the server has
          // stopped answering, and each ask would wait out the read limit):
          // a new connection is tried instead.
          while (!idle.empty() && idle.front()->returned <= now - std::chrono::seconds(1)) {
            to_close.push_back(std::move(idle.front()));
            idle.pop_front();
            --open;
          }
          cv.notify_all();
          lk.unlock();
          to_close.clear();
          lk.lock();
          continue;
        }
      }
      return {std::move(c), nullptr};
    }
    if (max_open <= 0 || open < max_open) {
      ++open;
      ++in_use;
      peak_open = std::max(peak_open, open);
      lk.unlock();
      to_close.clear();
      auto r = Connect();
      if (r.err) {
        lk.lock();
        --open;
        --in_use;
        cv.notify_one();
        return r;
      }
      lk.lock();
      ++opened_total;
      return r;
    }
    if (!to_close.empty()) {
      lk.unlock();
      to_close.clear();
      lk.lock();
      continue;
    }
    ++wait_count;
    if (!bounded) {
      cv.wait(lk);
    } else if (cv.wait_until(lk, wait_until) == std::cv_status::timeout && !closed && idle.empty() &&
               max_open > 0 && open >= max_open) {
      ++wait_timeouts;
      return {nullptr, ErrPoolTimeout()};
    }
  }
}

void PoolCore::Release(std::unique_ptr<Conn> c) {
  std::unique_ptr<Conn> drop;
  {
    std::lock_guard lk(mu);
    --in_use;
    auto now = Clock::now();
    if (closed || c->bad) {
      --open;
      drop = std::move(c);
    } else if (Expired(*c, now)) {
      --open;
      ++max_lifetime_closed;
      drop = std::move(c);
    } else if (max_idle > 0 && static_cast<int>(idle.size()) < max_idle) {
      c->returned = now;
      idle.push_back(std::move(c));
    } else {
      --open;
      ++max_idle_closed;
      drop = std::move(c);
    }
    cv.notify_one();
  }
}

// ---- statements on one connection ----

namespace {

// What the driver reads the parameters from at execute time. The journals'
// statements have a few parameters: those stay inline, without an
// allocation per call.
struct BoundParams {
  struct Slot {
    SQLLEN ind = 0;
    union {
      int64_t i;
      uint64_t u;
      double d;
      SQL_TIMESTAMP_STRUCT ts;
    };
  };
  static constexpr size_t kInline = 12;

  BoundParams() = default;
  // The driver holds pointers into it.
  BoundParams(const BoundParams&) = delete;
  BoundParams& operator=(const BoundParams&) = delete;

  Slot* Reset(size_t n) {
    if (n <= kInline) {
      slots = inline_slots;
    } else {
      more.assign(n, Slot{});
      slots = more.data();
    }
    for (size_t i = 0; i < n; ++i) {
      slots[i].ind = 0;
      slots[i].ts = SQL_TIMESTAMP_STRUCT{};
    }
    return slots;
  }

  Slot inline_slots[kInline];
  std::vector<Slot> more;
  Slot* slots = nullptr;
  char null_buf[1] = {0};
};

error BindParams(SQLHSTMT h, const Params& params, BoundParams& b, bool mssql) {
  SQLFreeStmt(h, SQL_RESET_PARAMS);
  size_t n = params.size();
  BoundParams::Slot* slot = b.Reset(n);
  for (size_t i = 0; i < n; ++i) {
    auto col = static_cast<SQLUSMALLINT>(i + 1);
    const auto& v = params[i].value();
    auto& sl = slot[i];
    SQLRETURN rc = SQL_SUCCESS;
    if (std::holds_alternative<Null>(v)) {
      sl.ind = SQL_NULL_DATA;
      rc = SQLBindParameter(h, col, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, b.null_buf, 0, &sl.ind);
    } else if (auto bo = std::get_if<bool>(&v)) {
      sl.i = *bo ? 1 : 0;
      rc = SQLBindParameter(h, col, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &sl.i, 0, &sl.ind);
    } else if (auto si = std::get_if<int64_t>(&v)) {
      sl.i = *si;
      rc = SQLBindParameter(h, col, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &sl.i, 0, &sl.ind);
    } else if (auto ui = std::get_if<uint64_t>(&v)) {
      sl.u = *ui;
      rc = SQLBindParameter(h, col, SQL_PARAM_INPUT, SQL_C_UBIGINT, SQL_BIGINT, 0, 0, &sl.u, 0, &sl.ind);
    } else if (auto d = std::get_if<double>(&v)) {
      sl.d = *d;
      rc = SQLBindParameter(h, col, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &sl.d, 0, &sl.ind);
    } else if (auto s = std::get_if<std::string>(&v)) {
      sl.ind = static_cast<SQLLEN>(s->size());
      SQLSMALLINT type = s->size() > 4000 ? SQL_LONGVARCHAR : SQL_VARCHAR;
      rc = SQLBindParameter(h, col, SQL_PARAM_INPUT, SQL_C_CHAR, type, std::max<SQLULEN>(s->size(), 1), 0,
                            const_cast<char*>(s->data()), static_cast<SQLLEN>(s->size()), &sl.ind);
    } else if (auto bl = std::get_if<Blob>(&v)) {
      sl.ind = static_cast<SQLLEN>(bl->bytes.size());
      SQLSMALLINT type = bl->bytes.size() > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
      rc = SQLBindParameter(h, col, SQL_PARAM_INPUT, SQL_C_BINARY, type, std::max<SQLULEN>(bl->bytes.size(), 1), 0,
                            const_cast<char*>(bl->bytes.data()), static_cast<SQLLEN>(bl->bytes.size()), &sl.ind);
    } else if (auto t = std::get_if<Time>(&v)) {
      CivilTime c = t->Civil();
      auto& ts = sl.ts;
      ts.year = static_cast<SQLSMALLINT>(c.year);
      ts.month = static_cast<SQLUSMALLINT>(c.month);
      ts.day = static_cast<SQLUSMALLINT>(c.day);
      ts.hour = static_cast<SQLUSMALLINT>(c.hour);
      ts.minute = static_cast<SQLUSMALLINT>(c.minute);
      ts.second = static_cast<SQLUSMALLINT>(c.second);
      // DATETIME of SQL Server holds milliseconds; a finer fraction is refused.
      unsigned micro = mssql ? c.micro / 1000 * 1000 : c.micro;
      ts.fraction = static_cast<SQLUINTEGER>(micro) * 1000;
      rc = SQLBindParameter(h, col, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, mssql ? 23 : 26,
                            mssql ? 3 : 6, &ts, sizeof ts, &sl.ind);
    }
    if (!SQL_SUCCEEDED(rc)) return DiagError(SQL_HANDLE_STMT, h, rc, "SQLBindParameter");
  }
  return nullptr;
}

struct ColInfo {
  std::string name;
  SQLSMALLINT type = 0;
  bool is_unsigned = false;
};

error DescribeColumns(SQLHSTMT h, std::vector<ColInfo>& cols) {
  SQLSMALLINT n = 0;
  SQLRETURN rc = SQLNumResultCols(h, &n);
  if (!SQL_SUCCEEDED(rc)) return DiagError(SQL_HANDLE_STMT, h, rc, "SQLNumResultCols");
  cols.assign(static_cast<size_t>(n), ColInfo{});
  for (SQLSMALLINT i = 1; i <= n; ++i) {
    SQLCHAR name[256] = {0};
    SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    rc =
        SQLDescribeCol(h, static_cast<SQLUSMALLINT>(i), name, sizeof name, &name_len, &type, &size, &digits, &nullable);
    if (!SQL_SUCCEEDED(rc)) return DiagError(SQL_HANDLE_STMT, h, rc, "SQLDescribeCol");
    SQLLEN uns = SQL_FALSE;
    SQLColAttribute(h, static_cast<SQLUSMALLINT>(i), SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &uns);
    auto& c = cols[static_cast<size_t>(i - 1)];
    c.name = reinterpret_cast<char*>(name);
    c.type = type;
    c.is_unsigned = uns == SQL_TRUE;
  }
  return nullptr;
}

// Reads a character or binary column in pieces.
error GetLong(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT ctype, std::string& out, bool& is_null) {
  char buf[8192];
  out.clear();
  is_null = false;
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(h, col, ctype, buf, sizeof buf, &ind);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) return DiagError(SQL_HANDLE_STMT, h, rc, "SQLGetData");
    if (ind == SQL_NULL_DATA) {
      is_null = true;
      break;
    }
    size_t avail = ctype == SQL_C_CHAR ? sizeof buf - 1 : sizeof buf;
    size_t got = (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > avail) ? avail : static_cast<size_t>(ind);
    out.append(buf, got);
    if (rc == SQL_SUCCESS) break;
  }
  return nullptr;
}

error GetValue(SQLHSTMT h, SQLUSMALLINT col, const ColInfo& ci, Value& out) {
  SQLLEN ind = 0;
  SQLRETURN rc = SQL_SUCCESS;
  switch (ci.type) {
    case SQL_BIT: {
      unsigned char b = 0;
      rc = SQLGetData(h, col, SQL_C_BIT, &b, sizeof b, &ind);
      if (!SQL_SUCCEEDED(rc)) return DiagError(SQL_HANDLE_STMT, h, rc, "SQLGetData");
      out = ind == SQL_NULL_DATA ? Value{} : Value{b != 0};
      return nullptr;
    }
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT: {
      if (ci.type == SQL_BIGINT && ci.is_unsigned) {
        uint64_t u = 0;
        rc = SQLGetData(h, col, SQL_C_UBIGINT, &u, sizeof u, &ind);
        if (!SQL_SUCCEEDED(rc)) return DiagError(SQL_HANDLE_STMT, h, rc, "SQLGetData");
        out = ind == SQL_NULL_DATA ? Value{} : Value{u};
      } else {
        int64_t i = 0;
        rc = SQLGetData(h, col, SQL_C_SBIGINT, &i, sizeof i, &ind);
        if (!SQL_SUCCEEDED(rc)) return DiagError(SQL_HANDLE_STMT, h, rc, "SQLGetData");
        out = ind == SQL_NULL_DATA ? Value{} : Value{i};
      }
      return nullptr;
    }
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: {
      double d = 0;
      rc = SQLGetData(h, col, SQL_C_DOUBLE, &d, sizeof d, &ind);
      if (!SQL_SUCCEEDED(rc)) return DiagError(SQL_HANDLE_STMT, h, rc, "SQLGetData");
      out = ind == SQL_NULL_DATA ? Value{} : Value{d};
      return nullptr;
    }
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATE:
    case SQL_TIMESTAMP: {
      SQL_TIMESTAMP_STRUCT ts{};
      rc = SQLGetData(h, col, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind);
      if (!SQL_SUCCEEDED(rc)) return DiagError(SQL_HANDLE_STMT, h, rc, "SQLGetData");
      if (ind == SQL_NULL_DATA) {
        out = Value{};
        return nullptr;
      }
      if (ts.year == 0 && ts.month == 0 && ts.day == 0) {
        out = Value{Time{}};  // MySQL's all-zero date
        return nullptr;
      }
      CivilTime c;
      c.year = ts.year;
      c.month = ts.month;
      c.day = ts.day;
      c.hour = ts.hour;
      c.minute = ts.minute;
      c.second = ts.second;
      c.micro = ts.fraction / 1000;
      auto t = Time::FromCivil(c);
      if (t.err) return t.err;
      out = Value{t.value};
      return nullptr;
    }
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: {
      Blob b;
      bool is_null = false;
      if (auto e = GetLong(h, col, SQL_C_BINARY, b.bytes, is_null)) return e;
      out = is_null ? Value{} : Value{std::move(b)};
      return nullptr;
    }
    default: {
      std::string s;
      bool is_null = false;
      if (auto e = GetLong(h, col, SQL_C_CHAR, s, is_null)) return e;
      out = is_null ? Value{} : Value{std::move(s)};
      return nullptr;
    }
  }
}

// Moves past results without columns (row counts of a batch); false when
// none with columns is left.
Result<bool> SeekResultSet(SQLHSTMT h, std::vector<ColInfo>& cols, bool mysql) {
  for (;;) {
    if (auto e = DescribeColumns(h, cols)) return {false, e};
    if (!cols.empty()) return {true, nullptr};
    if (mysql) return {false, nullptr};  // one result per call; see RunExec
    SQLRETURN rc = SQLMoreResults(h);
    if (rc == SQL_NO_DATA) return {false, nullptr};
    if (!SQL_SUCCEEDED(rc)) return {false, DiagError(SQL_HANDLE_STMT, h, rc, "SQLMoreResults")};
  }
}

SQLRETURN Execute(SQLHSTMT h, bool prepared, std::string_view sql) {
  if (prepared) return SQLExecute(h);
  return SQLExecDirect(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())),
                       static_cast<SQLINTEGER>(sql.size()));
}

Result<int64_t> LastInsertId(SQLHDBC dbc) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h);
  if (!SQL_SUCCEEDED(rc)) return {0, DiagError(SQL_HANDLE_DBC, dbc, rc, "SQLAllocHandle")};
  int64_t id = 0;
  SQLLEN ind = 0;
  static constexpr char kSql[] = "SELECT LAST_INSERT_ID()";
  rc = SQLExecDirect(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kSql)), SQL_NTS);
  if (SQL_SUCCEEDED(rc)) rc = SQLFetch(h);
  if (SQL_SUCCEEDED(rc)) rc = SQLGetData(h, 1, SQL_C_SBIGINT, &id, sizeof id, &ind);
  error err;
  if (!SQL_SUCCEEDED(rc)) err = DiagError(SQL_HANDLE_STMT, h, rc, "LAST_INSERT_ID");
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  return {err ? 0 : id, err};
}

// Runs a statement that returns no rows to read; on the connection of `c`
// with handle `h` (already prepared when `prepared`).
Result<ExecResult> RunExec(Conn& c, SQLHSTMT h, bool prepared, std::string_view sql, const Params& p, bool want_id,
                           bool mysql) {
  BoundParams b;
  if (auto e = BindParams(h, p, b, !mysql)) return {{}, e};
  SQLRETURN rc = Execute(h, prepared, sql);
  ExecResult res;
  error err;
  if (rc == SQL_NO_DATA) {
    // An UPDATE or DELETE that matched nothing.
  } else if (!SQL_SUCCEEDED(rc)) {
    err = DiagError(SQL_HANDLE_STMT, h, rc, "execute");
  } else {
    // A batch reports a count per statement; an error may come with any.
    // MariaDB runs one statement per call (multi-statements stay off), and
    // its driver crashes in SQLMoreResults after a statement it could not
    // prepare on the server (CREATE TRIGGER), so it is not asked there.
    for (;;) {
      SQLLEN n = -1;
      if (SQL_SUCCEEDED(SQLRowCount(h, &n)) && n > 0) res.rows_affected += n;
      if (mysql) break;
      rc = SQLMoreResults(h);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) {
        err = DiagError(SQL_HANDLE_STMT, h, rc, "SQLMoreResults");
        break;
      }
    }
  }
  SQLFreeStmt(h, SQL_CLOSE);
  SQLFreeStmt(h, SQL_RESET_PARAMS);
  if (err) {
    c.Note(err);
    return {{}, err};
  }
  if (want_id) {
    if (!mysql) return {{}, Errorf("sql: LastInsertId is not supported by this driver")};
    if (res.rows_affected > 0) {
      auto id = LastInsertId(c.dbc);
      if (id.err) {
        c.Note(id.err);
        return {{}, id.err};
      }
      res.last_insert_id = id.value;
    }
  }
  return {res, nullptr};
}

}  // namespace

// A handle to run one statement on: a fresh one, a statement's cached one,
// or the own handle of a transaction statement.
struct Handle {
  SQLHSTMT h = SQL_NULL_HSTMT;
  bool prepared = false;
  bool temp = false;     // freed when done
  bool* busy = nullptr;  // flag of a cached handle
  error err;
};

namespace {

Handle FreshHandle(Conn& c) {
  Handle hd;
  hd.temp = true;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &hd.h);
  if (!SQL_SUCCEEDED(rc)) {
    hd.h = SQL_NULL_HSTMT;
    hd.err = DiagError(SQL_HANDLE_DBC, c.dbc, rc, "SQLAllocHandle");
    c.Note(hd.err);
    return hd;
  }
  if (c.query_timeout > 0) {
    SQLSetStmtAttr(hd.h, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(c.query_timeout)),
                   0);
  }
  return hd;
}

error PrepareOn(SQLHSTMT h, std::string_view sql) {
  SQLRETURN rc =
      SQLPrepare(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())), static_cast<SQLINTEGER>(sql.size()));
  if (!SQL_SUCCEEDED(rc)) return DiagError(SQL_HANDLE_STMT, h, rc, "SQLPrepare");
  return nullptr;
}

// The handle under `key` in a connection's `cache`, prepared there with
// `sql` the first time and kept when `room` (and `owner` noted). A cached
// handle still reading rows gets a temporary twin.
template <class Map, class Key>
Handle CachedHandle(Conn& c, Map& cache, const Key& key, std::string_view sql, bool room,
                    const std::shared_ptr<StmtCore>& owner) {
  auto it = cache.find(key);
  if (it != cache.end() && !it->second.busy) {
    Handle hd;
    hd.h = it->second.h;
    hd.prepared = true;
    hd.busy = &it->second.busy;
    return hd;
  }
  Handle hd = FreshHandle(c);
  if (hd.err) return hd;
  if (auto e = PrepareOn(hd.h, sql)) {
    c.Note(e);
    SQLFreeHandle(SQL_HANDLE_STMT, hd.h);
    hd.h = SQL_NULL_HSTMT;
    hd.err = e;
    return hd;
  }
  hd.prepared = true;
  if (it == cache.end() && room) {
    auto& slot = cache.try_emplace(typename Map::key_type(key)).first->second;
    slot.owner = owner;
    slot.h = hd.h;
    hd.temp = false;
    hd.busy = &slot.busy;
  }
  return hd;
}

// The handle of pool statement `s` on connection `c`, prepared there the
// first time.
Handle PreparedHandle(Conn& c, const std::shared_ptr<StmtCore>& s) {
  return CachedHandle(c, c.stmts, s->id, s->sql, true, s);
}

// The texts a connection keeps prepared at most: the server counts every
// prepared statement of every connection against one limit.
constexpr size_t kMaxKeptPerConn = 16;

// The handle of text `sql` on connection `c`, prepared there the first time
// and kept while there is room; a text past the limit is prepared per call.
Handle KeptHandle(Conn& c, std::string_view sql) {
  return CachedHandle(c, c.kept, sql, sql, c.kept.size() < kMaxKeptPerConn, nullptr);
}

void Done(Handle& hd) {
  if (hd.h == SQL_NULL_HSTMT) return;
  if (hd.temp) {
    SQLFreeHandle(SQL_HANDLE_STMT, hd.h);
  } else {
    SQLFreeStmt(hd.h, SQL_CLOSE);
    SQLFreeStmt(hd.h, SQL_RESET_PARAMS);
    if (hd.busy) *hd.busy = false;
  }
  hd.h = SQL_NULL_HSTMT;
}

}  // namespace

struct TxCore {
  Lease lease;
  bool done = false;
  bool mysql = false;
  std::vector<Cursor*> cursors;                // open result sets on this connection
  std::vector<std::shared_ptr<StmtCore>> own;  // statements prepared in this transaction

  ~TxCore() {
    if (!done) (void)Finish(SQL_ROLLBACK);
  }
  error Finish(SQLSMALLINT how);
};

// An open result set and whatever keeps its connection.
struct Cursor {
  Lease lease;                 // a result set on the pool owns its connection
  std::shared_ptr<TxCore> tx;  // one in a transaction shares the transaction's
  Conn* conn = nullptr;
  Handle hd;
  BoundParams params;
  std::vector<ColInfo> cols;
  std::vector<std::string> names;
  std::vector<Value> row;
  error err;
  bool open = false;

  ~Cursor() { Close(); }

  bool Next() {
    if (!open) return false;
    SQLRETURN rc = SQLFetch(hd.h);
    if (rc == SQL_NO_DATA) {
      Close();
      return false;
    }
    if (!SQL_SUCCEEDED(rc)) {
      err = DiagError(SQL_HANDLE_STMT, hd.h, rc, "SQLFetch");
      Close();
      return false;
    }
    row.assign(cols.size(), Value{});
    for (size_t i = 0; i < cols.size(); ++i) {
      if (auto e = GetValue(hd.h, static_cast<SQLUSMALLINT>(i + 1), cols[i], row[i])) {
        err = e;
        Close();
        return false;
      }
    }
    return true;
  }

  // Frees the handle and hands the connection back; the last row stays readable.
  void Close() {
    if (open || hd.h != SQL_NULL_HSTMT) {
      if (conn) conn->Note(err);
      Done(hd);
    }
    open = false;
    if (tx) {
      auto& v = tx->cursors;
      v.erase(std::remove(v.begin(), v.end(), this), v.end());
      tx.reset();
    }
    conn = nullptr;
    lease.Reset();
  }
};

error TxCore::Finish(SQLSMALLINT how) {
  // Result sets still open would keep handles on a connection that goes
  // back to the pool.
  while (!cursors.empty()) {
    Cursor* c = cursors.back();
    c->err = ErrTxDone();
    c->Close();
  }
  for (auto& s : own) {
    if (s->own != SQL_NULL_HSTMT) {
      SQLFreeHandle(SQL_HANDLE_STMT, s->own);
      s->own = SQL_NULL_HSTMT;
    }
    s->closed.store(true, std::memory_order_release);
  }
  own.clear();
  done = true;
  error err;
  Conn& c = *lease.conn;
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, c.dbc, how);
  if (!SQL_SUCCEEDED(rc)) {
    err = DiagError(SQL_HANDLE_DBC, c.dbc, rc, how == SQL_COMMIT ? "commit" : "rollback");
    // The transaction's fate on the server is unknown: do not reuse.
    c.bad = true;
  }
  if (mysql && !c.bad) {
    // MySQL opens no transaction until the next statement: the connection
    // may wait with autocommit off (see Conn::manual_commit).
    c.manual_commit = true;
  } else {
    rc = SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    if (!SQL_SUCCEEDED(rc)) c.bad = true;
    c.manual_commit = false;
  }
  lease.Reset();
  return err;
}

StmtCore::~StmtCore() {
  if (own != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, own);
  if (pool) g_stmt_ends.fetch_add(1, std::memory_order_release);
}

namespace {

// Starts a query on `conn` with `hd`; the cursor takes over the handle.
Result<std::unique_ptr<Cursor>> StartQuery(std::unique_ptr<Cursor> cur, Conn& conn, Handle hd, std::string_view sql,
                                           const Params& p, bool mysql) {
  cur->conn = &conn;
  cur->hd = hd;
  if (hd.busy) *hd.busy = true;
  if (auto e = BindParams(hd.h, p, cur->params, !mysql)) {
    cur->err = e;
    cur->Close();
    return {nullptr, e};
  }
  SQLRETURN rc = Execute(hd.h, hd.prepared, sql);
  if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) {
    auto e = DiagError(SQL_HANDLE_STMT, hd.h, rc, "execute");
    cur->err = e;
    cur->Close();
    return {nullptr, e};
  }
  if (rc != SQL_NO_DATA) {
    auto found = SeekResultSet(hd.h, cur->cols, mysql);
    if (found.err) {
      cur->err = found.err;
      cur->Close();
      return {nullptr, found.err};
    }
    cur->open = found.value;
  }
  // The names are wanted only by the result; the column list keeps the types.
  cur->names.reserve(cur->cols.size());
  for (auto& c : cur->cols) cur->names.push_back(std::move(c.name));
  if (!cur->open) cur->Close();
  return {std::move(cur), nullptr};
}

Row FirstRow(Result<std::unique_ptr<Cursor>> r) {
  if (r.err) return Row(r.err);
  Cursor& c = *r.value;
  if (!c.Next()) {
    if (c.err) return Row(c.err);
    return Row();
  }
  auto values = std::move(c.row);
  auto names = std::move(c.names);
  c.Close();
  return Row(std::move(values), std::move(names));
}

}  // namespace

}  // namespace detail

using detail::Cursor;
using detail::Handle;
using detail::Lease;
using detail::PoolCore;
using detail::StmtCore;
using detail::TxCore;

// ---- errors ----

std::string DriverError::Error() const {
  if (sqlstate_.empty()) return message_;
  return text::Sprintf("%s (SQLSTATE %s, %d)", message_, sqlstate_, native_);
}

bool DriverError::ConnectionLost() const {
  // 08xxx: connection exceptions; 2006/2013: the MySQL server went away or
  // the connection was lost mid-query.
  // HYT00/HYT01: a time limit ran out, and what the server did is unknown.
  return sqlstate_.rfind("08", 0) == 0 || native_ == 2006 || native_ == 2013 || sqlstate_ == "HYT00" ||
         sqlstate_ == "HYT01";
}

std::shared_ptr<const DriverError> AsDriverError(const error& e) {
  return std::dynamic_pointer_cast<const DriverError>(e);
}

const error& ErrNoRows() {
  static const error e = Errorf("sql: no rows in result set");
  return e;
}

bool IsNoRows(const error& e) { return e && e == ErrNoRows(); }

const error& ErrClosed() {
  static const error e = teferr::New(teferr::ErrDBAccessFailed, "The database is closed");
  return e;
}

const error& ErrPoolTimeout() {
  static const error e =
      teferr::New(teferr::ErrDBAccessFailed, "No database connection came free within the wait limit");
  return e;
}

const error& ErrTxDone() {
  static const error e = Errorf("sql: transaction has already been committed or rolled back");
  return e;
}

namespace detail {
error ScanMismatch(size_t have, size_t want) {
  return Errorf(text::Sprintf("sql: expected %d destination arguments in Scan, not %d", have, want));
}
error ScanColumnError(size_t index, const std::string& name, const error& cause) {
  return Errorf(text::Sprintf("sql: Scan error on column index %d, name %q: %s", index, name, ErrText(cause)));
}
}  // namespace detail

// ---- Rows ----

Rows::Rows() = default;
Rows::Rows(std::unique_ptr<detail::Cursor> c) : c_(std::move(c)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() { return c_ && c_->Next(); }

const std::vector<Value>& Rows::Current() const {
  static const std::vector<Value> kEmpty;
  return c_ ? c_->row : kEmpty;
}

const std::vector<std::string>& Rows::ColumnNames() const {
  static const std::vector<std::string> kEmpty;
  return c_ ? c_->names : kEmpty;
}

error Rows::Err() const { return c_ ? c_->err : nullptr; }

error Rows::Close() {
  if (c_) c_->Close();
  return nullptr;
}

// ---- DB ----

DB::DB(std::shared_ptr<detail::PoolCore> core) : core_(std::move(core)) {}

DB::~DB() { (void)Close(); }

Result<std::shared_ptr<DB>> DB::Open(std::string_view driver_name, ConnSettings settings) {
  if (driver_name != "mysql" && driver_name != "mssql") {
    return {nullptr, Errorf(text::Sprintf("sql: unknown driver %q (forgotten import?)", driver_name))};
  }
  auto core = std::make_shared<PoolCore>();
  core->driver_name = std::string(driver_name);
  core->mysql = driver_name == "mysql";
  core->settings = std::move(settings);
  return {std::make_shared<DB>(std::move(core)), nullptr};
}

std::shared_ptr<DB> DB::ClosedPool() {
  auto core = std::make_shared<PoolCore>();
  core->driver_name = "mysql";
  core->mysql = true;
  core->closed = true;
  return std::make_shared<DB>(std::move(core));
}

void DB::SetMaxOpenConns(int n) {
  std::vector<std::unique_ptr<detail::Conn>> drop;
  std::lock_guard lk(core_->mu);
  core_->max_open = n;
  if (n > 0 && core_->max_idle > n) core_->max_idle = n;
  core_->PruneLocked(drop, detail::Clock::now());
  core_->cv.notify_all();
}

void DB::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<detail::Conn>> drop;
  std::lock_guard lk(core_->mu);
  core_->max_idle = n;
  if (core_->max_open > 0 && n > core_->max_open) core_->max_idle = core_->max_open;
  core_->PruneLocked(drop, detail::Clock::now());
}

void DB::SetMaxWait(std::chrono::milliseconds d) {
  std::lock_guard lk(core_->mu);
  // Past the clock's range the wait has no end, rather than wrapping.
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(detail::Clock::duration::max());
  if (d.count() <= 0) {
    core_->max_wait = detail::Clock::duration(0);
  } else if (d >= kLongest) {
    core_->max_wait = detail::Clock::duration::max();
  } else {
    core_->max_wait = detail::Clock::duration(d);
  }
}

void DB::SetConnMaxLifetime(std::chrono::milliseconds d) {
  std::vector<std::unique_ptr<detail::Conn>> drop;
  std::lock_guard lk(core_->mu);
  core_->max_lifetime = d.count() > 0 ? detail::Clock::duration(d) : detail::Clock::duration(0);
  core_->PruneLocked(drop, detail::Clock::now());
}

namespace {
// A connection for statements of their own (autocommit on), or for a
// transaction (`for_tx`: autocommit as it stands).
Result<Lease> Take(const std::shared_ptr<PoolCore>& core, bool for_tx = false) {
  auto c = core->Acquire(for_tx);
  if (c.err) return {Lease(), c.err};
  Lease l(core, std::move(c.value));
  detail::Conn& conn = *l.conn;
  if (!for_tx && conn.manual_commit) {
    SQLRETURN rc = SQLSetConnectAttr(conn.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    if (!SQL_SUCCEEDED(rc)) {
      auto e = detail::DiagError(SQL_HANDLE_DBC, conn.dbc, rc, "autocommit");
      conn.bad = true;
      return {Lease(), e};
    }
    conn.manual_commit = false;
  }
  return {std::move(l), nullptr};
}
}  // namespace

error DB::Ping() {
  auto l = Take(core_);
  if (l.err) return l.err;
  auto hd = detail::FreshHandle(*l.value.conn);
  if (hd.err) return hd.err;
  auto r = detail::RunExec(*l.value.conn, hd.h, false, "SELECT 1", {}, false, core_->mysql);
  detail::Done(hd);
  return r.err;
}

Result<ExecResult> DB::ExecP(std::string_view sql, const Params& p, bool want_insert_id) {
  auto l = Take(core_);
  if (l.err) return {{}, l.err};
  auto hd = detail::FreshHandle(*l.value.conn);
  if (hd.err) return {{}, hd.err};
  auto r = detail::RunExec(*l.value.conn, hd.h, false, sql, p, want_insert_id, core_->mysql);
  detail::Done(hd);
  return r;
}

Result<Rows> DB::QueryP(std::string_view sql, const Params& p) {
  auto l = Take(core_);
  if (l.err) return {Rows(), l.err};
  auto hd = detail::FreshHandle(*l.value.conn);
  if (hd.err) return {Rows(), hd.err};
  auto cur = std::make_unique<Cursor>();
  detail::Conn& conn = *l.value.conn;
  cur->lease = std::move(l.value);
  auto r = detail::StartQuery(std::move(cur), conn, hd, sql, p, core_->mysql);
  if (r.err) return {Rows(), r.err};
  return {Rows(std::move(r.value)), nullptr};
}

Row DB::QueryRowP(std::string_view sql, const Params& p) { return QueryRowOn(sql, p, false); }

Row DB::QueryRowKeptP(std::string_view sql, const Params& p) { return QueryRowOn(sql, p, true); }

Row DB::QueryRowOn(std::string_view sql, const Params& p, bool kept) {
  auto l = Take(core_);
  if (l.err) return Row(l.err);
  auto hd = kept ? detail::KeptHandle(*l.value.conn, sql) : detail::FreshHandle(*l.value.conn);
  if (hd.err) return Row(hd.err);
  auto cur = std::make_unique<Cursor>();
  detail::Conn& conn = *l.value.conn;
  cur->lease = std::move(l.value);
  return detail::FirstRow(detail::StartQuery(std::move(cur), conn, hd, sql, p, core_->mysql));
}

Result<std::shared_ptr<Stmt>> DB::Prepare(std::string_view sql) {
  auto s = std::make_shared<StmtCore>();
  s->sql = std::string(sql);
  s->pool = core_;
  auto l = Take(core_);
  if (l.err) return {nullptr, l.err};
  auto hd = detail::PreparedHandle(*l.value.conn, s);
  if (hd.err) return {nullptr, hd.err};
  detail::Done(hd);
  return {std::make_shared<Stmt>(std::move(s)), nullptr};
}

Result<Tx> DB::Begin() {
  auto l = Take(core_, true);
  if (l.err) return {Tx(), l.err};
  detail::Conn& c = *l.value.conn;
  if (!c.manual_commit) {
    SQLRETURN rc = SQLSetConnectAttr(c.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    if (!SQL_SUCCEEDED(rc)) {
      auto e = detail::DiagError(SQL_HANDLE_DBC, c.dbc, rc, "begin");
      c.bad = true;
      return {Tx(), e};
    }
  }
  auto core = std::make_shared<TxCore>();
  core->lease = std::move(l.value);
  core->mysql = core_->mysql;
  return {Tx(std::move(core)), nullptr};
}

error DB::Close() {
  std::deque<std::unique_ptr<detail::Conn>> drop;
  {
    std::lock_guard lk(core_->mu);
    if (core_->closed) return nullptr;
    core_->closed = true;
    core_->open -= static_cast<int>(core_->idle.size());
    drop.swap(core_->idle);
    core_->cv.notify_all();
  }
  return nullptr;
}

bool DB::Closed() const {
  std::lock_guard lk(core_->mu);
  return core_->closed;
}

PoolStats DB::Stats() const {
  std::lock_guard lk(core_->mu);
  PoolStats s;
  s.max_open = core_->max_open;
  s.open = core_->open;
  s.in_use = core_->in_use;
  s.idle = static_cast<int>(core_->idle.size());
  s.peak_open = core_->peak_open;
  s.opened_total = core_->opened_total;
  s.wait_count = core_->wait_count;
  s.wait_timeouts = core_->wait_timeouts;
  s.max_idle_closed = core_->max_idle_closed;
  s.max_lifetime_closed = core_->max_lifetime_closed;
  return s;
}

const std::string& DB::DriverName() const { return core_->driver_name; }

// ---- Stmt ----

Stmt::Stmt(std::shared_ptr<detail::StmtCore> core) : core_(std::move(core)) {}
Stmt::~Stmt() = default;

std::shared_ptr<Stmt> Stmt::Failing(error err) {
  auto s = std::make_shared<StmtCore>();
  s->fail = err ? std::move(err) : ErrClosed();
  return std::make_shared<Stmt>(std::move(s));
}

const std::string& Stmt::Text() const { return core_->sql; }
bool Stmt::Closed() const { return core_->IsClosed(); }

error Stmt::Close() {
  if (!core_->closed.exchange(true, std::memory_order_acq_rel) && core_->pool) {
    detail::g_stmt_ends.fetch_add(1, std::memory_order_release);
  }
  return nullptr;
}

namespace {

// Where a statement runs: a pooled connection of its own or its transaction's.
struct Target {
  Lease lease;
  std::shared_ptr<TxCore> tx;
  detail::Conn* conn = nullptr;
  bool mysql = true;
  error err;
};

Target Locate(const std::shared_ptr<StmtCore>& s) {
  Target t;
  if (s->fail) {
    t.err = s->fail;
    return t;
  }
  if (s->IsClosed()) {
    // Closed along with its pool (the store was closed under the caller):
    // the caller sees the closed store, not a programming error.
    bool poolClosed = false;
    if (s->pool) {
      std::lock_guard lk(s->pool->mu);
      poolClosed = s->pool->closed;
    }
    t.err = poolClosed ? ErrClosed() : Errorf("sql: statement is closed");
    return t;
  }
  if (s->pool) {
    auto l = Take(s->pool);
    if (l.err) {
      t.err = l.err;
      return t;
    }
    t.lease = std::move(l.value);
    t.conn = t.lease.conn.get();
    t.mysql = s->pool->mysql;
    return t;
  }
  t.tx = s->tx.lock();
  if (!t.tx || t.tx->done) {
    t.err = ErrTxDone();
    return t;
  }
  t.conn = t.tx->lease.conn.get();
  t.mysql = t.tx->mysql;
  return t;
}

// The handle for `s` on the target's connection.
Handle HandleFor(const std::shared_ptr<StmtCore>& s, detail::Conn& c) {
  if (s->parent) return detail::PreparedHandle(c, s->parent);
  if (s->pool) return detail::PreparedHandle(c, s);
  if (s->kept) return detail::KeptHandle(c, s->sql);
  // Prepared in the transaction: its own handle, or a twin while it reads rows.
  if (!s->own_busy) {
    Handle hd;
    hd.h = s->own;
    hd.prepared = true;
    hd.busy = &s->own_busy;
    return hd;
  }
  Handle hd = detail::FreshHandle(c);
  if (hd.err) return hd;
  if (auto e = detail::PrepareOn(hd.h, s->sql)) {
    SQLFreeHandle(SQL_HANDLE_STMT, hd.h);
    hd.h = SQL_NULL_HSTMT;
    hd.err = e;
  }
  hd.prepared = true;
  return hd;
}

}  // namespace

Result<ExecResult> Stmt::ExecP(const Params& p, bool want_insert_id) {
  auto t = Locate(core_);
  if (t.err) return {{}, t.err};
  auto hd = HandleFor(core_, *t.conn);
  if (hd.err) return {{}, hd.err};
  auto r = detail::RunExec(*t.conn, hd.h, true, core_->sql, p, want_insert_id, t.mysql);
  detail::Done(hd);
  return r;
}

namespace {
Result<std::unique_ptr<Cursor>> StartStmtQuery(const std::shared_ptr<StmtCore>& s, const Params& p) {
  auto t = Locate(s);
  if (t.err) return {nullptr, t.err};
  auto hd = HandleFor(s, *t.conn);
  if (hd.err) return {nullptr, hd.err};
  auto cur = std::make_unique<Cursor>();
  detail::Conn& conn = *t.conn;
  cur->lease = std::move(t.lease);
  if (t.tx) {
    cur->tx = t.tx;
    t.tx->cursors.push_back(cur.get());
  }
  return detail::StartQuery(std::move(cur), conn, hd, s->sql, p, t.mysql);
}
}  // namespace

Result<Rows> Stmt::QueryP(const Params& p) {
  auto r = StartStmtQuery(core_, p);
  if (r.err) return {Rows(), r.err};
  return {Rows(std::move(r.value)), nullptr};
}

// The row's values move out of the cursor rather than being copied.
Row Stmt::QueryRowP(const Params& p) { return detail::FirstRow(StartStmtQuery(core_, p)); }

// ---- Tx ----

Tx::Tx() = default;
Tx::Tx(std::shared_ptr<detail::TxCore> core) : core_(std::move(core)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&&) noexcept = default;
Tx::~Tx() = default;

bool Tx::Done() const { return !core_ || core_->done; }

error Tx::Commit() {
  if (Done()) return ErrTxDone();
  return core_->Finish(SQL_COMMIT);
}

error Tx::Rollback() {
  if (Done()) return ErrTxDone();
  return core_->Finish(SQL_ROLLBACK);
}

Result<ExecResult> Tx::ExecP(std::string_view sql, const Params& p, bool want_insert_id) {
  return ExecOn(sql, p, want_insert_id, false);
}

Result<ExecResult> Tx::ExecKeptP(std::string_view sql, const Params& p, bool want_insert_id) {
  return ExecOn(sql, p, want_insert_id, true);
}

Result<ExecResult> Tx::ExecOn(std::string_view sql, const Params& p, bool want_insert_id, bool kept) {
  if (Done()) return {{}, ErrTxDone()};
  auto& conn = *core_->lease.conn;
  auto hd = kept ? detail::KeptHandle(conn, sql) : detail::FreshHandle(conn);
  if (hd.err) return {{}, hd.err};
  auto r = detail::RunExec(conn, hd.h, hd.prepared, sql, p, want_insert_id, core_->mysql);
  detail::Done(hd);
  return r;
}

namespace {
Result<std::unique_ptr<Cursor>> StartTxQuery(const std::shared_ptr<TxCore>& tx, std::string_view sql,
                                             const Params& p) {
  if (!tx || tx->done) return {nullptr, ErrTxDone()};
  auto& conn = *tx->lease.conn;
  auto hd = detail::FreshHandle(conn);
  if (hd.err) return {nullptr, hd.err};
  auto cur = std::make_unique<Cursor>();
  cur->tx = tx;
  tx->cursors.push_back(cur.get());
  return detail::StartQuery(std::move(cur), conn, hd, sql, p, tx->mysql);
}
}  // namespace

Result<Rows> Tx::QueryP(std::string_view sql, const Params& p) {
  auto r = StartTxQuery(core_, sql, p);
  if (r.err) return {Rows(), r.err};
  return {Rows(std::move(r.value)), nullptr};
}

Row Tx::QueryRowP(std::string_view sql, const Params& p) { return detail::FirstRow(StartTxQuery(core_, sql, p)); }

Result<std::shared_ptr<Stmt>> Tx::Prepare(std::string_view sql) { return PrepareOn(sql, false); }

Result<std::shared_ptr<Stmt>> Tx::PrepareKept(std::string_view sql) { return PrepareOn(sql, true); }

Result<std::shared_ptr<Stmt>> Tx::PrepareOn(std::string_view sql, bool kept) {
  if (Done()) return {nullptr, ErrTxDone()};
  auto& conn = *core_->lease.conn;
  auto s = std::make_shared<StmtCore>();
  s->sql = std::string(sql);
  s->tx = core_;
  s->kept = kept;
  // Prepared now in either case, so a statement that cannot be prepared
  // fails here.
  auto hd = kept ? detail::KeptHandle(conn, s->sql) : detail::FreshHandle(conn);
  if (hd.err) return {nullptr, hd.err};
  if (kept) {
    detail::Done(hd);
  } else if (auto e = detail::PrepareOn(hd.h, s->sql)) {
    conn.Note(e);
    SQLFreeHandle(SQL_HANDLE_STMT, hd.h);
    return {nullptr, e};
  } else {
    s->own = hd.h;
  }
  core_->own.push_back(s);
  return {std::make_shared<Stmt>(std::move(s)), nullptr};
}

std::shared_ptr<Stmt> Tx::Use(const std::shared_ptr<Stmt>& pool_stmt) {
  auto s = std::make_shared<StmtCore>();
  s->sql = pool_stmt->core_->sql;
  s->tx = core_;
  // A statement prepared by a transaction is already bound to one.
  if (pool_stmt->core_->pool) {
    s->parent = pool_stmt->core_;
  } else {
    s->parent = pool_stmt->core_->parent;
    if (!s->parent) s->closed = true;
  }
  return std::make_shared<Stmt>(std::move(s));
}

}  // namespace tef::db
