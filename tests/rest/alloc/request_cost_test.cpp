// What a hostile request without a valid token costs in memory on its way
// through the adapters of an external route, counted in bytes that operator
// new hands out (alloc_counter.h). Each request is refused with 401; the
// bounds say how much it may have held at once on the way.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "alloc_counter.h"
#include "foundation/clog/clog.h"
#include "rest/cjwt/auth_adapter.h"
#include "rest/cjwt/token.h"
#include "rest/rest/adapters.h"
#include "rest/rest/budget.h"
#include "rest/rest/errors.h"
#include "../unit/cjwt_tokens.h"

namespace tef::rest {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr const char* kPath = "/api/v1/objects/download_chunk";

// An answer kept in memory.
class Recorder final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Result<std::size_t> Write(std::span<const std::byte> data) override {
    if (status_ == 0) status_ = 200;
    body_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {data.size(), nullptr};
  }
  using ResponseWriter::Write;
  bool Started() const override { return status_ != 0; }
  void Abort() override {}

  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

// The chain of the service's external routes around a handler that must
// never run for these requests.
class ExternalRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::fopen("/dev/null", "w");
    ASSERT_NE(log_, nullptr);
    ASSERT_EQ(clog::ClogInit(clog::Logger{log_, "error", ""}), nullptr);
    key_ = cjwt::testing::RandomKey();
    cjwt::cjwtclient::SetKeySource([k = key_] { return Secret(k); });
    chain_ = Adapt(ErrorHandler([this](ResponseWriter& w, Request&) -> error {
                     ++calls_;
                     w.WriteHeader(200);
                     return nullptr;
                   }),
                   {ValidateAuthToken(), ContextErrorAdapter(), Logger(), WithContext()});
    // The first request sets up what every later one shares (log, HMAC
    // state); its answer is the one every hostile request here must get.
    no_token_ = Serve("POST", kPath, Headers{}, "").body;
    ASSERT_NE(no_token_.find("User provided token invalid, no token present in request"), std::string::npos)
        << no_token_;
  }
  void TearDown() override {
    cjwt::cjwtclient::SetKeySource(nullptr);
    clog::ClogInit(clog::Logger{nullptr, "error", ""});
    std::fclose(log_);
  }

  struct Cost {
    int status = 0;
    std::string body;
    std::size_t peak = 0;  // bytes held at once beyond the request as read
  };

  // Builds the request as the server would, then serves it; only what the
  // adapters allocate counts.
  Cost Serve(const std::string& method, const std::string& target, Headers headers, std::string body) {
    headers.Set("Content-Length", std::to_string(body.size()));
    std::unique_ptr<BodyReader> reader = std::make_unique<StringBody>(std::move(body));
    Cost c;
    Recorder w;
    {
      testalloc::Scope scope;
      Request r(method, target, std::move(headers), std::move(reader));
      chain_(w, r);
      c.peak = scope.Peak();
    }
    c.status = w.status();
    c.body = w.body();
    return c;
  }

  static Headers Form() {
    Headers h;
    h.Add("Host", "data");
    h.Add("Content-Type", "application/x-www-form-urlencoded");
    return h;
  }

  std::FILE* log_ = nullptr;
  std::string key_;
  int calls_ = 0;
  Handler chain_;
  std::string no_token_;
};

// Each piece repeated until the text is `size` bytes long.
std::string Repeat(std::size_t size, const std::function<std::string(std::size_t)>& piece) {
  std::string out;
  out.reserve(size + 64);
  for (std::size_t i = 0; out.size() < size; ++i) out += piece(i);
  out.resize(size);
  return out;
}

// A form body of up to 10 MiB (the most a form is read) costs a fixed
// amount, whatever its pairs look like: no more than 2 MiB at once, where
// reading it into one string and building its pairs took over 400 MiB. The
// same at debug level, where the request log also writes the form.
TEST_F(ExternalRoute, AHostileFormBodyWithoutATokenCostsAFixedAmount) {
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"one name, no values", Repeat(10 * kMiB, [](std::size_t) { return std::string("a&"); })},
      {"distinct names", Repeat(10 * kMiB, [](std::size_t i) { return "n" + std::to_string(i) + "=&"; })},
      {"distinct names, 1 MiB", Repeat(kMiB - 64, [](std::size_t i) { return "n" + std::to_string(i) + "=&"; })},
      {"one long value", "timeout=1s&x=" + std::string(10 * kMiB - 16, 'v')},
      {"escapes", Repeat(10 * kMiB, [](std::size_t) { return std::string("%41=%42&"); })},
  };
  for (const char* level : {"error", "debug"}) {
    ASSERT_EQ(clog::ClogInit(clog::Logger{log_, level, ""}), nullptr);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(level) + ": " + c.what);
      Cost cost = Serve("POST", std::string(kPath) + "?timeout=5s", Form(), c.body);
      EXPECT_EQ(cost.status, 401);
      EXPECT_EQ(cost.body, no_token_);
      EXPECT_LE(cost.peak, 2 * kMiB) << "a " << c.body.size() << "-byte form body held " << cost.peak
                                     << " bytes at once";
    }
  }
  EXPECT_EQ(calls_, 0);
}

// A request target is at most the header limit (1 MiB). A query of many
// pairs costs no more than a few copies of the target (the request's own
// fields, the refusal's log line): 8 MiB at once, where building its pairs
// took over 40 MiB.
TEST_F(ExternalRoute, AHostileQueryWithoutATokenCostsAFixedAmount) {
  const std::size_t size = kMiB - 1024;
  for (const auto& query : {Repeat(size, [](std::size_t) { return std::string("a&"); }),
                            Repeat(size, [](std::size_t i) { return "n" + std::to_string(i) + "=&"; })}) {
    Headers h;
    h.Add("Host", "data");
    Cost cost = Serve("POST", std::string(kPath) + "?" + query, h, "");
    EXPECT_EQ(cost.status, 401);
    EXPECT_EQ(cost.body, no_token_);
    EXPECT_LE(cost.peak, 8 * kMiB) << "a " << size << "-byte query held " << cost.peak << " bytes at once";
  }
  EXPECT_EQ(calls_, 0);
}

// An "Authorization" header of 1 MiB whose token header segment nests
// without end: before the signature is checked the token costs little more
// than its own copy (1 MiB), where parsing that segment took over 50 MiB.
TEST_F(ExternalRoute, AHostileTokenHeaderCostsLittleBeforeTheSignature) {
  using cjwt::testing::B64Url;
  const std::string claims = B64Url(R"({"roles":"server","type":"sauth","sub":"x"})");
  struct Case {
    const char* what;
    std::string head;
  } cases[] = {
      {"nested lists", std::string(768 * 1024, '[')},
      {"nested objects", Repeat(768 * 1024, [](std::size_t) { return std::string("{\"a\":"); })},
      {"a long value", R"({"alg":"HS256","x":")" + std::string(768 * 1024, 'a') + "\"}"},
      {"many members", "{" + Repeat(768 * 1024, [](std::size_t i) { return "\"" + std::to_string(i) + "\":0,"; }) +
                           "\"alg\":\"HS256\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string token = B64Url(c.head) + "." + claims + "." + B64Url(std::string(32, 's'));
    Headers h;
    h.Add("Host", "data");
    h.Add("Authorization", "Bearer " + token);
    Cost cost = Serve("POST", kPath, h, "");
    EXPECT_EQ(cost.status, 401);
    EXPECT_NE(cost.body.find("User provided token invalid, token header is malformed"), std::string::npos)
        << cost.body;
    EXPECT_LE(cost.peak, 2 * kMiB) << "a " << token.size() << "-byte token held " << cost.peak << " bytes at once";

    testalloc::Scope scope;
    auto v = cjwt::cjwtclient::VerifyToken(token, cjwt::testing::Now());
    EXPECT_EQ(ErrText(v.err), "token header is malformed");
    EXPECT_LE(scope.Peak(), 64u * 1024) << "verifying a " << token.size() << "-byte token held " << scope.Peak()
                                        << " bytes at once";
  }
  // A header within the bound (3 KiB) costs little to parse, however it is
  // made.
  for (const std::string& head :
       {std::string(3072, '['), Repeat(3072, [](std::size_t) { return std::string("{\"a\":"); }),
        "{" + Repeat(3071, [](std::size_t i) { return "\"" + std::to_string(i) + "\":0,"; })}) {
    SCOPED_TRACE(head.substr(0, 20));
    const std::string token = B64Url(head) + "." + claims + "." + B64Url(std::string(32, 's'));
    testalloc::Scope scope;
    auto v = cjwt::cjwtclient::VerifyToken(token, cjwt::testing::Now());
    EXPECT_EQ(ErrText(v.err), "token header is malformed");
    EXPECT_LE(scope.Peak(), 256u * 1024) << "verifying a " << token.size() << "-byte token held " << scope.Peak()
                                         << " bytes at once";
  }
  // So is a long signature, which is decoded before it is compared.
  const std::string input = B64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + claims;
  for (const auto& [sig, why] : {std::pair{B64Url(std::string(768 * 1024, 's')), "signature is invalid"},
                                 std::pair{std::string(kMiB, '*'), "token signature is malformed"}}) {
    const std::string token = input + "." + sig;
    testalloc::Scope scope;
    auto v = cjwt::cjwtclient::VerifyToken(token, cjwt::testing::Now());
    EXPECT_EQ(ErrText(v.err), why);
    EXPECT_LE(scope.Peak(), 64u * 1024) << "a " << sig.size() << "-byte signature held " << scope.Peak()
                                        << " bytes at once";
  }
  EXPECT_EQ(calls_, 0);
}

// Many stalled forms without a token hold no more at once, together, than
// the budget of unverified memory: here 24 requests of 300 KiB each, read up
// to the token check and kept, where each used to hold its form (12 MiB
// together). Every byte comes back when they end.
TEST(UnverifiedBudget, StalledFormsTogetherHoldNoMoreThanTheBudget) {
  constexpr std::size_t kLimit = kMiB;
  UnverifiedBudget budget(kLimit);
  std::vector<std::unique_ptr<Request>> reqs;
  const std::string form = "x=" + std::string(300 * 1024, 'a');
  for (int i = 0; i < 24; ++i) {
    Headers h;
    h.Add("Host", "data");
    h.Add("Content-Type", "application/x-www-form-urlencoded");
    h.Add("Content-Length", std::to_string(form.size()));
    reqs.push_back(std::make_unique<Request>("POST", kPath, std::move(h), std::make_unique<StringBody>(form)));
    reqs.back()->SetUnverifiedHold(BudgetHold(&budget), false);
  }
  std::size_t live = 0, peak = 0;
  int refused = 0;
  {
    testalloc::Scope scope;
    for (auto& r : reqs) {
      EXPECT_EQ(r->FormValue("timeout"), "");
      refused += r->OverUnverifiedBudget() ? 1 : 0;
      EXPECT_LE(budget.Used(), kLimit);
    }
    live = scope.Live();
    peak = scope.Peak();
  }
  EXPECT_EQ(refused, 22);
  EXPECT_LE(live, kLimit + 24 * kFormAllowance) << "the forms hold " << live << " bytes together";
  EXPECT_LE(peak, kLimit + 24 * kFormAllowance + kMiB) << "the forms held " << peak << " bytes at once";
  reqs.clear();
  EXPECT_EQ(budget.Used(), 0u);
}

}  // namespace
}  // namespace tef::rest
