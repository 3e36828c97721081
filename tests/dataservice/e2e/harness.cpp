/*
 * Runs the data service as a child process against real ZooKeeper, MariaDB, Kafka and S3 servers,
 * and gives tests the means to call it and to inspect what it leaves behind. The first use of
 * TheWorld seeds what the services of this process share: a folder of keys and certificates,
 * settings in the tree, database rows and a bucket. Each Service then takes its own copy of the
 * key files, picks loopback ports, spawns the executable and polls it over HTTP until it answers.
 * Seeding and the inspection helpers throw on failure, while Start and Produce return a text that
 * is empty on success.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <librdkafka/rdkafkacpp.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/free_port.h"
#include "common/stack_env.h"
#include "foundation/clog/clog.h"
#include "foundation/czk/czk.h"
#include "foundation/crypt/crypt.h"
#include "sqlstore/tefsql/journals.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tef::e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An unset variable reads as empty, so a missing setting shows up only where its value is used.
std::string Var(const char* name) { return testenv::Var(name).value_or(""); }

// Writes the high half of each byte first: 0x3f gives 3 from the shift and f from the mask.
std::string Hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// Base64 of any bytes; url selects the URL alphabet without padding, which JWTs use. For 32 bytes
// the buffer is 4 * 11 + 1 = 45, of which 44 are characters, and the URL form drops one = to leave
// 43.
std::string B64(std::string_view in, bool url) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // The encoder also writes a terminating NUL, which the extra byte makes room for and this cuts
  // off.
  out.resize(static_cast<std::size_t>(n));
  if (url) {
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}


void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The first client of a tree sets the service user's password; every later
// one, from any test process, must log in with the same.
std::string ZkPass() { return "e2e-" + Sha256Hex(Var("TEF_ZK_URI") + Var("TEF_ZK_CA")).substr(0, 24); }

// Builds the shared state in order of need: key files, then the tree, the store, the bucket, and
// last the rows that name the bucket and one another. Any failure throws, and what was made up to
// then stays.
World Seed() {
  World w;
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/tef-e2e.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  w.dir = tmpl;
  // fsroot is the template that each new service copies for itself; work is the directory the
  // services run in, and they share it.
  const std::string certs = w.dir + "/fsroot/certs";
  fs::create_directories(certs + "/rootCAs");
  fs::create_directories(w.dir + "/work/.creds");
  fs::create_directories(w.dir + "/work/certs/rootCAs");

  // One key serves three ends: the services get it wrapped by RSA, Token signs with it, and the
  // account's S3 secret is sealed under it. All three must use these same bytes.
  w.kelKey = RandomBytes(32);
  WriteFile(w.dir + "/kel.key", w.kelKey);
  // The option asks for the PKCS#1 form of the private key, and the next command writes the public
  // half as PKCS#1 too.
  RunTool({"openssl", "genrsa", "-traditional", "-out", certs + "/eprivatekey.pem", "2048"});
  RunTool({"openssl", "rsa", "-in", certs + "/eprivatekey.pem", "-RSAPublicKey_out", "-out",
           certs + "/epublickey.pem"});
  // Wraps the key for the services. OAEP with SHA-256 under a 2048-bit key can carry 256 - 2 * 32
  // - 2 = 190 bytes, so the 32 fit. Whoever unwraps it must use the same hash for both OAEP and
  // MGF1.
  RunTool({"openssl", "pkeyutl", "-encrypt", "-inkey", certs + "/eprivatekey.pem", "-pkeyopt",
           "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256", "-in",
           w.dir + "/kel.key", "-out", w.dir + "/work/.creds/.encKELKey"});
  fs::copy_file(Var("TEF_ZK_CA"), w.dir + "/work/certs/rootCAs/SSCert.pem");
  fs::copy_file(Var("TEF_ZK_CA"), certs + "/rootCAs/SSCert.pem");
  fs::copy_file(Var("TEF_ZK_CERT"), w.dir + "/work/certs/servercert.pem");
  fs::copy_file(Var("TEF_ZK_KEY"), w.dir + "/work/certs/serverkey.pem");

  (void)clog::ClogInit(clog::Logger{nullptr, "fatal", {}});

  // The services take their log level from the tree: info, so their info
  // lines can be checked.
  const std::string zkCerts = w.dir + "/zkroot/etc/opt/zorvex/kel/certs";
  // This tree of certificates is for the test process itself; spawned services get another
  // TEF_FS_ROOT from ServiceEnvironment.
  fs::create_directories(zkCerts + "/rootCAs");
  fs::copy_file(Var("TEF_ZK_CA"), zkCerts + "/rootCAs/SSCert.pem");
  fs::copy_file(Var("TEF_ZK_CERT"), zkCerts + "/servercert.pem");
  fs::copy_file(Var("TEF_ZK_KEY"), zkCerts + "/serverkey.pem");
  ::setenv("TEF_FS_ROOT", (w.dir + "/zkroot").c_str(), 1);
  ::setenv("ZK_URI", Var("TEF_ZK_URI").c_str(), 1);
  ::setenv("ZK_PASS", ZkPass().c_str(), 1);
  // Comes after the three variables are set and before the first write to the tree.
  if (error err = czk::InitCZK()) throw std::runtime_error("tree: " + ErrText(err));
  if (error err = czk::SetConfigParam("loglevel", "info")) throw std::runtime_error("log level: " + ErrText(err));
  // Plain database sessions unless a test asks for TLS: one that ended
  // before putting the setting back leaves it to no later process.
  if (error err = czk::SetConfigParam("dbsecure", "no")) throw std::runtime_error("dbsecure: " + ErrText(err));
  w.sql = std::make_shared<tefsql::SqlDB>();
  tefsql::SettingsProvider p;
  const std::string addr = Var("TEF_DB_HOST") + ":" + Var("TEF_DB_PORT");
  // The address is captured by value, because the store keeps the provider after this function has
  // returned.
  p.GetDBCreds = [addr] {
    return Result<tefsql::DBCreds>{{addr, Var("TEF_DB_USER"), Secret(Var("TEF_DB_PASS"))}, nullptr};
  };
  w.sql->SetSettingsProvider(p);
  if (error err = w.sql->Init()) throw std::runtime_error("store: " + ErrText(err));

  // The tag looks like 4242-0a1b2c3d: the process id and four random bytes in hex. The random part
  // keeps names apart when a later process gets the same id, as the rows outlive this one. The
  // temporary string lives to the end of the statement, so its pointer is good for the call.
  const std::string tag = std::to_string(::getpid()) + "-" + Hex(reinterpret_cast<const unsigned char*>(RandomBytes(4).data()), 4);
  w.bucket = "e2e-" + tag;
  const std::string keyId = Var("TEF_S3_ACCESS_KEY"), secret = Var("TEF_S3_SECRET_KEY");
  const std::string endpoint = Var("TEF_S3_ENDPOINT"), region = Var("TEF_S3_REGION");
  s3mapper::Credentials creds{keyId, Secret(secret), {}};
  // This session is bound to no bucket, as the bucket does not exist yet; the second one is opened
  // on it once it does.
  auto conn = s3mapper::Initialize(endpoint, region, &creds);
  if (conn.err) throw std::runtime_error("s3: " + ErrText(conn.err));
  w.s3 = conn.value;
  if (error err = w.s3->CreateBucket(w.bucket, region)) throw std::runtime_error("bucket: " + ErrText(err));
  auto bc = s3mapper::InitializeS3Connector(endpoint, region, w.bucket, &creds);
  if (bc.err) throw std::runtime_error("bucket session: " + ErrText(bc.err));
  w.bucketConn = bc.value;

  auto pool = w.sql->DB();
  const std::string agent = "e2e-agent-" + tag;
  if (auto r = pool->Exec(std::string(tefsql::sqltext::kAgentInsert), agent, agent, 0, "localhost", "e2e", "");
      r.err) {
    throw std::runtime_error("agent: " + ErrText(r.err));
  }
  if (auto r = pool->Exec(tefsql::sqltext::PolicyInsert(tefsql::DatastoreMySQL), "e2e-" + tag, "", 1, "{}", 0, 1);
      r.err) {
    throw std::runtime_error("policy: " + ErrText(r.err));
  }
  // Looked up by its tagged name, since other test processes add policies to the same database.
  int64_t policyId = 0;
  if (error err = pool->QueryRow("SELECT id FROM policy_policies WHERE name = ?", "e2e-" + tag).Scan(policyId)) {
    throw std::runtime_error("policy id: " + ErrText(err));
  }
  // Encrypts in place: sealed holds the plain secret before the call and the ciphertext that goes
  // into the account row after it.
  Bytes sealed(secret);
  if (error err = crypt::EncryptGCM(sealed, w.kelKey)) throw std::runtime_error("seal: " + ErrText(err));
  calmsg::AddCloudAccountRequest acct{"e2e-" + tag, "S3OTH", endpoint, region, keyId, Secret(std::move(sealed))};
  auto added = w.sql->AddToCloudAccount(acct);
  if (added.err) throw std::runtime_error("account: " + ErrText(added.err));
  w.accountId = added.value.ID;
  // Makes the plain tier, then the encrypted one. With the tag 4242-0a1b2c3d their primary volumes
  // are P0a1b2c3d and E0a1b2c3d, nine characters that still differ between tiers and processes.
  for (uint8_t enc : {0, 1}) {
    calmsg::DbTier t;
    t.AgentID = agent;
    // The volume columns are short.
    t.PrimaryVolume = std::string(enc ? "E" : "P") + tag.substr(tag.size() - 8);
    t.SecondaryVolume = "e2e";
    t.CloudAccountID = added.value.ID;
    t.BucketName = w.bucket;
    t.Region = region;
    t.Encryption = enc;
    t.Active = 1;
    t.PolicyID = static_cast<uint32_t>(policyId);
    t.NextRun = Time::Now();
    // Each tier has its own transaction and must be committed before a service, on its own
    // connections, can see it.
    auto tx = w.sql->Begin();
    if (tx.err) throw std::runtime_error("tx: " + ErrText(tx.err));
    auto tier = w.sql->AddToTiersWithTx(tx.value, t);
    if (tier.err) throw std::runtime_error("tier: " + ErrText(tier.err));
    if (error err = tx.value.Commit()) throw std::runtime_error("commit: " + ErrText(err));
    (enc ? w.encTier : w.plainTier) = tier.value.ID;
  }
  if (error err = w.sql->UpdateEncryptPolicy(tefsql::CryptPolicy{1, 1, 256, 0})) {
    throw std::runtime_error("encryption policy: " + ErrText(err));
  }
  return w;
}

// libcurl hands a body over in as many calls as it likes, so this appends. Returning any other
// count than it was given would abort the transfer.
size_t Collect(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// Gets one header line per call. The status line and the closing blank line have no colon and are
// passed over. "Content-Length: 12" with its line end is stored as content-length and 12; names
// are lower-cased so that tests need not care about case, and a repeated header keeps its last
// value.
size_t CollectHeader(char* p, size_t size, size_t n, void* ud) {
  std::string line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(ud))[name] = value;
  }
  return size * n;
}

// A request body drawn piece by piece; at is the offset in piece of the next byte to send.
struct Feed {
  BodySource source;
  std::string piece;
  std::size_t at = 0;
};

// Fills libcurl's buffer from the current piece and asks the source for another only when that one
// is used up. With room for 16384 bytes, a piece of 40000 goes out as 16384, 16384 and 7232.
size_t FeedBody(char* out, size_t size, size_t n, void* ud) {
  auto* f = static_cast<Feed*>(ud);
  if (f->at == f->piece.size()) {
    f->piece = f->source();
    f->at = 0;
    // Returning 0 tells libcurl that the body is complete, so a source ends the body with an empty
    // piece and cannot use one to mean "nothing yet".
    if (f->piece.empty()) return 0;
  }
  std::size_t k = std::min(size * n, f->piece.size() - f->at);
  std::memcpy(out, f->piece.data() + f->at, k);
  f->at += k;
  return k;
}

// Makes one request on a fresh handle. A transport failure puts its text in err, while an HTTP
// error status leaves err alone, so callers look at status. The status is 0 when no response came.
Reply Perform(const std::string& url, bool post, const std::vector<std::string>& headers, const std::string& body,
              BodySource source) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_slist* hl = nullptr;
  for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  // An empty value removes the header: libcurl would otherwise announce larger bodies with Expect:
  // 100-continue and wait for the answer.
  hl = curl_slist_append(hl, "Expect:");
  // A form body would be read as the request's arguments.
  hl = curl_slist_append(hl, "Content-Type: application/octet-stream");
  Feed feed{std::move(source), {}, 0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps proxy settings of the environment from diverting requests meant for the loopback
  // address.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Stops libcurl from using signals for its timeouts, which would be unsafe with several threads
  // making requests.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (feed.source) {
      curl_easy_setopt(c, CURLOPT_READFUNCTION, FeedBody);
      curl_easy_setopt(c, CURLOPT_READDATA, &feed);
    } else {
      // libcurl does not copy this data, so body must live until the transfer is over. The
      // explicit size lets it hold NUL bytes, or nothing at all.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) r.err = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // The handle only points at the header list, so the list is freed after the transfer.
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return r;
}

}  // namespace

// Runs a tool to its end and throws unless it exits with 0. It needs at least two arguments,
// because the error text names the second. The list is taken by value, so the pointers in argv go
// to strings that are private to this call.
void RunTool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The tool's output is dropped on both streams; run the command by hand to see why it failed.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // This variant searches PATH, so a bare name such as openssl works.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot run " + args[0]);
  int st = 0;
  // A signal can interrupt the wait before the child ends, so only that error is retried.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) throw std::runtime_error(args[0] + " " + args[1] + " failed");
}

namespace {

// Holds the folder's path apart from the World, which is already destroyed when the exit handler
// runs.
std::string& SeededDir() {
  static std::string dir;
  return dir;
}

// The process's folder goes when every test of it passed; after a failure
// it stays, with the services' logs, to be looked at.
void RemoveSeededDir() {
  const auto* unit = ::testing::UnitTest::GetInstance();
  if (SeededDir().empty() || unit == nullptr || !unit->Passed()) return;
  // The form with an error code is used because an exception leaving an exit handler would
  // terminate the process.
  std::error_code ec;
  fs::remove_all(SeededDir(), ec);
}

}  // namespace

// Seeds on the first call, with other threads waiting for it. If seeding throws, the static stays
// unset and the next call seeds again from the start.
const World& TheWorld() {
  static const World w = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    World seeded = Seed();
    // This assignment must come before atexit. Exit handlers and static destructors run in reverse
    // order of registration, so the string, built first, is still alive when RemoveSeededDir reads
    // it.
    SeededDir() = seeded.dir;
    std::atexit(RemoveSeededDir);
    return seeded;
  }();
  return w;
}

// A source, when given, takes the place of body.
Reply Post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
           BodySource source) {
  return Perform(url, true, headers, body, std::move(source));
}

Reply Get(const std::string& url) { return Perform(url, false, {}, "", {}); }

// Makes a JWT signed with HS256: header and claims in URL base64, joined by a dot, then the MAC
// over exactly that text. It is issued a minute in the past, so a slightly slower clock at the
// receiver does matter less, and it runs out after an hour.
std::string Token(const std::string& roles) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  nlohmann::json claims = {{"type", "sauth"}, {"sub", "e2e"}, {"roles", roles}, {"iat", now - 60},
                           {"exp", now + 3600}};
  std::string input = B64(header.dump(), true) + "." + B64(claims.dump(), true);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The raw key from seeding, the same one the services unwrap from their credentials, so a token
  // fits only services started from this World.
  const std::string& key = TheWorld().kelKey;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + B64(std::string_view(reinterpret_cast<char*>(mac), len), true);
}

// Builds a service's environment in three layers: this process's own, then the stack's settings,
// then extra, which wins.
std::map<std::string, std::string> ServiceEnvironment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // Splits at the first equals sign, so A=b=c gives A the value b=c.
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["ZK_URI"] = Var("TEF_ZK_URI");
  env["ZK_PASS"] = ZkPass();
  // The broker's TLS port, as in production; the service's certificate and
  // CA (copied from the stack's at seeding) are the ones the broker checks.
  env["KAFKA_URI"] = Var("TEF_KAFKA_TLS_URI");
  env["KAFKA_SECURE_MODE"] = "yes";
  // Replaces the value that seeding set for this process, which would otherwise be inherited.
  // Start passes the service's own copy instead.
  env["TEF_FS_ROOT"] = TheWorld().dir + "/fsroot";
  env["DB_URI"] = Var("TEF_DB_HOST") + ":" + Var("TEF_DB_PORT");
  env["DB_USER"] = Var("TEF_DB_USER");
  env["DB_PASS"] = Var("TEF_DB_PASS");
  // A UUID set for the test process is not passed on, but a test can still give one through extra.
  env.erase("UUID");
  // Off the fixed port 6060, which another checkout's tests or a local run
  // on the same machine may hold.
  env["TEF_PROFILING_ADDR"] = "127.0.0.1:0";
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

namespace {

// Records the outcome of one message. The flag is needed because err starts as no error: without
// it, a report that never came would look like success.
class DeliveryReport : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& m) override {
    done = true;
    err = m.err();
  }
  bool done = false;
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
};

}  // namespace

// Sends one message to partition 0 of the topic and waits for its delivery report. An empty result
// means that the report came and held no error; otherwise the text tells the first step that
// failed.
std::string Produce(const std::string& topic, const std::string& value) {
  std::string err;
  // Declared before the producer, which keeps a pointer to it, so that it is destroyed after the
  // producer.
  DeliveryReport report;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  const std::pair<const char*, std::string> settings[] = {{"bootstrap.servers", Var("TEF_KAFKA_TLS_URI")},
                                                          {"security.protocol", "ssl"},
                                                          {"ssl.ca.location", Var("TEF_KAFKA_TLS_CA")},
                                                          {"ssl.certificate.location", Var("TEF_KAFKA_TLS_CERT")},
                                                          {"ssl.key.location", Var("TEF_KAFKA_TLS_KEY")}};
  for (const auto& [name, value] : settings) {
    if (conf->set(name, value, err) != RdKafka::Conf::CONF_OK) return err;
  }
  if (conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(&report), err) != RdKafka::Conf::CONF_OK) {
    return err;
  }
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), err));
  if (!producer) return err;
  // This only queues the message. The flag makes librdkafka copy the payload and leave the
  // caller's string alone, which is what permits the cast.
  RdKafka::ErrorCode ec = producer->produce(topic, 0, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(value.data()),
                                            value.size(), nullptr, 0, 0, nullptr);
  // Waits at most 10 seconds for the queue to empty, and the report arrives during this call. The
  // steps below run only while there is no error, so an earlier one is not overwritten.
  if (ec == RdKafka::ERR_NO_ERROR) ec = producer->flush(10000);
  if (ec == RdKafka::ERR_NO_ERROR && !report.done) ec = RdKafka::ERR__TIMED_OUT;
  if (ec == RdKafka::ERR_NO_ERROR) ec = report.err;
  return ec == RdKafka::ERR_NO_ERROR ? "" : RdKafka::err2str(ec);
}

// Starts a process and returns its id, or -1 with the reason in why if the caller gave one. It
// does not wait for the child; the caller has to reap it.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& cwd, const std::string& out, std::string* why) {
  std::vector<std::string> args = argv, kv;
  std::vector<char*> av, ev;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  // All strings are built before any pointer is taken: growing kv moves its strings, and short
  // ones keep their characters inside the object, so earlier pointers would dangle.
  for (const auto& [k, v] : env) kv.push_back(k + "=" + v);
  for (auto& e : kv) ev.push_back(e.data());
  ev.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in the child in the order they are added, so a relative path for out would be
  // resolved in the new directory.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error becomes a duplicate of standard output, so both share one file position and do
  // not overwrite each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // The child starts with no signal blocked, whatever this thread blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // There is no PATH search here, so the first argument must be a path. The error comes back as
  // the return value, not in errno.
  const int rc = posix_spawn(&pid, av[0], &fa, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (why != nullptr) *why = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

Service::Service(ServiceOptions opts) : opts_(std::move(opts)) {}

// Ends a service that a test left running, for example after a failed assertion. The wait reaps
// the child; a service whose status is known was reaped already and must not be signalled.
Service::~Service() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// Returns an empty text once the service answers, or the reason it does not. Without waitReady it
// returns right after the spawn, which suits tests that expect the start to fail.
std::string Service::Start(bool waitReady) {
  const World& w = TheWorld();
  // One count for all services of the process: the first gets svc1. A service that reuses a folder
  // takes the next number for its log only, for example service.2.log.
  static int n = 0;
  if (reuseRoot_.empty()) {
    root_ = w.dir + "/svc" + std::to_string(++n);
    log_ = root_ + "/service.log";
    fs::create_directories(root_);
    // Each service gets its own copy of the key files, so one test can take
    // one away.
    fs::copy(w.dir + "/fsroot", root_ + "/fsroot", fs::copy_options::recursive);
  } else {
    // The earlier service's files stay as it left them; its log too.
    root_ = reuseRoot_;
    log_ = root_ + "/service." + std::to_string(++n) + ".log";
  }
  if (!opts_.withPublicKey) fs::remove(root_ + "/fsroot/certs/epublickey.pem");
  port_ = testnet::FreeLoopbackPort();

  std::map<std::string, std::string> extra = {{"DATA_SERVER_PORT", std::to_string(port_)},
                                              {"TEF_FS_ROOT", root_ + "/fsroot"}};
  // A free loopback port the test can find the profiling pages on, unless
  // the test gives the address itself (empty: the built-in default).
  profPort_ = testnet::FreeLoopbackPort();
  extra["TEF_PROFILING_ADDR"] = "127.0.0.1:" + std::to_string(profPort_);
  // The test's own variables go in last and so replace the port and folder set above.
  for (const auto& [k, v] : opts_.env) extra[k] = v;
  if (auto given = opts_.env.find("TEF_PROFILING_ADDR"); given != opts_.env.end()) {
    const std::string& a = given->second;
    const std::string port = a.empty() ? "6060" : a.substr(a.rfind(':') + 1);
    profPort_ = port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5
                    ? 0
                    : std::stoi(port);
  }
  std::string why;
  // The working directory is the shared one, where seeding put the wrapped key and the
  // certificates.
  pid_ = Spawn({TEF_DATASERVICE_EXE}, ServiceEnvironment(extra), w.dir + "/work", log_, &why);
  if (pid_ < 0) return why;
  if (!waitReady) return "";

  const auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until) {
    // A service that has ended is reported at once instead of after the full 90 seconds. Running
    // has just stored the status, so it can be read here.
    if (!Running()) return "the service ended at start-up with status " + std::to_string(*status_) + "\n" + Log();
    if (Post(Url("/api/v1/data/isalive"), {}, "").status == 200) return "";
    std::this_thread::sleep_for(100ms);
  }
  return "the service did not serve within 90 s\n" + Log();
}

std::string Service::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::string Service::ProfilingUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(profPort_) + path;
}

// Does nothing once the exit has been collected, since the system may have given the process id to
// another process by then.
void Service::Signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Asks without blocking whether the child has ended. A child's status can be collected only once,
// so it is stored here, and later calls answer from it.
bool Service::Running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // An exit keeps its code and a death by signal becomes 128 plus the signal, so SIGKILL gives
    // 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

// Polls until the service has ended or the limit has passed. The result is empty if it still runs;
// it is not killed.
std::optional<int> Service::WaitExit(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (Running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  return status_;
}

// Reads the whole file anew on each call, so it shows what the running service has written so far.
// A file that cannot be opened gives an empty text.
std::string Service::Log() const {
  std::ifstream in(log_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks before it checks the time, so even a limit of zero gets one look. The search covers the
// whole log: a line from before the call counts too.
bool Service::WaitLog(const std::string& text, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The result may hold NUL bytes, so use its size and not C string functions.
std::string RandomBytes(std::size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// The 16 bytes of the digest give 24 characters, the last two of them padding.
std::string Md5Base64(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return B64(std::string_view(reinterpret_cast<char*>(md), len), false);
}

// The 32 bytes of the digest give 64 lower-case hex digits.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

// Lists the bucket that all services of this process share, so a test should compare against an
// earlier listing or look for its own keys.
std::vector<std::string> BucketKeys() {
  std::vector<std::string> keys;
  // Every page: the shared bucket may hold more than one page's worth.
  auto r = TheWorld().bucketConn->ListAllObjects(TheWorld().bucket, std::chrono::seconds(30), 1000);
  // Throws so that a failed listing is not taken for an empty bucket.
  if (r.err) throw std::runtime_error("list: " + ErrText(r.err));
  for (const auto& o : r.value) keys.push_back(o.Key);
  return keys;
}

// Expects a query with one placeholder, filled by arg, that yields a single number. An error
// throws and is not returned as a count.
int64_t CountRows(const std::string& sql, const std::string& arg) {
  int64_t n = -1;
  if (error err = TheWorld().sql->DB()->QueryRow(sql, arg).Scan(n)) throw std::runtime_error("count: " + ErrText(err));
  return n;
}

}  // namespace tef::e2e
