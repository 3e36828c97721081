/*
 * Follows a database address from the settings to an opened store: the form of the address picks
 * the dialect, the builders combine it with credentials, time limits and the secure flag into
 * connection settings, and Init uses them to connect. The first tests look only at the built
 * settings; those on TLSFiles make certificates with openssl and run Init against an address where
 * nothing answers, telling from the log which step failed. The "custom" TLS profile, the
 * environment variables and the FreeTDS configuration belong to the whole process, so a test that
 * needs one sets it up before the call that reads it.
 */
#include "sqlstore/tefsql/connstrings.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/free_port.h"
#include "common/log_capture.h"
#include "common/scoped_env.h"
#include "foundation/teferr/teferr.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::tefsql {
namespace {

// Takes the environment's settings and replaces only the extra connection parameter. The lambda
// holds its own copy of the text, since it is called after this function has returned; the null
// second member of Result means success.
SettingsProvider ProviderWith(std::string extra) {
  SettingsProvider p = EnvSettingsProvider();
  p.GetDBConnParam = [extra] { return Result<std::string>{extra, nullptr}; };
  return p;
}

TEST(Dialect, FollowsTheColonInTheAddress) {
  struct Case {
    std::string addr;
    DatastoreType want;
    std::string server;  // SQL Server: the host its connection text names
  };
  // db1:x is no IPv6 address, so its ':' decides for MySQL. fd00::1 is one, and inside the server=
  // form it stays with SQL Server; standing alone it lacks that form and counts as MySQL.
  const Case cases[] = {
      {"server=db1;port=1433", DatastoreMSSQL, "db1"},
      {"db1:3306", DatastoreMySQL, ""},
      {"server=db1:x;port=1433", DatastoreMySQL, ""},  // a ":" anywhere
      {"", DatastoreMSSQL, ""},
      // ... but the ':' of an IPv6 host in the SQL Server form
      {"server=fd00::1;port=1433", DatastoreMSSQL, "fd00::1"},
      {" Server =2001:db8::5;port=1433", DatastoreMSSQL, "2001:db8::5"},
      {"server=fe80::1%eth0;port=1433", DatastoreMSSQL, "fe80::1%eth0"},
      // blanks around the host, which the connection text leaves out too
      {"server= fd00::1;port=1433", DatastoreMSSQL, "fd00::1"},
      {"server=\tfd00::1 ; port= 1433", DatastoreMSSQL, "fd00::1"},
      {"server= db1 ;port=1433", DatastoreMSSQL, "db1"},
      {"fd00::1", DatastoreMySQL, ""},
      {"[fd00::1]:3306", DatastoreMySQL, ""},
  };
  for (const auto& [addr, want, server] : cases) {
    EXPECT_EQ(DialectOf(addr), want) << addr;
    // Only the credentials callback is set, so getDBInfo has to manage with that one alone.
    SettingsProvider p;
    p.GetDBCreds = [addr] { return Result<DBCreds>{DBCreds{addr, "u", Secret("p")}, nullptr}; };
    auto info = getDBInfo(p);
    ASSERT_EQ(info.err, nullptr);
    EXPECT_EQ(info.value.type, want);
    EXPECT_EQ(DriverName(want), want == DatastoreMSSQL ? "mssql" : "mysql");
    // An empty server marks the rows with no SQL Server host to compare: the MySQL addresses and
    // the empty address.
    if (!server.empty()) {
      auto s = getDBConnectionString(ProviderWith(""), PoolOptions{}, want, addr, "u", Secret("p"), "KELCore", "no");
      ASSERT_EQ(s.err, nullptr);
      EXPECT_EQ(s.value.Attr("Server"), server) << addr;
      EXPECT_EQ(s.value.Attr("Port"), "1433") << addr;
    }
  }
}

TEST(Dialect, ProviderFailureComesBackUnchanged) {
  auto cause = teferr::New(teferr::ErrInitDBFailed, "Failed to get DB details");
  SettingsProvider p;
  // The callback returns a usable address together with the error. The error wins, so x:1 must not
  // show up in the result.
  p.GetDBCreds = [cause] { return Result<DBCreds>{DBCreds{"x:1", "u", Secret("p")}, cause}; };
  auto info = getDBInfo(p);
  EXPECT_EQ(info.err, cause);
  EXPECT_EQ(info.value.type, DatastoreMySQL);
  EXPECT_TRUE(info.value.address.empty());
}

TEST(ConnectionText, MySQLBothLevels) {
  PoolOptions o;
  // The extra parameter must leave no trace in either MySQL text. This server-level text also
  // names no DATABASE, so it can be used before KELCore exists.
  auto srv = getConnectionString(ProviderWith(";ignored=1"), o, DatastoreMySQL, "db1:3307", "usr", Secret("pw"), "no");
  ASSERT_EQ(srv.err, nullptr);
  // The limits 5, 10 and 10 are the defaults of PoolOptions, as the test sets none itself.
  EXPECT_EQ(Render(srv.value),
            "DRIVER={MariaDB Unicode};SERVER={db1};PORT={3307};CHARSET={utf8mb4};CONN_TIMEOUT={5};READ_TIMEOUT={10};"
            "WRITE_TIMEOUT={10};UID={usr};PWD={pw}");
  auto dbs = getDBConnectionString(ProviderWith(";ignored=1"), o, DatastoreMySQL, "db1:3307", "usr", Secret("pw"),
                                   "KELCore", "no");
  ASSERT_EQ(dbs.err, nullptr);
  EXPECT_EQ(
      Render(dbs.value),
      "DRIVER={MariaDB Unicode};SERVER={db1};PORT={3307};DATABASE={KELCore};CHARSET={utf8mb4};CONN_TIMEOUT={5};"
      "READ_TIMEOUT={10};WRITE_TIMEOUT={10};UID={usr};PWD={pw}");
}

// Every connection carries the store's time limits, in whole seconds and
// never 0 (which the drivers read as no limit).
TEST(ConnectionText, TimeLimitsInBothDialects) {
  PoolOptions o;
  o.connect_timeout = std::chrono::seconds(2);
  o.read_timeout = std::chrono::seconds(3);
  // Zero is the edge case: it has to come out as WRITE_TIMEOUT 1, while 2 and 3 pass through
  // unchanged.
  o.write_timeout = std::chrono::seconds(0);
  for (bool with_db : {false, true}) {
    auto my = with_db ? getDBConnectionString(ProviderWith(""), o, DatastoreMySQL, "h:1", "u", Secret("p"), "KELCore",
                                              "no")
                      : getConnectionString(ProviderWith(""), o, DatastoreMySQL, "h:1", "u", Secret("p"), "no");
    ASSERT_EQ(my.err, nullptr);
    EXPECT_EQ(my.value.Attr("CONN_TIMEOUT"), "2");
    EXPECT_EQ(my.value.Attr("READ_TIMEOUT"), "3");
    EXPECT_EQ(my.value.Attr("WRITE_TIMEOUT"), "1");
    auto ms = with_db ? getDBConnectionString(ProviderWith(""), o, DatastoreMSSQL, "server=h;port=1", "u",
                                              Secret("p"), "KELCore", "no")
                      : getConnectionString(ProviderWith(""), o, DatastoreMSSQL, "server=h;port=1", "u", Secret("p"),
                                            "no");
    ASSERT_EQ(ms.err, nullptr);
    // For SQL Server the limits travel beside the attributes, as numbers in the settings. The
    // query limit is 3, the value of the read timeout, and not the 1 that MySQL gets for writes.
    EXPECT_EQ(ms.value.login_timeout_seconds, 2);
    EXPECT_EQ(ms.value.query_timeout_seconds, 3);
    EXPECT_EQ(ms.value.Attr("TDS_Version"), "7.4");
  }
}

TEST(ConnectionText, SQLServerBothLevelsWithExtraParameter) {
  PoolOptions o;
  auto srv = getConnectionString(ProviderWith(";ApplicationIntent=ReadOnly"), o, DatastoreMSSQL, "server=db1;port=1433",
                                 "sa", Secret("p;w}"), "no");
  ASSERT_EQ(srv.err, nullptr);
  // The password p;w} becomes {p;w}}}: its own brace doubled, then the closing one. The extra
  // parameter follows as it was given, with its own ';'.
  EXPECT_EQ(Render(srv.value),
            "DRIVER={FreeTDS};Server={db1};Port={1433};ClientCharset={UTF-8};TDS_Version={7.4};UID={sa};"
            "PWD={p;w}}};ApplicationIntent=ReadOnly");
  EXPECT_EQ(srv.value.login_timeout_seconds, 5);

  auto dbs = getDBConnectionString(ProviderWith(""), o, DatastoreMSSQL, "server=db1;port=1433", "sa", Secret("pw"),
                                   "KELCore", "yes");
  ASSERT_EQ(dbs.err, nullptr);
  EXPECT_EQ(Render(dbs.value),
            "DRIVER={FreeTDS};Server={db1};Port={1433};Database={KELCore};ClientCharset={UTF-8};"
            "TDS_Version={7.4};Encryption={require};UID={sa};PWD={pw}");
  EXPECT_EQ(dbs.value.login_timeout_seconds, 5);
  EXPECT_EQ(dbs.value.query_timeout_seconds, 10);
}

// Only the three lower-case letters turn TLS on.
TEST(ConnectionText, SecureFlagIsExactlyYes) {
  // The MySQL text takes its file paths from the registered profile, so this has to come before
  // the first build. The files need not exist, because building the text only passes the paths on.
  RegisterTLSConfig("custom", TLSProfile{"/ca.pem", "/c.pem", "/k.pem"});
  PoolOptions o;
  for (std::string flag : {"yes", "Yes", "YES", "true", "no", ""}) {
    bool on = flag == "yes";
    auto my = getDBConnectionString(ProviderWith(""), o, DatastoreMySQL, "h:1", "u", Secret("p"), "KELCore", flag);
    ASSERT_EQ(my.err, nullptr);
    // Comparing with on checks both directions: the attribute must be there for "yes" and must be
    // missing for the other five flags.
    EXPECT_EQ(my.value.Attr("SSLCA") == "/ca.pem", on) << flag;
    EXPECT_EQ(my.value.Attr("SSLVERIFY") == "1", on) << flag;
    auto ms = getDBConnectionString(ProviderWith(""), o, DatastoreMSSQL, "server=h;port=1", "u", Secret("p"), "KELCore",
                                    flag);
    ASSERT_EQ(ms.err, nullptr);
    EXPECT_EQ(ms.value.Attr("Encryption") == "require", on) << flag;
  }
}

TEST(ConnectionText, ConnParamFailureIsReturnedAndLogged) {
  // Has to exist before the failing calls, since the last check searches what they log.
  testlog::LogCapture logs;
  auto cause = Errorf("zk down");
  SettingsProvider p = EnvSettingsProvider();
  p.GetDBConnParam = [cause] { return Result<std::string>{"", cause}; };
  PoolOptions o;
  auto r = getConnectionString(p, o, DatastoreMSSQL, "server=a;port=1", "u", Secret("secretpw"), "no");
  EXPECT_EQ(r.err, cause);
  // MySQL leaves the parameter out of its text but still asks for it, so a failed lookup stops
  // this dialect too.
  auto r2 = getDBConnectionString(p, o, DatastoreMySQL, "a:1", "u", Secret("secretpw"), "KELCore", "no");
  EXPECT_EQ(r2.err, cause);
  EXPECT_NE(logs.All().find("Error while getting database conn param: zk down"), std::string::npos) << logs.All();
}

TEST(CreateDatabase, BothDialects) {
  EXPECT_EQ(getCreateDBQuery(DatastoreMySQL, "KELCore"), "CREATE DATABASE IF NOT EXISTS KELCore");
  // SQL Server has no IF NOT EXISTS clause for CREATE DATABASE, so a look into sys.databases
  // guards the statement, and running it again on an existing database does nothing. The name
  // appears twice, as a string to compare and as a bracketed identifier.
  EXPECT_EQ(getCreateDBQuery(DatastoreMSSQL, "KELCore"),
            "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'KELCore') BEGIN CREATE DATABASE [KELCore] END");
}

TEST(HostSwitch, ReplacesTheHostAndDropsExtraPieces) {
  EXPECT_EQ(switchHostNameWithIp("127.0.0.1:3306", DatastoreMySQL), "127.0.0.1:3306");
  // Only the server and port pieces are written back, so database=x is lost.
  EXPECT_EQ(switchHostNameWithIp("server=127.0.0.1;port=1433;database=x", DatastoreMSSQL),
            "server=127.0.0.1;port=1433");
  auto local = switchHostNameWithIp("localhost:3306", DatastoreMySQL);
  // localhost may resolve to either address family. The IPv6 result needs brackets to keep its own
  // colons apart from the port's.
  EXPECT_TRUE(local == "127.0.0.1:3306" || local == "[::1]:3306") << local;
}

// MySQL addresses split at the last ":", and an IPv6 host is written in
// brackets, so the port never runs into the address.
TEST(HostSwitch, IPv6AddressesAreBracketedAndSplitAtTheLastColon) {
  struct Case {
    std::string address, host, port;
  };
  // Cutting fd00::1 at its last ':' would leave fd00:, which is no address, so the whole text is
  // the host. Cutting fd00::1:5 leaves fd00::1, which is one, so 5 is the port. beef is not a
  // number and therefore stays part of the host.
  const Case split[] = {
      {"db1:3306", "db1", "3306"},
      {"10.0.0.7:3307", "10.0.0.7", "3307"},
      {"[2001:db8::5]:3306", "2001:db8::5", "3306"},
      {"2001:db8::5:3306", "2001:db8::5", "3306"},
      {"[::1]:1", "::1", "1"},
      {"[::1]", "::1", ""},
      {"db1:", "db1", ""},
      {"db1", "db1", ""},
      {"fe80::1%eth0:3306", "fe80::1%eth0", "3306"},
      {"::ffff:10.0.0.1:3306", "::ffff:10.0.0.1", "3306"},
      // A last group of digits reads as the port; brackets say otherwise.
      {"fd00::1:5", "fd00::1", "5"},
      {"[fd00::1:5]", "fd00::1:5", ""},
      {"[fd00::1:5]:3306", "fd00::1:5", "3306"},
      // Without brackets and without a port: the whole address is the host.
      {"fd00::1", "fd00::1", ""},
      {"2001:db8::5", "2001:db8::5", ""},
      {"fe80::1%eth0", "fe80::1%eth0", ""},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", ""},
      {"2001:db8::5:0", "2001:db8::5:0", ""},  // no port 0
      {"fd00::1:beef", "fd00::1:beef", ""},
  };
  for (const auto& c : split) {
    auto hp = SplitHostPort(c.address);
    EXPECT_EQ(hp.host, c.host) << c.address;
    EXPECT_EQ(hp.port, c.port) << c.address;
    // What the driver is given.
    auto s = getDBConnectionString(ProviderWith(""), PoolOptions{}, DatastoreMySQL, c.address, "u", Secret("p"),
                                   "KELCore", "no");
    ASSERT_EQ(s.err, nullptr);
    // SERVER and PORT are separate attributes, so the host goes in without brackets and an address
    // without a port leaves PORT empty.
    EXPECT_EQ(s.value.Attr("SERVER"), c.host) << c.address;
    EXPECT_EQ(s.value.Attr("PORT"), c.port) << c.address;
  }
  EXPECT_EQ(JoinHostPort("2001:db8::5", "3306"), "[2001:db8::5]:3306");
  EXPECT_EQ(JoinHostPort("10.0.0.7", "3306"), "10.0.0.7:3306");

  // Literal addresses resolve to themselves.
  EXPECT_EQ(switchHostNameWithIp("[::1]:3306", DatastoreMySQL), "[::1]:3306");
  // The unbracketed text is a valid IPv6 address in itself, but it is read as ::1 with port 3306;
  // the result comes back in brackets and no longer has two readings.
  EXPECT_EQ(switchHostNameWithIp("::1:3306", DatastoreMySQL), "[::1]:3306");
  EXPECT_EQ(switchHostNameWithIp("[2001:db8::5]:3306", DatastoreMySQL), "[2001:db8::5]:3306");
  // SQL Server names the port apart: no brackets there.
  EXPECT_EQ(switchHostNameWithIp("server=::1;port=1433", DatastoreMSSQL), "server=::1;port=1433");

  ::setenv("CONNECT_DB_USING_IP", "yes", 1);
  // The variable is read while the settings are built, so it is set just around this call. It is
  // cleared before the first ASSERT, because a failing ASSERT leaves the test at once and would
  // keep it set for later ones.
  auto my = getDBConnectionString(ProviderWith(""), PoolOptions{}, DatastoreMySQL, "[2001:db8::5]:3306", "u",
                                  Secret("p"), "KELCore", "no");
  ::unsetenv("CONNECT_DB_USING_IP");
  ASSERT_EQ(my.err, nullptr);
  EXPECT_EQ(my.value.Attr("SERVER"), "2001:db8::5");
  EXPECT_EQ(my.value.Attr("PORT"), "3306");
}

TEST(HostSwitch, FailedLookupKeepsTheAddressAndLogs) {
  testlog::LogCapture logs;
  // The .invalid domain is reserved and never resolves, so the lookup fails on any machine that
  // follows the standard.
  EXPECT_EQ(switchHostNameWithIp("no-such-host.invalid:3306", DatastoreMySQL), "no-such-host.invalid:3306");
  EXPECT_EQ(switchHostNameWithIp("server=no-such-host.invalid;port=1", DatastoreMSSQL),
            "server=no-such-host.invalid;port=1");
  // There is no server= piece to replace here, so the text comes back as it is.
  EXPECT_EQ(switchHostNameWithIp("garbage", DatastoreMSSQL), "garbage");
  EXPECT_NE(logs.All().find("no-such-host.invalid"), std::string::npos);
}

TEST(HostSwitch, AppliesToBothTextsWhenAskedFor) {
  ::setenv("CONNECT_DB_USING_IP", "yes", 1);
  PoolOptions o;
  auto ms = getDBConnectionString(ProviderWith(""), o, DatastoreMSSQL, "server=127.0.0.1;port=1433;x=y", "u",
                                  Secret("p"), "KELCore", "no");
  auto my = getConnectionString(ProviderWith(""), o, DatastoreMySQL, "127.0.0.1:3306", "u", Secret("p"), "no");
  ::setenv("CONNECT_DB_USING_IP", "Yes", 1);
  // "Yes" leaves the switch off, so this build keeps x=y.
  auto ms_off = getDBConnectionString(ProviderWith(""), o, DatastoreMSSQL, "server=127.0.0.1;port=1433;x=y", "u",
                                      Secret("p"), "KELCore", "no");
  ::unsetenv("CONNECT_DB_USING_IP");
  EXPECT_EQ(ms.value.Attr("x"), "");  // the third piece is gone
  EXPECT_EQ(ms.value.Attr("Port"), "1433");
  EXPECT_EQ(my.value.Attr("SERVER"), "127.0.0.1");
  EXPECT_EQ(ms_off.value.Attr("x"), "y");
}

// ---- the MySQL TLS profile and Init's early failures ----

class TLSFiles : public ::testing::Test {
 protected:
  // Runs once for the suite, and the tests only read the files it makes. The process id in the
  // folder name keeps runs at the same time apart.
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("sqlcore-tls-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    std::string d = dir_->string();
    // The three pairs are self-signed. other.key is a valid key that does not belong to
    // client.pem, which gives the mismatch case, and other.pem serves as a second CA file.
    std::string cmd = "cd " + d +
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=ca"
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout client.key -out client.pem -days 1"
                      " -subj /CN=client"
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 1"
                      " -subj /CN=other";
    // Because && joins the commands, the status is zero only if cd and all three openssl calls
    // succeed; otherwise SetUp fails the tests with a plain message.
    ok_ = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
    // Readable and framed like PEM but without a certificate, so it passes the reading step and
    // fails the one after it.
    std::ofstream(*dir_ / "nocert.pem") << "-----BEGIN NOTHING-----\nabc\n-----END NOTHING-----\n";
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(ok_) << "openssl could not make the test certificates"; }

  // Builds the path without looking for the file, so it also serves for names that are meant to be
  // missing.
  static std::string P(const char* f) { return (*dir_ / f).string(); }

  // A port nothing listens on: any attempt to connect is refused.
  static std::string DeadAddress() { return "127.0.0.1:" + std::to_string(testnet::FreeLoopbackPort()); }

  // Keeps one store at a time: each call deletes the one before, so a reference from an earlier
  // call must not be used after the next. The callbacks hold copies of their values because they
  // are called after this function has returned.
  static SqlDB& Store(std::string address, DBSecureInfo sec, std::string password = "s3cr3t;}pw") {
    static SqlDB* db = nullptr;
    delete db;
    db = new SqlDB();
    SettingsProvider p;
    p.GetDBCreds = [address, password] { return Result<DBCreds>{DBCreds{address, "root", Secret(password)}, nullptr}; };
    p.GetDBSecureInfo = [sec] { return Result<DBSecureInfo>{sec, nullptr}; };
    db->SetSettingsProvider(p);
    db->SetJournalSteps({});
    return *db;
  }

  // Made in SetUpTestSuite and freed in TearDownTestSuite. P follows this pointer, so it works
  // only between the two.
  static std::filesystem::path* dir_;
  static bool ok_;
};
std::filesystem::path* TLSFiles::dir_ = nullptr;
bool TLSFiles::ok_ = false;

TEST_F(TLSFiles, GoodFilesRegisterTheProfile) {
  ASSERT_EQ(MakeMySQLTLSProfile(DBSecureInfo{"yes", P("ca.pem"), P("client.pem"), P("client.key")}), nullptr);
  TLSProfile got;
  // "custom" is the fixed name under which the profile is filed, the same one under which the text
  // builder finds it when the secure flag is "yes".
  ASSERT_TRUE(LookupTLSConfig("custom", got));
  EXPECT_EQ(got.ca_file, P("ca.pem"));
  // A second registration replaces the first.
  ASSERT_EQ(MakeMySQLTLSProfile(DBSecureInfo{"yes", P("other.pem"), P("client.pem"), P("client.key")}), nullptr);
  ASSERT_TRUE(LookupTLSConfig("custom", got));
  EXPECT_EQ(got.ca_file, P("other.pem"));
}

// Each bad file stops Init before any connection: the error is the file's,
// not a refused connection to the dead address.
TEST_F(TLSFiles, BadFilesFailInitBeforeConnecting) {
  struct Case {
    DBSecureInfo sec;
    std::string log;
  };
  // The CA file is read first, then searched for certificates, and the client pair is loaded last.
  // Every row has the steps before its own in order, so the log line tells which step stopped
  // Init. With all three paths empty it is the CA that gets reported. client.pem with other.key
  // fails although both files can be read, since the two do not match.
  const Case cases[] = {
      {{"yes", P("missing.pem"), P("client.pem"), P("client.key")}, "Unable to read Database CA cert - err:"},
      {{"yes", P("nocert.pem"), P("client.pem"), P("client.key")}, "Failed to Append certs from pem"},
      {{"yes", P("ca.pem"), P("client.pem"), P("other.key")}, "Unable to Load DB client cert and client key - err:"},
      {{"yes", P("ca.pem"), P("client.pem"), P("missing.key")}, "Unable to Load DB client cert and client key - err:"},
      // Settings left empty name what is missing.
      {{"yes", "", "", ""}, "Unable to read Database CA cert - err:no database client CA file is set"},
      {{"yes", P("ca.pem"), "", P("client.key")},
       "Unable to Load DB client cert and client key - err:no database client certificate file is set"},
      {{"yes", P("ca.pem"), P("client.pem"), ""},
       "Unable to Load DB client cert and client key - err:no database client key file is set"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row, so that a line logged by an earlier row cannot satisfy the
    // check.
    testlog::LogCapture logs;
    auto& store = Store(DeadAddress(), c.sec);
    error err = store.Init();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(ErrText(err).find("Can't connect"), std::string::npos) << ErrText(err);
    std::string text = logs.All();
    EXPECT_NE(text.find(c.log), std::string::npos) << text;
    // A refused connection shows as a failed create statement, so the absence of this line proves
    // that Init stopped earlier.
    EXPECT_EQ(text.find("Unable to create Database"), std::string::npos) << text;
    EXPECT_FALSE(store.IsOpen());
  }
}

// "Yes" is not "yes": no profile is made and Init goes on to connect.
TEST_F(TLSFiles, OtherSecureFlagsTakeNoProfile) {
  testlog::LogCapture logs;
  // The missing CA file acts as a probe: had Init tried to make a profile, it would have logged
  // that it could not read the file.
  auto& store = Store(DeadAddress(), DBSecureInfo{"Yes", P("missing.pem"), "", ""});
  ASSERT_NE(store.Init(), nullptr);
  std::string text = logs.All();
  EXPECT_EQ(text.find("Unable to read Database CA cert"), std::string::npos) << text;
  EXPECT_NE(text.find("Unable to create Database KELCore"), std::string::npos) << text;
}

// SQL Server reads none of the files, also when its host is an IPv6
// address (whose ':' does not make the address MySQL).
TEST_F(TLSFiles, SQLServerNeedsNoClientFiles) {
  for (const char* addr : {"server=127.0.0.1;port=1", "server=::1;port=1"}) {
    SCOPED_TRACE(addr);
    testlog::LogCapture logs;
    auto& store = Store(addr, DBSecureInfo{"yes", P("missing.pem"), "", ""});
    // Init fails here in any case. What counts is the dialect it settled on and that missing.pem
    // caused no complaint.
    ASSERT_NE(store.Init(), nullptr);
    EXPECT_EQ(store.DbType(), DatastoreMSSQL);
    EXPECT_EQ(logs.All().find("Unable to read Database CA cert"), std::string::npos) << logs.All();
  }
}

// With the secure flag FreeTDS gets a configuration of the process's own that
// names the roots and asks for the host-name check; without it, none.
TEST_F(TLSFiles, SQLServerCertificateCheckGoesThroughFreeTDSConfig) {
  EXPECT_EQ(FreeTDSConfigText({true, "/roots.pem"}),
            "# The data service's own FreeTDS settings for its SQL Server connections.\n[global]\n"
            "\tca file = /roots.pem\n\tcheck certificate hostname = yes\n");
  // Without the flag the roots path is ignored, and only the header and an empty [global] section
  // remain.
  EXPECT_EQ(FreeTDSConfigText({false, "/roots.pem"}),
            "# The data service's own FreeTDS settings for its SQL Server connections.\n[global]\n");

  // Points the roots at the suite's own CA, so the outcome does not depend on the certificates
  // installed on the machine.
  testenv::ScopedEnv roots("SSL_CERT_FILE", P("ca.pem").c_str());
  EXPECT_EQ(SystemRootsFile(), P("ca.pem"));
  // A file that cannot be opened reads as empty text. That never equals an expected text, since
  // even the form without the check has its header.
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_EQ(MakeFreeTDSConfig("yes"), nullptr);
  const std::string path = FreeTDSConfigPath();
  ASSERT_FALSE(path.empty());
  // FreeTDS looks for its configuration in the file named by FREETDSCONF, so the settings take
  // effect only if this variable holds the same path.
  ASSERT_NE(std::getenv("FREETDSCONF"), nullptr);
  EXPECT_EQ(std::string(std::getenv("FREETDSCONF")), path);
  EXPECT_EQ(read(path), FreeTDSConfigText({true, P("ca.pem")}));
  namespace fs = std::filesystem;
  // Modes 0600 for the file and 0700 for its folder: both are open to the owner alone.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(path).parent_path()).permissions(), fs::perms::owner_all);

  // A later Init without the flag drops the check; the same file is used.
  ASSERT_EQ(MakeFreeTDSConfig("Yes"), nullptr);
  // The path has to stay the same because FREETDSCONF already names it; only the content changes.
  EXPECT_EQ(FreeTDSConfigPath(), path);
  EXPECT_EQ(read(path), FreeTDSConfigText({false, ""}));

  // Roots that cannot be read, or hold no certificate, refuse the secure
  // connection before anything is opened; the file keeps its last text.
  for (const char* bad : {"missing.pem", "nocert.pem"}) {
    testenv::ScopedEnv none("SSL_CERT_FILE", P(bad).c_str());
    testlog::LogCapture logs;
    EXPECT_NE(MakeFreeTDSConfig("yes"), nullptr) << bad;
    // Still the text of the last successful call, so the roots must be checked before the file is
    // rewritten.
    EXPECT_EQ(read(path), FreeTDSConfigText({false, ""}));
    // The same refusal seen through Init. The client files may stay empty, since SQL Server does
    // not read them.
    auto& store = Store("server=127.0.0.1;port=1", DBSecureInfo{"yes", "", "", ""});
    ASSERT_NE(store.Init(), nullptr);
    std::string text = logs.All();
    EXPECT_NE(text.find("Unable to read Database CA cert - err:"), std::string::npos) << text;
    EXPECT_EQ(text.find("Unable to create Database"), std::string::npos) << text;
  }
}

// An unreachable server first shows as the failed create statement, and
// neither the error nor the log carries the password.
TEST_F(TLSFiles, UnreachableServerFailsAtCreateWithoutThePassword) {
  testlog::LogCapture logs;
  auto& store = Store(DeadAddress(), DBSecureInfo{}, "Sup3r;S3cret}");
  error err = store.Init();
  ASSERT_NE(err, nullptr);
  std::string text = logs.All();
  EXPECT_NE(text.find("Unable to create Database KELCore"), std::string::npos) << text;
  // Looks only for the part of the password before its first ';', so a message that cuts the text
  // at that point is caught as well.
  EXPECT_EQ(text.find("Sup3r"), std::string::npos) << text;
  EXPECT_EQ(ErrText(err).find("Sup3r"), std::string::npos) << ErrText(err);
  EXPECT_FALSE(store.IsOpen());
  store.Fini();  // after a failed Init: nothing to close, no failure
}


// The configuration's private folder goes when the process ends, so that
// every start does not leave one in TMPDIR. The test runs itself in a child
// process with a TMPDIR of its own and looks at that folder afterwards.
TEST(FreeTDSConfigFolder, GoesWithTheProcess) {
  // Parent and child run this same test body, and the variable tells them apart. The child makes
  // the configuration, sees that it exists and returns, leaving the removal to the normal end of
  // its process.
  if (std::getenv("TEF_TDS_CHILD") != nullptr) {
    ASSERT_EQ(MakeFreeTDSConfig("no"), nullptr);
    ASSERT_TRUE(std::filesystem::exists(FreeTDSConfigPath()));
    return;
  }
  namespace fs = std::filesystem;
  const fs::path tmp = fs::temp_directory_path() / ("tef-tds-test." + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left; create_directory returns false
  // for a folder that already exists.
  fs::remove_all(tmp);
  ASSERT_TRUE(fs::create_directory(tmp));
  const std::string tmpdir = "TMPDIR=" + tmp.string();
  std::vector<std::string> env = {"TEF_TDS_CHILD=1", tmpdir};
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited TMPDIR is dropped so that the child sees only the new one. GTEST_ variables
    // are dropped because some, such as GTEST_TOTAL_SHARDS, could keep the child from running the
    // test at all.
    if (std::strncmp(*e, "TMPDIR=", 7) != 0 && std::strncmp(*e, "GTEST_", 6) != 0) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  // The pointers reach into the strings of env, so they are taken only once env has stopped
  // growing; a later emplace_back could move the strings. The null pointer after the loop ends the
  // list for posix_spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // On Linux this link names the running program, whatever the current folder or the name it was
  // started by.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=FreeTDSConfigFolder.GoesWithTheProcess";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  // Waiting comes before the listing, so the child's clean-up at exit is over when the folder is
  // looked at.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WIFEXITED rules out a child ended by a signal, whose status holds no exit code.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's test failed: " << status;
  std::vector<std::string> left;
  // The names are collected first and the folder is removed before the check, so a failure leaves
  // nothing behind either.
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().string());
  fs::remove_all(tmp);
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(left.empty()) << "left in TMPDIR: " << left.front();
}

}  // namespace
}  // namespace tef::tefsql
