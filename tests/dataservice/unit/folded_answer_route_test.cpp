// The service's routes over the real cloud layer, against a store that
// answers with a folded first header line after an earlier answer on the
// same session. With libcurl 7.88.1 a reused transfer handle reads freed
// memory there, so one such answer ended the whole process; now only the
// request it belongs to fails.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "dataservice/drest/drest.h"
#include "dataservice/unit/dcal_fixture.h"
#include "dataservice/unit/log_capture.h"
#include "foundation/cpool/cpool.h"
#include "rest/cjwt/token.h"
#include "rest/unit/cjwt_tokens.h"
#include "rest/unit/http_harness.h"

namespace tef::dcaltest {
namespace {

using namespace std::chrono_literals;
using rest::testing::Call;
using rest::testing::CallOptions;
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
    key_ = cjwt::testing::RandomKey();
    cjwt::cjwtclient::SetKeySource([k = key_] { return Secret(k); });
    s3_->AddBucket("bkt");
    fake_ = std::make_unique<s3test::FakeS3>([this](const FakeRequest& r) {
      if (auto rep = NextScripted()) return *rep;
      return (*s3_)(r);
    });
    store_->PutAccount(Account(1, fake_->Endpoint(), "r0", "AKID", "secret-1"));
    store_->PutTier(Tier(10, 1, "bkt", "r1", 0));
    store_->SetPolicy(CryptPolicy{1, 1, 256, 0});
    dcal::Deps d;
    d.store = store_;
    d.kafka = kafka_.Clients();
    d.sleep = [](std::chrono::milliseconds) {};
    auto made = dcal::NewCAL(d);
    ASSERT_EQ(made.err, nullptr) << ErrText(made.err);
    layer_ = drest::WrapCAL(made.cal);
    rest_ = drest::NewHTTPRest(layer_);
    serving_ = std::thread([this] { (void)rest_->Serve(drest::ServerOptionsFor("127.0.0.1:0")); });
    for (int i = 0; i < 2500 && rest_->Port() == 0; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_NE(rest_->Port(), 0);
    fake_->Clear();  // the layer's own check of the account at start

    // The colon takes the line past libcurl's own header check to its
    // unfolding, which appends to the last header it kept.
    folded_.raw_lines.push_back(" x-folded: v");
    folded_.headers.emplace_back("x-amz-meta-md5chksum", "bWQ1bWQ1bWQ1bWQ1bWQ1bQ==");
  }

  void TearDown() override {
    if (rest_) {
      rest_->Shutdown();
      serving_.join();
    }
    if (layer_) layer_->Stop();
    cjwt::cjwtclient::SetKeySource(nullptr);
    for (int i = 0; i < 2500 && cpool::Outstanding() != 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(cpool::Outstanding(), 0u);
  }

  // The store's next answers, before the in-memory store answers again.
  void Script(std::vector<FakeReply> replies) {
    std::lock_guard lk(mu_);
    script_.assign(replies.begin(), replies.end());
  }
  std::optional<FakeReply> NextScripted() {
    std::lock_guard lk(mu_);
    if (script_.empty()) return std::nullopt;
    FakeReply r = std::move(script_.front());
    script_.pop_front();
    return r;
  }

  Reply Post(const std::string& path, std::vector<std::string> headers, std::string body, bool token) {
    CallOptions o;
    o.body = std::move(body);
    o.headers = std::move(headers);
    o.headers.push_back("Content-Type: application/octet-stream");
    if (token) {
      o.headers.push_back("Authorization: Bearer " + cjwt::testing::MakeToken(key_, cjwt::testing::ServerClaims()));
    }
    return Call("http://127.0.0.1:" + std::to_string(rest_->Port()) + path, o);
  }

  // Needs no token.
  Reply Validate() {
    return Post("/api/v1/data/cloudaccounts/validate",
                {"TEF-Arg: {\"name\":\"n\",\"type\":\"S3OTH\",\"uri\":\"" + fake_->Endpoint() +
                 "\",\"region\":\"r0\",\"secKeyId\":\"AKID\",\"secKey\":\"s\"}"},
                "", false);
  }

  Reply Upload(const std::string& data) {
    return Post("/api/v1/objects/upload_chunk",
                {"TEF-Arg: {\"runid\":1,\"tierid\":10,\"checksum\":\"" + s3mapper::Md5Base64(data) + "\"}"}, data,
                true);
  }

  std::size_t Puts() {
    std::size_t n = 0;
    for (const auto& r : fake_->Requests()) n += r.method == "PUT" ? 1 : 0;
    return n;
  }

  s3test::LogCapture log_;
  std::string key_;
  FakeReply folded_;
  std::mutex mu_;
  std::deque<FakeReply> script_;
  std::shared_ptr<MemoryS3> s3_ = std::make_shared<MemoryS3>();
  std::unique_ptr<s3test::FakeS3> fake_;
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  FakeKafka kafka_;
  std::shared_ptr<drest::CloudLayer> layer_;
  std::shared_ptr<drest::HTTPRest> rest_;
  std::thread serving_;
  ScopedEnv threads_{"DATA_THREADS", "2"};
};

// Anyone who reaches the port can name the endpoint to check.
TEST_F(FoldedAnswer, AccountCheckAgainstAStoreThatAnswers500ThenFolded) {
  Script({FakeReply::Error(500, "InternalError"), folded_});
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
  Script({FakeReply::Error(500, "InternalError"), folded_});
  Reply first = Upload(data);
  EXPECT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(ErrorCode(first), "ErrS3ConnectionFailed") << first.body;
  EXPECT_EQ(Puts(), 2u);

  Reply second = Upload(data);
  EXPECT_EQ(second.status, 200) << second.body;
  Script({folded_});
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
