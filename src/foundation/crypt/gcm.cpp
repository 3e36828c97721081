// AES-GCM sealing in place, and data keys.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "foundation/clog/clog.h"
#include "foundation/cpool/cpool.h"
#include "foundation/crypt/internal.h"
#include "foundation/teferr/teferr.h"

namespace tef::crypt {
namespace {

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Seals and opens data with AES-GCM and makes data keys. Cipher turns the key length into an
// algorithm, and StreamBlocks moves the bytes for sealing and opening alike, feeding a sink if
// there is one. Seal appends tag and nonce; the two opening cores find them by counting back from
// the end. The tag can be checked only after the last block, so a failed opening must restore or
// erase what it wrote. The remaining functions adapt buffer sizes around these cores.
clog::LogFields DataLog(tef::error e = nullptr) { return {clog::mname::DATA, clog::op::CRYPT, std::move(e)}; }

// Fetched once: an implicit fetch on every init costs a provider look-up.
const EVP_CIPHER* Cipher(std::size_t keyLen) {
  // Static initialisation runs once even when threads race here. The ciphers are kept for the life
  // of the process, so callers must not free the one they get.
  static const EVP_CIPHER* c128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* c192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static const EVP_CIPHER* c256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  // The length is in bytes, so 32 selects AES-256. Null makes the callers refuse the key; that
  // covers the empty one GenerateEncryptKey returns on failure.
  switch (keyLen) {
    case 16: return c128;
    case 24: return c192;
    case 32: return c256;
    default: return nullptr;
  }
}

tef::error KeySizeError(std::size_t keyLen) {
  return tef::Errorf("crypto/aes: invalid key size " + std::to_string(keyLen));
}

tef::error AuthError() { return tef::Errorf("cipher: message authentication failed"); }

// Atomic because a test may set it while other threads are streaming.
std::atomic<internal::StepFault> g_stepFault{nullptr};

const BlockSink kNoSink;

unsigned char* U(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Runs the CTR keystream of an initialised context from `in` to `out` (in
// place when in == out) in blocks of kPassBlock, each block handed to `sink`,
// if it holds one, once it is made.
bool StreamBlocks(EVP_CIPHER_CTX* ctx, const std::byte* in, std::byte* out, std::size_t n, bool enc,
                  const BlockSink& sink) {
  // Read once, so a whole pass sees the same hook.
  const internal::StepFault fault = g_stepFault.load(std::memory_order_relaxed);
  while (n > 0) {
    // The library takes an int length, and bounded steps let n exceed that range. For n = 150000
    // the steps are 65536, 65536 and 18928. With n = 0 the loop is skipped and the pass succeeds,
    // so an empty plaintext seals to just 28 bytes.
    const int step = static_cast<int>(std::min(n, kPassBlock));
    int outl = 0;
    const unsigned char* src = reinterpret_cast<const unsigned char*>(in);
    int ok = enc ? EVP_EncryptUpdate(ctx, U(out), &outl, src, step) : EVP_DecryptUpdate(ctx, U(out), &outl, src, step);
    // GCM gives one output byte for each input byte. Any other count would put the following
    // blocks, and the tag, at the wrong offset.
    if (ok != 1 || outl != step) return false;
    // Asked after the block has been transformed, so a simulated failure leaves the buffer partly
    // processed, just as a real one could.
    if (fault != nullptr && fault(enc)) return false;
    // The sink sees the output side: ciphertext when sealing, plaintext not yet verified when
    // opening.
    if (sink) sink({out, static_cast<std::size_t>(step)});
    in += step;
    out += step;
    n -= static_cast<std::size_t>(step);
  }
  return true;
}

// EncryptGCMInPlace, with each sealed block (then the tag and nonce) handed
// to `sink` when it holds one.
tef::Result<std::size_t> Seal(std::span<std::byte> buf, std::size_t plainLen, std::string_view key,
                              const BlockSink& sink) {
  clog::LogFields log = DataLog();
  log.Debugf("Before Encrypt: %d\n", plainLen);
  log.Debugf("Key: %d\n", key.size());

  const EVP_CIPHER* cipher = Cipher(key.size());
  if (cipher == nullptr) return {0, KeySizeError(key.size())};
  // The first test keeps the subtraction from wrapping around. With a 100-byte buffer, plainLen 72
  // leaves exactly 28 and passes; 73 leaves 27 and is refused.
  if (plainLen > buf.size() || buf.size() - plainLen < kSealOverhead) {
    return {0, teferr::New(teferr::ErrInternalError, "No room for the sealed data")};
  }

  unsigned char nonce[kNonceSize];
  // Each sealing needs a fresh nonce, since repeating one under the same key breaks GCM. It is
  // drawn before the buffer is touched, so a failure here leaves the plaintext whole.
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    return {0, tef::Errorf(detail::OpenSSLErrors("crypto/rand: no random bytes"))};
  }

  CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::byte* p = buf.data();
  int outl = 0;
  // The order is fixed: the tag exists only after the final call, which itself writes no bytes in
  // this mode. A failure in this chain can leave the buffer partly encrypted, unlike the checks
  // above.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, U(key), nonce, nullptr) != 1 ||
      !StreamBlocks(ctx.get(), p, p, plainLen, true, sink) ||
      EVP_EncryptFinal_ex(ctx.get(), U(p + plainLen), &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), U(p + plainLen)) != 1) {
    return {0, tef::Errorf(detail::OpenSSLErrors("AES-GCM sealing failed"))};
  }
  // The nonce is not secret, and opening needs it. For 100 bytes of plaintext, the ciphertext
  // fills 0 to 99, the tag 100 to 115 and the nonce 116 to 127.
  std::memcpy(p + plainLen + kTagSize, nonce, kNonceSize);
  // Must follow the copy of the nonce, because tag and nonce go out as one 28-byte block.
  if (sink) sink({p + plainLen, kSealOverhead});
  return {plainLen + kSealOverhead, nullptr};
}

}  // namespace

void internal::SetStepFault(StepFault fault) { g_stepFault.store(fault); }

Secret GenerateEncryptKey(std::uint16_t bits) {
  std::size_t n = 0;
  switch (bits) {
    case 0:
    case 256: n = 32; break;
    case 128: n = 16; break;
    default: throw tef::Fault("keysize");
  }
  std::string key(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(n)) != 1) {
    // Emptied so that a later failure on this thread does not report this one in its text.
    ERR_clear_error();
    WipeBytes(key);
    return Secret();
  }
  return Secret(std::move(key));
}

tef::Result<std::size_t> EncryptGCMInPlace(std::span<std::byte> buf, std::size_t plainLen, std::string_view key) {
  return Seal(buf, plainLen, key, kNoSink);
}

tef::Result<std::size_t> DecryptGCMInPlace(std::span<std::byte> sealed, std::string_view key) {
  clog::LogFields log = DataLog();
  log.Debugf("Before Decrypt: %d\n", sealed.size());
  log.Debugf("Key: %d\n", key.size());

  const EVP_CIPHER* cipher = Cipher(key.size());
  if (cipher == nullptr) return {0, KeySizeError(key.size())};
  if (sealed.size() < kTagSize) {
    return {0, teferr::New(teferr::ErrInternalError, "Failed to decrypt, ciphertext too short")};
  }
  auto authFailed = [&]() -> tef::Result<std::size_t> {
    auto err = AuthError();
    DataLog(err).Errorf("Failed to decrypt : %v\n", err);
    return {0, err};
  };
  // 16 to 27 bytes could hold a tag but not a nonce as well. Such input is reported like a wrong
  // tag, and only less than 16 as too short.
  if (sealed.size() < kSealOverhead) return authFailed();

  const std::size_t n = sealed.size() - kSealOverhead;
  std::byte* p = sealed.data();
  unsigned char* tag = U(p + n);
  // Points into the sealed buffer. The passes write only the first n bytes, so the nonce is still
  // intact for the undo below.
  const unsigned char* nonce = U(p + n + kTagSize);

  CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, U(key), nonce, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return {0, tef::Errorf(detail::OpenSSLErrors("AES-GCM set-up failed"))};
  }
  const bool streamed = StreamBlocks(ctx.get(), p, p, n, false, kNoSink);
  int outl = 0;
  if (streamed && EVP_DecryptFinal_ex(ctx.get(), U(p + n), &outl) == 1) return {n, nullptr};
  ERR_clear_error();

  // The bytes now hold unauthenticated plaintext: all of it after a wrong
  // tag, part of it when the pass itself failed. After a whole pass the
  // keystream, its own inverse, gives the input back; anything less is
  // zeroed, so no unverified plaintext is ever handed out.
  bool restored = false;
  if (streamed) {
    // The same key and nonce repeat the same keystream: a byte 0x5A opened with keystream byte
    // 0x3C became 0x66, and 0x66 with 0x3C gives 0x5A again. No new tag is needed, as the old one
    // was not overwritten.
    CtxPtr undo(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    restored = undo && EVP_EncryptInit_ex2(undo.get(), cipher, U(key), nonce, nullptr) == 1 &&
               StreamBlocks(undo.get(), p, p, n, true, kNoSink);
  }
  // An undo that stops part-way leaves ciphertext and plaintext mixed, so that is zeroed too.
  if (!restored) {
    std::memset(p, 0, n);
    ERR_clear_error();
  }
  return authFailed();
}

tef::error EncryptGCM(Bytes& data, std::string_view key) {
  const std::size_t n = data.size();
  // Growing may move the string's storage, so the span is built only afterwards.
  data.resize(n + kSealOverhead);
  auto r = EncryptGCMInPlace({reinterpret_cast<std::byte*>(data.data()), data.size()}, n, key);
  if (r.err) data.resize(n);
  return r.err;
}

tef::error EncryptGCM(cpool::Buf& buf, std::string_view key) { return EncryptGCM(buf, key, kNoSink); }

tef::error EncryptGCM(cpool::Buf& buf, std::string_view key, const BlockSink& sealed) {
  const std::size_t n = buf.size();
  // The span then covers just the n plaintext bytes and leaves no room for the overhead, so Seal
  // returns before it encrypts anything.
  if (buf.capacity() < n + kSealOverhead) {
    // Run the core for its key check and its own error on the room.
    return Seal(buf.span(), n, key, sealed).err;
  }
  buf.resize(n + kSealOverhead);
  auto r = Seal(buf.span(), n, key, sealed);
  if (r.err) buf.resize(n);
  return r.err;
}

tef::error DecryptGCM(Bytes& data, std::string_view key) {
  auto r = DecryptGCMInPlace({reinterpret_cast<std::byte*>(data.data()), data.size()}, key);
  // The size changes on success only; after a failure the buffer keeps its sealed length.
  if (!r.err) data.resize(r.value);
  return r.err;
}

tef::error DecryptGCMInto(std::span<const std::byte> sealed, cpool::Buf& out, std::string_view key,
                          const BlockSink& opened) {
  clog::LogFields log = DataLog();
  log.Debugf("Before Decrypt: %d\n", sealed.size());
  log.Debugf("Key: %d\n", key.size());
  // Emptied first, so the early returns below leave no old content in it.
  out.resize(0);

  const EVP_CIPHER* cipher = Cipher(key.size());
  if (cipher == nullptr) return KeySizeError(key.size());
  if (sealed.size() < kTagSize) {
    return teferr::New(teferr::ErrInternalError, "Failed to decrypt, ciphertext too short");
  }
  auto authFailed = [&]() -> tef::error {
    auto err = AuthError();
    DataLog(err).Errorf("Failed to decrypt : %v\n", err);
    return err;
  };
  if (sealed.size() < kSealOverhead) return authFailed();
  const std::size_t n = sealed.size() - kSealOverhead;
  if (n > out.capacity()) return teferr::New(teferr::ErrInternalError, "No room for the opened data");

  const std::byte* p = sealed.data();
  // The library takes the expected tag as writable; it only reads it.
  unsigned char tag[kTagSize];
  std::memcpy(tag, p + n, kTagSize);
  const unsigned char* nonce = reinterpret_cast<const unsigned char*>(p + n + kTagSize);

  CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, U(key), nonce, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return tef::Errorf(detail::OpenSSLErrors("AES-GCM set-up failed"));
  }
  out.resize(n);
  int outl = 0;
  // Scratch space for the final call: out may be filled to its capacity, with no room behind the
  // plaintext.
  unsigned char last[16];
  if (StreamBlocks(ctx.get(), p, out.data(), n, false, opened) && EVP_DecryptFinal_ex(ctx.get(), last, &outl) == 1) {
    return nullptr;
  }
  ERR_clear_error();
  // Never hand out plaintext that failed authentication.
  OPENSSL_cleanse(out.data(), n);
  // The wipe comes before the shrink and covers all n bytes, however far the pass got. The input
  // was never changed, so nothing has to be restored here.
  out.resize(0);
  return authFailed();
}

tef::error DecryptGCM(cpool::Buf& buf, std::string_view key) {
  auto r = DecryptGCMInPlace(buf.span(), key);
  if (!r.err) buf.resize(r.value);
  return r.err;
}

}  // namespace tef::crypt
