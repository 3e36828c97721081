// The product key, data keys, AES-GCM sealing and the stored credentials.
//
// Sealed data are laid out as ciphertext, 16-byte tag, 12-byte nonce: 28
// bytes longer than the plaintext. Chunks are sealed and opened in place in
// the caller's buffer (one pass, no copy).
//
//   crypt::Secret key = crypt::GenerateEncryptKey(256);
//   buf.resize(chunkLen);
//   if (auto err = crypt::EncryptGCM(buf, key.View())) ...   // buf.size() == chunkLen + 28
//   if (auto err = crypt::DecryptGCM(buf, key.View())) ...   // buf.size() == chunkLen again
//
// Nothing here puts a key, a password or a stored secret into a log line or
// an error text.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "foundation/base/blocks.h"
#include "foundation/base/error.h"
#include "foundation/base/secret.h"

namespace tef::cpool {
class Buf;
}

namespace tef::crypt {

using tef::Bytes;
using tef::Secret;

inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kSealOverhead = kTagSize + kNonceSize;  // 28

// ---- The product key -------------------------------------------------------

// The unwrapped product key: empty until InitKELKeys succeeds, then 16, 24 or
// 32 bytes. Written only by InitKELKeys at start-up; read from any thread
// afterwards (also the HMAC key of the token check).
const Secret& KelKey() noexcept;

// Loads the wrapped product key (server-key node when UUID is set, else the
// parameter kelkey, else the file .creds/.encKELKey under the working
// directory) and unwraps it. Returns at once when the key is loaded already.
// Failure: ErrInternalError "Failed to get the kelKey" around the cause.
tef::error InitKELKeys();

// RSA-OAEP (SHA-256) with the service's private key, read on first use. A
// result that is not 16, 24 or 32 bytes long is refused.
tef::Result<Secret> UnwrapKELKey(std::string_view wrapped);

// ---- RSA key files -----------------------------------------------------------

// An RSA key (private or public), shared and immutable once read.
using RsaKey = std::shared_ptr<EVP_PKEY>;

// The directory of the key files: dir itself, or for an empty one
// /etc/opt/zorvex/kel/certs when it exists, else /certs (both under
// TEF_FS_ROOT).
// The OpenSSL error queue of this thread as one text (emptied); `fallback`
// when it is empty.
std::string OpenSSLErrors(std::string_view fallback);

std::string FinalPath(std::string_view dir);

// "eprivatekey.pem" / "epublickey.pem" in FinalPath(dir): the first PEM block,
// a PKCS#1 key. Errors are ErrConfigWriteFailed "Failed to read/decode/parse
// private key" (public key likewise).
tef::Result<RsaKey> ReadPrivateFromKeyFiles(std::string_view dir);
tef::Result<RsaKey> ReadPublicFromKeyFiles(std::string_view dir);

// ---- Data keys and AES-GCM ---------------------------------------------------

// 0 or 256: 32 random bytes; 128: 16. Any other size throws tef::Fault
// ("keysize"). Empty when the random source fails (sealing then refuses it).
Secret GenerateEncryptKey(std::uint16_t bits);

// Seals buf[0, plainLen) in place; buf is the whole writable area and must
// hold plainLen + 28 bytes. Returns the sealed length. A bad key, too little
// room or a failed random source leaves buf unchanged.
tef::Result<std::size_t> EncryptGCMInPlace(std::span<std::byte> buf, std::size_t plainLen,
                                           std::string_view key);

// Opens sealed data in place: the plaintext is written over the start of
// `sealed`. Returns its length (sealed.size() - 28). On failure the input is
// left as it was, or, when a pass failed part-way, all but its last 28 bytes
// are zeroed: unverified plaintext never stays in the buffer.
tef::Result<std::size_t> DecryptGCMInPlace(std::span<std::byte> sealed, std::string_view key);

// The same on whole buffers: the buffer's size is the plaintext length before
// and the sealed length after (and back). A pooled buffer always has the
// room; a string grows when it must.
tef::error EncryptGCM(cpool::Buf& buf, std::string_view key);
tef::error EncryptGCM(Bytes& data, std::string_view key);
tef::error DecryptGCM(cpool::Buf& buf, std::string_view key);
tef::error DecryptGCM(Bytes& data, std::string_view key);

// Blocks of the one-pass forms below: small enough that a block just made
// is still in the core's cache for the work the caller does on it.
inline constexpr std::size_t kPassBlock = 64 * 1024;

// EncryptGCM of a pooled buffer that hands each sealed block to `sealed`
// as soon as it is made, then the tag and nonce: in order, every stored
// byte once, so a digest of the stored bytes is taken in the same pass.
tef::error EncryptGCM(cpool::Buf& buf, std::string_view key, const BlockSink& sealed);

// Opens `sealed` (ciphertext, tag, nonce) into `out`, another buffer, and
// hands each opened block to `opened` as soon as it is made. `sealed` is
// not changed. Success: `out` holds the plaintext (sealed.size() - 28
// bytes). Failure (same errors as DecryptGCMInPlace): `out` is emptied and
// holds no plaintext, and what `opened` saw must be dropped, since the tag
// is checked only at the end.
tef::error DecryptGCMInto(std::span<const std::byte> sealed, cpool::Buf& out, std::string_view key,
                          const BlockSink& opened);

// ---- Stored secrets and database settings -------------------------------------

// Opens a secret stored sealed under the product key. Failure:
// ErrInternalError "Failed to decrypt the cred" (with the cause), or
// "Failed to decrypt the cred, nocred" when no product key is loaded.
tef::Result<Secret> DecryptWithKELEncKeyStr(std::string_view stored);

// Reads the configuration parameter and opens it with DecryptWithKELEncKeyStr.
tef::Result<Secret> GetEncryptedFromZK(std::string_view paramName);

struct DBCreds {
  std::string Address;
  std::string User;
  Secret Password;
  tef::error err;  // ErrInitDBFailed "Failed to get DB details"; the rest is then unusable
};

// From the parameters dburi, dbuser and db_cred (decrypted) when dburi is
// set, else from DB_URI, DB_USER and DB_PASS.
DBCreds GetDBCreds();

struct DBSecureInfo {
  std::string Secure;  // dbsecure as stored
  std::string ClientCA;
  std::string ClientCert;
  std::string ClientKey;
  tef::error err;  // the first failed read; the values read before it are set
};

DBSecureInfo GetDBSecureInfo();

// Replaces "kel_prefixes/letc_kel" by "kel" in a path that contains
// "kel_prefixes" and writes the result back to the parameter.
std::string FixPath(std::string_view path, std::string_view paramName);

// The parameter dbconnparam.
tef::Result<std::string> GetDBConnParam();

// ---- What is read from the configuration tree ----------------------------------

struct ServerKeyEntry {
  bool exists = false;
  Bytes data;
  tef::error err;
};

// The tree operations this package uses. A member left empty falls back to
// the default (the configuration-tree client).
struct ConfigTree {
  std::function<tef::Result<std::string>(std::string_view name)> GetConfigParam;
  std::function<tef::error(std::string_view name, std::string_view value)> SetConfigParam;
  std::function<ServerKeyEntry(std::string_view serverId)> GetServerKeyConfig;
};

// Replaces the tree access (tests; or the process wiring). Safe from any
// thread.
void SetConfigTree(ConfigTree tree);

// Back to the state at process start: no product key, no private key held,
// default tree access. For tests.
void ResetForTest();

// Sets the product key directly. For tests of the key's users.
void SetKelKeyForTest(Secret key);

}  // namespace tef::crypt
