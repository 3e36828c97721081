// The tree client against the stack's ZooKeeper (TLS only, client
// certificates required). Each test works under a chroot of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <openssl/rand.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/stack_env.h"
#include "common/wait_for.h"
#include "foundation/clog/clog.h"
#include "foundation/clog/internal.h"
#include "foundation/czk/czk.h"
#include "foundation/czk/internal.h"
#include "foundation/czk/relay.h"
#include "foundation/teferr/teferr.h"

namespace tef::czk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs czk against a live ZooKeeper and checks what it did both through czk's own calls and
// through a second, plain C client. The CzkTree fixture gives each test a temporary working
// directory with certificates, a random password in ZK_PASS and a new chroot node. czk's state is
// shared by the whole process, so it is reset around each test. Raw paths need P() to add the
// chroot, while czk calls take none. The fixture's unauthenticated client shows what outsiders
// see, and Authed() looks past the digest rule. CzkLogLevel adds a memory file that catches log
// output.
std::string RandomHex(int bytes) {
  std::vector<unsigned char> b(static_cast<std::size_t>(bytes));
  RAND_bytes(b.data(), bytes);
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

using testenv::WaitFor;

// A plain tree client to look at (and meddle with) what czk does, through a
// relay of its own.
class RawClient {
 public:
  // Returns null when any step fails; the unique_ptr then destroys the half-built client, which
  // closes its handle. The object lives on the heap because the handle keeps its address as the
  // context for Watch, so it must not move.
  static std::unique_ptr<RawClient> Open(const internal::ServerAddr& server, const std::optional<std::string>& pass) {
    std::unique_ptr<RawClient> c(new RawClient);
    auto r = internal::Relay::Start(server, 5s, std::make_shared<internal::DialStats>());
    if (!r.ok()) return nullptr;
    c->relay_ = std::move(r.value);
    std::string host = "127.0.0.1:" + std::to_string(c->relay_->Port());
    c->zh_ = zookeeper_init2(host.c_str(), &RawClient::Watch, 10000, nullptr, c.get(), 0, [](const char*) {});
    if (c->zh_ == nullptr) return nullptr;
    {
      // Session events arrive on the C client's own thread. Waiting on the predicate also covers a
      // connection that was made before this lock was taken.
      std::unique_lock lk(c->mu_);
      if (!c->cv_.wait_for(lk, 15s, [&] { return c->state_ == ZOO_CONNECTED_STATE; })) return nullptr;
    }
    if (pass) {
      std::string cred = "keluser:" + *pass;
      // zoo_add_auth reports its result through a callback, so the promise carries the return code
      // back to this thread.
      struct W {
        std::promise<int> p;
      } w;
      auto fut = w.p.get_future();
      if (zoo_add_auth(c->zh_, "digest", cred.data(), static_cast<int>(cred.size()),
                       [](int rc, const void* d) { static_cast<W*>(const_cast<void*>(d))->p.set_value(rc); },
                       &w) != ZOK) {
        return nullptr;
      }
      if (fut.wait_for(10s) != std::future_status::ready || fut.get() != ZOK) return nullptr;
    }
    return c;
  }
  // The handle is closed in the body, while relay_, mu_ and cv_ still exist: the close goes out
  // through the relay, and Watch may still run until it is done.
  ~RawClient() {
    if (zh_ != nullptr) zookeeper_close(zh_);
  }

  // Reads at most 64 KiB; longer data is cut at the buffer's size. ZooKeeper reports length -1 for
  // a node without data, which becomes an empty string. On failure data is left as it was and st
  // is zeroed.
  int Get(const std::string& path, std::string* data = nullptr, Stat* st = nullptr) {
    std::string buf(1 << 16, '\0');
    int len = static_cast<int>(buf.size());
    Stat local{};
    int rc = zoo_get(zh_, path.c_str(), 0, buf.data(), &len, &local);
    if (rc == ZOK && data != nullptr) *data = buf.substr(0, len < 0 ? 0 : static_cast<std::size_t>(len));
    if (st != nullptr) *st = local;
    return rc;
  }
  // Makes a node open to everyone, unlike the ones czk makes. The parent has to exist already.
  int Create(const std::string& path, std::string_view data) {
    return zoo_create(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE,
                      ZOO_PERSISTENT, nullptr, 0);
  }
  // Version -1 matches any version, so this write succeeds whatever others wrote before, and it
  // still raises the node's version.
  int Set(const std::string& path, std::string_view data) {
    return zoo_set(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  }
  int Delete(const std::string& path) { return zoo_delete(zh_, path.c_str(), -1); }
  bool Exists(const std::string& path) {
    Stat st{};
    return zoo_exists(zh_, path.c_str(), 0, &st) == ZOK;
  }
  // A failed call gives an empty list, so an unreadable or absent node looks like a leaf to Walk
  // and DeleteTree.
  std::vector<std::string> Children(const std::string& path) {
    String_vector v{};
    std::vector<std::string> out;
    if (zoo_get_children(zh_, path.c_str(), 0, &v) == ZOK) {
      for (int i = 0; i < v.count; i++) out.emplace_back(v.data[i]);
      deallocate_String_vector(&v);
    }
    return out;
  }
  // Every node below path, as paths relative to it.
  void Walk(const std::string& path, const std::string& rel, std::set<std::string>& out) {
    // With rel empty at the start, a child a holding b yields "/a" and "/a/b".
    for (const auto& ch : Children(path)) {
      out.insert(rel + "/" + ch);
      Walk(path + "/" + ch, rel + "/" + ch, out);
    }
  }
  // Children go first, because ZooKeeper refuses to delete a node that still has some.
  void DeleteTree(const std::string& path) {
    for (const auto& ch : Children(path)) DeleteTree(path + "/" + ch);
    Delete(path);
  }
  // One rule for everyone with these permissions.
  int SetWorldAcl(const std::string& path, int perms) {
    // The C structs take pointers to non-const char, so the literals are copied into arrays.
    char scheme[] = "world", id[] = "anyone";
    ACL rule{perms, {scheme, id}};
    ACL_vector acl{1, &rule};
    return zoo_set_acl(zh_, path.c_str(), -1, &acl);
  }
  // (scheme, id, perms) of each rule.
  std::vector<std::tuple<std::string, std::string, int>> Acl(const std::string& path) {
    // On failure the list stays empty, and a caller's at(0) then throws and fails its test.
    ACL_vector acl{};
    Stat st{};
    std::vector<std::tuple<std::string, std::string, int>> out;
    if (zoo_get_acl(zh_, path.c_str(), &acl, &st) == ZOK) {
      for (int i = 0; i < acl.count; i++) out.emplace_back(acl.data[i].id.scheme, acl.data[i].id.id, acl.data[i].perms);
      deallocate_ACL_vector(&acl);
    }
    return out;
  }

 private:
  RawClient() = default;
  // Static, as the C client takes a plain function pointer; ctx brings the object back. Only
  // session events change state_, so node events cannot be mistaken for a connection.
  static void Watch(zhandle_t*, int type, int state, const char*, void* ctx) {
    if (type != ZOO_SESSION_EVENT) return;
    auto* c = static_cast<RawClient*>(ctx);
    {
      std::lock_guard lk(c->mu_);
      c->state_ = state;
    }
    c->cv_.notify_all();
  }

  std::unique_ptr<internal::Relay> relay_;
  zhandle_t* zh_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;
};

class CzkTree : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("zk");
    uri_ = *testenv::Var("TEF_ZK_URI");
    auto a = internal::ParseServer(uri_);
    ASSERT_TRUE(a.ok()) << ErrText(a.err);
    server_ = a.value;

    char tmpl[] = "/tmp/czk-zk-XXXXXX";
    dir_ = mkdtemp(tmpl);
    oldCwd_ = fs::current_path();
    // The tests name certificate files relative to the working directory, as in
    // certs/servercert.pem. The old directory is saved first, so that TearDown can leave this one
    // before removing it.
    fs::current_path(dir_);
    LayOutCerts(dir_);
    setenv("TEF_FS_ROOT", (dir_ / "empty-root").c_str(), 1);  // no install-dir fallback unless a test makes one

    password_ = "tp-" + RandomHex(12);
    setenv("ZK_PASS", password_.c_str(), 1);
    setenv("ZK_URI", uri_.c_str(), 1);

    internal::Reset();
    // Short pauses keep the tests that wait for retries quick; TearDown puts the defaults back.
    internal::Timing t;
    t.attemptPause = 50ms;
    t.rereadBackoffMin = 50ms;
    t.rereadBackoffMax = 400ms;
    internal::SetTiming(t);

    // Opened without a password, so it can create the chroot but is shut out of nodes that carry
    // the digest rule.
    admin_ = RawClient::Open(server_, std::nullopt);
    ASSERT_NE(admin_, nullptr) << "cannot reach the stack's ZooKeeper";
    static std::atomic<int> seq{0};
    // Process id, a counter within the process and six random hex digits keep runs that share one
    // server apart. The node is created before SetChroot, since nodes can only be made below an
    // existing parent.
    chroot_ = "/czk-test-" + std::to_string(getpid()) + "-" + std::to_string(seq++) + "-" + RandomHex(3);
    ASSERT_EQ(admin_->Create(chroot_, ""), ZOK);
    internal::SetChroot(chroot_);
  }

  // Also runs when SetUp skipped or stopped early, hence the checks for an empty chroot_, oldCwd_
  // and dir_. czk is reset before its hook, chroot and timing are put back.
  void TearDown() override {
    internal::Reset();
    internal::SetBeforeWriteHook({});
    internal::SetChroot("");
    internal::SetTiming(internal::Timing{});
    if (!chroot_.empty()) {
      LayOutCerts(dir_);  // a test may have broken them
      // The password is needed here: nodes made by czk admit only keluser, so admin_ could not
      // clear them away.
      if (auto authed = RawClient::Open(server_, password_)) authed->DeleteTree(chroot_);
    }
    admin_.reset();
    if (!oldCwd_.empty()) fs::current_path(oldCwd_);
    if (!dir_.empty()) fs::remove_all(dir_);
    unsetenv("ZK_PASS");
    unsetenv("ZK_URI");
    unsetenv("TEF_FS_ROOT");
  }

  // Overwrites what is there, so it serves both as the first layout and as the repair after a test
  // has damaged or removed a file.
  static void LayOutCerts(const fs::path& base) {
    fs::create_directories(base / "certs/rootCAs");
    fs::copy_file(*testenv::Var("TEF_ZK_CA"), base / "certs/rootCAs/SSCert.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(*testenv::Var("TEF_ZK_CERT"), base / "certs/servercert.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(*testenv::Var("TEF_ZK_KEY"), base / "certs/serverkey.pem", fs::copy_options::overwrite_existing);
  }

  std::string P(std::string_view abs) const { return chroot_ + std::string(abs); }

  // ASSERT macros cannot be used in a function that returns a value, so a failure is only recorded
  // here and callers must check for null themselves.
  std::unique_ptr<RawClient> Authed() {
    auto c = RawClient::Open(server_, password_);
    EXPECT_NE(c, nullptr);
    return c;
  }

  std::string uri_;
  internal::ServerAddr server_;
  fs::path dir_, oldCwd_;
  std::string password_;
  std::string chroot_;
  std::unique_ptr<RawClient> admin_;
};

TEST_F(CzkTree, FirstConnectionCreatesBaseNodesWithDigestRule) {
  ASSERT_EQ(InitCZK(), nullptr);
  const int setUps = internal::SetUps();

  auto authed = Authed();
  ASSERT_NE(authed, nullptr);
  std::set<std::string> nodes;
  authed->Walk(chroot_, "", nodes);
  // Comparing the whole set catches surplus nodes as well as missing ones.
  EXPECT_EQ(nodes, (std::set<std::string>{
                       "/quillmarsh", "/quillmarsh/kel", "/quillmarsh/kel/config", "/quillmarsh/kel/config/loglevel",
                       "/quillmarsh/kel/config/recovery", "/quillmarsh/kel/config/mediavolume",
                       "/quillmarsh/kel/config/mediavolume/mediavolpath",
                       "/quillmarsh/kel/config/mediavolume/servername"}));
  const std::string id = internal::DigestId("keluser", tef::Secret(password_));
  for (const auto& n : nodes) {
    SCOPED_TRACE(n);
    std::string data;
    Stat st{};
    ASSERT_EQ(authed->Get(P(n), &data, &st), ZOK);
    EXPECT_EQ(data, n == "/quillmarsh/kel/config/loglevel" ? "error" : "");
    EXPECT_EQ(st.ephemeralOwner, 0);
    // Exactly one rule is expected, with every permission: 31 is read 1, write 2, create 4, delete
    // 8 and admin 16 together.
    EXPECT_EQ(authed->Acl(P(n)), (std::vector<std::tuple<std::string, std::string, int>>{{"digest", id, 31}}));
  }

  // The rule keeps out everyone without keluser's password.
  EXPECT_EQ(admin_->Get(P(kLogLevelNode)), ZNOAUTH);
  auto wrong = RawClient::Open(server_, password_ + "x");
  ASSERT_NE(wrong, nullptr);
  EXPECT_EQ(wrong->Get(P(kLogLevelNode)), ZNOAUTH);

  // A second set-up does nothing.
  EXPECT_EQ(InitCZK(), nullptr);
  // An unchanged count shows that the second call used the existing connection.
  EXPECT_EQ(internal::SetUps(), setUps);

  // The login takes any password; a wrong one shows on the first read.
  internal::Reset();
  setenv("ZK_PASS", (password_ + "x").c_str(), 1);
  auto r = GetConfigParam("loglevel");
  EXPECT_EQ(ClientErrorCode(r.err), ZNOAUTH) << ErrText(r.err);
  EXPECT_THAT(ErrText(r.err), Not(HasSubstr(password_)));
}

TEST_F(CzkTree, ExistingNodesKeepTheirData) {
  // These nodes are made parent first and without czk, so its set-up meets nodes that already
  // exist and must go on to add the missing ones.
  for (std::string_view n : {kRootNode, kKelNode, kConfigNode}) ASSERT_EQ(admin_->Create(P(n), ""), ZOK);
  // "info" differs from the default "error", so the read below would show an overwrite.
  ASSERT_EQ(admin_->Create(P(kLogLevelNode), "info"), ZOK);
  ASSERT_EQ(InitCZK(), nullptr);
  auto r = GetConfigParam("loglevel");
  ASSERT_TRUE(r.ok()) << ErrText(r.err);
  EXPECT_EQ(r.value, "info");
  EXPECT_TRUE(admin_->Exists(P(kServerNameNode)));
}

TEST_F(CzkTree, ParametersAreCreatedWithDefaultsReadAndWritten) {
  auto authed = Authed();
  ASSERT_NE(authed, nullptr);

  // Absent nodes are created with the table's default.
  struct Case {
    std::string_view asked, node, value;
  };
  // Names are matched without regard to case, while the node uses the table's spelling: asking for
  // "DB_CRED" creates db_cred.
  for (const Case& c : {Case{"DB_CRED", "db_cred", ""}, Case{"loglevel", "loglevel", "error"},
                        Case{"ThrottleDuration", "throttleduration", "60"}, Case{"cbvprefix", "cbvprefix", "_CBV"}}) {
    SCOPED_TRACE(std::string(c.asked));
    auto r = GetConfigParam(c.asked);
    ASSERT_TRUE(r.ok()) << ErrText(r.err);
    EXPECT_EQ(r.value, c.value);
    std::string data;
    ASSERT_EQ(authed->Get(P(ConfigParamPath(c.node)), &data), ZOK);
    EXPECT_EQ(data, c.value);
    EXPECT_EQ(std::get<0>(authed->Acl(P(ConfigParamPath(c.node))).at(0)), "digest");
  }

  // A name not in the table is refused and creates nothing.
  auto bad = GetConfigParam("nosuch");
  ASSERT_NE(bad.err, nullptr);
  EXPECT_EQ(bad.err->Error(), "Invalid config parameter");
  EXPECT_EQ(SetConfigParam("nosuch", "x")->Error(), "Invalid config parameter");
  EXPECT_FALSE(authed->Exists(P(ConfigParamPath("nosuch"))));

  // Values are bytes: NUL and high bytes survive the round trip.
  const std::string bytes("\x00\xff\x01key\x00", 7);
  ASSERT_EQ(SetConfigParam("KELKEY", bytes), nullptr);
  auto r = GetConfigParam("kelkey");
  ASSERT_TRUE(r.ok()) << ErrText(r.err);
  EXPECT_EQ(r.value, bytes);

  // Writing a parameter that was never read creates it first.
  ASSERT_EQ(SetConfigParam("dbclientca", "/certs/ca.pem"), nullptr);
  EXPECT_EQ(GetConfigParam("DBCLIENTCA").value, "/certs/ca.pem");

  // A large value is read whole.
  const std::string big(300 * 1024, 'v');
  ASSERT_EQ(SetConfigParam("rsa", big), nullptr);
  EXPECT_EQ(GetConfigParam("rsa").value, big);
}

TEST_F(CzkTree, WriteWithStaleVersionFails) {
  // This read creates the node; without it the hook's Set would have nothing to write to.
  ASSERT_EQ(GetConfigParam("dburi").err, nullptr);
  auto other = Authed();
  ASSERT_NE(other, nullptr);
  // Another writer changes the node between our version read and our write.
  internal::SetBeforeWriteHook([&] { EXPECT_EQ(other->Set(P(ConfigParamPath("dburi")), "theirs"), ZOK); });
  tef::error err = SetConfigParam("dburi", "ours");
  // The hook is cleared at once, as it refers to locals of this test and would run again on a
  // later write.
  internal::SetBeforeWriteHook({});
  ASSERT_NE(err, nullptr);
  // The hook's write raised the version after it was read, so the write of "ours" carries an
  // outdated one and is refused.
  EXPECT_EQ(ClientErrorCode(err), ZBADVERSION);
  EXPECT_EQ(GetConfigParam("dburi").value, "theirs");
}

TEST_F(CzkTree, EightThreadsReadingOneAbsentParameterAllSucceed) {
  const int before = internal::SetUps();
  constexpr int kThreads = 8;
  // Holds all threads until the eighth arrives, so that their first calls overlap and compete both
  // for the set-up and for creating the node.
  std::barrier start(kThreads);
  std::vector<tef::Result<std::string>> got(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++) {
    ts.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own slot, and the slots are read after the joins, so no lock
      // is needed.
      got[static_cast<std::size_t>(i)] = GetConfigParam("essecuremode");
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& r : got) {
    EXPECT_EQ(r.err, nullptr) << ErrText(r.err);
    EXPECT_EQ(r.value, "yes");
  }
  // They shared one set-up.
  EXPECT_EQ(internal::SetUps(), before + 1);
}

TEST_F(CzkTree, ServerKeyEntry) {
  // An absent entry is not an error: exists is false and data is empty. The lookup itself creates
  // the parent nodes, which the loop below relies on.
  auto absent = GetServerKeyConfig("server-1");
  EXPECT_EQ(absent.err, nullptr) << ErrText(absent.err);
  EXPECT_FALSE(absent.exists);
  EXPECT_TRUE(absent.data.empty());
  auto authed = Authed();
  ASSERT_NE(authed, nullptr);
  for (std::string_view n : {kDatascaleNode, kDataServersNode, kDataGatewaysNode, kServerKeyNode}) {
    EXPECT_TRUE(authed->Exists(P(n))) << n;
    EXPECT_EQ(std::get<0>(authed->Acl(P(n)).at(0)), "digest");
  }

  // The length of 10 keeps the NUL in the second byte: three escapes and the seven letters of
  // "wrapped".
  const std::string wrapped("\x9c\x00\x11wrapped", 10);
  ASSERT_EQ(authed->Create(P(std::string(kServerKeyNode) + "/server-2"), wrapped), ZOK);
  auto present = GetServerKeyConfig("server-2");
  ASSERT_EQ(present.err, nullptr) << ErrText(present.err);
  EXPECT_TRUE(present.exists);
  EXPECT_EQ(present.data, wrapped);
  EXPECT_EQ(present.stat.dataLength, static_cast<int>(wrapped.size()));
}

TEST_F(CzkTree, TlsRefusalsFailTheConnection) {
  std::string otherName = "2130706433";  // 127.0.0.1 in the numeric form: resolves, but is no name in the certificate
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0) {
      auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
      if (sin->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && std::string(host) != "localhost") otherName = host;
      freeaddrinfo(res);
    }
  }

  struct Case {
    const char* what;
    std::function<void()> breakIt;
    const char* expect;
  };
  // Each case breaks one thing and names the text the error must contain. The last one installs
  // the client's own certificate as the root: it loads well but did not sign the server's, so the
  // failure comes from verification and not from reading the file.
  const Case cases[] = {
      {"wrong server name",
       [&] { setenv("ZK_URI", (otherName + ":" + std::to_string(server_.port)).c_str(), 1); },
       "certificate verify failed"},
      {"no client certificate", [] { fs::remove("certs/servercert.pem"); }, "loading client certificate"},
      {"no client key", [] { fs::remove("certs/serverkey.pem"); }, "loading client key"},
      {"empty roots file", [] { std::ofstream("certs/rootCAs/SSCert.pem", std::ios::trunc); },
       "holds no certificate"},
      {"roots that did not sign the server",
       [] { fs::copy_file("certs/servercert.pem", "certs/rootCAs/SSCert.pem", fs::copy_options::overwrite_existing); },
       "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the connection left by the previous round's repair; otherwise InitCZK would succeed
    // without touching the broken files.
    internal::Reset();
    c.breakIt();
    tef::error err = InitCZK();
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err->Error(), HasSubstr(c.expect));
    EXPECT_THAT(err->Error(), Not(HasSubstr(password_)));
    // A later call has to fail too, and not run on a half-made connection.
    EXPECT_EQ(GetConfigParam("loglevel").err != nullptr, true);

    // Nothing of the failed set-up stays behind: repaired, the next call connects.
    LayOutCerts(dir_);
    setenv("ZK_URI", uri_.c_str(), 1);
    EXPECT_EQ(InitCZK(), nullptr);
  }
}

TEST_F(CzkTree, CertificatesFromTheInstallDirectoryAndTwoServers) {
  // Only under the install directory.
  const fs::path root = dir_ / "root";
  LayOutCerts(root / "etc/opt/zorvex/kel");
  // The path is relative to dir_, so this removes the copies SetUp laid out and leaves only those
  // below root.
  fs::remove_all("certs");
  setenv("TEF_FS_ROOT", root.c_str(), 1);

  // The first server of the list is closed: the client goes on to the second.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int closedPort = ntohs(a.sin_port);
  close(s);
  setenv("ZK_URI", ("127.0.0.1:" + std::to_string(closedPort) + "," + uri_).c_str(), 1);

  ASSERT_EQ(InitCZK(), nullptr);
  EXPECT_EQ(GetConfigParam("loglevel").value, "error");
}

// Pops one text, giving up (and closing the stream) after a while.
std::optional<std::string> PopWithin(const std::shared_ptr<clog::LevelStream>& s, std::chrono::seconds limit) {
  auto fut = std::async(std::launch::async, [s] { return s->Pop(); });
  if (fut.wait_for(limit) != std::future_status::ready) {
    // The future from std::async waits for its task when destroyed, so the stream is closed first
    // to end the pending Pop; otherwise the return would hang.
    s->Close();
    return std::nullopt;
  }
  return fut.get();
}

TEST_F(CzkTree, LevelWatchFollowsChangesAndSurvivesADeletedNode) {
  auto w = GetLogLevelW();
  ASSERT_TRUE(w.ok()) << ErrText(w.err);
  EXPECT_EQ(w.value.level, "error");
  auto stream = w.value.changes;
  ASSERT_NE(stream, nullptr);

  ASSERT_EQ(SetConfigParam("loglevel", "debug"), nullptr);
  EXPECT_EQ(PopWithin(stream, 15s), "debug");

  // The re-read after a delete fails; it is retried until the node is back.
  auto authed = Authed();
  ASSERT_NE(authed, nullptr);
  ASSERT_EQ(authed->Delete(P(kLogLevelNode)), ZOK);
  // SetUp set the re-read pauses to between 50 and 400 ms, so several attempts fit in this time.
  std::this_thread::sleep_for(300ms);  // a few failed re-reads
  ASSERT_EQ(authed->Create(P(kLogLevelNode), "warn"), ZOK);
  EXPECT_EQ(PopWithin(stream, 15s), "warn");

  // ZooKeeper watches fire once, so a further change shows that the watch was set again on the
  // recreated node.
  ASSERT_EQ(SetConfigParam("loglevel", "info"), nullptr);
  EXPECT_EQ(PopWithin(stream, 15s), "info");
}

// A level node we may not read fails every set-up of the log level; the
// failed reads must not pile up watch contexts on the connection.
TEST_F(CzkTree, FailedLevelReadsLeaveNothingBehind) {
  ASSERT_EQ(InitCZK(), nullptr);
  auto authed = Authed();
  ASSERT_NE(authed, nullptr);
  // Replaces the digest rule by one without read permission. Admin stays granted, or the rule
  // could not be changed back below.
  ASSERT_EQ(authed->SetWorldAcl(P(kLogLevelNode), ZOO_PERM_WRITE | ZOO_PERM_ADMIN), ZOK);
  // Taken after InitCZK, so contexts the connection itself keeps are already counted. One context
  // left per failed read would make this 40 higher after the loop.
  const int before = internal::KeptContexts();

  for (int i = 0; i < 40; i++) {
    auto w = GetLogLevelW();
    ASSERT_NE(w.err, nullptr);
    EXPECT_EQ(ClientErrorCode(w.err), ZNOAUTH) << ErrText(w.err);
  }
  EXPECT_EQ(internal::KeptContexts(), before) << "failed reads left their contexts behind";

  // Readable again: the level is followed, with the one context its watch needs.
  ASSERT_EQ(authed->SetWorldAcl(P(kLogLevelNode), ZOO_PERM_ALL), ZOK);
  auto w = GetLogLevelW();
  ASSERT_EQ(w.err, nullptr) << ErrText(w.err);
  EXPECT_EQ(internal::KeptContexts(), before + 1);
  ASSERT_EQ(SetConfigParam("loglevel", "info"), nullptr);
  EXPECT_EQ(PopWithin(w.value.changes, 15s), "info");
}

class CzkLogLevel : public CzkTree {
 protected:
  void SetUp() override {
    CzkTree::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    clog::internal::Reset();
    fd_ = memfd_create("czk-log", 0);
    ASSERT_GE(fd_, 0);
    clog::internal::SetStdoutFd(fd_);
  }
  void TearDown() override {
    internal::Reset();  // the follower first, so it cannot feed a reset log
    clog::internal::Reset();
    // The log gives up the descriptor before it is closed, so no line can go to a number the
    // system may hand out again.
    clog::internal::SetStdoutFd(-1);
    if (fd_ >= 0) close(fd_);
    CzkTree::TearDown();
  }
  std::string Output() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      // pread leaves the file offset alone. The log writes through the same descriptor, so moving
      // the offset would make later lines land in the wrong place.
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }
  int fd_ = -1;
};

TEST_F(CzkLogLevel, ChangeShowsInNextLinesAlsoAfterSessionRenewal) {
  const clog::LogFields f{clog::mname::KELCONFIG, clog::op::READ};
  f.Infof("first %d", 1);  // connects the process to the tree
  EXPECT_TRUE(clog::IsSetUp());
  EXPECT_EQ(clog::GetLogLevel(), clog::Level::Error);
  // The tree's level is "error", so the info line that triggered the connection is itself held
  // back.
  EXPECT_EQ(Output(), "");

  ASSERT_EQ(SetConfigParam("loglevel", "info"), nullptr);
  // The new level arrives through a watch on another thread, so the test waits for it before
  // logging.
  ASSERT_TRUE(WaitFor([] { return clog::GetLogLevel() == clog::Level::Info; }));
  f.Infof("second %d", 2);
  EXPECT_EQ(Output(), "level=\"info\" msg=\"second 2\"\n");

  // The session ends; the follower sets up again and keeps following.
  const int setUps = internal::SetUps();
  ASSERT_EQ(internal::ExpireSession(), nullptr);
  ASSERT_TRUE(WaitFor([&] { return internal::SetUps() > setUps; })) << "no new session";
  // Going down to error and back to info proves that both changes came through the new session;
  // waiting for info alone would pass on the old level. The upper-case spelling is accepted as
  // well.
  ASSERT_EQ(SetConfigParam("loglevel", "ERROR"), nullptr);
  ASSERT_TRUE(WaitFor([] { return clog::GetLogLevel() == clog::Level::Error; }));
  f.Infof("hidden");
  ASSERT_EQ(SetConfigParam("loglevel", "info"), nullptr);
  ASSERT_TRUE(WaitFor([] { return clog::GetLogLevel() == clog::Level::Info; }));
  f.Infof("third %d", 3);

  EXPECT_EQ(Output(), "level=\"info\" msg=\"second 2\"\nlevel=\"info\" msg=\"third 3\"\n");
  // The one follower thread outlives the session; renewal does not start another.
  EXPECT_EQ(clog::internal::LevelThreadsStarted(), 1);
  EXPECT_THAT(Output(), Not(HasSubstr(password_)));
}

}  // namespace
}  // namespace tef::czk
