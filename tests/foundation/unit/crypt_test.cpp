// Keys, sealing and stored credentials, with RSA keys made here by OpenSSL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/log_lines.h"
#include "foundation/cpool/cpool.h"
#include "foundation/crypt/crypt.h"
#include "foundation/crypt/internal.h"
#include "foundation/teferr/teferr.h"
#include "common/log_capture.h"
#include "common/scoped_env.h"

namespace tef::crypt {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Printable so that a search of the log means something.
const std::string kKel = "KELKEY-0123456789-abcdefghijklm!";  // 32 bytes
const std::string kDbPass = "Db-Pa55w0rd-never-logged";

// ---- helpers -------------------------------------------------------------------

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PKeyPtr MakeRsa() {
  return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)), &EVP_PKEY_free);
}

std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

// "RSA PRIVATE KEY" (PKCS#1).
std::string PrivatePem(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), &BIO_free);
  EXPECT_EQ(PEM_write_bio_PrivateKey_traditional(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr), 1);
  return BioText(b.get());
}

// "RSA PUBLIC KEY" (PKCS#1).
std::string PublicPem(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), &BIO_free);
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(k, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM", "type-specific", nullptr);
  EXPECT_NE(ctx, nullptr);
  EXPECT_EQ(OSSL_ENCODER_to_bio(ctx, b.get()), 1);
  OSSL_ENCODER_CTX_free(ctx);
  return BioText(b.get());
}

std::string Wrap(EVP_PKEY* k, std::string_view plain) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr),
                                                                    &EVP_PKEY_CTX_free);
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()), 1);
  std::size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in, plain.size()), 1);
  std::string out(n, '\0');
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in, plain.size()), 1);
  out.resize(n);
  return out;
}

std::string Seal(std::string plain, std::string_view key) {
  EXPECT_EQ(EncryptGCM(plain, key), nullptr);
  return plain;
}

void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string ErrStr(const tef::error& e) { return tef::ErrText(e); }

using testenv::ScopedEnv;

// The configuration tree as crypt sees it: parameters, server-key entries and
// injected failures. Every read is counted.
struct FakeTree {
  std::mutex mu;
  std::map<std::string, std::string> params;
  std::map<std::string, tef::error> paramErrs;
  std::map<std::string, std::string> serverKeys;
  tef::error serverKeyErr;
  tef::error setErr;
  std::vector<std::pair<std::string, std::string>> writes;
  std::atomic<int> reads{0};

  ConfigTree Access() {
    ConfigTree t;
    t.GetConfigParam = [this](std::string_view name) -> tef::Result<std::string> {
      ++reads;
      std::lock_guard lk(mu);
      std::string n(name);
      for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto it = paramErrs.find(n); it != paramErrs.end()) return {{}, it->second};
      return {params[n], nullptr};  // absent: created empty
    };
    t.SetConfigParam = [this](std::string_view name, std::string_view value) -> tef::error {
      std::lock_guard lk(mu);
      writes.emplace_back(std::string(name), std::string(value));
      return setErr;
    };
    t.GetServerKeyConfig = [this](std::string_view id) -> ServerKeyEntry {
      ++reads;
      std::lock_guard lk(mu);
      if (serverKeyErr) return {false, {}, serverKeyErr};
      auto it = serverKeys.find(std::string(id));
      if (it == serverKeys.end()) return {false, {}, nullptr};
      return {true, it->second, nullptr};
    };
    return t;
  }
};

// A private folder as working directory and as TEF_FS_ROOT, a fake tree, and
// the package reset before and after.
class CryptEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/crypt-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldCwd_ = fs::current_path();
    fs::current_path(dir_);
    root_.emplace("TEF_FS_ROOT", (dir_ / "root").string());
    uuid_.emplace("UUID", std::nullopt);
    ResetForTest();
    SetConfigTree(tree_.Access());
  }
  void TearDown() override {
    ResetForTest();
    fs::current_path(oldCwd_);
    uuid_.reset();
    root_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static EVP_PKEY* Rsa() {
    static PKeyPtr k = MakeRsa();
    return k.get();
  }

  // The key files in the installation's directory.
  void InstallKeys(EVP_PKEY* k = Rsa()) {
    WriteFile(dir_ / "root/etc/opt/zorvex/kel/certs/eprivatekey.pem", PrivatePem(k));
    WriteFile(dir_ / "root/etc/opt/zorvex/kel/certs/epublickey.pem", PublicPem(k));
  }

  fs::path dir_;
  fs::path oldCwd_;
  std::optional<ScopedEnv> root_, uuid_;
  FakeTree tree_;
};

// ---- data keys and sealing ----------------------------------------------------------

TEST(CryptKeys, GenerateEncryptKeySizes) {
  struct Case {
    std::uint16_t bits;
    std::size_t len;
  } cases[] = {{0, 32}, {128, 16}, {256, 32}};
  for (auto c : cases) {
    Secret a = GenerateEncryptKey(c.bits);
    Secret b = GenerateEncryptKey(c.bits);
    EXPECT_EQ(a.size(), c.len) << c.bits;
    EXPECT_FALSE(a == b) << "two keys of " << c.bits << " bits are equal";
  }
  for (std::uint16_t bad : {192, 64, 512, 1}) {
    try {
      (void)GenerateEncryptKey(bad);
      ADD_FAILURE() << bad << " bits gave a key";
    } catch (const tef::Fault& f) {
      EXPECT_STREQ(f.what(), "keysize");
    }
  }
}

// The layout others depend on (stored secrets, objects in the buckets):
// ciphertext, tag, nonce. Checked with OpenSSL directly, not with our own
// decryption.
TEST(CryptGcm, SealsPooledChunkInPlaceInTheStoredLayout) {
  Secret key = GenerateEncryptKey(256);
  cpool::Buf buf = cpool::GetBufFromPool();
  const std::size_t n = 4 * 1024 * 1024;
  buf.resize(n);
  for (std::size_t i = 0; i < n; ++i) buf.data()[i] = static_cast<std::byte>(i * 31 + 7);
  std::string plain(buf.chars(), n);
  const std::byte* where = buf.data();

  ASSERT_EQ(EncryptGCM(buf, key.View()), nullptr);
  ASSERT_EQ(buf.size(), n + 28);
  EXPECT_EQ(buf.data(), where);
  EXPECT_NE(std::memcmp(buf.chars(), plain.data(), 64), 0);

  // Independent open: nonce last, tag before it.
  const auto* p = reinterpret_cast<unsigned char*>(buf.chars());
  std::string out(n, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int outl = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               p + n + 16),
            1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &outl, p, static_cast<int>(n)), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(p + n)), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, nullptr, &outl), 1) << "tag does not verify";
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(out == plain);

  // And back in place.
  ASSERT_EQ(DecryptGCM(buf, key.View()), nullptr);
  ASSERT_EQ(buf.size(), n);
  EXPECT_EQ(buf.data(), where);
  EXPECT_EQ(std::memcmp(buf.chars(), plain.data(), n), 0);
}

TEST(CryptGcm, RoundTripsEveryKeySizeAndTheEmptyPlaintext) {
  for (std::size_t klen : {16, 24, 32}) {
    std::string key(klen, 'k');
    for (std::string plain : {std::string(), std::string("x"), std::string(1000, 'p')}) {
      std::string data = plain;
      ASSERT_EQ(EncryptGCM(data, key), nullptr);
      EXPECT_EQ(data.size(), plain.size() + 28);
      ASSERT_EQ(DecryptGCM(data, key), nullptr) << klen;
      EXPECT_EQ(data, plain);
    }
  }
  // Two sealings of one text differ (fresh nonce).
  EXPECT_NE(Seal("same", kKel), Seal("same", kKel));
}

TEST(CryptGcm, RefusesBadKeysAndLeavesTheInputAlone) {
  for (std::size_t klen : {0, 1, 15, 17, 31, 33, 64}) {
    std::string key(klen, 'k');
    std::string data = "plaintext";
    tef::error err = EncryptGCM(data, key);
    ASSERT_NE(err, nullptr) << klen;
    EXPECT_THAT(err->Error(), HasSubstr("invalid key size " + std::to_string(klen)));
    EXPECT_EQ(data, "plaintext");

    std::string sealed = Seal("secret", kKel);
    std::string copy = sealed;
    EXPECT_NE(DecryptGCM(sealed, key), nullptr);
    EXPECT_EQ(sealed, copy);
  }

  // A full pooled buffer has no room for the 28 bytes.
  cpool::Buf buf = cpool::GetBufFromPool();
  buf.resize(buf.capacity());
  buf.data()[0] = std::byte{42};
  EXPECT_NE(EncryptGCM(buf, kKel), nullptr);
  EXPECT_EQ(buf.size(), buf.capacity());
  EXPECT_EQ(buf.data()[0], std::byte{42});
}

TEST(CryptGcm, RefusesShortOrAlteredInputAndKeepsIt) {
  testlog::LogCapture log;
  // Too short for a tag.
  std::string s15(15, 'a');
  auto coded = teferr::AsCoded(DecryptGCM(s15, kKel));
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code(), teferr::ErrInternalError);
  EXPECT_EQ(coded->Message(), "Failed to decrypt, ciphertext too short");
  EXPECT_EQ(s15, std::string(15, 'a'));

  const std::string plain = "a chunk of plaintext";
  const std::string sealed = Seal(plain, kKel);
  struct Case {
    const char* what;
    std::string input;
    std::string key;
  };
  std::vector<Case> cases = {{"20 bytes", std::string(20, 'b'), kKel},
                             {"27 bytes", std::string(27, 'b'), kKel},
                             {"wrong key", sealed, std::string(32, 'w')}};
  for (std::size_t bit : {0ul, plain.size() * 8 + 3, (plain.size() + 16) * 8 + 5}) {  // text, tag, nonce
    std::string flipped = sealed;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    cases.push_back({"flipped bit", flipped, kKel});
  }
  for (auto& c : cases) {
    std::string data = c.input;
    tef::error err = DecryptGCM(data, c.key);
    ASSERT_NE(err, nullptr) << c.what;
    EXPECT_EQ(teferr::AsCoded(err), nullptr) << c.what << ": the cipher's own error";
    EXPECT_THAT(err->Error(), HasSubstr("authentication failed")) << c.what;
    // Nothing lost, and no unauthenticated plaintext left behind.
    EXPECT_EQ(data, c.input) << c.what;
  }
  EXPECT_GE(log.Count({"Failed to decrypt : ", "authentication failed"}), 6);
  EXPECT_FALSE(log.Has(plain));
  EXPECT_FALSE(log.Has(kKel));
}

// The one-pass forms: the sealed bytes and the opened ones reach the sink
// in order, each once, and give what the whole-buffer forms give. Sizes
// around the block edge and a whole chunk.
TEST(CryptGcm, OnePassSealAndOpenHandEveryByteOnceInOrder) {
  Secret key = GenerateEncryptKey(256);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, kPassBlock - 1, kPassBlock, kPassBlock + 1,
                        std::size_t{4} << 20}) {
    std::string plain(n, '\0');
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 131 + n);
    cpool::Buf buf = cpool::GetBufFromPool();
    buf.resize(n);
    std::memcpy(buf.data(), plain.data(), n);

    std::string sealedSeen;
    std::size_t calls = 0;
    ASSERT_EQ(EncryptGCM(buf, key.View(),
                         [&](std::span<const std::byte> b) {
                           sealedSeen.append(reinterpret_cast<const char*>(b.data()), b.size());
                           ++calls;
                         }),
              nullptr)
        << n;
    ASSERT_EQ(buf.size(), n + kSealOverhead);
    EXPECT_TRUE(sealedSeen == std::string(buf.view())) << n;
    EXPECT_EQ(calls, (n + kPassBlock - 1) / kPassBlock + 1) << n;

    // The whole-buffer form opens it too.
    std::string copy(buf.view());
    ASSERT_EQ(DecryptGCM(copy, key.View()), nullptr) << n;
    EXPECT_TRUE(copy == plain) << n;

    const std::string stored(buf.view());
    cpool::Buf out = cpool::GetBufFromPool();
    std::string openedSeen;
    ASSERT_EQ(DecryptGCMInto(buf.span(), out, key.View(),
                             [&](std::span<const std::byte> b) {
                               openedSeen.append(reinterpret_cast<const char*>(b.data()), b.size());
                             }),
              nullptr)
        << n;
    EXPECT_EQ(out.size(), n);
    EXPECT_TRUE(std::string(out.view()) == plain) << n;
    EXPECT_TRUE(openedSeen == plain) << n;
    EXPECT_TRUE(std::string(buf.view()) == stored) << n << ": the input changed";
  }
}

// Every failure of the open answers as the in-place form does and leaves no
// plaintext in the output buffer, also when the tag fails only after the
// whole chunk has been run through.
TEST(CryptGcm, OnePassOpenFailuresLeaveNoPlaintext) {
  testlog::LogCapture log;
  const std::size_t n = std::size_t{4} << 20;
  std::string plain(n, '\0');
  for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>('a' + i % 26);
  const std::string sealed = Seal(plain, kKel);

  struct Case {
    const char* what;
    std::string input;
    std::string key;
  };
  std::vector<Case> cases = {{"15 bytes", std::string(15, 'b'), kKel},
                             {"27 bytes", std::string(27, 'b'), kKel},
                             {"wrong key", sealed, std::string(32, 'w')},
                             {"bad key size", sealed, std::string(20, 'k')}};
  for (std::size_t at : {std::size_t{0}, n - 1, n + 3, n + 16 + 5}) {  // text start and end, tag, nonce
    std::string flipped = sealed;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
    cases.push_back({"flipped byte", flipped, kKel});
  }
  for (const auto& c : cases) {
    std::string inPlace = c.input;
    const tef::error want = DecryptGCM(inPlace, c.key);
    ASSERT_NE(want, nullptr) << c.what;

    cpool::Buf in = cpool::GetBufFromPool();
    in.resize(c.input.size());
    std::memcpy(in.data(), c.input.data(), c.input.size());
    cpool::Buf out = cpool::GetBufFromPool();
    std::memset(out.data(), 'Z', out.capacity());
    const tef::error err = DecryptGCMInto(in.span(), out, c.key, [](std::span<const std::byte>) {});
    ASSERT_NE(err, nullptr) << c.what;
    EXPECT_EQ(err->Error(), want->Error()) << c.what;
    EXPECT_EQ(out.size(), 0u) << c.what;
    std::size_t plainBytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char b = out.chars()[i];
      if (b != 'Z' && b != '\0') ++plainBytes;
    }
    EXPECT_EQ(plainBytes, 0u) << c.what << ": opened bytes left in the buffer";
    EXPECT_TRUE(std::string(in.view()) == c.input) << c.what << ": the input changed";
  }
  EXPECT_FALSE(log.Has(kKel));
}

// A keystream pass that fails part-way, while opening or while putting the
// input back after a wrong tag, must not leave unverified plaintext behind:
// the input comes back as it was or the text area is zeroed.
TEST(CryptGcm, FailedPassesLeaveNoPlaintext) {
  const std::string plain = "unverified plaintext must never stay in the buffer";
  const std::string sealed = Seal(plain, kKel);
  std::string tampered = sealed;
  tampered[plain.size()] = static_cast<char>(tampered[plain.size()] ^ 1);  // the tag

  static std::atomic<int> failOn{0};  // 1: the opening pass, 2: the restoring pass
  internal::SetStepFault([](bool encrypting) { return failOn.load() == (encrypting ? 2 : 1); });
  struct Case {
    const char* what;
    int fault;
    std::string input;
  };
  const Case cases[] = {
      {"opening pass fails", 1, sealed},
      {"restoring pass fails after a wrong tag", 2, tampered},
      {"wrong tag, restored", 0, tampered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    failOn = c.fault;
    std::string data = c.input;
    EXPECT_NE(DecryptGCM(data, kKel), nullptr);
    ASSERT_EQ(data.size(), c.input.size());
    EXPECT_EQ(data.find("plaintext"), std::string::npos);
    const std::string text = data.substr(0, plain.size());
    EXPECT_TRUE(data == c.input || text == std::string(plain.size(), '\0')) << "neither restored nor zeroed";

    // The pooled form of the same failure.
    cpool::Buf buf = cpool::GetBufFromPool();
    buf.resize(c.input.size());
    std::memcpy(buf.data(), c.input.data(), c.input.size());
    EXPECT_NE(DecryptGCM(buf, kKel), nullptr);
    ASSERT_EQ(buf.size(), c.input.size());
    const std::string pooled(reinterpret_cast<const char*>(buf.data()), buf.size());
    EXPECT_EQ(pooled.find("plaintext"), std::string::npos);

    // The one-pass form into a second buffer.
    cpool::Buf out = cpool::GetBufFromPool();
    EXPECT_NE(DecryptGCMInto(std::as_bytes(std::span<const char>(c.input.data(), c.input.size())), out, kKel,
                             [](std::span<const std::byte>) {}),
              nullptr);
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(std::string_view(out.chars(), plain.size()).find("plaintext"), std::string_view::npos);
  }
  internal::SetStepFault(nullptr);
  std::string data = sealed;
  ASSERT_EQ(DecryptGCM(data, kKel), nullptr);
  EXPECT_EQ(data, plain);
}

// ---- stored secrets ------------------------------------------------------------------

TEST_F(CryptEnv, DecryptsStoredSecretsUnderTheProductKey) {
  testlog::LogCapture log;
  EXPECT_EQ(ErrStr(DecryptWithKELEncKeyStr(Seal(kDbPass, kKel)).err),
            "ErrInternalError: Failed to decrypt the cred, nocred");

  SetKelKeyForTest(Secret(kKel));
  auto ok = DecryptWithKELEncKeyStr(Seal(kDbPass, kKel));
  ASSERT_EQ(ok.err, nullptr);
  EXPECT_TRUE(ok.value.Reveal() == kDbPass) << "secret differs";

  auto bad = DecryptWithKELEncKeyStr(Seal(kDbPass, std::string(32, 'o')));
  EXPECT_TRUE(bad.value.empty());
  auto coded = teferr::AsCoded(bad.err);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Message(), "Failed to decrypt the cred");
  EXPECT_THAT(coded->Error(), HasSubstr("authentication failed"));
  EXPECT_THAT(coded->Error(), Not(HasSubstr(kDbPass)));

  EXPECT_FALSE(log.Has(kDbPass));
  EXPECT_FALSE(log.Has(kKel));
}

TEST_F(CryptEnv, DBCredsFromTheTreeOrTheEnvironment) {
  testlog::LogCapture log;
  SetKelKeyForTest(Secret(kKel));
  ScopedEnv u("DB_URI", "env-host"), us("DB_USER", "env-user"), p("DB_PASS", "env-pass-never-logged");

  // From the tree, password decrypted.
  tree_.params["dburi"] = "db.example:3306";
  tree_.params["dbuser"] = "svc";
  tree_.params["db_cred"] = Seal(kDbPass, kKel);
  DBCreds c = GetDBCreds();
  ASSERT_EQ(c.err, nullptr);
  EXPECT_EQ(c.Address, "db.example:3306");
  EXPECT_EQ(c.User, "svc");
  EXPECT_TRUE(c.Password.Reveal() == kDbPass) << "secret differs";
  EXPECT_EQ(testlog::Count(testlog::Parse(log.All()), "debug", "Read DB info from ZK"), 1) << log.All();

  // An empty or undecryptable stored password fails without its cause.
  for (std::string stored : {std::string(), std::string("garbage-not-sealed-at-all-xxxxx")}) {
    tree_.params["db_cred"] = stored;
    c = GetDBCreds();
    EXPECT_EQ(ErrStr(c.err), "ErrInitDBFailed: Failed to get DB details");
    EXPECT_TRUE(c.Password.empty());
  }
  EXPECT_GE(log.Count({"Failed to get DB details", "ciphertext too short"}), 1);

  // dbuser unreadable.
  tree_.params["db_cred"] = Seal(kDbPass, kKel);
  tree_.paramErrs["dbuser"] = tef::Errorf("zk: connection loss");
  EXPECT_EQ(ErrStr(GetDBCreds().err), "ErrInitDBFailed: Failed to get DB details");
  tree_.paramErrs.clear();

  // dburi empty or unreadable: the environment, in clear.
  for (bool readFails : {false, true}) {
    tree_.params["dburi"] = "";
    if (readFails) tree_.paramErrs["dburi"] = tef::Errorf("zk: no node");
    c = GetDBCreds();
    ASSERT_EQ(c.err, nullptr);
    EXPECT_EQ(c.Address, "env-host");
    EXPECT_EQ(c.User, "env-user");
    EXPECT_TRUE(c.Password.Reveal() == "env-pass-never-logged") << "secret differs";
  }
  EXPECT_EQ(testlog::Count(testlog::Parse(log.All()), "debug", "Read DB info from env"), 2) << log.All();

  EXPECT_FALSE(log.Has(kDbPass));
  EXPECT_FALSE(log.Has("env-pass-never-logged"));
  EXPECT_FALSE(log.Has(kKel));
}

TEST_F(CryptEnv, DBCredsEmptyEnvironmentGivesEmptyTexts) {
  ScopedEnv u("DB_URI", std::nullopt), us("DB_USER", std::nullopt), p("DB_PASS", std::nullopt);
  DBCreds c = GetDBCreds();
  EXPECT_EQ(c.err, nullptr);
  EXPECT_EQ(c.Address, "");
  EXPECT_EQ(c.User, "");
  EXPECT_TRUE(c.Password.empty());
}

TEST_F(CryptEnv, FixPathRewritesOnlyThePrefixForm) {
  struct Case {
    std::string in, out;
    bool written;
  } cases[] = {
      {"/etc/opt/zorvex/kel_prefixes/letc_kel/certs/ca.pem", "/etc/opt/zorvex/kel/certs/ca.pem", true},
      {"kel_prefixes/letc_kel/a/kel_prefixes/letc_kel/b", "kel/a/kel/b", true},
      {"/opt/kel_prefixes/other/ca.pem", "/opt/kel_prefixes/other/ca.pem", true},
      {"/etc/opt/zorvex/kel/certs/ca.pem", "/etc/opt/zorvex/kel/certs/ca.pem", false},
      {"", "", false},
  };
  for (auto& c : cases) {
    tree_.writes.clear();
    EXPECT_EQ(FixPath(c.in, "dbclientca"), c.out) << c.in;
    if (c.written) {
      ASSERT_EQ(tree_.writes.size(), 1u) << c.in;
      EXPECT_EQ(tree_.writes[0], std::make_pair(std::string("dbclientca"), c.out));
    } else {
      EXPECT_TRUE(tree_.writes.empty()) << c.in;
    }
  }

  testlog::LogCapture log;
  tree_.setErr = tef::Errorf("zk: bad version");
  EXPECT_EQ(FixPath("kel_prefixes/letc_kel/x", "dbclientkey"), "kel/x");
  EXPECT_EQ(log.Count({"Error setting dbclientkey in zk : zk: bad version"}), 1);
}

TEST_F(CryptEnv, DBSecureInfoAndConnParam) {
  tree_.params["dbsecure"] = "yes";
  tree_.params["dbclientca"] = "kel_prefixes/letc_kel/ca.pem";
  tree_.params["dbclientcert"] = "/c.pem";
  tree_.params["dbclientkey"] = "/k.pem";
  tree_.params["dbconnparam"] = "Encrypt=yes;";
  DBSecureInfo s = GetDBSecureInfo();
  ASSERT_EQ(s.err, nullptr);
  EXPECT_EQ(s.Secure, "yes");
  EXPECT_EQ(s.ClientCA, "kel/ca.pem");
  EXPECT_EQ(s.ClientCert, "/c.pem");
  EXPECT_EQ(s.ClientKey, "/k.pem");
  EXPECT_EQ(GetDBConnParam().value, "Encrypt=yes;");

  testlog::LogCapture log;
  auto readErr = tef::Errorf("zk: connection loss");
  tree_.paramErrs["dbclientcert"] = readErr;
  tree_.paramErrs["dbconnparam"] = readErr;
  s = GetDBSecureInfo();
  EXPECT_EQ(s.err, readErr);
  EXPECT_EQ(s.Secure, "yes");
  EXPECT_EQ(s.ClientCA, "kel/ca.pem");
  EXPECT_EQ(s.ClientCert, "");
  EXPECT_EQ(s.ClientKey, "");
  EXPECT_EQ(log.Count({"Error obtaining Db client cert: zk: connection loss"}), 1);
  EXPECT_EQ(GetDBConnParam().err, readErr);
}

// ---- key files -------------------------------------------------------------------------

TEST_F(CryptEnv, KeyDirectoryFallsBackToCerts) {
  EXPECT_EQ(FinalPath("/given/dir"), "/given/dir");
  EXPECT_EQ(FinalPath(""), (dir_ / "root/certs").string());
  fs::create_directories(dir_ / "root/etc/opt/zorvex/kel/certs");
  EXPECT_EQ(FinalPath(""), (dir_ / "root/etc/opt/zorvex/kel/certs").string());

  // Read from /certs when the installation's directory is absent.
  fs::remove_all(dir_ / "root/etc");
  WriteFile(dir_ / "root/certs/epublickey.pem", PublicPem(Rsa()));
  auto pub = ReadPublicFromKeyFiles("");
  ASSERT_EQ(pub.err, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(pub.value.get(), Rsa()), 1);
}

TEST_F(CryptEnv, KeyFileErrors) {
  const fs::path kd = dir_ / "keys";
  struct Case {
    const char* what;
    std::optional<std::string> priv, pub;  // file contents; nullopt: no file
    const char* privMsg;
    const char* pubMsg;
    bool cause;
  };
  PKeyPtr other = MakeRsa();
  std::string pubPem = PublicPem(Rsa());
  std::string privPem = PrivatePem(Rsa());
  Case cases[] = {
      {"missing", std::nullopt, std::nullopt, "Failed to read private key", "Failed to read public key", true},
      {"no PEM block", "just text\n", "just text\n", "Failed to decode private key", "Failed to decode public key",
       false},
      {"PEM of garbage", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n", "Failed to parse private key",
       "Failed to parse public key", true},
      {"swapped", pubPem, privPem, "Failed to parse private key", "Failed to parse public key", true},
  };
  for (auto& c : cases) {
    fs::remove_all(kd);
    fs::create_directories(kd);
    if (c.priv) WriteFile(kd / "eprivatekey.pem", *c.priv);
    if (c.pub) WriteFile(kd / "epublickey.pem", *c.pub);
    auto pr = ReadPrivateFromKeyFiles(kd.string());
    auto pu = ReadPublicFromKeyFiles(kd.string());
    for (auto [r, msg] : {std::pair{&pr, c.privMsg}, std::pair{&pu, c.pubMsg}}) {
      auto coded = teferr::AsCoded(r->err);
      ASSERT_NE(coded, nullptr) << c.what;
      EXPECT_EQ(coded->Code(), teferr::ErrConfigWriteFailed) << c.what;
      EXPECT_EQ(coded->Message(), msg) << c.what;
      if (coded->Message().starts_with("Failed to read") || coded->Message().starts_with("Failed to parse")) {
        EXPECT_GT(coded->Error().size(), coded->Code().String().size() + coded->Message().size() + 2) << c.what;
      } else {
        EXPECT_EQ(coded->Error(), coded->Code().String() + ": " + coded->Message()) << c.what;
      }
      EXPECT_EQ(r->value, nullptr);
    }
  }

  // Only the first block counts, whatever its type line says.
  fs::remove_all(kd);
  std::string relabelled = privPem;
  relabelled.replace(relabelled.find("RSA PRIVATE KEY"), 15, "WHATEVER");
  relabelled.replace(relabelled.find("RSA PRIVATE KEY"), 15, "WHATEVER");
  WriteFile(kd / "eprivatekey.pem", "leading text\n" + relabelled + PrivatePem(other.get()));
  auto pr = ReadPrivateFromKeyFiles(kd.string());
  ASSERT_EQ(pr.err, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(pr.value.get(), Rsa()), 1);
}

// ---- the product key ---------------------------------------------------------------------

TEST_F(CryptEnv, InitFromTheServerKeyNode) {
  testlog::LogCapture log;
  InstallKeys();
  ScopedEnv id("UUID", "srv-1");
  tree_.serverKeys["srv-1"] = Wrap(Rsa(), kKel);
  // A key file that must not be read.
  WriteFile(dir_ / ".creds/.encKELKey", Wrap(Rsa(), std::string(16, 'F')));

  ASSERT_EQ(InitKELKeys(), nullptr);
  EXPECT_TRUE(KelKey().Reveal() == kKel) << "secret differs";
  EXPECT_EQ(log.Count({"Initialized KEL keys successfully"}), 1);

  // Loaded: nothing is read again.
  const int reads = tree_.reads;
  tree_.serverKeys["srv-1"] = Wrap(Rsa(), std::string(16, 'N'));
  ASSERT_EQ(InitKELKeys(), nullptr);
  EXPECT_EQ(tree_.reads, reads);
  EXPECT_TRUE(KelKey().Reveal() == kKel) << "secret differs";

  EXPECT_FALSE(log.Has(kKel));
}

TEST_F(CryptEnv, InitServerKeyNodeAbsentOrUnreadableDoesNotTryTheFile) {
  testlog::LogCapture log;
  InstallKeys();
  ScopedEnv id("UUID", "srv-2");
  WriteFile(dir_ / ".creds/.encKELKey", Wrap(Rsa(), kKel));

  EXPECT_EQ(ErrStr(InitKELKeys()),
            "ErrInternalError: Failed to get the kelKey, Failed to get kelKey from zookeeper.");
  EXPECT_TRUE(KelKey().empty());
  EXPECT_EQ(log.Count({"Failed to get kelKey from zookeeper:<nil>"}), 1);

  tree_.serverKeyErr = teferr::New(teferr::ErrCreateFailed, "Error while creating root datascale node");
  EXPECT_EQ(ErrStr(InitKELKeys()),
            "ErrInternalError: Failed to get the kelKey, ErrCreateFailed: Error while creating root datascale node");
  EXPECT_TRUE(KelKey().empty());
}

TEST_F(CryptEnv, InitEmptyServerKeyNodeReadsTheFile) {
  InstallKeys();
  ScopedEnv id("UUID", "srv-3");
  tree_.serverKeys["srv-3"] = "";
  WriteFile(dir_ / ".creds/.encKELKey", Wrap(Rsa(), kKel));
  ASSERT_EQ(InitKELKeys(), nullptr);
  EXPECT_TRUE(KelKey().Reveal() == kKel) << "secret differs";
}

TEST_F(CryptEnv, InitFromTheKelkeyParameterOrTheFile) {
  InstallKeys();
  tree_.params["kelkey"] = Wrap(Rsa(), kKel);
  ASSERT_EQ(InitKELKeys(), nullptr);
  EXPECT_TRUE(KelKey().Reveal() == kKel) << "secret differs";

  ResetForTest();
  SetConfigTree(tree_.Access());
  tree_.params["kelkey"] = "";
  std::string key24(24, 'q');
  WriteFile(dir_ / ".creds/.encKELKey", Wrap(Rsa(), key24));
  ASSERT_EQ(InitKELKeys(), nullptr);
  EXPECT_TRUE(KelKey().Reveal() == key24) << "secret differs";
}

TEST_F(CryptEnv, InitWithNothingToReadAndRetryAfterwards) {
  testlog::LogCapture log;
  InstallKeys();
  // kelkey absent (read as its empty default) and no file.
  tef::error err = InitKELKeys();
  EXPECT_EQ(ErrStr(err),
            "ErrInternalError: Failed to get the kelKey, ErrConfigNotFound: Failed to get kelKey from Zookeeper/file");
  EXPECT_EQ(log.Count({"Failed to get kelKey from zookeeper, reading from file"}), 1);

  // A read error of kelkey is the cause; the file is not tried.
  WriteFile(dir_ / ".creds/.encKELKey", Wrap(Rsa(), kKel));
  tree_.paramErrs["kelkey"] = tef::Errorf("zk: session expired");
  EXPECT_EQ(ErrStr(InitKELKeys()), "ErrInternalError: Failed to get the kelKey, zk: session expired");
  EXPECT_TRUE(KelKey().empty());

  // A later call tries every source again.
  tree_.paramErrs.clear();
  ASSERT_EQ(InitKELKeys(), nullptr);
  EXPECT_TRUE(KelKey().Reveal() == kKel) << "secret differs";
}

// An empty key would make every token forgeable: a wrapped key of a bad size
// fails start-up like one that does not unwrap.
TEST_F(CryptEnv, InitRefusesUnwrappedKeysOfBadSizeAndForeignWrapping) {
  testlog::LogCapture log;
  InstallKeys();
  PKeyPtr other = MakeRsa();
  struct Case {
    const char* what;
    std::string wrapped;
    const char* message;
  } cases[] = {
      {"empty key", Wrap(Rsa(), ""), "Unwrapped kelKey has 0 bytes, not 16, 24 or 32"},
      {"20-byte key", Wrap(Rsa(), std::string(20, 'z')), "Unwrapped kelKey has 20 bytes, not 16, 24 or 32"},
      {"other RSA key", Wrap(other.get(), kKel), "Failed to decrypt kelKey"},
      {"not RSA output", std::string(256, 'x'), "Failed to decrypt kelKey"},
  };
  for (auto& c : cases) {
    tree_.params["kelkey"] = c.wrapped;
    tef::error err = InitKELKeys();
    EXPECT_THAT(ErrStr(err), HasSubstr("ErrInternalError: Failed to get the kelKey, ErrInternalError: " +
                                       std::string(c.message)))
        << c.what;
    EXPECT_TRUE(KelKey().empty()) << c.what;
  }
  EXPECT_FALSE(log.Has(std::string(20, 'z')));
  EXPECT_FALSE(log.Has(kKel));
}

TEST_F(CryptEnv, PrivateKeyIsReadAgainUntilAReadSucceeds) {
  tree_.params["kelkey"] = Wrap(Rsa(), kKel);
  EXPECT_THAT(ErrStr(InitKELKeys()), HasSubstr("Failed to read private key"));

  InstallKeys();
  ASSERT_EQ(InitKELKeys(), nullptr);
  EXPECT_TRUE(KelKey().Reveal() == kKel) << "secret differs";

  // Held from then on: the file is no longer needed.
  fs::remove_all(dir_ / "root");
  auto again = UnwrapKELKey(Wrap(Rsa(), std::string(16, 'a')));
  ASSERT_EQ(again.err, nullptr);
  EXPECT_TRUE(again.value.Reveal() == std::string(16, 'a')) << "secret differs";
}

}  // namespace
}  // namespace tef::crypt
