#include "dataservice/s3mapper/client.h"

#include <curl/curl.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <random>

#include "dataservice/s3mapper/digest.h"
#include "foundation/text/format.h"

namespace tef::s3mapper {
namespace {

// A non-streamed answer (listings, error documents) larger than this is
// refused rather than held in memory.
constexpr std::size_t kMaxCollectedBody = 16u << 20;

// libcurl's buffer sizes for bodies: its own minimum, the largest upload
// piece, and the piece of a streamed answer.
constexpr std::size_t kMinPiece = 16 * 1024;
constexpr std::size_t kMaxUploadPiece = 256 * 1024;
constexpr std::size_t kStreamPiece = 128 * 1024;

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool HasCtl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

tef::error Canceled() {
  return NewS3Error(std::string(kRequestCanceled), "request context canceled", 0, {},
                    tef::Errorf("context deadline exceeded"));
}

tef::error Stopping() {
  return NewS3Error(std::string(kRequestError), "send request failed", 0, {},
                    tef::Errorf("canceled: the service is stopping"));
}

std::string StatusText(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "HTTP " + std::to_string(status);
  }
}

bool IsThrottleCode(std::string_view c) {
  static constexpr std::string_view kCodes[] = {
      "ProvisionedThroughputExceededException", "Throttling", "ThrottlingException", "RequestLimitExceeded",
      "RequestThrottled", "RequestThrottledException", "TooManyRequestsException", "PriorRequestNotComplete",
      "TransactionInProgressException", "EC2ThrottledException", "SlowDown", "LimitExceededException"};
  return std::find(std::begin(kCodes), std::end(kCodes), c) != std::end(kCodes);
}

bool IsThrottleStatus(int s) { return s == 429 || s == 502 || s == 503 || s == 504; }

bool IsRetryableCode(std::string_view c) {
  return c == "RequestError" || c == "RequestTimeout" || c == "ResponseTimeout" || c == "RequestTimeoutException" ||
         c == "InternalError";
}

// Failures of the connection itself, which a new attempt may not meet.
bool IsRetryableTransport(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// The error of a non-2xx answer from its S3 error document, or from its
// status when it has none.
tef::error AnswerError(const Response& resp, const std::string& requestId, std::string* idOut) {
  std::string code;
  std::string message;
  std::string xmlId;
  if (!resp.Body.empty()) {
    pugi::xml_document doc;
    if (doc.load_buffer(resp.Body.data(), resp.Body.size(), pugi::parse_default, pugi::encoding_utf8)) {
      pugi::xml_node err = doc.child("Error");
      if (err) {
        code = err.child_value("Code");
        message = err.child_value("Message");
        xmlId = err.child_value("RequestId");
      }
    }
  }
  if (code.empty()) {
    std::string st = StatusText(resp.StatusCode);
    code = st;
    code.erase(std::remove(code.begin(), code.end(), ' '), code.end());
    if (message.empty()) message = st;
  }
  *idOut = requestId.empty() ? xmlId : requestId;
  return NewS3Error(std::move(code), std::move(message), resp.StatusCode, *idOut);
}

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

void HeaderMap::Set(std::string name, std::string value) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return IEquals(f.first, name); }),
                fields_.end());
  fields_.emplace_back(std::move(name), std::move(value));
}

const std::string* HeaderMap::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (IEquals(f.first, name)) return &f.second;
  }
  return nullptr;
}

void HandlerList::Run(Request& r) const noexcept {
  for (const auto& h : list_) {
    try {
      if (h.Fn) h.Fn(r);
    } catch (...) {
      // A handler is bookkeeping (timing, logs); its failure does not change the call.
    }
  }
}

namespace {
void AppendUriEncoded(std::string& out, std::string_view s, bool encodeSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || (c == '/' && !encodeSlash);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}
}  // namespace

std::string UriEncode(std::string_view s, bool encodeSlash) {
  std::string out;
  out.reserve(s.size() * 3 / 2);
  AppendUriEncoded(out, s, encodeSlash);
  return out;
}

tef::Result<std::string> NormalizeEndpoint(std::string_view uri, std::string_view region) {
  auto bad = [&](std::string why) {
    return tef::Result<std::string>{{}, NewS3Error(std::string(kInvalidEndpointURL), "invalid endpoint uri: " + why)};
  };
  if (uri.empty()) {
    // The AWS endpoint of the region; without a usable region the calls
    // fail on the region itself.
    bool ok = !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!ok) return {};
    if (region == "us-east-1") return {"https://s3.amazonaws.com", nullptr};
    std::string host = "https://s3." + std::string(region) + ".amazonaws.com";
    if (region.starts_with("cn-")) host += ".cn";
    return {host, nullptr};
  }
  if (HasCtl(uri) || uri.find(' ') != std::string_view::npos) return bad("contains blanks or control characters");

  std::string full;
  auto sep = uri.find("://");
  // A scheme is what comes before "://" and holds no ':' ("host:9000" has none).
  if (sep == std::string_view::npos || sep == 0 || uri.substr(0, sep).find(':') != std::string_view::npos) {
    full = "https://" + std::string(uri);
    sep = 5;
  } else {
    full = std::string(uri);
  }
  std::string scheme = full.substr(0, sep);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return bad("unsupported scheme " + text::Quote(scheme));

  CURLU* u = curl_url();
  if (u == nullptr) return bad("out of memory");
  std::string host;
  bool hasQuery = false;
  bool hasFragment = false;
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, full.c_str(), 0);
  if (uc == CURLUE_OK) {
    char* v = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &v, 0) == CURLUE_OK && v != nullptr) host = v;
    curl_free(v);
    v = nullptr;
    hasQuery = curl_url_get(u, CURLUPART_QUERY, &v, 0) == CURLUE_OK && v != nullptr;
    curl_free(v);
    v = nullptr;
    hasFragment = curl_url_get(u, CURLUPART_FRAGMENT, &v, 0) == CURLUE_OK && v != nullptr;
    curl_free(v);
  }
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) return bad(curl_url_strerror(uc));
  if (host.empty()) return bad("no host");
  if (hasQuery || hasFragment) return bad("query or fragment not allowed");

  while (full.size() > sep + 3 && full.back() == '/') full.pop_back();
  // The scheme in lower case, so later checks and libcurl agree on it.
  full.replace(0, sep, scheme);
  return {full, nullptr};
}

struct S3Client::Attempt {
  Request* req = nullptr;
  Clock::time_point start;
  // Head in progress.
  int status = 0;
  HeaderMap fields;
  bool headDone = false;
  // Streaming to the request's sink.
  bool streaming = false;
  bool sinkRefused = false;
  bool sinkStopped = false;
  bool tooLarge = false;
  std::function<bool()> onStreamHead;
  // Upload body position.
  std::size_t readPos = 0;

  static std::size_t OnHeader(char* p, std::size_t size, std::size_t n, void* ud) noexcept {
    auto* a = static_cast<Attempt*>(ud);
    const std::size_t len = size * n;
    if (a->headDone) return len;  // trailers
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    try {
      if (line.starts_with("HTTP/")) {
        a->fields.Clear();
        // An answer's head has a dozen fields or so: one allocation.
        a->fields.Reserve(16);
        a->status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
          int s = 0;
          for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
            if (line[i] < '0' || line[i] > '9') break;
            s = s * 10 + (line[i] - '0');
          }
          a->status = s;
        }
        return len;
      }
      if (line.empty()) {
        if (a->status >= 100 && a->status < 200) return len;  // interim answer
        Response& r = a->req->Resp;
        r.StatusCode = a->status;
        r.Header = std::move(a->fields);
        a->fields.Clear();
        r.ContentLength.reset();
        if (const std::string* cl = r.Header.Get("Content-Length")) {
          std::string_view v = Trim(*cl);
          std::uint64_t x = 0;
          bool ok = !v.empty();
          for (char c : v) {
            if (c < '0' || c > '9' || x > (UINT64_MAX - 9) / 10) {
              ok = false;
              break;
            }
            x = x * 10 + static_cast<std::uint64_t>(c - '0');
          }
          if (ok) r.ContentLength = x;
        }
        a->headDone = true;
        if (a->req->Sink != nullptr && r.StatusCode >= 200 && r.StatusCode < 300) {
          a->streaming = true;
          if (!a->onStreamHead()) {
            a->sinkRefused = true;
            return 0;
          }
        }
        return len;
      }
      if (line.front() == ' ' || line.front() == '\t') return len;  // obsolete folding
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return len;
      a->fields.Add(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
      return len;
    } catch (...) {
      return 0;
    }
  }

  static std::size_t OnWrite(char* p, std::size_t size, std::size_t n, void* ud) noexcept {
    auto* a = static_cast<Attempt*>(ud);
    const std::size_t len = size * n;
    if (!a->headDone) return len;
    try {
      if (a->streaming) {
        std::size_t took = a->req->Sink->OnBody(p, len);
        if (took < len) {
          a->sinkStopped = true;
          return 0;
        }
        return len;
      }
      std::string& body = a->req->Resp.Body;
      if (body.size() + len > kMaxCollectedBody) {
        a->tooLarge = true;
        return 0;
      }
      body.append(p, len);
      return len;
    } catch (...) {
      a->tooLarge = true;
      return 0;
    }
  }

  static std::size_t OnRead(char* p, std::size_t size, std::size_t n, void* ud) noexcept {
    auto* a = static_cast<Attempt*>(ud);
    std::string_view body = a->req->Body;
    std::size_t k = std::min(size * n, body.size() - a->readPos);
    std::memcpy(p, body.data() + a->readPos, k);
    a->readPos += k;
    return k;
  }

  static int OnSeek(void* ud, curl_off_t off, int origin) noexcept {
    auto* a = static_cast<Attempt*>(ud);
    if (origin != SEEK_SET || off < 0 || static_cast<std::size_t>(off) > a->req->Body.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    a->readPos = static_cast<std::size_t>(off);
    return CURL_SEEKFUNC_OK;
  }
};

S3Client::S3Client(std::string endpoint, std::string region, Credentials creds, std::shared_ptr<HttpClient> http,
                   SessionOptions opts)
    : endpoint_(std::move(endpoint)),
      region_(std::move(region)),
      creds_(std::move(creds)),
      http_(std::move(http)),
      opts_(opts),
      signer_("aws:amz:" + region_ + ":s3") {}

tef::error S3Client::CheckRequest(const Request& req) const {
  if (region_.empty()) return NewS3Error(std::string(kMissingRegion), "could not find region configuration");
  // The region goes into the signer's "aws:amz:REGION:s3" and the credential
  // scope: nothing there may change how that text is read.
  bool regionOk = std::all_of(region_.begin(), region_.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
  if (!regionOk) return NewS3Error(std::string(kInvalidRegion), "invalid region " + text::Quote(region_));
  if (endpoint_.empty()) return NewS3Error(std::string(kInvalidEndpointURL), "no endpoint for the session");
  if (req.Bucket.empty() && (req.NeedBucket || !req.Key.empty())) {
    return NewS3Error(std::string(kInvalidParameter), "minimum field size of 1, " + req.Operation + "Input.Bucket");
  }
  if (req.Key.empty() && req.NeedKey) {
    return NewS3Error(std::string(kInvalidParameter), "minimum field size of 1, " + req.Operation + "Input.Key");
  }
  for (const auto& [name, value] : req.Headers().Fields()) {
    if (name.empty() || HasCtl(name) || HasCtl(value) || name.find(':') != std::string::npos) {
      return NewS3Error(std::string(kInvalidParameter), "invalid header field " + text::Quote(name));
    }
  }
  // Both end up in header lines.
  if (HasCtl(creds_.AccessKeyId) || HasCtl(creds_.Token)) {
    return NewS3Error(std::string(kInvalidParameter), "access key id or token not usable in a request");
  }
  return nullptr;
}

std::string S3Client::BuildURL(const Request& req) const {
  std::string url;
  // Room for the usual case (no escapes, no query) in one allocation.
  url.reserve(endpoint_.size() + req.Bucket.size() + req.Key.size() + 8);
  url = endpoint_;
  url += '/';
  if (!req.Bucket.empty()) {
    AppendUriEncoded(url, req.Bucket, true);
    if (!req.Key.empty()) {
      url += '/';
      AppendUriEncoded(url, req.Key, false);
    }
  }
  if (!req.Query.empty()) {
    // Sorted, and "=" after every name: libcurl's signer takes the query
    // text as it is for the canonical request.
    std::vector<std::string> parts;
    parts.reserve(req.Query.size());
    for (const auto& [k, v] : req.Query) parts.push_back(UriEncode(k, true) + "=" + UriEncode(v, true));
    std::sort(parts.begin(), parts.end());
    char sep = '?';
    for (const auto& p : parts) {
      url += sep;
      url += p;
      sep = '&';
    }
  }
  return url;
}

Duration S3Client::RetryDelay(int retry, bool throttle, const Response* resp) const {
  Duration minDelay = opts_.MinRetryDelay;
  if (throttle) {
    if (resp != nullptr && (resp->StatusCode == 429 || resp->StatusCode == 503)) {
      if (const std::string* ra = resp->Header.Get("Retry-After")) {
        std::string_view v = Trim(*ra);
        if (!v.empty() && v.size() < 7 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return std::chrono::seconds(std::stol(std::string(v)));
        }
      }
    }
    minDelay = opts_.MinThrottleDelay;
  }
  int shift = std::min(retry, throttle ? 8 : 13);
  auto base = std::max<std::int64_t>(minDelay.count(), 1);
  std::uniform_int_distribution<std::int64_t> jitter(0, base - 1);
  return Duration((base + jitter(Rng())) << shift);
}

tef::error S3Client::Send(Request& req, Clock::time_point deadline, std::span<const Option> opts) noexcept {
  bool completedAtHead = false;
  try {
    for (const auto& o : opts) {
      if (o) o(req);
    }
    req.Error = SendLoop(req, deadline, &completedAtHead);
  } catch (const std::exception& e) {
    req.Error = NewS3Error(std::string(kRequestError), std::string("send request failed: ") + e.what());
  } catch (...) {
    req.Error = NewS3Error(std::string(kRequestError), "send request failed");
  }
  if (!completedAtHead) {
    if (req.RequestID.empty()) {
      if (const std::string* id = req.Resp.Header.Get("x-amz-request-id")) req.RequestID = *id;
    }
    req.Handlers.Complete.Run(req);
  }
  return req.Error;
}

tef::error S3Client::SendLoop(Request& req, Clock::time_point deadline, bool* completedAtHead) {
  if (tef::error e = CheckRequest(req)) return e;

  const std::string url = BuildURL(req);
  // libcurl signs this header when present but does not add it.
  static constexpr char kUnsignedPayload[] = "x-amz-content-sha256: UNSIGNED-PAYLOAD";
  // Gets, heads and deletes carry no body: the SHA-256 of nothing.
  static constexpr char kEmptyPayload[] =
      "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // Made once for every attempt: only a signed body is hashed.
  std::string signedHash;
  const char* payloadLine = kUnsignedPayload;
  if (!req.UnsignedPayload) {
    if (req.Body.empty()) {
      payloadLine = kEmptyPayload;
    } else {
      signedHash = "x-amz-content-sha256: " + Sha256Hex(req.Body);
      payloadLine = signedHash.c_str();
    }
  }

  // Once a streamed body was cut, the call has completed at its head: a later
  // attempt that fails leaves it a body that never arrived whole, with the
  // head and the failure of the cut, not the call's failure.
  bool cut = false;
  Response cutHead;
  std::string cutFailure;
  auto fail = [&](tef::error err) -> tef::error {
    if (req.BodyFailed) return nullptr;  // this attempt's own body was cut
    if (!cut) return err;
    req.Resp = std::move(cutHead);
    req.BodyFailed = true;
    req.BodyFailure = std::move(cutFailure);
    return nullptr;
  };

  for (int attempt = 0;; ++attempt) {
    auto now = Clock::now();
    if (now >= deadline) return fail(Canceled());
    auto remainingMs = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (remainingMs < 1) remainingMs = 1;

    Attempt a;
    a.req = &req;
    a.start = now;
    if (req.BodyFailed) {
      cut = true;
      cutHead = std::move(req.Resp);
      cutFailure = std::move(req.BodyFailure);
    }
    req.Resp = Response{};
    req.BodyFailed = false;
    req.BodyFailure.clear();
    a.onStreamHead = [&]() -> bool {
      // The call completes at its first successful head; a retry after a
      // body cut short does not complete it again.
      if (!*completedAtHead) {
        *completedAtHead = true;
        req.Error = nullptr;
        if (const std::string* id = req.Resp.Header.Get("x-amz-request-id")) req.RequestID = *id;
        req.Handlers.Complete.Run(req);
      }
      return req.Sink->OnHead(req.Resp);
    };

    struct curl_slist* hdrs = nullptr;
    struct FreeList {
      curl_slist** l;
      ~FreeList() { curl_slist_free_all(*l); }
    } freeList{&hdrs};
    auto add = [&](const char* line) {
      curl_slist* n = curl_slist_append(hdrs, line);
      if (n == nullptr) throw std::bad_alloc();
      hdrs = n;
    };
    // One buffer for every "Name: value" line (libcurl copies each).
    std::string line;
    auto addField = [&](std::string_view name, std::string_view value) {
      line.assign(name).append(": ").append(value);
      add(line.c_str());
    };
    add(payloadLine);
    if (!creds_.Token.empty()) addField("x-amz-security-token", creds_.Token);
    bool haveContentType = false;
    for (const auto& [name, value] : req.Headers().Fields()) {
      if (IEquals(name, "Content-Type")) haveContentType = true;
      addField(name, value);
    }

    char errbuf[CURL_ERROR_SIZE] = {0};
    // Declared after all it points to (callback state, header list, error
    // buffer), so it is freed before them.
    EasyHandle handle = http_->NewHandle();
    if (!handle) return NewS3Error(std::string(kRequestError), "send request failed: no transfer handle");
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, signer_.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, creds_.AccessKeyId.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, creds_.SecretKey.Reveal().c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remainingMs));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remainingMs));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Attempt::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Attempt::OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
    if (req.Method == "PUT") {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &Attempt::OnRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &a);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &Attempt::OnSeek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &a);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
      // The body waits for the store's "100 Continue" (libcurl asks for it
      // on large bodies): a store that refuses at the head closes the
      // connection unread, and a body already on its way then resets it
      // and loses the refusal to a send failure.
      // A chunk goes out in a few large pieces rather than many 64 KiB ones.
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE,
                       static_cast<long>(std::clamp<std::size_t>(req.Body.size(), kMinPiece, kMaxUploadPiece)));
    } else if (req.Method == "POST") {
      // Otherwise libcurl would label the body as a form.
      if (!haveContentType) add("Content-Type: application/octet-stream");
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
    } else if (req.Method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    // A streamed body is read in pieces that still fit the core's cache
    // beside their copy in the sink (which digests them there), and in
    // fewer reads than libcurl's 16 KiB.
    if (req.Sink != nullptr) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kStreamPiece));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    req.Attempts++;
    CURLcode rc = http_->Perform(h);
    // Freed before any pause for a retry.
    handle.reset();

    tef::error err;
    bool retryable = false;
    bool throttle = false;
    const Response* answer = nullptr;
    if (a.streaming) {
      // The call ended at the head; what the body did is the sink's affair,
      // but a body cut short by the connection is sent for again like any
      // failed transfer (the sink takes the same object up again). When it
      // cannot be, the call still succeeded and the body failed.
      if (rc == CURLE_OK || a.sinkStopped || a.sinkRefused) return nullptr;
      req.BodyFailed = true;
      req.BodyFailure = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      retryable = IsRetryableTransport(rc);
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      return fail(Canceled());
    } else if (rc == CURLE_ABORTED_BY_CALLBACK && TransfersCanceled()) {
      return fail(Stopping());
    } else if (a.tooLarge) {
      return fail(NewS3Error(std::string(kSerializationError), "answer too large", req.Resp.StatusCode));
    } else if (rc != CURLE_OK) {
      std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      err = NewS3Error(std::string(kRequestError), "send request failed", 0, {}, tef::Errorf(why));
      retryable = IsRetryableTransport(rc);
    } else if (req.Resp.StatusCode >= 200 && req.Resp.StatusCode < 300) {
      if (const std::string* id = req.Resp.Header.Get("x-amz-request-id")) req.RequestID = *id;
      return nullptr;
    } else {
      std::string id;
      const std::string* hid = req.Resp.Header.Get("x-amz-request-id");
      err = AnswerError(req.Resp, hid ? *hid : std::string(), &id);
      if (!cut) req.RequestID = id;
      answer = &req.Resp;
      std::string_view code = ErrCode(err);
      int st = req.Resp.StatusCode;
      throttle = IsThrottleStatus(st) || IsThrottleCode(code);
      retryable = throttle || (st >= 500 && st != 501) || IsRetryableCode(code);
    }

    if (!retryable || attempt >= opts_.MaxRetries) return fail(err);
    // A pause the deadline would cut short (a store's long Retry-After) is
    // not begun: no attempt could follow it, so the store's answer stands.
    const Duration d = RetryDelay(attempt, throttle, answer);
    const auto at = Clock::now();
    if (d >= deadline - at) return fail(err);
    // A stop ends the pause at once.
    if (!PauseUntil(at + std::chrono::duration_cast<Clock::duration>(d))) return fail(Stopping());
  }
}

}  // namespace tef::s3mapper
