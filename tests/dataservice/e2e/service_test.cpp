// The real service process against the local stack, driven over HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/free_port.h"
#include "common/stack_env.h"
#include "common/wait_for.h"
#include "harness.h"
#include "sqlstore/support/stall_relay.h"

namespace tef::e2e {
namespace {
using namespace std::chrono_literals;

// The objects of the world's bucket that were not there when it was made.
class AddedKeys {
 public:
  AddedKeys() {
    for (auto& k : BucketKeys()) before_.insert(std::move(k));
  }
  std::vector<std::string> operator()() const {
    std::vector<std::string> out;
    for (auto& k : BucketKeys()) {
      if (!before_.count(k)) out.push_back(std::move(k));
    }
    return out;
  }

 private:
  std::set<std::string> before_;
};

// A raw loopback connection: a peer that sends part of a request, or reads
// nothing of its answer. -1 when the connection failed.
int Connect(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A small receive window makes an unread answer fill up soon.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The Threads: line of a process's status.
int ThreadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* s : {"db", "zk", "kafka", "kafka-tls", "s3"}) TEF_REQUIRE_SERVICE(s);
    ASSERT_NO_THROW((void)TheWorld());
  }

  std::string Bearer(const std::string& roles = "server") { return "Authorization: Bearer " + Token(roles); }

  // The "code" of an error answer, else what the reply holds.
  static std::string ErrorCode(const Reply& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") && j["error"].contains("code") ? j["error"]["code"].get<std::string>()
                                                                            : r.err + r.body;
  }

  // Uploads and gives the new chunk id ("" on failure, with the reply).
  std::string Upload(Service& svc, uint32_t tier, const std::string& data, Reply* out = nullptr) {
    nlohmann::json arg = {{"runid", 7}, {"tierid", tier}, {"checksum", Md5Base64(data)}};
    Reply r = Post(svc.Url("/api/v1/objects/upload_chunk"), {Bearer(), "TEF-Arg: " + arg.dump()}, data);
    if (out) *out = r;
    if (r.status != 200) return "";
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("chunkid") ? j["chunkid"].get<std::string>() : "";
  }

  Reply Download(Service& svc, const std::string& chunk) {
    nlohmann::json arg = {{"chunkid", chunk}};
    return Post(svc.Url("/api/v1/objects/download_chunk"), {Bearer(), "TEF-Arg: " + arg.dump()}, "");
  }

  static std::string ObjectOf(const std::string& chunk) {
    std::string obj;
    (void)TheWorld().sql->DB()->QueryRow("SELECT objectid FROM core_chunk_journal WHERE chunkid = ?", chunk).Scan(obj);
    return obj;
  }

  static bool InBucket(const std::string& object) {
    auto keys = BucketKeys();
    return std::any_of(keys.begin(), keys.end(),
                       [&](const std::string& k) { return k.find(object) != std::string::npos; });
  }
};

TEST_F(ServiceE2E, ChunksRoundTripByteForByteWithAndWithoutEncryption) {
  Service svc;
  ASSERT_EQ(svc.Start(), "");
  for (uint32_t tier : {TheWorld().plainTier, TheWorld().encTier}) {
    for (std::size_t size : {std::size_t{1}, std::size_t{1048577}, std::size_t{4194304}}) {
      SCOPED_TRACE("tier " + std::to_string(tier) + ", " + std::to_string(size) + " bytes");
      const std::string data = RandomBytes(size);
      Reply up;
      const std::string id = Upload(svc, tier, data, &up);
      ASSERT_EQ(up.status, 200) << up.body;
      ASSERT_EQ(id.size(), 36u) << up.body;
      EXPECT_EQ(up.body.back(), '\n');
      EXPECT_EQ(up.headers["content-type"], "application/json; charset=UTF-8");

      Reply down = Download(svc, id);
      ASSERT_EQ(down.status, 200) << down.body;
      EXPECT_EQ(down.headers["content-type"], "binary/octet-stream");
      EXPECT_EQ(down.headers["tef-arg"], "{\"checksum\":\"" + Sha256Hex(data) + "\"}");
      EXPECT_TRUE(down.body == data) << "body of " << down.body.size() << " bytes differs";
    }
  }
  // What lies in the bucket for an encrypted chunk is not its plaintext.
  const std::string data = RandomBytes(4096);
  const std::string id = Upload(svc, TheWorld().encTier, data);
  ASSERT_FALSE(id.empty());
  const std::string obj = ObjectOf(id);
  ASSERT_FALSE(obj.empty());
  std::string stored;
  for (const auto& o : TheWorld().bucketConn->ListObjects(TheWorld().bucket).value) {
    if (o.Key.find(obj) != std::string::npos) stored = o.Key;
  }
  ASSERT_FALSE(stored.empty());
  for (const auto& o : TheWorld().bucketConn->ListObjects(TheWorld().bucket).value) {
    if (o.Key == stored) {
      EXPECT_NE(o.Size, 4096) << "stored as plaintext";
    }
  }
}

struct Refusal {
  const char* name;
  const char* path;
  std::string token;  // role, or "" for none
  std::optional<std::string> arg;
  std::string body;
  long status;
  const char* code;
  const char* message;
};

TEST_F(ServiceE2E, RefusalsAnswerTheirStatusAndBody) {
  Service svc;
  ASSERT_EQ(svc.Start(), "");
  const std::string up = "/api/v1/objects/upload_chunk", down = "/api/v1/objects/download_chunk",
                    del = "/api/v1/objects/delete_chunk", mom = "/api/v1/data/delete_chunk",
                    vca = "/api/v1/data/cloudaccounts/validate", vbn = "/api/v1/data/cloudaccounts/validate_bucket_name",
                    add = "/api/v1/data/cloudaccounts/add", gw = "/api/v1/config/dataserver/update";
  const std::string md5 = Md5Base64("x");
  const std::vector<Refusal> cases = {
      {"download without argument", down.c_str(), "server", std::nullopt, "", 400, "ErrInvalidInputFormat",
       "No argument header in the request"},
      {"download chunkid a number", down.c_str(), "server", R"({"chunkid":5})", "", 400, "ErrInvalidInputFormat",
       "Error decoding the input json"},
      {"download empty object", down.c_str(), "server", "{}", "", 400, "ErrInvalidInputFormat",
       "No chunkid in the request"},
      {"upload without argument", up.c_str(), "server", std::nullopt, "x", 400, "ErrInvalidInputFormat",
       "No Run id in the request"},
      {"upload runid a string", up.c_str(), "server", R"({"runid":"1","checksum":"a"})", "x", 400,
       "ErrInvalidInputFormat", "Error decoding the input json"},
      {"upload runid absent", up.c_str(), "server", R"({"checksum":"a"})", "x", 400, "ErrInputError",
       "Invalid run id in the request"},
      {"upload empty checksum", up.c_str(), "server", R"({"runid":1})", "x", 400, "ErrInputError",
       "Invalid checksum in the request"},
      {"upload empty body", up.c_str(), "server", R"({"runid":1,"tierid":1,"checksum":")" + md5 + "\"}", "", 400,
       "ErrUnmarshallingFailed", "Error reading the data"},
      {"upload over the chunk limit", up.c_str(), "server",
       R"({"runid":1,"tierid":)" + std::to_string(TheWorld().plainTier) + R"(,"checksum":")" + md5 + "\"}",
       std::string(6 << 20, 'a'), 400, "ErrInputError", "Chunk Size is bigger than the size supported by server"},
      {"delete empty body", del.c_str(), "server", std::nullopt, "", 400, "ErrInvalidInputFormat",
       "Error decoding the input json"},
      {"delete empty list", del.c_str(), "server", std::nullopt, R"({"runid":1,"chunkids":[]})", 400,
       "ErrInvalidInputFormat", "No chunk details in the request"},
      {"delete an empty chunk id", del.c_str(), "server", std::nullopt,
       R"({"runid":1,"chunkids":[{"chunkid":"a"},{"chunkid":""}]})", 400, "ErrInputError",
       "Invalid chunk details in the request"},
      {"immediate delete not json", "/api/v1/objects/delete_chunk_immediate", "server", std::nullopt, "[", 400,
       "ErrInvalidInputFormat", "Error decoding the input json"},
      {"internal delete without argument", mom.c_str(), "executeadmin", std::nullopt, "", 400, "ErrInputError",
       "No argument header in the request"},
      {"internal delete trailing text", mom.c_str(), "executeadmin", R"({"Chunks":[{"chunkid":"a"}]} x)", "", 400,
       "ErrInvalidInputFormat", nullptr},
      {"internal delete empty list", mom.c_str(), "executeadmin", R"({"chunks":[]})", "", 400,
       "ErrInvalidInputFormat", "No chunk details in the request"},
      {"internal delete an empty chunk id", mom.c_str(), "executeadmin", R"({"Chunks":[{"chunkid":""}]})", "", 400,
       "ErrInputError", "Invalid chunk details in the request"},
      {"validate account empty argument", vca.c_str(), "", "", "", 400, "ErrInputError",
       "No argument header in the request"},
      {"validate account array", vca.c_str(), "", "[]", "", 400, "ErrInvalidInputFormat",
       "Error decoding(JSON) validate cloud account request"},
      {"validate account trailing text", vca.c_str(), "", R"({"name":"a"} {})", "", 400, "ErrInvalidInputFormat",
       "Error decoding(JSON) validate cloud account request"},
      {"validate bucket without argument", vbn.c_str(), "", std::nullopt, "", 400, "ErrInputError",
       "No argument header in the request"},
      {"validate bucket id a string", vbn.c_str(), "", R"({"cloudAccountId":"4"})", "", 400, "ErrInvalidInputFormat",
       "Error decoding(JSON) validate bucket name request"},
      {"add account without argument", add.c_str(), "", std::nullopt, "", 400, "ErrInputError",
       "No argument header in the request"},
      {"add account negative id", add.c_str(), "", R"({"cloudAccountId":-1})", "", 400, "ErrInvalidInputFormat",
       "Error decoding(JSON) add/modify cloud account request"},
      {"gateway empty body", gw.c_str(), "", std::nullopt, "", 400, "ErrInvalidInputFormat",
       "Error decoding(JSON) UpdateDataServerGatewayRequest"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> h;
    if (!c.token.empty()) h.push_back(Bearer(c.token));
    if (c.arg) h.push_back(*c.arg == "" ? "TEF-Arg;" : "TEF-Arg: " + *c.arg);
    Reply r = Post(svc.Url(c.path), h, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=UTF-8");
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("error") && j["error"].is_object()) << r.body;
    EXPECT_EQ(j["error"].value("code", ""), c.code) << r.body;
    // The code's own text is the message; the handler's text leads the detail.
    if (c.message) {
      EXPECT_EQ(j["error"].value("detail", "").rfind(c.message, 0), 0u) << r.body;
    }
  }

  // The empty upload's detail names the end of the body.
  Reply empty = Post(svc.Url(up), {Bearer(), R"(TEF-Arg: {"runid":1,"checksum":"a"})"}, "");
  EXPECT_NE(empty.body.find("EOF"), std::string::npos) << empty.body;

  // The token check: chunk routes need "server", the internal delete "executeadmin".
  for (const std::string& path : {up, down, del, std::string("/api/v1/objects/delete_chunk_immediate"), mom}) {
    SCOPED_TRACE(path);
    Reply none = Post(svc.Url(path), {R"(TEF-Arg: {"chunkid":"a"})"}, "{}");
    EXPECT_EQ(none.status, 401) << none.body;
    Reply forged = Post(svc.Url(path), {"Authorization: Bearer " + Token("server") + "x"}, "{}");
    EXPECT_EQ(forged.status, 401) << forged.body;
  }
  Reply wrongRole = Post(svc.Url(mom), {Bearer("server"), R"(TEF-Arg: {"Chunks":[{"chunkid":"a"}]})"}, "");
  EXPECT_NE(wrongRole.status, 200) << wrongRole.body;

  // A refused release changes no use count.
  const std::string kept = Upload(svc, TheWorld().plainTier, "kept");
  ASSERT_FALSE(kept.empty());
  nlohmann::json mixed = {{"runid", 1}, {"chunkids", {{{"chunkid", kept}}, {{"chunkid", ""}}}}};
  EXPECT_EQ(Post(svc.Url(del), {Bearer()}, mixed.dump()).status, 400);
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM core_object_journal o JOIN core_chunk_journal c ON c.objectid = o.objectid "
                      "WHERE c.chunkid = ? AND o.usecount > 0",
                      kept),
            1);

  // Routes served without a token or argument.
  EXPECT_EQ(Post(svc.Url("/api/v1/data/isalive"), {"X-Any: 1"}, "anything").status, 200);
  EXPECT_EQ(Get(svc.Url(down)).status, 405);
}

TEST_F(ServiceE2E, DeferredDeleteIsSweptAndImmediateDeleteIsAtOnce) {
  Service svc({{{"TEF_SWEEP_INTERVAL", "1s"}}, true});
  ASSERT_EQ(svc.Start(), "");

  const std::string later = Upload(svc, TheWorld().encTier, RandomBytes(1000));
  const std::string now = Upload(svc, TheWorld().plainTier, RandomBytes(1000));
  ASSERT_FALSE(later.empty());
  ASSERT_FALSE(now.empty());
  const std::string laterObj = ObjectOf(later), nowObj = ObjectOf(now);
  ASSERT_TRUE(InBucket(laterObj));
  ASSERT_TRUE(InBucket(nowObj));

  nlohmann::json body = {{"runid", 3}, {"chunkids", {{{"chunkid", now}}}}};
  Reply imm = Post(svc.Url("/api/v1/objects/delete_chunk_immediate"), {Bearer()}, body.dump());
  ASSERT_EQ(imm.status, 200) << imm.body;
  EXPECT_EQ(imm.body, "");
  EXPECT_FALSE(InBucket(nowObj));
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM core_chunk_journal WHERE chunkid = ?", now), 0);
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM core_object_journal WHERE objectid = ?", nowObj), 0);
  EXPECT_NE(Download(svc, now).status, 200);

  body = {{"chunkids", {{{"chunkid", later}}}}};  // no run id: accepted
  Reply rel = Post(svc.Url("/api/v1/objects/delete_chunk"), {Bearer()}, body.dump());
  ASSERT_EQ(rel.status, 200) << rel.body;
  EXPECT_EQ(rel.body, "");
  // Gone from the bucket and both journals once a sweep has run.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until &&
         CountRows("SELECT COUNT(*) FROM core_object_journal WHERE objectid = ?", laterObj) != 0) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM core_object_journal WHERE objectid = ?", laterObj), 0);
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM core_chunk_journal WHERE chunkid = ?", later), 0);
  EXPECT_FALSE(InBucket(laterObj));

  // The internal release answers 200 with an empty body.
  const std::string third = Upload(svc, TheWorld().plainTier, "third");
  nlohmann::json arg = {{"chunks", {{{"chunkid", third}}}}, {"runid", 1}};
  Reply mom = Post(svc.Url("/api/v1/data/delete_chunk"), {Bearer("executeadmin"), "TEF-Arg: " + arg.dump()}, "");
  EXPECT_EQ(mom.status, 200) << mom.body;
  EXPECT_EQ(mom.body, "");
}

TEST_F(ServiceE2E, SigtermAnswersTheRequestInProgressAndASecondSignalChangesNothing) {
  Service svc;
  ASSERT_EQ(svc.Start(), "");
  const std::string data = RandomBytes(300000);
  std::mutex mu;
  std::condition_variable cv;
  bool firstSent = false, release = false;
  int piece = 0;
  BodySource source = [&]() -> std::string {
    std::unique_lock lk(mu);
    if (piece == 0) {
      ++piece;
      firstSent = true;
      cv.notify_all();
      return data.substr(0, 1000);
    }
    if (piece == 1) {
      // Hold the rest until the signals are in.
      cv.wait_for(lk, 30s, [&] { return release; });
      ++piece;
      return data.substr(1000);
    }
    return "";
  };
  Reply up;
  std::thread client([&] {
    nlohmann::json arg = {{"runid", 7}, {"tierid", TheWorld().encTier}, {"checksum", Md5Base64(data)}};
    up = Post(svc.Url("/api/v1/objects/upload_chunk"),
              {Bearer(), "TEF-Arg: " + arg.dump()}, "", source);
  });
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 30s, [&] { return firstSent; });
  }
  std::this_thread::sleep_for(200ms);  // the first bytes reach the handler
  svc.Signal(SIGTERM);
  EXPECT_TRUE(svc.WaitLog("going down", 10s));
  svc.Signal(SIGINT);
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  client.join();
  EXPECT_EQ(up.status, 200) << up.err << up.body;
  EXPECT_NE(up.body.find("chunkid"), std::string::npos) << up.body;

  auto status = svc.WaitExit(60s);
  ASSERT_TRUE(status.has_value()) << "still running\n" << svc.Log();
  EXPECT_EQ(*status, 0) << svc.Log();
  const std::string log = svc.Log();
  const auto received = log.find("Received SIGINT..");
  const auto down = log.find("Vantaglide Data Service going down...");
  ASSERT_NE(received, std::string::npos) << log;
  ASSERT_NE(down, std::string::npos) << log;
  EXPECT_LT(received, down);
  EXPECT_EQ(log.find("Received SIGINT..", received + 1), std::string::npos) << "second signal acted on";
  EXPECT_EQ(log.find("Vantaglide Data Service going down...", down + 1), std::string::npos) << "shutdown ran twice";
}

// The service's database through the relay, with limits short enough that
// a stalled or cut connection shows well within the task wait.
ServiceOptions ThroughRelay(const sqltest::StallRelay& relay) {
  ServiceOptions opts;
  opts.env = {{"DB_URI", relay.Address()},          {"TEF_DB_CONNECT_TIMEOUT", "1s"},
              {"TEF_DB_READ_TIMEOUT", "2s"},         {"TEF_DB_WRITE_TIMEOUT", "2s"},
              {"TEF_DB_POOL_WAIT_TIMEOUT", "1s"},    {"TEF_TASK_WAIT_TIMEOUT", "9s"}};
  return opts;
}

// A database that stops answering (the relay in front of it stops
// forwarding) gets the error answers long before the REST answer deadline,
// no chunk is recorded after its client had an error, the service works
// again once the database answers, and a stop is not held by it.
TEST_F(ServiceE2E, AStalledDatabaseGetsItsErrorAnswersInTime) {
  sqltest::StallRelay relay(testenv::Var("TEF_DB_HOST").value_or("127.0.0.1"),
                            static_cast<uint16_t>(std::stoi(testenv::Var("TEF_DB_PORT").value_or("0"))));
  ASSERT_NE(relay.Port(), 0);
  Service svc(ThroughRelay(relay));
  ASSERT_EQ(svc.Start(), "");
  const uint32_t tier = TheWorld().plainTier;
  const std::string kept = Upload(svc, tier, RandomBytes(1000));
  ASSERT_FALSE(kept.empty());
  // Well below the task wait: each answer comes from the store's own limits.
  constexpr auto kInTime = 7s;
  const std::string late = RandomBytes(2000);
  {
    sqltest::StallRelay::Stalled stalled(relay);
    auto start = std::chrono::steady_clock::now();
    Reply up;
    EXPECT_TRUE(Upload(svc, tier, late, &up).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kInTime);
    EXPECT_EQ(up.status, 429) << up.body;
    EXPECT_EQ(ErrorCode(up), "ErrDBUpdateFailed");

    start = std::chrono::steady_clock::now();
    Reply down = Download(svc, kept);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kInTime);
    EXPECT_EQ(down.status, 429) << down.body;
    EXPECT_EQ(ErrorCode(down), "ErrDBAccessFailed");
  }
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM core_object_journal WHERE hash = ?", Md5Base64(late)), 0);
  Reply down = Download(svc, kept);
  EXPECT_EQ(down.status, 200) << down.body;
  EXPECT_FALSE(Upload(svc, tier, RandomBytes(1000)).empty());

  // A stop while a request waits on the stalled database.
  sqltest::StallRelay::Stalled stalled(relay);
  Reply held;
  std::thread client([&] { held = Download(svc, kept); });
  std::this_thread::sleep_for(300ms);
  const auto stop = std::chrono::steady_clock::now();
  svc.Signal(SIGTERM);
  auto status = svc.WaitExit(30s);
  client.join();
  ASSERT_TRUE(status.has_value()) << "still running\n" << svc.Log();
  EXPECT_EQ(*status, 0) << svc.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 15s);
  EXPECT_EQ(held.status, 429) << held.err << held.body;
}

// The database's answer to an upload's COMMIT is lost: the relay in front
// of it cuts the service's connection right after forwarding the COMMIT,
// which the database still carries out. Plain and encrypted, the upload is
// then either answered 200 with a chunk that downloads byte for byte, or
// answered its error with no row and no object of it left behind once the
// take-back that follows the answer has run; either way no live chunk
// remains that no client knows.
TEST_F(ServiceE2E, AnUploadWhoseCommitAnswerIsLostLeavesNoUnknownChunk) {
  sqltest::StallRelay relay(testenv::Var("TEF_DB_HOST").value_or("127.0.0.1"),
                            static_cast<uint16_t>(std::stoi(testenv::Var("TEF_DB_PORT").value_or("0"))));
  ASSERT_NE(relay.Port(), 0);
  Service svc(ThroughRelay(relay));
  ASSERT_EQ(svc.Start(), "");
  for (uint32_t tier : {TheWorld().plainTier, TheWorld().encTier}) {
    SCOPED_TRACE(tier == TheWorld().plainTier ? "plain" : "encrypted");
    const std::string data = RandomBytes(70000);
    const AddedKeys addedKeys;
    const int cut = relay.CommitsCut();
    relay.CutNextCommit();
    Reply up;
    const std::string id = Upload(svc, tier, data, &up);
    ASSERT_EQ(relay.CommitsCut(), cut + 1) << "the upload's COMMIT did not pass the relay\n" << svc.Log();
    const std::vector<std::string> put = addedKeys();
    if (up.status == 200) {
      Reply down = Download(svc, id);
      ASSERT_EQ(down.status, 200) << down.body;
      EXPECT_TRUE(down.body == data) << "body of " << down.body.size() << " bytes differs";
      EXPECT_EQ(put.size(), 1u);
      continue;
    }
    EXPECT_EQ(up.status, 429) << up.err << up.body;
    EXPECT_EQ(ErrorCode(up), "ErrDBUpdateFailed");
    // The take-back runs after the answer.
    auto objectRows = [&] {
      return CountRows("SELECT COUNT(*) FROM core_object_journal WHERE hash = ?", Md5Base64(data));
    };
    auto chunkRows = [&](const std::string& k) {
      return CountRows("SELECT COUNT(*) FROM core_chunk_journal WHERE objectid = ?", k);
    };
    testenv::WaitFor(
        [&] {
          if (objectRows() != 0) return false;
          for (const auto& k : put) {
            if (chunkRows(k) != 0) return false;
          }
          return addedKeys().empty();
        },
        30s, 100ms);
    EXPECT_EQ(objectRows(), 0) << "the upload was answered an error and its object row remains\n" << svc.Log();
    for (const auto& k : put) EXPECT_EQ(chunkRows(k), 0) << "a chunk row of object " << k << " remains";
    const std::vector<std::string> left = addedKeys();
    EXPECT_TRUE(left.empty()) << "the object " << left.front() << " was left in the bucket";
  }
  EXPECT_FALSE(Upload(svc, TheWorld().plainTier, RandomBytes(1000)).empty()) << svc.Log();
}

// The take-back of such an upload outlives the process: the database stays
// out of reach from the cut on, so the running service cannot take it back,
// and a SIGKILL ends it. Started again on the same root, the service takes
// the upload back: its rows, its object and its record go.
TEST_F(ServiceE2E, ATakeBackCutShortByASigkillIsDoneAtTheNextStart) {
  sqltest::StallRelay relay(testenv::Var("TEF_DB_HOST").value_or("127.0.0.1"),
                            static_cast<uint16_t>(std::stoi(testenv::Var("TEF_DB_PORT").value_or("0"))));
  ASSERT_NE(relay.Port(), 0);
  Service first(ThroughRelay(relay));
  ASSERT_EQ(first.Start(), "");
  const std::string records = first.Root() + "/fsroot/var/opt/zorvex/kel/takeback";
  auto recordFiles = [&] { return testenv::FileNames(records); };
  const std::string data = RandomBytes(50000);
  const AddedKeys addedKeys;
  auto objectRows = [&] {
    return CountRows("SELECT COUNT(*) FROM core_object_journal WHERE hash = ?", Md5Base64(data));
  };

  const int cut = relay.CommitsCut();
  relay.CutNextCommit(/*thenStall=*/true);
  Reply up;
  EXPECT_TRUE(Upload(first, TheWorld().plainTier, data, &up).empty());
  ASSERT_EQ(relay.CommitsCut(), cut + 1) << "the upload's COMMIT did not pass the relay\n" << first.Log();
  EXPECT_EQ(up.status, 429) << up.err << up.body;
  EXPECT_EQ(ErrorCode(up), "ErrDBUpdateFailed");
  const std::vector<std::string> put = addedKeys();
  ASSERT_EQ(put.size(), 1u);
  const std::string object = put.front();
  // The database carried the COMMIT out (read past the relay).
  EXPECT_TRUE(testenv::WaitFor([&] { return objectRows() == 1; }, 10s, 50ms)) << "the cut COMMIT took no effect";
  const std::vector<std::string> recorded = recordFiles();
  EXPECT_EQ(recorded.size(), 1u) << "no record of the take-back before the answer\n" << first.Log();
  if (recorded.size() == 1) {
    std::ifstream in(records + "/" + recorded.front());
    const auto record = nlohmann::json::parse(in, nullptr, false);
    EXPECT_EQ(record.value("objectid", ""), object) << record.dump();
    EXPECT_EQ(record.value("bucket", ""), TheWorld().bucket) << record.dump();
  }

  first.Signal(SIGKILL);
  ASSERT_TRUE(first.WaitExit(10s).has_value());
  relay.Resume();
  EXPECT_EQ(objectRows(), 1) << "taken back before the kill: nothing left to resume";

  Service second;
  second.UseRootOf(first);
  ASSERT_EQ(second.Start(), "");
  auto chunkRows = [&] { return CountRows("SELECT COUNT(*) FROM core_chunk_journal WHERE objectid = ?", object); };
  testenv::WaitFor(
      [&] { return objectRows() == 0 && chunkRows() == 0 && addedKeys().empty() && recordFiles().empty(); }, 60s,
      100ms);
  EXPECT_EQ(objectRows(), 0) << "the object row remains\n" << second.Log();
  EXPECT_EQ(chunkRows(), 0) << "the chunk row remains";
  EXPECT_TRUE(addedKeys().empty()) << "the object " << object << " was left in the bucket";
  EXPECT_TRUE(recordFiles().empty()) << "the record stays after the take-back";
  EXPECT_NE(second.Log().find("and its object " + object + " taken back"), std::string::npos) << second.Log();
}

// Peers on both listeners that hold part of a request header, part of a
// body, or an answer they do not read: a SIGTERM still ends the process with
// status 0, well within the request time-outs.
TEST_F(ServiceE2E, SigtermEndsTheProcessWhilePeersHoldHalfRequestsAndUnreadAnswers) {
  Service svc;
  ASSERT_EQ(svc.Start(), "");
  Reply pprof = Get(svc.ProfilingUrl("/debug/pprof/status"));
  ASSERT_NE(pprof.body.find("pid: " + std::to_string(svc.Pid()) + "\n"), std::string::npos)
      << "the profiling port is served by another process:\n" << pprof.body;
  const std::string chunk = RandomBytes(4 << 20);
  const std::string id = Upload(svc, TheWorld().plainTier, chunk);
  ASSERT_EQ(id.size(), 36u);

  std::vector<int> peers;
  auto peer = [&](int port, const std::string& sent, int rcvbuf = 0) {
    int fd = Connect(port, rcvbuf);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, sent));
    peers.push_back(fd);
  };
  const std::string auth = Bearer() + "\r\n";
  // REST: a header cut short, an upload body cut short, and downloads whose
  // answers are never read (pipelined, so one of them has to wait).
  peer(svc.Port(), "POST /api/v1/objects/upload_chunk HTTP/1.1\r\nHost: x\r\n");
  nlohmann::json up = {{"runid", 7}, {"tierid", TheWorld().plainTier}, {"checksum", Md5Base64("abcdefghij")}};
  peer(svc.Port(), "POST /api/v1/objects/upload_chunk HTTP/1.1\r\nHost: x\r\n" + auth + "TEF-Arg: " + up.dump() +
                       "\r\nContent-Type: application/octet-stream\r\nContent-Length: 10\r\n\r\nabc");
  std::string downloads;
  for (int i = 0; i < 4; ++i) {
    downloads += "POST /api/v1/objects/download_chunk HTTP/1.1\r\nHost: x\r\n" + auth +
                 "TEF-Arg: {\"chunkid\":\"" + id + "\"}\r\nContent-Length: 0\r\n\r\n";
  }
  peer(svc.Port(), downloads, 4096);
  // Profiling: the same three, the answers being thread lists.
  peer(svc.ProfilingPort(), "GET /debug/pprof/status HTTP/1.1\r\nHost: x\r\n");
  peer(svc.ProfilingPort(), "POST /debug/pprof/ HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
  std::string pages;
  for (int i = 0; i < 3000; ++i) pages += "GET /debug/pprof/threads HTTP/1.1\r\nHost: x\r\n\r\n";
  peer(svc.ProfilingPort(), pages, 4096);
  std::this_thread::sleep_for(2s);  // every peer is where it holds

  svc.Signal(SIGTERM);
  auto status = svc.WaitExit(25s);
  for (int fd : peers) ::close(fd);
  ASSERT_TRUE(status.has_value()) << "a peer held the stop\n" << svc.Log();
  EXPECT_EQ(*status, 0) << svc.Log();
}

// Thousands of idle connections: the listeners close the oldest idle ones at
// their limits, so the service keeps serving and its threads stay bounded.
TEST_F(ServiceE2E, ThousandsOfIdleConnectionsLeaveTheServiceServing) {
  // This process holds every connection it opens.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 4096 && lim.rlim_max > lim.rlim_cur) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  ASSERT_GE(lim.rlim_cur, 2600u) << "too few descriptors for this test";

  constexpr int kLimit = 100;
  Service svc({{{"TEF_MAX_CONNECTIONS", std::to_string(kLimit)}}});
  ASSERT_EQ(svc.Start(), "");
  const std::string before = Upload(svc, TheWorld().plainTier, "before");
  ASSERT_EQ(before.size(), 36u);
  const int baseline = ThreadsOf(svc.Pid());
  ASSERT_GT(baseline, 0);

  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    int fd = Connect(svc.Port());
    if (fd >= 0) idle.push_back(fd);
  }
  for (int i = 0; i < 200; ++i) {
    int fd = Connect(svc.ProfilingPort());
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_GE(idle.size(), 2200u);
  std::this_thread::sleep_for(1s);

  // Still serving, on both listeners.
  const std::string data = RandomBytes(100000);
  Reply up;
  const std::string id = Upload(svc, TheWorld().encTier, data, &up);
  EXPECT_EQ(id.size(), 36u) << up.status << " " << up.err << " " << up.body;
  Reply down = Download(svc, id);
  EXPECT_EQ(down.status, 200) << down.err;
  EXPECT_TRUE(down.body == data);
  Reply st = Get(svc.ProfilingUrl("/debug/pprof/status"));
  EXPECT_NE(st.body.find("pid: " + std::to_string(svc.Pid()) + "\n"), std::string::npos) << st.status << st.err;

  // One thread per connection, at most the limits' worth (8 on the
  // profiling listener), beside what the service ran before.
  int threads = ThreadsOf(svc.Pid());
  for (int i = 0; i < 100 && threads > baseline + kLimit + 8; ++i) {
    std::this_thread::sleep_for(50ms);
    threads = ThreadsOf(svc.Pid());
  }
  EXPECT_LE(threads, baseline + kLimit + 8) << "baseline " << baseline;

  for (int fd : idle) ::close(fd);
  svc.Signal(SIGTERM);
  auto status = svc.WaitExit(25s);
  ASSERT_TRUE(status.has_value()) << svc.Log();
  EXPECT_EQ(*status, 0) << svc.Log();
}

// Requests without a token that stall with part of a form body, or of the
// JSON body of the route that takes no token, hold no more together than
// TEF_UNVERIFIED_MEMORY: past it they are answered 503
// ErrServerBusy and closed, never 401. Meanwhile a request with a good
// bearer header passes, the internal delete with a 300 KB argument header
// among them, and once the stalled ones are gone the budget is whole again.
TEST_F(ServiceE2E, StalledRequestsWithoutATokenShareOneBoundAndGoodTokensPass) {
  ServiceOptions opts;
  opts.env["TEF_UNVERIFIED_MEMORY"] = "1M";
  Service svc(opts);
  ASSERT_EQ(svc.Start(), "");
  const std::string chunk = Upload(svc, TheWorld().plainTier, "released while the budget is spent");
  ASSERT_EQ(chunk.size(), 36u);

  // What a raw connection has been answered within `limit`.
  auto answer = [](int fd, std::chrono::milliseconds limit) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  // Five requests that each stall with 300 KiB sent: those past the budget
  // are answered busy at once; the connections of the others stay open.
  auto stallFive = [&](const std::string& head, const std::string& part) {
    std::vector<int> quiet;
    int busy = 0;
    auto isBusy = [&](int fd, const std::string& got) {
      ::close(fd);
      ++busy;
      EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got.substr(0, 300);
      EXPECT_NE(got.find(R"("code":"ErrServerBusy")"), std::string::npos) << got.substr(0, 300);
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << got.substr(0, 300);
    };
    for (int i = 0; i < 5; ++i) {
      int fd = Connect(svc.Port());
      EXPECT_GE(fd, 0);
      if (fd < 0) break;
      EXPECT_TRUE(SendAll(fd, head + part));
      const std::string got = answer(fd, 1s);
      if (got.empty()) {
        quiet.push_back(fd);
      } else {
        isBusy(fd, got);
      }
    }
    // A refusal that came late (a loaded machine) is a refusal still; those
    // never answered hold their share, and together no more than 1 MiB:
    // each holds more than 256 KiB.
    std::vector<int> stalled;
    for (int fd : quiet) {
      const std::string got = answer(fd, 3s);
      if (got.empty()) {
        stalled.push_back(fd);
      } else {
        isBusy(fd, got);
      }
    }
    EXPECT_GE(busy, 2);
    EXPECT_GE(stalled.size(), 1u);
    EXPECT_LE(stalled.size(), 3u);
    return stalled;
  };
  // The gateway update takes no token at all: its JSON body counts the same.
  {
    SCOPED_TRACE("JSON bodies of a route without a token");
    for (int fd : stallFive("POST /api/v1/config/dataserver/update HTTP/1.1\r\nHost: t\r\n"
                            "Content-Type: application/json\r\nContent-Length: 1048576\r\n\r\n",
                            R"({"gatewayuri":")" + std::string(300 * 1024, 'a'))) {
      ::close(fd);
    }
  }
  // Whole again once the stalled ones are gone: the same form without a
  // token is read, and refused for its token.
  auto wholeAgain = [&] {
    std::string got;
    EXPECT_TRUE(testenv::WaitFor([&] {
      int c = Connect(svc.Port());
      if (c < 0) return false;
      const std::string body = "x=" + std::string(300 * 1024, 'a');
      SendAll(c, "POST /api/v1/objects/download_chunk HTTP/1.1\r\nHost: t\r\n"
                 "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
      got = answer(c, 5s);
      ::close(c);
      return got.rfind("HTTP/1.1 401 ", 0) == 0;
    }, 20s)) << got.substr(0, 300);
  };
  wholeAgain();
  const std::string head =
      "POST /api/v1/objects/download_chunk HTTP/1.1\r\nHost: t\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1048576\r\n\r\n";
  const std::string part = "x=" + std::string(300 * 1024, 'a');
  const std::vector<int> stalled = stallFive(head, part);

  // Good tokens pass while it is spent: a download, and the internal
  // delete whose argument header is large.
  Reply down = Download(svc, chunk);
  EXPECT_EQ(down.status, 200) << down.err << down.body;
  nlohmann::json arg = {{"chunks", {{{"chunkid", chunk}}}}, {"runid", 1}};
  std::string wide = arg.dump();
  wide.insert(wide.size() - 1, std::string(300 * 1024, ' '));
  Reply mom = Post(svc.Url("/api/v1/data/delete_chunk"), {Bearer("executeadmin"), "TEF-Arg: " + wide}, "");
  EXPECT_EQ(mom.status, 200) << mom.err << mom.body;
  // Without one the same form is refused busy.
  int fd = Connect(svc.Port());
  ASSERT_GE(fd, 0);
  SendAll(fd, head + part);
  EXPECT_EQ(answer(fd, 5s).rfind("HTTP/1.1 503 ", 0), 0u);
  ::close(fd);

  for (int s : stalled) ::close(s);
  wholeAgain();

  svc.Signal(SIGTERM);
  auto status = svc.WaitExit(25s);
  ASSERT_TRUE(status.has_value()) << svc.Log();
  EXPECT_EQ(*status, 0) << svc.Log();
}

TEST_F(ServiceE2E, MissingPublicKeyEndsStartUpBeforeTheDatabase) {
  // A database address that only this test listens on: any connection shows.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::fcntl(s, F_SETFL, O_NONBLOCK);

  Service svc({{{"DB_URI", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))}}, false});
  ASSERT_EQ(svc.Start(false), "");
  auto status = svc.WaitExit(60s);
  ASSERT_TRUE(status.has_value()) << svc.Log();
  EXPECT_EQ(*status, 1);
  const std::string log = svc.Log();
  EXPECT_NE(log.find("Failed to initialize the verify keys"), std::string::npos) << log;
  EXPECT_EQ(log.find("KEL key"), std::string::npos) << log;
  EXPECT_LT(::accept(s, nullptr, nullptr), 0) << "the database was contacted";
  ::close(s);
}

// On the built-in address, port 6060 of every interface: taken by this
// test, or by anything else on the machine, which serves as well.
TEST_F(ServiceE2E, ProfilingPortTakenIsOnlyLogged) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(6060);
  const bool mine = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 1) == 0;
  Service svc(ServiceOptions{{{"TEF_PROFILING_ADDR", ""}}});
  ASSERT_EQ(svc.Start(), "") << "held by this test: " << mine;
  EXPECT_TRUE(svc.WaitLog("6060", 5s)) << svc.Log();
  const std::string id = Upload(svc, TheWorld().plainTier, "served");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(svc.Running());
  ::close(s);
}

// A second service on the machine (a benchmark's) keeps off port 6060.
TEST_F(ServiceE2E, ProfilingListenerServesOnTheAddressItIsGiven) {
  const std::string port = std::to_string(testnet::FreeLoopbackPort());
  Service svc(ServiceOptions{{{"TEF_PROFILING_ADDR", "127.0.0.1:" + port}}});
  ASSERT_EQ(svc.Start(), "");
  const std::string mine = "pid: " + std::to_string(svc.Pid()) + "\n";
  Reply st = Get("http://127.0.0.1:" + port + "/debug/pprof/status");
  EXPECT_EQ(st.status, 200) << st.err;
  EXPECT_NE(st.body.find(mine), std::string::npos) << st.body;
  EXPECT_EQ(Get("http://127.0.0.1:6060/debug/pprof/status").body.find(mine), std::string::npos);
}

TEST_F(ServiceE2E, BurstOf64ConcurrentTransfersAllSucceedAndReturnTheirBuffers) {
  Service svc;
  ASSERT_EQ(svc.Start(), "");
  constexpr int kClients = 64;
  std::atomic<int> failures{0};
  std::vector<std::string> why(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      const std::string data = RandomBytes(64 * 1024 + static_cast<std::size_t>(i) * 997);
      Reply up;
      const std::string id = Upload(svc, i % 2 ? TheWorld().encTier : TheWorld().plainTier, data, &up);
      if (id.empty()) {
        why[i] = "upload " + std::to_string(up.status) + " " + up.err + " " + up.body;
        ++failures;
        return;
      }
      Reply down = Download(svc, id);
      if (down.status != 200 || down.body != data) {
        why[i] = "download " + std::to_string(down.status) + " " + down.err;
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << [&] {
    std::string all;
    for (const auto& w : why)
      if (!w.empty()) all += w.substr(0, 300) + "\n";
    return all;
  }();

  // The status page of this process's profiling listener counts the leases.
  Reply st = Get(svc.ProfilingUrl("/debug/pprof/status"));
  ASSERT_EQ(st.status, 200) << st.err;
  ASSERT_NE(st.body.find("pid: " + std::to_string(svc.Pid()) + "\n"), std::string::npos)
      << "the profiling port is served by another process:\n"
      << st.body;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (st.body.find("chunk_buffers_out: 0\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    st = Get(svc.ProfilingUrl("/debug/pprof/status"));
  }
  EXPECT_NE(st.body.find("chunk_buffers_out: 0\n"), std::string::npos) << st.body;
}

TEST_F(ServiceE2E, CloudAccountsMessageReloadsAnAccountInTheRunningService) {
  const World& w = TheWorld();
  // An account like the world's, but stored with an endpoint nothing
  // listens on, and a tier of it on the world's bucket.
  auto good = w.sql->FindByIDInCloudAccountJournal(w.accountId);
  ASSERT_FALSE(good.err) << ErrText(good.err);
  const std::string tag = Sha256Hex(RandomBytes(16)).substr(0, 8);
  calmsg::AddCloudAccountRequest acct{"e2e-reload-" + std::to_string(::getpid()) + "-" + tag, good.value.Type,
                                      "http://127.0.0.1:" + std::to_string(testnet::FreeLoopbackPort()), good.value.Region,
                                      good.value.SecKeyID, good.value.SecKey};
  auto added = w.sql->AddToCloudAccount(acct);
  ASSERT_FALSE(added.err) << ErrText(added.err);
  const uint32_t accountId = added.value.ID;
  auto plain = w.sql->FindByIDInTiersJournal(w.plainTier);
  ASSERT_FALSE(plain.err) << ErrText(plain.err);
  calmsg::DbTier t = plain.value;
  t.ID = 0;
  t.PrimaryVolume = "R" + tag;
  t.CloudAccountID = accountId;
  auto tx = w.sql->Begin();
  ASSERT_FALSE(tx.err) << ErrText(tx.err);
  auto tier = w.sql->AddToTiersWithTx(tx.value, t);
  ASSERT_FALSE(tier.err) << ErrText(tier.err);
  if (error err = tx.value.Commit()) FAIL() << ErrText(err);
  const uint32_t tierId = tier.value.ID;

  Service svc;
  ASSERT_EQ(svc.Start(), "");
  Reply up;
  EXPECT_EQ(Upload(svc, tierId, RandomBytes(1000), &up), "");
  EXPECT_NE(up.body.find("ErrS3ConnectionFailed"), std::string::npos) << up.status << " " << up.body;

  // Fixing the row alone changes nothing: the service keeps its session.
  calmsg::ModifyCloudAccountRequestT fix;
  fix.URIChangeRequired = true;
  fix.URI = good.value.URI;
  if (error err = w.sql->ModifyInCloudAccount(accountId, fix)) FAIL() << ErrText(err);
  EXPECT_EQ(Upload(svc, tierId, RandomBytes(1000), &up), "");
  EXPECT_NE(up.body.find("ErrS3ConnectionFailed"), std::string::npos) << up.status << " " << up.body;

  // A message that is not JSON is refused and the consumer reads on.
  ASSERT_EQ(Produce("CloudAccounts", "{not json"), "");
  EXPECT_TRUE(svc.WaitLog("Error decoding(JSON) add/modify cloud account request", 30s)) << svc.Log();

  nlohmann::json msg = {{"isAdd", false}, {"cloudAccountId", accountId}, {"tierId", tierId}};
  ASSERT_EQ(Produce("CloudAccounts", msg.dump()), "");
  // Fresh bytes each time, so no attempt can be answered from an earlier one.
  std::string data, id;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (id.empty() && std::chrono::steady_clock::now() < until) {
    data = RandomBytes(1000);
    id = Upload(svc, tierId, data, &up);
    if (id.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(id.size(), 36u) << "no upload succeeded after the reload: " << up.status << " " << up.body;
  EXPECT_TRUE(InBucket(ObjectOf(id)));
  Reply down = Download(svc, id);
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_TRUE(down.body == data);
}

}  // namespace
}  // namespace tef::e2e
