// The product key and the database password read through the real
// configuration tree (binary node data included), under a chroot of our own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "common/stack_env.h"
#include "foundation/crypt/crypt.h"
#include "foundation/czk/czk.h"
#include "foundation/czk/internal.h"
#include "foundation/czk/relay.h"
#include "common/log_capture.h"

namespace tef::crypt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// With printable set, each byte is folded into a to z, for example 0xff to 255 % 26 = 21, which is
// "v". The cast to unsigned matters where char is signed, as a negative remainder would fall
// outside the letters. Values used in environment variables or node paths need this form, since a
// NUL would cut them short.
std::string RandomBytes(std::size_t n, bool printable) {
  std::string b(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n));
  if (printable) {
    for (char& c : b) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  }
  return b;
}

// A plain tree client for what the service itself never writes (the chroot,
// the server-key entry).
class Zk {
 public:
  // The client connects to a relay on the loopback address, which carries the traffic to the
  // server. Open returns only once the session is up and, if a password is given, the login is
  // confirmed. Each failure returns null, and the destructor then cleans up whatever was already
  // made.
  static std::unique_ptr<Zk> Open(const czk::internal::ServerAddr& server, const std::optional<std::string>& pass) {
    std::unique_ptr<Zk> c(new Zk);
    auto r = czk::internal::Relay::Start(server, 5s, std::make_shared<czk::internal::DialStats>());
    if (!r.ok()) return nullptr;
    c->relay_ = std::move(r.value);
    std::string host = "127.0.0.1:" + std::to_string(c->relay_->Port());
    c->zh_ = zookeeper_init2(host.c_str(), &Zk::Watch, 10000, nullptr, c.get(), 0, [](const char*) {});
    if (c->zh_ == nullptr) return nullptr;
    {
      // Watch runs on the client's own thread. The predicate covers a connection that came up
      // before this wait began.
      std::unique_lock lk(c->mu_);
      if (!c->cv_.wait_for(lk, 15s, [&] { return c->connected_; })) return nullptr;
    }
    if (pass) {
      std::string cred = "keluser:" + *pass;
      std::promise<int> p;
      auto fut = p.get_future();
      // The return code only says that the login was queued; the server's answer arrives through
      // the completion, so both are checked.
      if (zoo_add_auth(
              c->zh_, "digest", cred.data(), static_cast<int>(cred.size()),
              [](int rc, const void* d) { static_cast<std::promise<int>*>(const_cast<void*>(d))->set_value(rc); },
              &p) != ZOK) {
        return nullptr;
      }
      if (fut.wait_for(10s) != std::future_status::ready || fut.get() != ZOK) return nullptr;
    }
    return c;
  }
  ~Zk() {
    // Closing first stops the callbacks while the mutex, the condition variable and the relay
    // still exist, as members are destroyed after this body.
    if (zh_ != nullptr) zookeeper_close(zh_);
  }

  // Open to all without a login; with one, only for its user.
  int Create(const std::string& path, std::string_view data, bool creatorOnly) {
    // Persistent nodes outlive the session, so whatever is created here stays on the server until
    // DeleteTree removes it.
    return zoo_create(zh_, path.c_str(), data.data(), static_cast<int>(data.size()),
                      creatorOnly ? &ZOO_CREATOR_ALL_ACL : &ZOO_OPEN_ACL_UNSAFE, ZOO_PERSISTENT, nullptr, 0);
  }
  // Children go first because ZooKeeper refuses to delete a node that still has some. Version -1
  // matches any version. Results are ignored, so this is a best effort.
  void DeleteTree(const std::string& path) {
    String_vector v{};
    if (zoo_get_children(zh_, path.c_str(), 0, &v) == ZOK) {
      for (int i = 0; i < v.count; i++) DeleteTree(path + "/" + v.data[i]);
      deallocate_String_vector(&v);
    }
    zoo_delete(zh_, path.c_str(), -1);
  }

 private:
  Zk() = default;
  static void Watch(zhandle_t*, int type, int state, const char*, void* ctx) {
    if (type != ZOO_SESSION_EVENT) return;
    auto* c = static_cast<Zk*>(ctx);
    {
      std::lock_guard lk(c->mu_);
      // Any other session state clears the flag again, so it shows the current state, not that a
      // connection once existed.
      c->connected_ = state == ZOO_CONNECTED_STATE;
    }
    c->cv_.notify_all();
  }

  std::unique_ptr<czk::internal::Relay> relay_;
  zhandle_t* zh_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
};

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Encrypts with RSA-OAEP, using SHA-256 for both the label hash and the mask. The first encrypt
// call only asks for the output size and the second fills the buffer. A 2048-bit key leaves room
// for 256 - 2 * 32 - 2 = 190 bytes, enough for the 16 and 32 byte keys used here.
std::string Wrap(EVP_PKEY* k, std::string_view plain) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr),
                                                                    &EVP_PKEY_CTX_free);
  EVP_PKEY_encrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256());
  std::size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in, plain.size());
  std::string out(n, '\0');
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in, plain.size()), 1);
  out.resize(n);
  return out;
}

// Gives each test its own temporary directory, RSA key, password and chroot. It changes
// process-wide state, namely the working directory, environment variables and the client's
// settings, so these tests cannot run side by side in one process.
class CryptTree : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("zk");
    std::string uri = *testenv::Var("TEF_ZK_URI");
    auto a = czk::internal::ParseServer(uri);
    ASSERT_TRUE(a.ok()) << ErrText(a.err);
    server_ = a.value;

    char tmpl[] = "/tmp/crypt-zk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldCwd_ = fs::current_path();
    fs::current_path(dir_);
    fs::create_directories(dir_ / "certs/rootCAs");
    fs::copy_file(*testenv::Var("TEF_ZK_CA"), dir_ / "certs/rootCAs/SSCert.pem");
    fs::copy_file(*testenv::Var("TEF_ZK_CERT"), dir_ / "certs/servercert.pem");
    fs::copy_file(*testenv::Var("TEF_ZK_KEY"), dir_ / "certs/serverkey.pem");

    // The service's RSA key pair in the installation's key directory.
    rsa_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    fs::create_directories(dir_ / "root/certs");
    std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_file((dir_ / "root/certs/eprivatekey.pem").c_str(), "w"),
                                                &BIO_free);
    ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(b.get(), rsa_.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    // Closes the file, so the whole key is on disk before anything reads it.
    b.reset();

    password_ = RandomBytes(16, true);
    ::setenv("TEF_FS_ROOT", (dir_ / "root").c_str(), 1);
    ::setenv("ZK_PASS", password_.c_str(), 1);
    ::setenv("ZK_URI", uri.c_str(), 1);
    ::unsetenv("UUID");

    czk::internal::Reset();
    czk::internal::Timing t;
    t.attemptPause = 50ms;
    czk::internal::SetTiming(t);
    admin_ = Zk::Open(server_, std::nullopt);
    ASSERT_NE(admin_, nullptr) << "cannot reach the stack's ZooKeeper";
    // Process id and random letters keep runs apart that share one server.
    chroot_ = "/crypt-test-" + std::to_string(::getpid()) + "-" + RandomBytes(6, true);
    // This client has no login, so the chroot node is open to all and a logged-in client can
    // create nodes below it.
    ASSERT_EQ(admin_->Create(chroot_, "", false), ZOK);
    czk::internal::SetChroot(chroot_);
    ResetForTest();  // the tree access is the real client again
  }

  // GoogleTest calls this even after SetUp failed or skipped, hence the checks for empty members.
  void TearDown() override {
    ResetForTest();
    czk::internal::Reset();
    czk::internal::SetChroot("");
    czk::internal::SetTiming({});
    if (!chroot_.empty()) {
      // The deleting client logs in because nodes below may be closed to everyone but that user.
      if (auto authed = Zk::Open(server_, password_)) authed->DeleteTree(chroot_);
    }
    admin_.reset();
    // Leaves the temporary directory before it is removed.
    if (!oldCwd_.empty()) fs::current_path(oldCwd_);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    ::unsetenv("ZK_PASS");
    ::unsetenv("ZK_URI");
    ::unsetenv("TEF_FS_ROOT");
    ::unsetenv("UUID");
  }

  czk::internal::ServerAddr server_;
  fs::path dir_, oldCwd_;
  // A function pointer deleter has no usable default, so it is given here even while there is no
  // key.
  PKeyPtr rsa_{nullptr, &EVP_PKEY_free};
  std::string password_;
  std::string chroot_;
  std::unique_ptr<Zk> admin_;
};

// Follows the whole chain: the product key lies RSA-wrapped in this server's node, InitKELKeys
// unwraps it, and that key opens the sealed database password.
TEST_F(CryptTree, ProductKeyFromTheServerKeyNodeThenTheDatabasePassword) {
  testlog::LogCapture log;
  const std::string kel = RandomBytes(32, true);
  const std::string dbPass = "zk-db-" + RandomBytes(12, true);

  // The entry of this server, as the product's management service writes it.
  ::setenv("UUID", "srv-crypt", 1);
  ASSERT_EQ(czk::GetServerKeyConfig("srv-crypt").err, nullptr);  // makes the datascale nodes
  auto authed = Zk::Open(server_, password_);
  ASSERT_NE(authed, nullptr);
  ASSERT_EQ(authed->Create(chroot_ + "/quillmarsh/kel/config/datascale/serverkey/srv-crypt", Wrap(rsa_.get(), kel),
                           true),
            ZOK);

  ASSERT_EQ(InitKELKeys(), nullptr);
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both secrets on a failure.
  EXPECT_TRUE(KelKey().Reveal() == kel) << "secret differs";

  // The password stored sealed as the raw bytes of db_cred.
  std::string sealed = dbPass;
  ASSERT_EQ(EncryptGCM(sealed, kel), nullptr);
  ASSERT_EQ(czk::SetConfigParam("dburi", "db.local:3306"), nullptr);
  ASSERT_EQ(czk::SetConfigParam("dbuser", "svc"), nullptr);
  ASSERT_EQ(czk::SetConfigParam("db_cred", sealed), nullptr);
  DBCreds c = GetDBCreds();
  ASSERT_EQ(c.err, nullptr) << ErrText(c.err);
  EXPECT_EQ(c.Address, "db.local:3306");
  EXPECT_EQ(c.User, "svc");
  EXPECT_TRUE(c.Password.Reveal() == dbPass) << "secret differs";

  // The capture has been running since the start of the test, so it covers the key setup as well
  // as the password read.
  EXPECT_FALSE(log.Has(kel));
  EXPECT_FALSE(log.Has(dbPass));
  EXPECT_FALSE(log.Has(password_));
}

TEST_F(CryptTree, KelkeyParameterAbsentIsCreatedEmptyAndTheFileIsRead) {
  const std::string kel = RandomBytes(16, false);  // any byte, NUL included
  fs::create_directories(dir_ / ".creds");
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before InitKELKeys runs.
  std::ofstream(dir_ / ".creds/.encKELKey", std::ios::binary) << Wrap(rsa_.get(), kel);

  ASSERT_EQ(InitKELKeys(), nullptr);
  EXPECT_TRUE(KelKey().Reveal() == kel) << "secret differs";
  auto p = czk::GetConfigParam("kelkey");
  ASSERT_EQ(p.err, nullptr);
  EXPECT_EQ(p.value, "");
}

}  // namespace
}  // namespace tef::crypt
