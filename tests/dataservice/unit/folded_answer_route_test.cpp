// The service's routes over the real cloud layer, against a store that
// answers with a folded first header line after an earlier answer on the
// same session. With libcurl 7.88.1 a reused transfer handle reads freed
// memory there, so one such answer ended the whole process; now only the
// request it belongs to fails.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "dataservice/unit/dcal_fixture.h"
#include "common/log_capture.h"
#include "common/pool_settle.h"
#include "dataservice/unit/served_layer.h"
#include "foundation/cpool/cpool.h"

namespace tef::dcaltest {
namespace {

using namespace std::chrono_literals;
using rest::testing::Reply;

std::string ErrorCode(const Reply& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.contains("error") || !j["error"].contains("code")) return "";
  return j["error"]["code"].get<std::string>();
}

class FoldedAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    UseTestKelKey();
    s3_->AddBucket("bkt");
    fake_ = std::make_unique<s3test::FakeS3>([this](const FakeRequest& r) {
      if (auto rep = script_.Next()) return *rep;
      return (*s3_)(r);
    });
    store_->PutAccount(Account(1, fake_->Endpoint(), "r0", "AKID", "secret-1"));
    store_->PutTier(Tier(10, 1, "bkt", "r1", 0));
    store_->SetPolicy(CryptPolicy{1, 1, 256, 0});
    served_ = std::make_unique<ServedLayer>(store_, kafka_);
    ASSERT_NE(served_->Port(), 0);
    fake_->Clear();  // the layer's own check of the account at start

    // The colon takes the line past libcurl's own header check to its
    // unfolding, which appends to the last header it kept.
    folded_.raw_lines.push_back(" x-folded: v");
    folded_.headers.emplace_back("x-amz-meta-md5chksum", "bWQ1bWQ1bWQ1bWQ1bWQ1bQ==");
  }

  void TearDown() override {
    served_.reset();
    EXPECT_EQ(testenv::SettledOutstanding(), 0u);
  }

  // Needs no token.
  Reply Validate() {
    return served_->Post("/api/v1/data/cloudaccounts/validate",
                         {"TEF-Arg: {\"name\":\"n\",\"type\":\"S3OTH\",\"uri\":\"" + fake_->Endpoint() +
                          "\",\"region\":\"r0\",\"secKeyId\":\"AKID\",\"secKey\":\"s\"}"},
                         "", false);
  }

  Reply Upload(const std::string& data) {
    return served_->Post(
        "/api/v1/objects/upload_chunk",
        {"TEF-Arg: {\"runid\":1,\"tierid\":10,\"checksum\":\"" + s3mapper::Md5Base64(data) + "\"}"}, data);
  }

  std::size_t Puts() {
    std::size_t n = 0;
    for (const auto& r : fake_->Requests()) n += r.method == "PUT" ? 1 : 0;
    return n;
  }

  testlog::LogCapture log_;
  FakeReply folded_;
  s3test::ReplyScript script_;
  std::shared_ptr<MemoryS3> s3_ = std::make_shared<MemoryS3>();
  std::unique_ptr<s3test::FakeS3> fake_;
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  FakeKafka kafka_;
  std::unique_ptr<ServedLayer> served_;
  ScopedEnv threads_{"DATA_THREADS", "2"};
};

// Anyone who reaches the port can name the endpoint to check.
TEST_F(FoldedAnswer, AccountCheckAgainstAStoreThatAnswers500ThenFolded) {
  script_.Set({FakeReply::Error(500, "InternalError"), folded_});
  Reply r = Validate();
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(ErrorCode(r), "ErrUnknownClAccount") << r.body;
  EXPECT_EQ(fake_->RequestCount(), 2u) << "the 500 is retried; the folded answer is not";

  Reply ok = Validate();
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(FoldedAnswer, ChunkUploadAgainstAStoreThatAnswersFolded) {
  const std::string data = Data(70000);
  // On the retry of one upload, and on the upload after an answered one:
  // both on the bucket's one session.
  script_.Set({FakeReply::Error(500, "InternalError"), folded_});
  Reply first = Upload(data);
  EXPECT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(ErrorCode(first), "ErrS3ConnectionFailed") << first.body;
  EXPECT_EQ(Puts(), 2u);

  Reply second = Upload(data);
  EXPECT_EQ(second.status, 200) << second.body;
  script_.Set({folded_});
  Reply third = Upload(data);
  EXPECT_EQ(third.code, CURLE_OK);
  EXPECT_EQ(ErrorCode(third), "ErrS3ConnectionFailed") << third.body;

  Reply fourth = Upload(data);
  EXPECT_EQ(fourth.status, 200) << fourth.body;
  EXPECT_EQ(Puts(), 5u);
  EXPECT_EQ(s3_->Count("bkt"), 2u);
}

}  // namespace
}  // namespace tef::dcaltest
