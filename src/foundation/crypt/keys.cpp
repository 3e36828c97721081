// The product key and the RSA key files.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "foundation/base/paths.h"
#include "foundation/clog/clog.h"
#include "foundation/crypt/internal.h"
#include "foundation/teferr/teferr.h"

namespace tef::crypt {
namespace {

// Loads the product key and the RSA key files. InitKELKeys finds the wrapped key and hands it to
// UnwrapKELKey, which decrypts it with a private key that ReadKeyFile parses on first use. The
// private key is shared under g_priMu, but g_kelKey has no lock: InitKELKeys must finish before
// other threads call KelKey. The error, file and environment helpers here also serve the rest of
// the package.
Secret g_kelKey;

std::mutex g_priMu;
RsaKey g_priKey;  // held from the first successful read on

constexpr std::string_view kKeyFile = ".creds/.encKELKey";

clog::LogFields EncLog(tef::error e = nullptr) { return {clog::mname::ENCRYPT, clog::op::CRYPT, std::move(e)}; }

enum class KeyKind { Private, Public };

// Goes from file text to PEM block to DER bytes to key object. Each stage has its own error,
// logged here, and the text and DER are wiped as soon as they have been used.
tef::Result<RsaKey> ReadKeyFile(std::string_view dir, KeyKind kind) {
  const bool pri = kind == KeyKind::Private;
  const std::string_view what = pri ? "private key" : "public key";
  std::string path = FinalPath(dir);
  path += pri ? "/eprivatekey.pem" : "/epublickey.pem";

  auto file = detail::ReadWholeFile(path);
  if (file.err) {
    auto err = teferr::New(teferr::ErrConfigWriteFailed, "Failed to read " + std::string(what), file.err);
    EncLog(err).Error(err);
    return {{}, err};
  }

  // The first PEM block, whatever its type line says.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(file.value.data(), static_cast<int>(file.value.size())), &BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long derLen = 0;
  const bool decoded = bio && PEM_read_bio(bio.get(), &name, &header, &der, &derLen) == 1;
  // The BIO reads directly from this string, so it can be wiped only after the PEM block has been
  // taken out.
  WipeBytes(file.value);
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (!decoded) {
    ERR_clear_error();
    auto err = teferr::New(teferr::ErrConfigWriteFailed, "Failed to decode " + std::string(what));
    EncLog(err).Error(err);
    return {{}, err};
  }

  // PKCS#1 is OpenSSL's "type-specific" structure for RSA.
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(
      &pkey, "DER", "type-specific", "RSA",
      pri ? OSSL_KEYMGMT_SELECT_PRIVATE_KEY : OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr);
  // The decoder moves p and left forward, while der keeps the start of the allocation for the free
  // below.
  const unsigned char* p = der;
  std::size_t left = static_cast<std::size_t>(derLen);
  const bool parsed = dctx != nullptr && OSSL_DECODER_from_data(dctx, &p, &left) == 1 && pkey != nullptr;
  OSSL_DECODER_CTX_free(dctx);
  OPENSSL_clear_free(der, static_cast<std::size_t>(derLen));
  // A private key must really carry its private half.
  if (parsed && pri) {
    BIGNUM* d = nullptr;
    // Asks for the private exponent. If there is none, the key is dropped, and the null pkey leads
    // to the parse error below. The fetched copy is cleared in either case.
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d) != 1) {
      EVP_PKEY_free(pkey);
      pkey = nullptr;
    }
    BN_clear_free(d);
  }
  // A failed decode may still have set pkey, so it is released here before the error is built.
  if (!parsed || pkey == nullptr) {
    if (pkey != nullptr) EVP_PKEY_free(pkey);
    auto err = teferr::New(teferr::ErrConfigWriteFailed, "Failed to parse " + std::string(what),
                           tef::Errorf(detail::OpenSSLErrors("not a PKCS#1 RSA " + std::string(what))));
    EncLog(err).Error(err);
    return {{}, err};
  }
  // Entries left in the queue would otherwise turn up in the text of a later, unrelated failure on
  // this thread.
  ERR_clear_error();
  // The shared pointer takes ownership, and the last holder to let go frees the key.
  return {RsaKey(pkey, &EVP_PKEY_free), nullptr};
}

}  // namespace

std::string OpenSSLErrors(std::string_view fallback) {
  std::string out;
  unsigned long code;
  // Each call removes the oldest entry, so the text runs from the first error to the last, joined
  // by "; ", and the queue ends up empty.
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

namespace detail {

tef::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, tef::Errorf("open " + path + ": " + std::strerror(errno))};
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved at once, because the close and the wipe may change errno before the message is
      // built.
      int e = errno;
      ::close(fd);
      WipeBytes(out);
      return {{}, tef::Errorf("read " + path + ": " + std::strerror(e))};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fd);
  return {std::move(out), nullptr};
}

std::string Env(const char* name) {
  // Unset and set-but-empty look the same to callers, so an empty UUID makes InitKELKeys read
  // kelkey.
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace detail

const Secret& KelKey() noexcept { return g_kelKey; }

void SetKelKeyForTest(Secret key) { g_kelKey = std::move(key); }

void ResetForTest() {
  g_kelKey.Clear();
  {
    std::lock_guard lk(g_priMu);
    g_priKey.reset();
  }
  SetConfigTree({});
}

std::string FinalPath(std::string_view dir) {
  // A directory given by the caller is used as it stands, without the root prefix or a check that
  // it exists.
  if (!dir.empty()) return std::string(dir);
  std::string inst = FsPath("/etc/opt/zorvex/kel/certs");
  struct stat st {};
  // Any failure of stat, not just a missing directory, selects /certs.
  if (::stat(inst.c_str(), &st) == 0) return inst;
  return FsPath("/certs");
}

tef::Result<RsaKey> ReadPrivateFromKeyFiles(std::string_view dir) { return ReadKeyFile(dir, KeyKind::Private); }

tef::Result<RsaKey> ReadPublicFromKeyFiles(std::string_view dir) { return ReadKeyFile(dir, KeyKind::Public); }

tef::Result<Secret> UnwrapKELKey(std::string_view wrapped) {
  clog::LogFields log{clog::mname::AUTH, clog::op::CRYPT};
  RsaKey pri;
  {
    // Held during the file read too, so threads arriving together read the key once. A failed read
    // stores nothing, and the next call tries again.
    std::lock_guard lk(g_priMu);
    if (!g_priKey) {
      auto r = ReadPrivateFromKeyFiles("");
      if (r.err) return {{}, r.err};
      g_priKey = std::move(r.value);
    }
    // The copy lets the slow decryption run outside the lock and keeps the key alive even if
    // ResetForTest drops the shared one.
    pri = g_priKey;
  }

  auto fail = [&](tef::error cause) -> tef::Result<Secret> {
    auto err = teferr::New(teferr::ErrInternalError, "Failed to decrypt kelKey", std::move(cause));
    clog::LogFields{clog::mname::AUTH, clog::op::CRYPT, err}.Error(err);
    return {{}, err};
  };

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, pri.get(), nullptr), &EVP_PKEY_CTX_free);
  const auto* in = reinterpret_cast<const unsigned char*>(wrapped.data());
  std::size_t outLen = 0;
  // Padding and digests must be set before the size query. OAEP and its mask function both use
  // SHA-256, and the wrapping side must match both. The decrypt call without an output buffer only
  // reports an upper bound, such as 256 for a 2048-bit key.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, in, wrapped.size()) != 1) {
    return fail(tef::Errorf(detail::OpenSSLErrors("RSA-OAEP set-up failed")));
  }
  std::string out(outLen, '\0');
  // This call lowers outLen to the real length, say from 256 to 32, and the string is then cut to
  // match.
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in, wrapped.size()) != 1) {
    WipeBytes(out);
    return fail(tef::Errorf(detail::OpenSSLErrors("RSA-OAEP decryption failed")));
  }
  out.resize(outLen);
  // The key is the AES key of stored secrets and the HMAC key of tokens: an
  // empty or odd-sized one would make every token forgeable or nothing open.
  if (outLen != 16 && outLen != 24 && outLen != 32) {
    WipeBytes(out);
    auto err = teferr::New(teferr::ErrInternalError,
                           "Unwrapped kelKey has " + std::to_string(outLen) + " bytes, not 16, 24 or 32");
    log.Status = err;
    log.Error(err);
    return {{}, err};
  }
  return {Secret(std::move(out)), nullptr};
}

tef::error InitKELKeys() {
  tef::error res;
  // A repeated call skips the whole search, leaves res null and logs success again.
  if (g_kelKey.empty()) {
    clog::LogFields log = EncLog();
    ConfigTree tree = detail::Tree();
    Bytes wrapped;
    bool fromFile = false;
    // True once res holds a final error. A failed read or a missing server-key node ends the
    // search here; only a value that was read but is empty leads on to the file.
    bool decided = false;

    // With UUID set, the parameter kelkey is not consulted, not even when the node turns out to be
    // empty.
    if (std::string uuid = detail::Env("UUID"); !uuid.empty()) {
      ServerKeyEntry e = tree.GetServerKeyConfig(uuid);
      if (e.err) {
        log.Errorf("Failed to get kelKey from zookeeper:%v", e.err);
        res = e.err;
        decided = true;
      } else if (!e.exists) {
        log.Errorf("Failed to get kelKey from zookeeper:%v", tef::error());
        res = tef::Errorf("Failed to get kelKey from zookeeper.");
        decided = true;
      } else if (e.data.empty()) {
        log.Errorf("Failed to get kelKey from zookeeper, reading from file");
        fromFile = true;
      } else {
        wrapped = std::move(e.data);
      }
    } else {
      auto p = tree.GetConfigParam("kelkey");
      if (p.err) {
        log.Errorf("Failed to get kelKey from zookeeper:%v", p.err);
        res = p.err;
        decided = true;
      } else if (p.value.empty()) {
        log.Errorf("Failed to get kelKey from zookeeper, reading from file");
        fromFile = true;
      } else {
        wrapped = std::move(p.value);
      }
    }

    if (!decided) {
      if (fromFile) {
        // A missing or unreadable file counts as empty.
        auto f = detail::ReadWholeFile(std::string(kKeyFile));
        if (!f.err) wrapped = std::move(f.value);
      }
      // Only the file route can arrive here empty, since the other branches checked their value
      // first.
      if (wrapped.empty()) {
        res = teferr::New(teferr::ErrConfigNotFound, "Failed to get kelKey from Zookeeper/file");
        EncLog(res).Error(res);
      } else {
        auto r = UnwrapKELKey(wrapped);
        // Assigned even on failure: the value is then an empty Secret, so the key stays unset and
        // a later call starts over.
        g_kelKey = std::move(r.value);
        res = r.err;
      }
    }
    WipeBytes(wrapped);
  }

  if (res) {
    auto err = teferr::New(teferr::ErrInternalError, "Failed to get the kelKey", res);
    clog::Error(err);
    return err;
  }
  clog::Debug("Initialized KEL keys successfully");
  return nullptr;
}

}  // namespace tef::crypt
