// The S3 client of one session: path-style requests on the session's
// endpoint, signed with AWS Signature Version 4 (libcurl's signer) under the
// session's region and static credentials, each call bounded by a deadline
// that covers every retry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dataservice/s3mapper/errors.h"
#include "dataservice/s3mapper/http_client.h"
#include "foundation/base/error.h"
#include "foundation/base/secret.h"

namespace tef::s3mapper {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// Static credentials of a cloud account. The secret never prints.
struct Credentials {
  std::string AccessKeyId;
  tef::Secret SecretKey;
  std::string Token;  // session token; empty for stored accounts
};

// Retry policy of a session's client. A call is retried on a failure to
// connect or send, on 5xx (but 501) and on throttling answers, with growing
// randomised pauses, always within the call's one deadline.
struct SessionOptions {
  int MaxRetries = 3;
  Duration MinRetryDelay = std::chrono::milliseconds(30);
  Duration MinThrottleDelay = std::chrono::milliseconds(500);
  // Object uploads carry their body's SHA-256 in the signature, for stores
  // that refuse unsigned payloads. Otherwise they are signed with
  // UNSIGNED-PAYLOAD: their Content-MD5 already protects the bytes, and a
  // pass over every body is saved.
  bool SignPayload = false;
};

// Header fields with names compared without regard to letter case.
class HeaderMap {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  // The first value of the name, or null.
  const std::string* Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  void Clear() { fields_.clear(); }
  void Reserve(std::size_t n) { fields_.reserve(n); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Response {
  int StatusCode = 0;
  HeaderMap Header;
  // The body of an answer that is not streamed to a sink.
  std::string Body;
  // From the Content-Length field; absent when the answer gave none.
  std::optional<std::uint64_t> ContentLength;
};

// Receives the body of a successful answer as it arrives (the object
// download), instead of having it collected. When the body is cut short and
// the request is sent again, OnHead comes again with the new answer's head
// and the body starts over from its first byte.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The head of the 2xx answer. False leaves the body unread.
  virtual bool OnHead(const Response& head) = 0;
  // Gives how many bytes it took; fewer than n stops the transfer.
  virtual std::size_t OnBody(const char* p, std::size_t n) = 0;
};

class Request;
using Handler = std::function<void(Request&)>;
struct NamedHandler {
  std::string Name;
  Handler Fn;
};

// An ordered list of handlers of one request phase.
class HandlerList {
 public:
  // Under the name a handler gets when it is added without one.
  void PushBack(Handler fn) { PushBackNamed({"__anonymous", std::move(fn)}); }
  void PushBackNamed(NamedHandler h) { list_.push_back(std::move(h)); }
  std::size_t Len() const { return list_.size(); }
  const std::vector<NamedHandler>& List() const { return list_; }
  void Run(Request& r) const noexcept;

 private:
  std::vector<NamedHandler> list_;
};

struct RequestHandlers {
  // Runs once per call, when it has finished (success or failure, after any
  // retries), on the calling thread. For a streamed answer the call finishes
  // at the head of the successful answer; the body follows it.
  HandlerList Complete;
};

// One call to the store: what to send, and what came of it.
class Request {
 public:
  std::string Operation;  // "PutObject", ...
  std::string Method = "GET";
  std::string Bucket;  // empty: the service itself (ListBuckets)
  std::string Key;     // empty: the bucket itself
  // Fields the operation cannot do without; an empty one fails the call
  // with InvalidParameter before anything is sent.
  bool NeedBucket = false;
  bool NeedKey = false;
  std::vector<std::pair<std::string, std::string>> Query;
  // Sent in place; must stay valid for the whole call.
  std::string_view Body;
  // Signed as UNSIGNED-PAYLOAD rather than with the body's SHA-256 (only
  // where a Content-MD5 protects the body).
  bool UnsignedPayload = false;
  BodySink* Sink = nullptr;

  RequestHandlers Handlers;

  // Adds or replaces an HTTP request header (signed with the rest).
  void SetHeader(std::string name, std::string value) { headers_.Set(std::move(name), std::move(value)); }
  const HeaderMap& Headers() const { return headers_; }

  // Outcome, filled by the call before the completion phase.
  tef::error Error;
  std::string RequestID;
  int Attempts = 0;  // requests sent
  Response Resp;     // the last answer's head (and body when not streamed)
  // A streamed body that ended on a failure of the transfer (not on the
  // sink's own stop), also when the attempts sent after it was cut failed:
  // the call itself completed at the head.
  bool BodyFailed = false;
  std::string BodyFailure;

 private:
  HeaderMap headers_;
};

// Applied to a request before it is signed and sent.
using Option = std::function<void(Request&)>;

class S3Client {
 public:
  // `endpoint` must be a normalised one (NormalizeEndpoint).
  S3Client(std::string endpoint, std::string region, Credentials creds, std::shared_ptr<HttpClient> http,
           SessionOptions opts = {});

  // Applies the options, signs and sends the request, retrying within the
  // deadline. The error is also left in req.Error; a call cut short by the
  // deadline fails with the code RequestCanceled. Never throws.
  tef::error Send(Request& req, Clock::time_point deadline, std::span<const Option> opts = {}) noexcept;

  const std::string& Endpoint() const { return endpoint_; }
  const std::string& Region() const { return region_; }
  const SessionOptions& Options() const { return opts_; }

 private:
  struct Attempt;
  tef::error SendLoop(Request& req, Clock::time_point deadline, bool* completedAtHead);
  tef::error CheckRequest(const Request& req) const;
  std::string BuildURL(const Request& req) const;
  Duration RetryDelay(int retry, bool throttle, const Response* resp) const;

  std::string endpoint_;  // scheme://host[:port][/prefix], no trailing slash
  std::string region_;
  Credentials creds_;
  std::shared_ptr<HttpClient> http_;
  SessionOptions opts_;
  std::string signer_;  // libcurl's SigV4 provider text for the region
};

// The endpoint a session uses for a URI as stored or given: "https://" in
// front when it has no scheme; http and https only; no query or fragment.
// An empty URI means the AWS endpoint of the region. Fails with the code
// InvalidEndpointURL.
tef::Result<std::string> NormalizeEndpoint(std::string_view uri, std::string_view region);

// S3's URI encoding of a path: everything but unreserved characters
// escaped, "/" kept unless encodeSlash.
std::string UriEncode(std::string_view s, bool encodeSlash);

}  // namespace tef::s3mapper
