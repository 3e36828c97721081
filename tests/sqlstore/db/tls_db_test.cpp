// The MySQL TLS profile against a MariaDB that speaks TLS. Needs the
// environment to name the server's CA and a client certificate
// (TEF_DB_TLS_CA, TEF_DB_TLS_CERT, TEF_DB_TLS_KEY; scripts/stack writes
// them); the server certificate must name TEF_DB_HOST.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/stack_env.h"
#include "sqlstore/support/db_env.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::tefsql {
namespace {

class TlsDB : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("db-tls");
    ca_ = testenv::Var("TEF_DB_TLS_CA").value();
    cert_ = testenv::Var("TEF_DB_TLS_CERT").value();
    key_ = testenv::Var("TEF_DB_TLS_KEY").value();
  }

  error InitWith(SqlDB& store, const std::string& ca) {
    auto env = sqltest::StackDB::FromEnv();
    SettingsProvider p = env.Provider();
    DBSecureInfo sec{"yes", ca, cert_, key_};
    p.GetDBSecureInfo = [sec] { return Result<DBSecureInfo>{sec, nullptr}; };
    store.SetSettingsProvider(p);
    store.SetJournalSteps({});
    return store.Init();
  }

  std::string ca_, cert_, key_;
};

TEST_F(TlsDB, ConnectsWithTheProfileAndRefusesAnUnknownServer) {
  SqlDB store;
  ASSERT_EQ(InitWith(store, ca_), nullptr);
  std::string version;
  ASSERT_EQ(store.DB()
                ->QueryRow("SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = "
                           "'Ssl_version'")
                .Scan(version),
            nullptr);
  EXPECT_TRUE(version == "TLSv1.2" || version == "TLSv1.3") << version;
  store.Fini();

  // Trusting another CA only: the server's certificate does not verify.
  auto dir = std::filesystem::temp_directory_path() / ("sqlcore-otherca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dir / "o.key").string() + " -out " +
                    (dir / "o.pem").string() + " -days 1 -subj /CN=other >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  SqlDB other;
  error err = InitWith(other, (dir / "o.pem").string());
  std::filesystem::remove_all(dir);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(ErrText(err).find("TLS"), std::string::npos) << ErrText(err);
  EXPECT_FALSE(other.IsOpen());
}

}  // namespace
}  // namespace tef::tefsql
