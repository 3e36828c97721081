// Keys and self-signed certificates made in the test process, for TLS
// settings that must load but need no peer to trust them.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace tef::testenv {

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A fresh P-256 key.
PKeyPtr MakeEcKey();

// PEM of a certificate for `key`, signed by itself, valid for an hour.
std::string SelfSignedCertPem(EVP_PKEY* key);

// PEM of the private key (PKCS#8, unencrypted).
std::string PrivateKeyPem(EVP_PKEY* key);

}  // namespace tef::testenv
