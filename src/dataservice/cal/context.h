// Values the cloud layer hands its tasks through the request context, under
// small integer keys of their own kind (they never match the REST layer's
// keys). A getter whose key is missing or holds another type throws
// tef::Fault: every dispatch adds its keys before it queues the task, so
// that is a defect, not a failure to answer.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>

#include "dataservice/s3mapper/s3mapper.h"
#include "rest/rest/context.h"

namespace tef::cal {

inline constexpr int ctxKeyS3Object = 1;        // std::shared_ptr<s3mapper::S3Object>
inline constexpr int ctxKeyBucket = 2;          // std::string
inline constexpr int ctxKeyTierID = 4;          // uint32_t
inline constexpr int ctxKeyCloudAccountID = 8;  // uint32_t
inline constexpr int ctxKeyEncrypt = 16;        // bool
inline constexpr int ctxKeyRunID = 32;          // uint64_t

rest::ContextKey Key(int key);

// A new context that also holds `value` under the key.
template <class T>
rest::Context WithValue(const rest::Context& ctx, int key, T value) {
  return ctx.WithValue(Key(key), std::any(std::move(value)));
}

std::shared_ptr<s3mapper::S3Object> GetS3ObjectFromContext(const rest::Context& ctx);
std::string GetS3BucketFromContext(const rest::Context& ctx);
uint32_t GetUInt32FromContext(int key, const rest::Context& ctx);
bool GetEncryptFromContext(const rest::Context& ctx);

}  // namespace tef::cal
