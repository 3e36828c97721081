// Digests of request and object bytes.
#pragma once

#include <string>
#include <string_view>

namespace tef::s3mapper {

// MD5 of the bytes in standard base64 (24 characters, "==" at the end).
std::string Md5Base64(std::string_view bytes);
// SHA-256 of the bytes in lower-case hex.
std::string Sha256Hex(std::string_view bytes);

}  // namespace tef::s3mapper
