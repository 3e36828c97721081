// Runs the built service as a child process against the local stack and
// talks to it over real HTTP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataservice/s3mapper/s3mapper.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::e2e {

// The rows and files one test process seeds: its own bucket, one account on
// the stack's S3 server and a plain and an encrypted tier on it.
struct World {
  std::string dir;        // temp folder of this test process
  std::string kelKey;     // raw product key
  std::string bucket;
  uint32_t accountId = 0;
  uint32_t plainTier = 0;
  uint32_t encTier = 0;
  std::shared_ptr<tefsql::SqlDB> sql;
  std::shared_ptr<s3mapper::S3Object> s3;
  std::shared_ptr<s3mapper::S3Connecter> bucketConn;
};

// Seeds once per process; the error text when the stack cannot be used.
const World& TheWorld();

struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string err;                              // transport failure, empty on success
};

// Feeds a request body piece by piece; an empty piece ends it.
using BodySource = std::function<std::string()>;

Reply Post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
           BodySource source = {});
Reply Get(const std::string& url);

// A bearer token under the product key with the given roles.
std::string Token(const std::string& roles);

struct ServiceOptions {
  std::map<std::string, std::string> env;  // added to or replacing the defaults
  bool withPublicKey = true;
};

// The environment a service (or a tool reading its settings) is given: this
// process's, with the stack's tree, database and broker, then `extra`.
std::map<std::string, std::string> ServiceEnvironment(const std::map<std::string, std::string>& extra);

// Runs a program (found on PATH, no shell) to its end, its output dropped;
// throws when it cannot run or ends with a status other than 0.
void RunTool(std::vector<std::string> args);

// Starts a program (no shell, no signal blocked) in `cwd` (empty: this
// process's) with stdin from /dev/null and stdout and stderr into the file
// `out`; its pid, or -1 with the reason in `why`.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& cwd, const std::string& out, std::string* why);

// Sends one message to partition 0 of the topic on the stack's broker and
// waits for its acknowledgement; the error text, or "" when delivered.
std::string Produce(const std::string& topic, const std::string& value);

class Service {
 public:
  explicit Service(ServiceOptions opts = {});
  ~Service();  // SIGKILL when still running

  // Before Start: this service starts on the file-system root of `earlier`
  // (and, as every service, in the same working folder), as the same
  // installation started again, with the files it left there. Otherwise
  // each service gets a fresh root.
  void UseRootOf(const Service& earlier) { reuseRoot_ = earlier.root_; }
  // Starts the child and waits until it serves; the error text otherwise.
  std::string Start(bool waitReady = true);
  pid_t Pid() const { return pid_; }
  // The REST port.
  int Port() const { return port_; }
  std::string Url(const std::string& path) const;
  // The profiling listener's port: a free loopback port the harness chose,
  // or the one TEF_PROFILING_ADDR in the options names (0 when unknown).
  int ProfilingPort() const { return profPort_; }
  std::string ProfilingUrl(const std::string& path) const;
  void Signal(int sig) const;
  // The exit status, or nullopt when it has not ended in time.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  bool Running();
  // Its folder: the file-system root is "fsroot" in it.
  const std::string& Root() const { return root_; }
  std::string Log() const;
  // Waits until the log holds `text`.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit) const;

 private:
  ServiceOptions opts_;
  std::string root_;
  std::string reuseRoot_;
  std::string log_;
  int port_ = 0;
  int profPort_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Chunk bytes, base64 MD5 and hex SHA-256.
std::string RandomBytes(std::size_t n);
std::string Md5Base64(const std::string& data);
std::string Sha256Hex(const std::string& data);

// Object keys in the world's bucket.
std::vector<std::string> BucketKeys();
int64_t CountRows(const std::string& sql, const std::string& arg);

}  // namespace tef::e2e
