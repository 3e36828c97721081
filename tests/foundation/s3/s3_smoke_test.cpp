// The local S3 server through libcurl's SigV4 signer, as the S3 provider will
// use it: path-style requests, payload hash set by us.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/stack_env.h"

namespace {

// Sends signed requests to an S3 server and checks the status, body and ETag that come back. Do
// makes one request from a method, path and body: Feed hands curl the bytes to upload, while
// Collect and Header gather the answer into a Response. Digest, through Hex, gives both the
// payload hash sent with a request and the MD5 that the ETag is compared with. Each test uses a
// bucket of its own, which it creates first and must empty before deleting.
std::string Hex(const unsigned char* p, unsigned n) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += k[p[i] >> 4];
    out += k[p[i] & 15];
  }
  return out;
}

std::string Digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // Sets n to the digest's real length, so SHA-256 gives 32 bytes and 64 hex digits. Empty data is
  // valid and has a digest too.
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return Hex(out, n);
}

struct Response {
  // Stays 0 when no HTTP answer arrived. An HTTP error such as 403 shows up here and leaves the
  // error field empty.
  long status = 0;
  std::string body;
  std::string etag;
  std::string error;  // transport failure
};

size_t Collect(char* p, size_t size, size_t n, void* out) {
  // curl may deliver a body in several pieces, so each is appended. Returning any other count than
  // was given makes curl abort the transfer.
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

size_t Header(char* p, size_t size, size_t n, void* out) {
  std::string line(p, size * n);
  // curl passes one header line per call, without a terminator, so it is copied first. Header
  // names are compared without regard to case; the quotes around the ETag are kept.
  if (line.size() > 5 && strncasecmp(line.c_str(), "etag:", 5) == 0) {
    auto v = line.substr(5);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    *static_cast<std::string*>(out) = v;
  }
  return size * n;
}

struct Upload {
  const std::string* data;
  size_t pos = 0;
};

size_t Feed(char* p, size_t size, size_t n, void* in) {
  auto* u = static_cast<Upload*>(in);
  // With 70000 bytes and a 65536-byte buffer the calls return 65536, then 4464, then 0, which
  // tells curl the upload is over.
  const size_t k = std::min(size * n, u->data->size() - u->pos);
  u->data->copy(p, k, u->pos);
  u->pos += k;
  return k;
}

class S3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    TEF_REQUIRE_SERVICE("s3");
    static std::once_flag once;
    // The global set-up is to be done once per process, before the first handle is made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    using tef::testenv::Var;
    endpoint_ = Var("TEF_S3_ENDPOINT").value();
    access_ = Var("TEF_S3_ACCESS_KEY").value();
    secret_ = Var("TEF_S3_SECRET_KEY").value();
    region_ = Var("TEF_S3_REGION").value();
    std::mt19937_64 rng(std::random_device{}());
    // A random name keeps runs apart. With at most 12 digits it stays within S3's limits for
    // bucket names.
    bucket_ = "smoke-" + std::to_string(rng() % 1000000000000ULL);
  }

  Response Do(const std::string& method, const std::string& path, const std::string& body,
              const std::string& secret) {
    Response r;
    CURL* c = curl_easy_init();
    if (c == nullptr) {
      r.error = "curl_easy_init failed";
      return r;
    }
    const std::string url = endpoint_ + path;
    // Region and service are spelled out because curl could otherwise take them only from the host
    // name, which a local endpoint does not carry.
    const std::string sigv4 = "aws:amz:" + region_ + ":s3";
    const std::string userpwd = access_ + ":" + secret;
    // curl signs this header but does not add it.
    const std::string hash = "x-amz-content-sha256: " + Digest(EVP_sha256(), body);
    // curl copies the string but not the list, which must therefore stay until the transfer is
    // done.
    curl_slist* headers = curl_slist_append(nullptr, hash.c_str());
    Upload up{&body};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // never a proxy from the environment
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(c, CURLOPT_USERPWD, userpwd.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.etag);
    if (method == "PUT") {
      // Makes the request a PUT. Creating a bucket comes this way too, with an empty body and a
      // size of 0.
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, Feed);
      curl_easy_setopt(c, CURLOPT_READDATA, &up);
      // With the size known, curl can announce the length up front instead of sending the body in
      // chunks.
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else if (method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return r;
  }

  Response Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return Do(method, path, body, secret_);
  }

  std::string endpoint_, access_, secret_, region_, bucket_;
};

TEST_F(S3Test, BucketObjectRoundTrip) {
  auto r = Do("PUT", "/" + bucket_);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.status, 200) << r.body;

  // Binary content with zero bytes comes back byte for byte.
  std::string data;
  // As 7919 is odd, the low byte runs through all 256 values in every 256 steps, zero included.
  for (int i = 0; i < 70000; ++i) data.push_back(static_cast<char>((i * 7919) & 0xff));
  const std::string key = "/" + bucket_ + "/dir/object.bin";
  r = Do("PUT", key, data);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.status, 200) << r.body;
  // For an object uploaded in one piece like this, the ETag is the MD5 of its content in double
  // quotes.
  EXPECT_EQ(r.etag, "\"" + Digest(EVP_md5(), data) + "\"");

  r = Do("GET", key);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.size(), data.size());
  // Compared as a bool so that a mismatch does not print 70000 binary bytes.
  EXPECT_TRUE(r.body == data);

  EXPECT_EQ(Do("DELETE", key).status, 204);
  EXPECT_EQ(Do("GET", key).status, 404);
  // S3 refuses to delete a bucket that still holds objects, so the object goes first.
  EXPECT_EQ(Do("DELETE", "/" + bucket_).status, 204);
}

// The server checks signatures, so a wrong secret key cannot pass.
TEST_F(S3Test, WrongSecretKeyIsRefused) {
  ASSERT_EQ(Do("PUT", "/" + bucket_).status, 200);
  // Only the secret is wrong; the access key is a known one, so the refusal must come from the
  // signature.
  const auto r = Do("PUT", "/" + bucket_ + "/x", "payload", secret_ + "-wrong");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("SignatureDoesNotMatch"), std::string::npos) << r.body;
  EXPECT_EQ(Do("GET", "/" + bucket_ + "/x").status, 404) << "the refused object was stored";
  EXPECT_EQ(Do("DELETE", "/" + bucket_).status, 204);
}

}  // namespace
