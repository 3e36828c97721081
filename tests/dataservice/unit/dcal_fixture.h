// Pieces shared by the cloud layer's tests: an in-memory S3 behind the fake
// store server, fake Kafka clients that record what is done with them, and
// sealing of stored secrets under a test product key.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dataservice/dcal/dcal.h"
#include "dataservice/s3mapper/digest.h"
#include "fake_s3.h"
#include "fake_store.h"
#include "foundation/teferr/teferr.h"
#include "foundation/crypt/crypt.h"
#include "common/scoped_env.h"

namespace tef::dcaltest {

using s3test::FakeReply;
using s3test::FakeRequest;

// Just enough of S3 for sessions, pings, bucket checks and objects.
class MemoryS3 {
 public:
  // md5 is the text the client sent in x-amz-meta-md5chksum, not a digest computed here, and is
  // empty when the header was absent.
  struct Obj {
    std::string body, md5;
  };

  // One lock covers the whole request, so requests are answered one at a time. A request with a
  // key that is neither PUT nor DELETE is answered as a read.
  FakeReply operator()(const FakeRequest& r) {
    std::lock_guard lk(mu_);
    if (r.method == "GET" && r.path == "/") {
      std::string b = "<ListAllMyBucketsResult><Buckets>";
      for (const auto& [n, loc] : buckets_) b += "<Bucket><Name>" + n + "</Name></Bucket>";
      return FakeReply::Xml(200, b + "</Buckets></ListAllMyBucketsResult>");
    }
    // "/bkt/a/b" gives slash 4, bucket "bkt" and key "a/b". Both "/bkt" and "/bkt/" give an empty
    // key and are handled as requests on the bucket.
    auto slash = r.path.find('/', 1);
    std::string bucket = r.path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string key = slash == std::string::npos ? "" : r.path.substr(slash + 1);
    // Must come before buckets_ is indexed below, since operator[] would create the unknown
    // bucket.
    if (!buckets_.count(bucket)) return FakeReply::Error(404, "NoSuchBucket");
    if (key.empty()) {
      if (r.query == "location=") {
        return FakeReply::Xml(200, "<LocationConstraint>" + buckets_[bucket] + "</LocationConstraint>");
      }
      return FakeReply::Error(400, "NotImplemented");
    }
    auto& objs = objects_[bucket];
    if (r.method == "PUT") {
      if (const std::string* cm = r.Header("Content-MD5"); cm != nullptr && *cm != s3mapper::Md5Base64(r.body)) {
        return FakeReply::Error(400, "BadDigest");
      }
      const std::string* md5 = r.Header("x-amz-meta-md5chksum");
      objs[key] = Obj{r.body, md5 ? *md5 : ""};
      return FakeReply{};
    }
    if (r.method == "DELETE") {
      // Deleting a key that does not exist also answers 204, as S3 does.
      objs.erase(key);
      FakeReply ok;
      ok.status = 204;
      return ok;
    }
    auto it = objs.find(key);
    if (it == objs.end()) return FakeReply::Error(404, "NoSuchKey");
    FakeReply g;
    g.body = it->second.body;
    g.headers.emplace_back("x-amz-meta-md5chksum", it->second.md5);
    return g;
  }

  void AddBucket(const std::string& name, const std::string& location = "") {
    std::lock_guard lk(mu_);
    buckets_[name] = location;
  }
  // Stored objects stay: requests then get NoSuchBucket, while Get still finds them.
  void ClearBuckets() {
    std::lock_guard lk(mu_);
    buckets_.clear();
  }
  std::optional<Obj> Get(const std::string& bucket, const std::string& key) {
    std::lock_guard lk(mu_);
    auto& objs = objects_[bucket];
    auto it = objs.find(key);
    if (it == objs.end()) return std::nullopt;
    return it->second;
  }
  // Writes past the request checks, so a test can store a body whose md5 does not match, even in a
  // bucket that was never added.
  void Set(const std::string& bucket, const std::string& key, Obj o) {
    std::lock_guard lk(mu_);
    objects_[bucket][key] = std::move(o);
  }
  std::size_t Count(const std::string& bucket) {
    std::lock_guard lk(mu_);
    return objects_[bucket].size();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> buckets_;  // name -> location
  std::map<std::string, std::map<std::string, Obj>> objects_;
};

// Kafka clients that remember what was asked of them. Close order and
// topic names land in `events`.
class FakeKafka {
 public:
  // Shared by the clients and the test, so events can still be read after the clients are gone. mu
  // guards events and handlers; the error fields are read without it and have to be set before the
  // layer starts.
  struct State {
    std::mutex mu;
    std::vector<std::string> events;
    std::map<std::string, mq::MessageHandler> handlers;
    error consumerErr, handleErr, producerErr;
    bool nullProducer = false;

    void Event(std::string e) {
      std::lock_guard lk(mu);
      events.push_back(std::move(e));
    }
  };

  class Consumer final : public dcal::MqConsumer {
   public:
    Consumer(std::shared_ptr<State> s, std::string topic) : s_(std::move(s)), topic_(std::move(topic)) {}
    error Handle(mq::MessageHandler h) override {
      // Event takes mu itself, so it must run before the lock below; the mutex is not recursive.
      // The attempt is recorded even when it then fails.
      s_->Event("handle " + topic_);
      if (s_->handleErr) return s_->handleErr;
      std::lock_guard lk(s_->mu);
      s_->handlers[topic_] = std::move(h);
      return nullptr;
    }
    // The handler goes first, so a Deliver after the close answers "no handler". The inner block
    // releases mu before Event takes it again.
    error Close() override {
      {
        std::lock_guard lk(s_->mu);
        s_->handlers.erase(topic_);
      }
      s_->Event("close " + topic_);
      return nullptr;
    }

   private:
    std::shared_ptr<State> s_;
    std::string topic_;
  };

  class Producer final : public dcal::MqProducer {
   public:
    explicit Producer(std::shared_ptr<State> s) : s_(std::move(s)) {}
    error Close() override {
      s_->Event("close producer");
      return nullptr;
    }

   private:
    std::shared_ptr<State> s_;
  };

  std::shared_ptr<State> state = std::make_shared<State>();

  dcal::Kafka Clients() {
    dcal::Kafka k;
    // The clients keep the state that is current now. Putting a new one in `state` later does not
    // reach them.
    auto s = state;
    k.NewConsumer = [s](const std::string& topic) -> Result<std::shared_ptr<dcal::MqConsumer>> {
      s->Event("consumer " + topic);
      // The consumer is returned even when consumerErr is set, so the caller has to look at the
      // error and not at the pointer.
      return {std::make_shared<Consumer>(s, topic), s->consumerErr};
    };
    k.NewProducer = [s]() -> Result<std::shared_ptr<dcal::MqProducer>> {
      s->Event("producer");
      // A null producer without an error, for the case where only the pointer shows that something
      // is wrong.
      if (s->nullProducer) return {nullptr, nullptr};
      return {std::make_shared<Producer>(s), s->producerErr};
    };
    return k;
  }

  // Runs the topic's handler as the consumer thread would.
  error Deliver(const std::string& topic, std::string value) {
    mq::MessageHandler h;
    {
      std::lock_guard lk(state->mu);
      auto it = state->handlers.find(topic);
      if (it == state->handlers.end()) return Errorf("no handler for " + topic);
      // Copied so that the handler runs without mu held; a handler that records an event would
      // otherwise deadlock. It runs on the calling thread, and its error is returned to the test.
      h = it->second;
    }
    mq::Message m;
    m.Value = std::move(value);
    m.Topic = topic;
    return h(std::move(m));
  }
  bool HasHandler(const std::string& topic) {
    std::lock_guard lk(state->mu);
    return state->handlers.count(topic) != 0;
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(state->mu);
    return state->events;
  }
};

// The product key of the tests, and secrets stored sealed under it.
// The code of a coded error, empty for any other.
inline std::string Code(const error& e) {
  auto c = teferr::AsCoded(e);
  return c ? c->Code().String() : "";
}

// n bytes of a fixed pattern; `seed` makes another one.
inline std::string Data(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  // The same n and seed give the same bytes, so a test can rebuild the data it expects. With seed
  // 1, byte 0 is 1 >> 13 = 0 and byte 1 is 2654435762 >> 13 = 324027, cut to its low eight bits,
  // 187.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return s;
}

inline const std::string& TestKelKey() {
  static const std::string k(32, '\x5a');
  return k;
}
inline void UseTestKelKey() { crypt::SetKelKeyForTest(Secret(TestKelKey())); }
// Encrypts the copy in place under TestKelKey, whether or not UseTestKelKey has run. The layer can
// open the result only after that call. A failed encryption is reported in the running test.
inline Secret Seal(std::string_view plain) {
  Bytes b(plain);
  EXPECT_EQ(crypt::EncryptGCM(b, TestKelKey()), nullptr);
  return Secret(std::move(b));
}

// The secret is passed in plain text and sealed here. To get an account that cannot be opened, a
// test overwrites SecKey afterwards.
inline calmsg::DbCloudAccount Account(uint32_t id, std::string uri, std::string region, std::string keyId,
                                      std::string_view secret) {
  calmsg::DbCloudAccount a;
  a.ID = id;
  a.Name = "acct" + std::to_string(id);
  a.Type = "S3OTH";
  a.URI = std::move(uri);
  a.Region = std::move(region);
  a.SecKeyID = std::move(keyId);
  a.SecKey = Seal(secret);
  return a;
}

inline calmsg::DbTier Tier(uint32_t id, uint32_t account, std::string bucket, std::string region, uint8_t enc) {
  calmsg::DbTier t;
  t.ID = id;
  t.CloudAccountID = account;
  t.BucketName = std::move(bucket);
  t.Region = std::move(region);
  t.Encryption = enc;
  return t;
}

using testenv::ScopedEnv;

}  // namespace tef::dcaltest
