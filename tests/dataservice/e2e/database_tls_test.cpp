// The service's own database connection over TLS, set up as an operator
// does it: the tree's dbsecure and the paths of the client CA, certificate
// and key. The service logs in as a database user of the test's own, and the
// server's per-user statistics say how many of that user's sessions were
// encrypted.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/stack_env.h"
#include "foundation/czk/czk.h"
#include "harness.h"

namespace tef::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Var(const char* name) { return testenv::Var(name).value_or(""); }

// What the server counted for one user since it was created.
struct UserStats {
  int64_t connections = -1;  // logins that got through
  int64_t encrypted = -1;    // of those, over TLS
};

class DatabaseTlsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* s : {"db-tls", "zk", "kafka", "kafka-tls", "s3"}) TEF_REQUIRE_SERVICE(s);
    ASSERT_NO_THROW((void)TheWorld());
    // Per-user statistics: the count of a user's logins and of those over
    // TLS, kept by the server for every session, however short.
    ASSERT_EQ(Root()->QueryRow("SELECT @@global.userstat").Scan(userstat_), nullptr);
    ASSERT_EQ(Root()->Exec("SET GLOBAL userstat = 1").err, nullptr);
    for (const char* name : {"dbsecure", "dbclientca", "dbclientcert", "dbclientkey"}) {
      auto r = czk::GetConfigParam(name);
      ASSERT_EQ(r.err, nullptr) << name;
      saved_[name] = r.value;
    }
  }

  void TearDown() override {
    // The other services of the stack connect in plain again.
    for (const auto& [name, value] : saved_) {
      EXPECT_EQ(czk::SetConfigParam(name, value), nullptr) << name;
    }
    if (!user_.empty()) {
      EXPECT_EQ(Root()->Exec("DROP USER IF EXISTS '" + user_ + "'@'%'").err, nullptr);
    }
    if (userstat_ >= 0) {
      EXPECT_EQ(Root()->Exec("SET GLOBAL userstat = " + std::to_string(userstat_)).err, nullptr);
    }
  }

  static std::shared_ptr<db::DB> Root() { return TheWorld().sql->DB(); }

  // A database user for the service, made fresh per test so that its
  // statistics start at zero. `require` is the REQUIRE clause ("" for none).
  void MakeUser(const std::string& require) {
    const std::string tag = Sha256Hex(RandomBytes(16));
    user_ = "tef_tls_" + tag.substr(0, 12);
    password_ = tag.substr(12, 32);
    std::string create = "CREATE USER '" + user_ + "'@'%' IDENTIFIED BY '" + password_ + "'";
    if (!require.empty()) create += " REQUIRE " + require;
    ASSERT_EQ(Root()->Exec(create).err, nullptr);
    ASSERT_EQ(Root()->Exec("GRANT ALL PRIVILEGES ON KELCore.* TO '" + user_ + "'@'%'").err, nullptr);
  }

  UserStats Stats() const {
    UserStats s{0, 0};
    error err = Root()
                    ->QueryRow("SELECT TOTAL_CONNECTIONS, TOTAL_SSL_CONNECTIONS "
                               "FROM information_schema.USER_STATISTICS WHERE USER = ?",
                               user_)
                    .Scan(s.connections, s.encrypted);
    if (err && !db::IsNoRows(err)) {
      ADD_FAILURE() << "user statistics: " << ErrText(err);
      return UserStats{};
    }
    return s;  // no row: the user never logged in
  }

  // The tree's database TLS settings, as an operator writes them.
  void SetTree(const std::string& secure, const std::string& ca, const std::string& cert, const std::string& key) {
    const std::pair<const char*, std::string> values[] = {
        {"dbsecure", secure}, {"dbclientca", ca}, {"dbclientcert", cert}, {"dbclientkey", key}};
    for (const auto& [name, value] : values) {
      ASSERT_EQ(czk::SetConfigParam(name, value), nullptr) << name;
    }
  }

  ServiceOptions AsUser() const {
    ServiceOptions o;
    o.env["DB_USER"] = user_;
    o.env["DB_PASS"] = password_;
    return o;
  }

  static std::string Bearer() { return "Authorization: Bearer " + Token("server"); }

  // Uploads a chunk and reads it back through the service: both write and
  // read the journals.
  static void RoundTrip(Service& svc, uint32_t tier) {
    const std::string data = RandomBytes(70000);
    nlohmann::json up = {{"runid", 7}, {"tierid", tier}, {"checksum", Md5Base64(data)}};
    Reply r = Post(svc.Url("/api/v1/objects/upload_chunk"), {Bearer(), "TEF-Arg: " + up.dump()}, data);
    ASSERT_EQ(r.status, 200) << r.err << r.body << "\n" << svc.Log();
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("chunkid")) << r.body;
    nlohmann::json down = {{"chunkid", j["chunkid"]}};
    r = Post(svc.Url("/api/v1/objects/download_chunk"), {Bearer(), "TEF-Arg: " + down.dump()}, "");
    ASSERT_EQ(r.status, 200) << r.err << r.body << "\n" << svc.Log();
    EXPECT_TRUE(r.body == data) << "downloaded " << r.body.size() << " bytes that differ";
  }

  std::string user_, password_;
  int64_t userstat_ = -1;
  std::map<std::string, std::string> saved_;
};

// The server refuses this user any session without a verified client
// certificate, so a served round trip shows every session was encrypted; the
// statistics show the sessions were there, all over TLS. The re-opened store
// registers its TLS settings anew and stays encrypted.
TEST_F(DatabaseTlsE2E, ServesWithEverySessionEncrypted) {
  ASSERT_NO_FATAL_FAILURE(MakeUser("X509"));
  ASSERT_NO_FATAL_FAILURE(SetTree("yes", Var("TEF_DB_TLS_CA"), Var("TEF_DB_TLS_CERT"), Var("TEF_DB_TLS_KEY")));
  Service svc(AsUser());
  ASSERT_EQ(svc.Start(), "");
  ASSERT_NO_FATAL_FAILURE(RoundTrip(svc, TheWorld().plainTier));

  Reply reopen = Post(svc.Url("/api/v1/data/initdb"), {}, "");
  ASSERT_EQ(reopen.status, 200) << reopen.err << reopen.body << "\n" << svc.Log();
  ASSERT_NO_FATAL_FAILURE(RoundTrip(svc, TheWorld().encTier));

  // Stopped, so that every session has been counted.
  svc.Signal(SIGTERM);
  auto status = svc.WaitExit(60s);
  ASSERT_TRUE(status.has_value()) << "still running\n" << svc.Log();
  EXPECT_EQ(*status, 0) << svc.Log();

  const UserStats s = Stats();
  // At least the server-level and the database sessions of each opening.
  EXPECT_GE(s.connections, 4);
  EXPECT_EQ(s.encrypted, s.connections);
}

// Starts that must fail before any session of the service reaches the
// database. The user accepts plain sessions, so a start that fell back to
// plain would serve and show a session.
TEST_F(DatabaseTlsE2E, BadTLSSettingsFailTheStartWithoutAPlainSession) {
  ASSERT_NO_FATAL_FAILURE(MakeUser(""));
  const std::string ca = Var("TEF_DB_TLS_CA"), cert = Var("TEF_DB_TLS_CERT"), key = Var("TEF_DB_TLS_KEY");

  // A CA of its own that did not sign the server's certificate.
  const std::string other = TheWorld().dir + "/other-ca";
  fs::create_directories(other);
  ASSERT_NO_THROW(RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                           "-days", "1", "-subj", "/CN=not the stack's CA", "-keyout", other + "/ca.key", "-out",
                           other + "/ca.pem"}));

  const struct {
    const char* name;
    std::string ca, cert, key;
    const char* logged;  // the failure, as the log names it
  } cases[] = {
      {"a CA that did not sign the server", other + "/ca.pem", cert, key, "TLS/SSL error"},
      {"no files configured", "", "", "", "no database client CA file is set"},
      {"no client key", ca, cert, other + "/missing.key", "Unable to Load DB client cert and client key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(SetTree("yes", c.ca, c.cert, c.key));
    Service svc(AsUser());
    ASSERT_EQ(svc.Start(false), "");
    auto status = svc.WaitExit(60s);
    if (!status) {
      // Serving: the statistics below show whether it went on in plain.
      ADD_FAILURE() << "still running\n" << svc.Log();
      continue;
    }
    EXPECT_NE(*status, 0) << svc.Log();
    EXPECT_NE(svc.Log().find(c.logged), std::string::npos) << svc.Log();
    EXPECT_NE(svc.Log().find("Error initializing DB, exiting"), std::string::npos) << svc.Log();
  }
  EXPECT_EQ(Stats().connections, 0);
}

// Only the three letters "yes" turn TLS on: "Yes" connects in plain.
TEST_F(DatabaseTlsE2E, OtherSecureFlagsConnectInPlain) {
  ASSERT_NO_FATAL_FAILURE(MakeUser(""));
  ASSERT_NO_FATAL_FAILURE(SetTree("Yes", Var("TEF_DB_TLS_CA"), Var("TEF_DB_TLS_CERT"), Var("TEF_DB_TLS_KEY")));
  Service svc(AsUser());
  ASSERT_EQ(svc.Start(), "");
  ASSERT_NO_FATAL_FAILURE(RoundTrip(svc, TheWorld().plainTier));
  svc.Signal(SIGTERM);
  ASSERT_TRUE(svc.WaitExit(60s).has_value()) << "still running\n" << svc.Log();

  const UserStats s = Stats();
  EXPECT_GE(s.connections, 2);
  EXPECT_EQ(s.encrypted, 0);
}

}  // namespace
}  // namespace tef::e2e
