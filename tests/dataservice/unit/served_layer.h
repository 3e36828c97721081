// The service's routes over the real cloud layer, served on a loopback port
// for the life of the object, with bearer tokens signed by a key of its own.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dataservice/drest/drest.h"
#include "dataservice/unit/dcal_fixture.h"
#include "rest/cjwt/token.h"
#include "rest/unit/cjwt_tokens.h"
#include "rest/unit/http_harness.h"

namespace tef::dcaltest {

class ServedLayer {
 public:
  // On failure the test fails and Port() stays 0.
  ServedLayer(std::shared_ptr<FakeStore> store, FakeKafka& kafka) : key_(cjwt::testing::RandomKey()) {
    cjwt::cjwtclient::SetKeySource([k = key_] { return Secret(k); });
    dcal::Deps d;
    d.store = std::move(store);
    d.kafka = kafka.Clients();
    d.sleep = [](std::chrono::milliseconds) {};
    auto made = dcal::NewCAL(d);
    EXPECT_EQ(made.err, nullptr) << ErrText(made.err);
    if (made.err) return;
    layer_ = drest::WrapCAL(made.cal);
    Serve(drest::ServerOptionsFor("127.0.0.1:0"));
  }
  // The routes over a layer of the test's, which goes on after this object:
  // it is not stopped here. `writeTimeout`: when an answer is due.
  ServedLayer(const std::shared_ptr<dcal::CAL>& cal, std::chrono::milliseconds writeTimeout)
      : key_(cjwt::testing::RandomKey()), borrowed_(true) {
    cjwt::cjwtclient::SetKeySource([k = key_] { return Secret(k); });
    layer_ = drest::WrapCAL(cal);
    auto opts = drest::ServerOptionsFor("127.0.0.1:0");
    opts.write_timeout = writeTimeout;
    Serve(std::move(opts));
  }
  ~ServedLayer() {
    if (rest_) {
      rest_->Shutdown();
      serving_.join();
    }
    if (layer_ && !borrowed_) layer_->Stop();
    cjwt::cjwtclient::SetKeySource(nullptr);
  }
  ServedLayer(const ServedLayer&) = delete;
  ServedLayer& operator=(const ServedLayer&) = delete;

  std::uint16_t Port() const { return rest_ ? rest_->Port() : 0; }
  const std::shared_ptr<drest::CloudLayer>& Layer() const { return layer_; }

  // A POST with a token of the role "server" when `token`, and, unless the
  // headers give one, a non-form body type (a form body would be read for
  // arguments).
  rest::testing::Reply Post(const std::string& path, std::vector<std::string> headers, std::string body,
                            bool token = true, long timeoutMs = 60000) const {
    rest::testing::CallOptions o;
    o.body = std::move(body);
    o.headers = std::move(headers);
    const bool typed = std::any_of(o.headers.begin(), o.headers.end(),
                                   [](const std::string& h) { return strncasecmp(h.c_str(), "content-type:", 13) == 0; });
    if (!typed) o.headers.push_back("Content-Type: application/octet-stream");
    if (token) {
      o.headers.push_back("Authorization: Bearer " + cjwt::testing::MakeToken(key_, cjwt::testing::ServerClaims()));
    }
    o.timeout_ms = timeoutMs;
    return rest::testing::Call("http://127.0.0.1:" + std::to_string(Port()) + path, o);
  }

 private:
  void Serve(rest::ServerOptions opts) {
    rest_ = drest::NewHTTPRest(layer_);
    serving_ = std::thread([this, opts = std::move(opts)] { (void)rest_->Serve(opts); });
    for (int i = 0; i < 2500 && rest_->Port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_NE(rest_->Port(), 0);
  }

  std::string key_;
  bool borrowed_ = false;
  std::shared_ptr<drest::CloudLayer> layer_;
  std::shared_ptr<drest::HTTPRest> rest_;
  std::thread serving_;
};

}  // namespace tef::dcaltest
