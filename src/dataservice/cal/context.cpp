/*
 * Makes the cloud layer's context keys and reads typed values back out of a request context. Each
 * getter builds its key through Key, asks the context for a pointer to the exact type, throws when
 * that is null, and otherwise logs the value and returns a copy.
 */
#include "dataservice/cal/context.h"

#include "foundation/clog/clog.h"

namespace tef::cal {
namespace {

clog::LogFields Log() { return {clog::mname::DCAL, clog::op::READ}; }

}  // namespace

rest::ContextKey Key(int key) { return rest::ContextKey("cal", static_cast<std::int64_t>(key)); }

std::shared_ptr<s3mapper::S3Object> GetS3ObjectFromContext(const rest::Context& ctx) {
  const auto* v = ctx.Value<std::shared_ptr<s3mapper::S3Object>>(Key(ctxKeyS3Object));
  // A stored but empty pointer counts as missing too, so a caller may use the result without a
  // null check.
  if (v == nullptr || !*v) throw Fault("getS3OpsFromContext: s3Ops not found");
  Log().Debugf("%ss3Ops=%p\n", "getS3OpsFromContext", static_cast<const void*>(v->get()));
  return *v;
}

std::string GetS3BucketFromContext(const rest::Context& ctx) {
  const auto* v = ctx.Value<std::string>(Key(ctxKeyBucket));
  if (v == nullptr) throw Fault("getS3BucketFromContext: bucket not found");
  Log().Debugf("%s: bucket=%s\n", "getS3BucketFromContext", *v);
  return *v;
}

// Serves the uint32_t keys, the tier and account ids; a key stored as uint64_t does not match.
uint32_t GetUInt32FromContext(int key, const rest::Context& ctx) {
  const auto* v = ctx.Value<uint32_t>(Key(key));
  if (v == nullptr) throw Fault("GetUInt32FromContext: key not found");
  Log().Debugf("%s: Key %d = %d\n", "GetUInt32FromContext", key, *v);
  return *v;
}

bool GetEncryptFromContext(const rest::Context& ctx) {
  const auto* v = ctx.Value<bool>(Key(ctxKeyEncrypt));
  if (v == nullptr) throw Fault("getIntFromContext: key not found");
  Log().Debugf("%s: Key %d = %v\n", "getEncryptFromContext", ctxKeyEncrypt, *v);
  return *v;
}

}  // namespace tef::cal
