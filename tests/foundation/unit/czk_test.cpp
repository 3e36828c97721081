/*
 * Exercises the configuration client without a live server: name lookup, the digest identity,
 * server parsing, TLS file choice, set-up failures and the loopback relay. The set-up tests stop
 * at a missing setting or at an address that cannot be parsed, so they wait at most for retry
 * pauses. Working directory and environment belong to the whole process, so scoped objects change
 * them for one test, and the set-up tests begin with internal::Reset. Both relay tests fork,
 * because they need a connection that another process really owns.
 */
#include "foundation/czk/czk.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/czk/internal.h"
#include "foundation/czk/relay.h"
#include "foundation/czk/tls.h"
#include "foundation/teferr/teferr.h"
#include "common/scoped_env.h"

namespace tef::czk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using testenv::ScopedEnv;

// A fresh directory that is the working directory for the test's life.
class TempCwd {
 public:
  TempCwd() {
    char tmpl[] = "/tmp/czk-unit-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array; dir_ keeps a copy because the array ends with the constructor.
    dir_ = mkdtemp(tmpl);
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  ~TempCwd() {
    // Leave the directory before deleting it. Otherwise the process would stand in a removed
    // directory, and later relative paths and current_path calls would fail.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_, old_;
};

// Makes missing parent directories first; a bare name such as "roots.pem" has no parent and skips
// that step. The temporary stream closes at the end of its statement, so the content is in the
// file when the caller goes on.
void WriteFile(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST(CzkParams, LookupIgnoresCaseAndGivesTheTableRow) {
  struct Case {
    std::string_view asked, name, def;
    bool found;
  };
  // A hit returns the table's own spelling, so "DB_CRED" gives "db_cred", while a default such as
  // "_CBV" keeps its case. The misses show that the whole name must match: a trailing blank, a
  // hyphen or one extra letter after "rsa" is enough to fail, and name and default then stay
  // empty.
  const Case cases[] = {
      {"DB_CRED", "db_cred", "", true},      {"loglevel", "loglevel", "error", true},
      {"CbvPrefix", "cbvprefix", "_CBV", true}, {"kafkasecuremode", "kafkasecuremode", "yes", true},
      {"throttleduration", "throttleduration", "60", true},
      {"db-cred", "", "", false},            {"", "", "", false},
      {"loglevel ", "", "", false},           {"rsax", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.asked));
    ParamLookup p = IsValidParamName(c.asked);
    EXPECT_EQ(p.found, c.found);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.defVal, c.def);
  }
  // This has to be an ASSERT: front() and back() on an empty table would be undefined behaviour.
  // The two checks after it also fix which rows come first and last.
  ASSERT_EQ(ConfigParams().size(), 26u);
  EXPECT_EQ(ConfigParams().front().name, "loglevel");
  EXPECT_EQ(ConfigParams().back().name, "rsa");
  EXPECT_EQ(ConfigParamPath("db_cred"), "/quillmarsh/kel/config/db_cred");
}

// The id is the user, a colon and the base64 form of the SHA-1 of "user:password"; 20 hash bytes
// become 28 characters, the last being "=". The final check gives its password a length of 3 to
// keep the NUL inside, since a hash that stopped there would see "a" both times.
TEST(CzkParams, DigestIdMatchesTheTreeScheme) {
  // Reference values made with: echo -n "user:password" | openssl sha1 -binary | base64
  EXPECT_EQ(internal::DigestId("super", tef::Secret("test")), "super:D/InIHSb7yEEbrWz8b9l71RjZJU=");
  EXPECT_EQ(internal::DigestId("keluser", tef::Secret("s3cret")), "keluser:U/M75uz2tj3l/y+sCuAbxMatxv8=");
  // The password may hold any byte.
  EXPECT_NE(internal::DigestId("keluser", tef::Secret(std::string("a\0b", 3))),
            internal::DigestId("keluser", tef::Secret("a")));
}

TEST(CzkServers, SplitAndParse) {
  EXPECT_EQ(internal::SplitServers("zk1:2281,zk2:2282"), (std::vector<std::string>{"zk1:2281", "zk2:2282"}));
  EXPECT_EQ(internal::SplitServers("zk1:2281"), (std::vector<std::string>{"zk1:2281"}));
  // Empty items are dropped, so the doubled comma and the trailing one add no server.
  EXPECT_EQ(internal::SplitServers("a:1,,b:2,"), (std::vector<std::string>{"a:1", "b:2"}));

  struct Case {
    std::string_view in;
    bool ok;
    std::string_view host;
    std::uint16_t port;
  };
  // A missing port means 2181, but a colon with nothing after it is an error. Ports run from 1 to
  // 65535 and must be digits to the end, so "12ab" fails. An IPv6 host needs brackets, which the
  // result drops; in "::1:2281" nothing tells where the address ends.
  const Case cases[] = {
      {"127.0.0.1:2281", true, "127.0.0.1", 2281}, {"zk.example:1", true, "zk.example", 1},
      {"zk.example", true, "zk.example", 2181},    {"[::1]:2281", true, "::1", 2281},
      {"[::1]", true, "::1", 2181},                {"host:", false, "", 0},
      {"host:0", false, "", 0},                    {"host:65536", false, "", 0},
      {"host:12ab", false, "", 0},                 {":2281", false, "", 0},
      {"::1:2281", false, "", 0},                  {"[::1]x", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto r = internal::ParseServer(c.in);
    EXPECT_EQ(r.err == nullptr, c.ok);
    if (c.ok && r.ok()) {
      EXPECT_EQ(r.value.host, c.host);
      EXPECT_EQ(r.value.port, c.port);
    }
  }
}

TEST(CzkTlsFiles, WorkingDirectoryFirstThenInstallDirectory) {
  TempCwd cwd;
  // The install tree lies inside the temporary directory, so one removal clears both. TEF_FS_ROOT
  // goes in front of /etc/opt/..., as the expected paths below show.
  const fs::path root = cwd.dir() / "root";
  ScopedEnv fsroot("TEF_FS_ROOT", root.c_str());

  // Neither: the working-directory paths (whose reading then fails).
  auto f = internal::ChooseTlsFiles();
  EXPECT_EQ(f.roots, "certs/rootCAs/SSCert.pem");
  EXPECT_EQ(f.cert, "certs/servercert.pem");
  EXPECT_EQ(f.key, "certs/serverkey.pem");

  // Each file is chosen on its own.
  WriteFile(root / "etc/opt/zorvex/kel/certs/rootCAs/SSCert.pem", "x");
  WriteFile(root / "etc/opt/zorvex/kel/certs/servercert.pem", "x");
  // The certificate now exists in both places and the working directory wins. The roots file is
  // found only in the install tree, and the key in neither, so the key keeps its working-directory
  // path.
  WriteFile("certs/servercert.pem", "x");
  f = internal::ChooseTlsFiles();
  EXPECT_EQ(f.roots, (root / "etc/opt/zorvex/kel/certs/rootCAs/SSCert.pem").string());
  EXPECT_EQ(f.cert, "certs/servercert.pem");
  EXPECT_EQ(f.key, "certs/serverkey.pem");

  // Only "does not exist" counts as absent.
  EXPECT_FALSE(internal::DoesFileExist("certs/nothing"));
  EXPECT_TRUE(internal::DoesFileExist("certs/servercert.pem/below"));  // ENOTDIR
}

TEST(CzkTlsFiles, UnusableFilesFailTheSettings) {
  TempCwd cwd;
  // None of the three files exists yet, and cert.pem and key.pem are not created later either.
  // Each error below is still about the roots, so InitTLS deals with those first.
  internal::TlsFiles files{"roots.pem", "cert.pem", "key.pem"};

  auto r = internal::InitTLS(files);
  ASSERT_NE(r.err, nullptr);
  EXPECT_THAT(r.err->Error(), HasSubstr("reading roots file roots.pem"));

  WriteFile("roots.pem", "");
  r = internal::InitTLS(files);
  ASSERT_NE(r.err, nullptr);
  EXPECT_THAT(r.err->Error(), HasSubstr("holds no certificate"));

  // Proper PEM markers around a body that does not decode end in the same error as the empty file:
  // what counts is whether a certificate came out.
  WriteFile("roots.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  r = internal::InitTLS(files);
  ASSERT_NE(r.err, nullptr);
  EXPECT_THAT(r.err->Error(), HasSubstr("holds no certificate"));
}

TEST(CzkSetUp, MissingSettingsFailAtOnce) {
  internal::Reset();
  {
    ScopedEnv uri("ZK_URI", nullptr);
    auto start = std::chrono::steady_clock::now();
    tef::error err = InitCZK();
    ASSERT_NE(err, nullptr);
    auto coded = teferr::AsCoded(err);
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->Code(), teferr::ErrConfigReadFailed);
    EXPECT_EQ(coded->Message(), "Invalid ZK details");
    // A retry pause lasts 3 seconds by default, so ending within 1 second shows that a missing
    // setting is not retried.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // Every operation needs the connection first.
    EXPECT_EQ(GetConfigParam("loglevel").err->Error(), err->Error());
    // Even the name "nosuch" gets the set-up error, so set-up comes before any complaint about the
    // name.
    EXPECT_EQ(GetConfigParam("nosuch").err->Error(), err->Error());
    EXPECT_EQ(SetConfigParam("loglevel", "info")->Error(), err->Error());
    EXPECT_EQ(GetServerKeyConfig("id").err->Error(), err->Error());
    EXPECT_EQ(GetLogLevelW().err->Error(), err->Error());
  }
  {
    // No built-in password: without the setting nothing is attempted.
    ScopedEnv uri("ZK_URI", "127.0.0.1:1");
    ScopedEnv pass("ZK_PASS", "");
    auto start = std::chrono::steady_clock::now();
    tef::error err = InitCZK();
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err->Error(), HasSubstr("ZK_PASS"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
}

// The one test that waits the real pauses: three failed attempts, each
// followed by a 3-second pause.
TEST(CzkSetUp, ThreeFailedAttemptsTakeNineSeconds) {
  internal::Reset();
  internal::SetTiming(internal::Timing{});
  // The port is not a number, so each attempt fails while parsing and the measured time is almost
  // wholly pauses.
  ScopedEnv uri("ZK_URI", "127.0.0.1:notaport");
  ScopedEnv pass("ZK_PASS", "unit-test-password");
  auto start = std::chrono::steady_clock::now();
  tef::error err = InitCZK();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Error(), HasSubstr("invalid ZK server address"));
  EXPECT_THAT(err->Error(), Not(HasSubstr("unit-test-password")));
  // The last failure is followed by a pause too: 3 times 3 seconds is 9, where pausing just
  // between attempts would give 6. There is no upper bound, as a busy machine may take longer.
  EXPECT_GE(took, std::chrono::seconds(9));
}

// A socket opened by another process may not use the relay.
TEST(CzkRelay, OnlyThisProcessMayConnect) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  // sin_port stays 0, so bind picks a free port. getsockname then writes the real port into the
  // same struct, which both connects below use.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);

  // Our own connection.
  int own = socket(AF_INET, SOCK_STREAM, 0);
  // One thread can connect and then accept, because the kernel completes the connection in the
  // listen queue.
  ASSERT_EQ(connect(own, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int acc = accept(lfd, nullptr, nullptr);
  ASSERT_GE(acc, 0);
  EXPECT_TRUE(internal::IsOwnConnection(acc));
  close(acc);
  close(own);

  // A child's connection: the socket is made after the fork, so it is not ours.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child leaves through _exit, so it runs none of the test program's exit handlers and does
  // not flush output buffers copied from the parent. Status 2 means that it could not connect.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
    char c = 0;
    (void)!write(ready[1], &c, 1);
    (void)!read(s, &c, 1);  // until the parent closes
    _exit(0);
  }
  char c;
  // The byte arrives after the child's connect has succeeded. The child then blocks in read with
  // its socket open, so the owner still exists while IsOwnConnection looks for it.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  acc = accept(lfd, nullptr, nullptr);
  ASSERT_GE(acc, 0);
  EXPECT_FALSE(internal::IsOwnConnection(acc));
  // Closing this end releases the child from its read. It must come before waitpid, or parent and
  // child would wait for each other.
  close(acc);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  close(ready[1]);
  close(lfd);
}

// A refused local connection is closed before any dial happens.
TEST(CzkRelay, RefusedConnectionNeverDials) {
  auto stats = std::make_shared<internal::DialStats>();
  // The target is port 1 on loopback, where a listener is not expected, so a dial made by mistake
  // should show up in failures.
  auto r = internal::Relay::Start({"127.0.0.1", 1}, std::chrono::milliseconds(500), stats);
  ASSERT_TRUE(r.ok()) << ErrText(r.err);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(r.value->Port());

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // Just the forking thread exists in the child, so it keeps to plain system calls; a lock held by
  // another thread at the fork would stay locked here. Exit status 0 means end of stream, 3 a byte
  // or a read error, and 2 no connection.
  if (pid == 0) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
    char c;
    // The relay closes it without a byte.
    _exit(read(s, &c, 1) == 0 ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The child's exit shows that the relay has closed the connection, and the check relies on the
  // refusal being counted by then. The relay shares these counters, so they are read under the
  // mutex.
  std::lock_guard lk(stats->mu);
  EXPECT_EQ(stats->refused, 1);
  EXPECT_EQ(stats->failures, 0);
}

}  // namespace
}  // namespace tef::czk
