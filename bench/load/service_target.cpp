// The service's chunk routes over HTTP, one libcurl handle per client.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "targets.h"

namespace tef::bench {
namespace {

// Bounds what is kept of an answer that is not chunk data, and how much of a failed download's
// body goes into the error text.
constexpr std::size_t kMaxAnswer = 64 * 1024;

// Owns a header list. libcurl keeps only the pointer it is given, so the list must live until the
// transfer is over.
struct CurlList {
  curl_slist* p = nullptr;
  ~CurlList() { curl_slist_free_all(p); }
  void Add(const std::string& h) { p = curl_slist_append(p, h.c_str()); }
};

// One handle and one set of buffers serve every call, so calls on a client must not overlap. Each
// call runs Begin, sets its own body options, then runs Perform; libcurl calls the static
// functions below from inside Perform, with this object as their user pointer.
class ServiceClient final : public Client {
 public:
  ServiceClient(CURL* h, const ServiceTargetOptions& o, uint32_t tier, const Payload& p)
      : h_(h), o_(o), tier_(tier), p_(p) {
    // The spare byte lets an answer one byte too long be stored and then fail the comparison by
    // its length; anything longer sets overflow_.
    got_.resize(p.size() + 1);
  }
  ~ServiceClient() override { curl_easy_cleanup(h_); }

  tef::Result<std::string> Upload(std::size_t i) override {
    nlohmann::json arg = {{"runid", o_.runId}, {"tierid", tier_}, {"checksum", p_.Md5(i)}};
    // ReadBody works from these three fields, so they must be set before Perform; a position left
    // from the previous upload would send no body.
    upIndex_ = i;
    upTail_ = p_.Tail(i);
    upPos_ = 0;
    Begin("/api/v1/objects/upload_chunk", arg.dump(), "application/octet-stream");
    // The size is announced up front and no POSTFIELDS is set, so libcurl asks ReadBody for the
    // bytes.
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p_.size()));
    curl_easy_setopt(h_, CURLOPT_READFUNCTION, &ServiceClient::ReadBody);
    curl_easy_setopt(h_, CURLOPT_READDATA, this);
    if (tef::error err = Perform("upload")) return {{}, err};
    std::string id;
    try {
      auto j = nlohmann::json::parse(answer_);
      id = j.at("chunkid").get<std::string>();
    } catch (const std::exception&) {
      return {{}, tef::Errorf("upload: the answer holds no chunk id: " + Excerpt(answer_))};
    }
    if (id.size() != 36) return {{}, tef::Errorf("upload: not a chunk id: " + Excerpt(id))};
    return {std::move(id), nullptr};
  }

  tef::error Download(std::size_t i, const std::string& id) override {
    nlohmann::json arg = {{"chunkid", id}};
    Begin("/api/v1/objects/download_chunk", arg.dump(), "");
    // An explicit empty body, so that libcurl does not turn to a read function for one.
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    // This must come after Begin, which points the answer at answer_; from here WriteBody fills
    // got_ instead. Clearing argHeader_ keeps the checksum of an earlier download from being taken
    // for this one's.
    toBody_ = true;
    gotLen_ = 0;
    argHeader_.clear();
    if (tef::error err = Perform("download")) return err;
    const std::string_view body(got_.data(), gotLen_);
    if (!p_.Matches(i, body)) {
      return tef::Errorf("download: chunk " + id + ": " + std::to_string(gotLen_) + " bytes, not the " +
                         std::to_string(p_.size()) + " uploaded");
    }
    std::string sum;
    try {
      // A missing header leaves argHeader_ empty, which does not parse, so it ends in the same
      // error as a malformed one.
      sum = nlohmann::json::parse(argHeader_).at("checksum").get<std::string>();
    } catch (const std::exception&) {
      return tef::Errorf("download: chunk " + id + ": no checksum object in TEF-Arg: " + Excerpt(argHeader_));
    }
    // The upload sends the MD5 in base64, but the checksum that comes back is compared with the
    // SHA-256 in hex.
    if (sum != p_.Sha256(i)) return tef::Errorf("download: chunk " + id + ": checksum " + sum + " is not the SHA-256");
    return nullptr;
  }

  tef::error Delete(std::span<const std::string> ids) override {
    return Remove("/api/v1/objects/delete_chunk_immediate", ids, "delete");
  }
  tef::error Release(std::span<const std::string> ids) override {
    return Remove("/api/v1/objects/delete_chunk", ids, "release");
  }

 private:
  // Both delete routes take the same JSON body, the run id and a list of chunk id objects; only
  // the path and the word used in errors differ.
  tef::error Remove(const char* path, std::span<const std::string> ids, const char* what) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& id : ids) list.push_back({{"chunkid", id}});
    const std::string body = nlohmann::json{{"runid", o_.runId}, {"chunkids", list}}.dump();
    Begin(path, "", "application/json");
    // The size goes first because COPYPOSTFIELDS copies the body at once and uses the size already
    // set to know how much to take.
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h_, CURLOPT_COPYPOSTFIELDS, body.c_str());
    return Perform(what);
  }

  // Resets the handle (its connections stay) and sets what every call shares.
  void Begin(const char* path, const std::string& arg, const char* contentType) {
    // Without the reset, options of the previous call, such as an upload's read function, would
    // carry over into this one.
    curl_easy_reset(h_);
    // The old list is freed here, after the reset has made the handle forget it.
    headers_ = std::make_unique<CurlList>();
    headers_->Add("Authorization: Bearer " + o_.token.Reveal());
    if (!arg.empty()) headers_->Add("TEF-Arg: " + arg);
    if (*contentType) headers_->Add(std::string("Content-Type: ") + contentType);
    // One round trip less per upload; the service reads the body either way.
    headers_->Add("Expect:");
    url_ = o_.url + path;
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_POST, 1L);
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_->p);
    // Clients run on several threads, where libcurl's use of signals for timeouts would not be
    // safe.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
    // The star matches every host, so proxy settings in the environment do not divert the load.
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, static_cast<long>(o_.requestTimeout.count()));
    curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(h_, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &ServiceClient::WriteBody);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &ServiceClient::OnHeader);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, this);
    toBody_ = false;
    answer_.clear();
    overflow_ = false;
  }

  tef::error Perform(const char* what) {
    CURLcode rc = curl_easy_perform(h_);
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    // WriteBody reports an overflow by taking fewer bytes than offered, which libcurl turns into
    // CURLE_WRITE_ERROR. That case goes on, so that a status other than 200 is reported with the
    // text kept so far; only with status 200 does it become the overflow error below.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && overflow_)) {
      return tef::Errorf(std::string(what) + ": " + curl_easy_strerror(rc));
    }
    if (status != 200) {
      // The service's error answer (code, message, detail); it never holds
      // the token.
      const std::string text = toBody_ ? std::string(got_.data(), std::min(gotLen_, kMaxAnswer)) : answer_;
      return tef::Errorf(std::string(what) + ": status " + std::to_string(status) + ": " + Excerpt(text));
    }
    if (overflow_) return tef::Errorf(std::string(what) + ": answer longer than the chunk");
    return nullptr;
  }

  static std::string Excerpt(const std::string& s) { return s.size() > 512 ? s.substr(0, 512) + "..." : s; }

  // Streams the chunk from the base block and the saved tail without joining them in memory. With
  // 100-byte chunks and a 64-byte buffer, the first call gives 64 head bytes, the second the other
  // 20 and the 16 tail bytes, and the third returns 0, which ends the body.
  static size_t ReadBody(char* dst, size_t size, size_t n, void* self) {
    auto* c = static_cast<ServiceClient*>(self);
    const std::size_t want = size * n;
    const std::size_t total = c->p_.size();
    const std::string_view head = c->p_.Head(c->upIndex_);
    std::size_t done = 0;
    while (done < want && c->upPos_ < total) {
      std::size_t k;
      if (c->upPos_ < head.size()) {
        k = std::min(want - done, head.size() - c->upPos_);
        std::memcpy(dst + done, head.data() + c->upPos_, k);
      } else {
        const std::size_t off = c->upPos_ - head.size();
        k = std::min(want - done, Payload::kTail - off);
        std::memcpy(dst + done, c->upTail_.data() + off, k);
      }
      done += k;
      c->upPos_ += k;
    }
    return done;
  }

  // libcurl may deliver an answer in many pieces, so each is added after the last. A piece is
  // taken whole or refused: returning 0 for a piece that holds data aborts the transfer, and
  // overflow_ tells Perform why.
  static size_t WriteBody(char* p, size_t size, size_t n, void* self) {
    auto* c = static_cast<ServiceClient*>(self);
    const std::size_t len = size * n;
    if (!c->toBody_) {
      if (c->answer_.size() + len > kMaxAnswer) {
        c->overflow_ = true;
        return 0;
      }
      c->answer_.append(p, len);
      return len;
    }
    if (c->gotLen_ + len > c->got_.size()) {
      c->overflow_ = true;
      return 0;
    }
    std::memcpy(c->got_.data() + c->gotLen_, p, len);
    c->gotLen_ += len;
    return len;
  }

  static size_t OnHeader(char* p, size_t size, size_t n, void* self) {
    auto* c = static_cast<ServiceClient*>(self);
    std::string_view line(p, size * n);
    // The line comes with its line end and no closing NUL, so it is handled by length. Header
    // names have no fixed case, and since this one is in lower case, only the received character
    // is folded.
    constexpr std::string_view kName = "tef-arg:";
    if (line.size() > kName.size() &&
        std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) { return a == std::tolower(b); })) {
      line.remove_prefix(kName.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
      c->argHeader_ = std::string(line);
    }
    // Any other count would abort the transfer, so lines of no interest are reported as taken too.
    return size * n;
  }

  CURL* h_;
  // A reference into the target that made this client, so the target must outlive it, as must the
  // payload.
  const ServiceTargetOptions& o_;
  const uint32_t tier_;
  const Payload& p_;
  std::unique_ptr<CurlList> headers_;
  std::string url_;

  std::size_t upIndex_ = 0;
  std::array<char, Payload::kTail> upTail_{};
  std::size_t upPos_ = 0;

  bool toBody_ = false;
  bool overflow_ = false;
  std::string answer_;
  std::vector<char> got_;
  std::size_t gotLen_ = 0;
  std::string argHeader_;
};

class ServiceTarget final : public Target {
 public:
  ServiceTarget(ServiceTargetOptions o, const Payload& p) : o_(std::move(o)), p_(p) {}

  tef::Result<std::unique_ptr<Client>> NewClient() override {
    CURL* h = curl_easy_init();
    if (h == nullptr) return {nullptr, tef::Errorf("curl_easy_init failed")};
    // Tiers {1, 2} give the first three clients 1, 2 and 1; an empty list gives tier 0. The
    // counter is not atomic, so clients must be made from one thread at a time.
    const uint32_t tier = o_.tiers.empty() ? 0 : o_.tiers[made_++ % o_.tiers.size()];
    return {std::make_unique<ServiceClient>(h, o_, tier, p_), nullptr};
  }

 private:
  std::size_t made_ = 0;
  ServiceTargetOptions o_;
  const Payload& p_;
};

}  // namespace

std::unique_ptr<Target> NewServiceTarget(ServiceTargetOptions opts, const Payload& payload) {
  return std::make_unique<ServiceTarget>(std::move(opts), payload);
}

}  // namespace tef::bench
