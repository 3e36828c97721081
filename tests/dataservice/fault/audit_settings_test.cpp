// tef-audit run without the settings it needs: before it contacts anything
// it names each one that is missing, and a database address it cannot use
// is reported with what was tried. No service is needed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "private_stack.h"

namespace tef::fault {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class AuditSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tef-audit-settings.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/work");
    fs::create_directories(dir_ + "/root");
    std::ofstream(dir_ + "/key", std::ios::binary) << std::string(32, '\x5a');
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The tool in an empty working folder, with only these settings.
  Ran Audit(std::map<std::string, std::string> env, std::vector<std::string> args = {}) {
    env["PATH"] = "/usr/bin:/bin";
    env["TEF_FS_ROOT"] = dir_ + "/root";
    env["TEF_DB_CONNECT_TIMEOUT"] = "3s";
    args.insert(args.begin(), TEF_AUDIT_EXE);
    return RunProgram(args, env, dir_ + "/work", 60s);
  }

  std::string dir_;
};

TEST_F(AuditSettings, EachMissingSettingIsNamedBeforeAnythingIsContacted) {
  const std::string keyFile = "--key-file";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool withKeyFile;
    std::vector<std::string> named;
  };
  std::vector<Case> cases = {
      {"nothing set",
       {},
       false,
       {"ZK_URI is not set and the working directory " + dir_ + "/work has no .creds/.encKELKey",
        "no RSA private key at " + dir_ + "/root/certs/eprivatekey.pem", "TEF_FS_ROOT is " + dir_ + "/root",
        "ZK_URI and DB_URI are not set: no database address"}},
      {"a tree without its password", {{"ZK_URI", "127.0.0.1:1"}}, true, {"ZK_PASS is not set"}},
      {"a server id without a tree",
       {{"UUID", "4d8b1c2e-0000-4000-8000-000000000001"}, {"DB_URI", "127.0.0.1:1"}, {"DB_USER", "u"}},
       true,
       {"UUID is set but ZK_URI is not"}},
      {"a database address without its user", {{"DB_URI", "127.0.0.1:1"}}, true, {"DB_USER is not set"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    if (c.withKeyFile) args = {keyFile, dir_ + "/key"};
    Ran r = Audit(c.env, args);
    EXPECT_EQ(r.status, 2) << r.output;
    for (const auto& want : c.named) EXPECT_NE(r.output.find(want), std::string::npos) << want << "\n" << r.output;
    // Named before anything was tried: no library error follows.
    EXPECT_EQ(r.output.find("Failed to"), std::string::npos) << r.output;
  }
}

// Without a port the address is taken for a SQL Server, as the service
// takes it; on a machine with only MariaDB that is a surprise the tool
// explains. The password never shows.
TEST_F(AuditSettings, AnAddressWithoutAPortIsReportedAsTriedForSqlServer) {
  Ran r = Audit({{"DB_URI", "no-such-host.invalid"}, {"DB_USER", "auditor"}, {"DB_PASS", "pw-9f2c-must-not-show"}},
                {"--key-file", dir_ + "/key"});
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("database no-such-host.invalid (from DB_URI)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("has no port, so it was taken for a SQL Server and tried through FreeTDS; a MySQL or "
                          "MariaDB address is host:port"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("pw-9f2c-must-not-show"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace tef::fault
