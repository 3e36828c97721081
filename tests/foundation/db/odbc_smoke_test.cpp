// The local MariaDB through unixODBC and the "MariaDB Unicode" driver, as the
// SQL store will use it.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <string>

#include "common/stack_env.h"

namespace {

// Brace-quoted connection string value: "}" doubles.
std::string Braced(const std::string& v) {
  // A value such as a;b}c comes out as {a;b}}c}, so neither the semicolon nor the brace in it can
  // end the attribute early.
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

// Reads only the first diagnostic record of the handle. It must run before another ODBC call on
// that handle, because each such call discards the earlier records. A message over 511 bytes is
// cut short, which still counts as success.
std::string Diag(SQLSMALLINT type, SQLHANDLE h) {
  SQLCHAR state[6] = {};
  SQLCHAR msg[512] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, state, &native, msg, sizeof msg, &len))) {
    return "(no diagnostics)";
  }
  return std::string(reinterpret_cast<char*>(state)) + ": " + reinterpret_cast<char*>(msg);
}

// ODBC takes text through non-const pointers. The result points into the string itself, so a
// temporary made from a literal lasts just to the end of the full expression, which covers the
// call it is passed to.
SQLCHAR* Sql(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

class OdbcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("db");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_)));
    // The version has to be set before a connection handle is allocated: the driver manager
    // refuses that allocation on an environment without one.
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_)));
  }

  void TearDown() override {
    // Children go before parents: statement, connection, environment. A connection handle cannot
    // be freed while still connected, hence the disconnect in between. The null checks cover a
    // SetUp that stopped early or was skipped.
    if (stmt_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    if (connected_) SQLDisconnect(dbc_);
    if (dbc_ != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    if (env_ != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }

  static std::string ConnString(const std::string& password) {
    using tef::testenv::Var;
    return "DRIVER={MariaDB Unicode};SERVER=" + Braced(Var("TEF_DB_HOST").value()) +
           ";PORT=" + Braced(Var("TEF_DB_PORT").value()) +
           ";UID=" + Braced(Var("TEF_DB_USER").value()) + ";PWD=" + Braced(password) + ";";
  }

  SQLRETURN Connect(const std::string& password) {
    // The limit of 10 seconds travels in the pointer argument itself, and it has to be set before
    // connecting to have effect.
    SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(10), 0);
    const std::string conn = ConnString(password);
    SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, Sql(conn), SQL_NTS, nullptr, 0, nullptr,
                                    SQL_DRIVER_NOPROMPT);
    // TearDown relies on this flag, and a statement handle can exist only on an open connection.
    // The raw return code goes to the caller, since one test expects the failure.
    connected_ = SQL_SUCCEEDED(rc);
    if (connected_) SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt_);
    return rc;
  }

  void ConnectOrFail() {
    // A fatal assertion leaves only this helper, so tests wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_TRUE(SQL_SUCCEEDED(Connect(tef::testenv::Var("TEF_DB_PASS").value_or(""))))
        << Diag(SQL_HANDLE_DBC, dbc_);
  }

  std::string Column(SQLUSMALLINT col) {
    char buf[256] = {};
    SQLLEN ind = 0;
    // Every column is fetched as text, whatever its SQL type, so numbers are compared as strings.
    // If the call fails, the test is marked failed and an empty string is returned.
    EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt_, col, SQL_C_CHAR, buf, sizeof buf, &ind)))
        << Diag(SQL_HANDLE_STMT, stmt_);
    return ind == SQL_NULL_DATA ? "<null>" : std::string(buf);
  }

  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  bool connected_ = false;
};

// The server runs with the settings the store relies on: UTF-8 text and
// UTC timestamps.
TEST_F(OdbcTest, ServerVersionAndSettings) {
  ASSERT_NO_FATAL_FAILURE(ConnectOrFail());
  ASSERT_TRUE(SQL_SUCCEEDED(
      SQLExecDirect(stmt_, Sql("SELECT VERSION(), @@character_set_server, @@time_zone"), SQL_NTS)))
      << Diag(SQL_HANDLE_STMT, stmt_);
  ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS);
  EXPECT_NE(Column(1).find("MariaDB"), std::string::npos);
  EXPECT_EQ(Column(2), "utf8mb4");
  EXPECT_EQ(Column(3), "+00:00");
}

// "?" parameters travel as data: a quote in one cannot end the literal.
TEST_F(OdbcTest, PreparedStatementBindsParameters) {
  ASSERT_NO_FATAL_FAILURE(ConnectOrFail());
  ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepare(stmt_, Sql("SELECT ? + 1, CONCAT('<', ?, '>')"), SQL_NTS)))
      << Diag(SQL_HANDLE_STMT, stmt_);

  // The parameters are bound by address: SQLExecute reads whatever these variables hold at that
  // moment, so they must outlive every execution.
  SQLBIGINT num = 0;
  char text[64] = {};
  SQLLEN num_len = 0;
  // The length is taken from the terminator, so each new text has to be terminated before the
  // statement runs.
  SQLLEN text_len = SQL_NTS;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                             &num, 0, &num_len)));
  ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(stmt_, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                             sizeof text, 0, text, sizeof text, &text_len)));

  // The statement runs twice with new values, as a cached one would.
  const struct {
    // The second case uses 2^53 + 1, which a double cannot hold, so the exact sum shows that the
    // number travels as a 64-bit integer.
    SQLBIGINT num;
    std::string text;
    std::string want_sum, want_text;
  } cases[] = {
      {41, "plain", "42", "<plain>"},
      {9007199254740993LL, "it's'); DROP TABLE x; --", "9007199254740994", "<it's'); DROP TABLE x; -->"},
  };
  for (const auto& c : cases) {
    num = c.num;
    // copy adds no terminator, so the next line writes it. A case's text may have at most 63 bytes
    // to fit.
    c.text.copy(text, sizeof text - 1);
    text[c.text.size()] = '\0';
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(stmt_))) << Diag(SQL_HANDLE_STMT, stmt_);
    ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS);
    EXPECT_EQ(Column(1), c.want_sum);
    EXPECT_EQ(Column(2), c.want_text);
    EXPECT_EQ(SQLFetch(stmt_), SQL_NO_DATA);
    // The cursor must be closed before the next SQLExecute, which otherwise fails with an invalid
    // cursor state.
    SQLCloseCursor(stmt_);
  }
}

// Logins are checked: a wrong password is refused.
TEST_F(OdbcTest, WrongPasswordIsRefused) {
  const std::string wrong = tef::testenv::Var("TEF_DB_PASS").value_or("") + "-wrong";
  EXPECT_FALSE(SQL_SUCCEEDED(Connect(wrong)));
  SQLCHAR state[6] = {};
  SQLCHAR msg[512] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_DBC, dbc_, 1, state, &native, msg, sizeof msg, &len)));
  // The server's own error number tells a refused login from a server that could not be reached.
  EXPECT_EQ(native, 1045) << msg;  // ER_ACCESS_DENIED_ERROR
}

}  // namespace
