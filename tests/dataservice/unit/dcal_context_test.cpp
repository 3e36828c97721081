// Values the cloud layer hands its tasks through the request context.
#include <gtest/gtest.h>

#include "dataservice/cal/context.h"
#include "dataservice/dcal/uuid.h"
#include "common/log_capture.h"

namespace tef::cal {
namespace {

// Checks how typed values travel in a request context. Reading a key that is missing or holds
// another type throws a Fault, which FaultText turns into its text so that it can be compared; a
// call that throws nothing gives "no fault". A later value under the same key replaces the earlier
// one, and reads are logged at debug level. The last test checks the shape of new UUIDs.
std::string FaultText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Fault& e) {
    return e.what();
  }
  return "no fault";
}

TEST(ContextValues, MissingOrMistypedKeysAbortTheTask) {
  rest::Context empty;
  // Text is not converted: "7" under a key read as uint32_t counts as not found.
  rest::Context textAt4 = WithValue(empty, ctxKeyTierID, std::string("7"));
  // The REST layer's keys are of other kinds and never match.
  rest::Context restKey = empty.WithValue(rest::ContextKey("rest", std::int64_t{4}), std::any(uint32_t{7}));
  // The encrypt value is read as a bool, so an int64_t of 1 does not match.
  rest::Context int64At16 = WithValue(empty, ctxKeyEncrypt, int64_t{1});

  EXPECT_EQ(FaultText([&] { GetUInt32FromContext(ctxKeyTierID, empty); }), "GetUInt32FromContext: key not found");
  EXPECT_EQ(FaultText([&] { GetUInt32FromContext(ctxKeyTierID, textAt4); }), "GetUInt32FromContext: key not found");
  EXPECT_EQ(FaultText([&] { GetUInt32FromContext(ctxKeyTierID, restKey); }), "GetUInt32FromContext: key not found");
  EXPECT_EQ(FaultText([&] { GetS3BucketFromContext(empty); }), "getS3BucketFromContext: bucket not found");
  EXPECT_EQ(FaultText([&] { GetS3ObjectFromContext(empty); }), "getS3OpsFromContext: s3Ops not found");
  EXPECT_EQ(FaultText([&] { GetEncryptFromContext(int64At16); }), "getIntFromContext: key not found");
}

TEST(ContextValues, TheLatestValueWinsAndIsLogged) {
  testlog::LogCapture logs;
  rest::Context c = WithValue(rest::Context{}, ctxKeyBucket, std::string("first"));
  // WithValue returns a new context, so the result must be assigned or the value is lost.
  c = WithValue(c, ctxKeyBucket, std::string("second"));
  c = WithValue(c, ctxKeyCloudAccountID, uint32_t{8});
  c = WithValue(c, ctxKeyEncrypt, false);
  EXPECT_EQ(GetS3BucketFromContext(c), "second");
  EXPECT_EQ(GetUInt32FromContext(ctxKeyCloudAccountID, c), 8u);
  EXPECT_FALSE(GetEncryptFromContext(c));
  EXPECT_EQ(logs.Count({"level=debug", "getS3BucketFromContext: bucket=second"}), 1) << logs.All();
  EXPECT_EQ(logs.Count({"level=debug", "GetUInt32FromContext: Key 8 = 8"}), 1);
  EXPECT_EQ(logs.Count({"level=debug", "getEncryptFromContext: Key 16 = false"}), 1);
}

}  // namespace
}  // namespace tef::cal

namespace tef::dcal {
namespace {

TEST(Uuid, NewIdsAreRandomVersionFour) {
  auto a = NewUuid(), b = NewUuid();
  ASSERT_EQ(a.err, nullptr);
  EXPECT_NE(a.value, b.value);
  const std::string t = a.value.String();
  EXPECT_EQ(t.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 holds the version digit. Index 19 holds the variant, whose
  // top bits 10 allow only 8, 9, a or b.
  EXPECT_EQ(t[14], '4');
  EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos);
  EXPECT_EQ(Uuid::Parse(t).value, a.value);
}

}  // namespace
}  // namespace tef::dcal
