// Client of the product's configuration tree: one process-wide connection
// (TLS with a client certificate, digest login), the base nodes, the table of
// configuration parameters, the log level with its watch and this server's
// entry under the server-key node.
//
// Every operation sets the connection up first when there is none, so the
// first caller (in practice the first log call) connects the process. Nothing
// here writes log lines: logging sets itself up through GetLogLevelW.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "foundation/base/error.h"
#include "foundation/base/secret.h"
#include "foundation/clog/levelsource.h"

namespace tef::czk {

// Fixed node paths.
inline constexpr std::string_view kRootNode = "/quillmarsh";
inline constexpr std::string_view kKelNode = "/quillmarsh/kel";
inline constexpr std::string_view kConfigNode = "/quillmarsh/kel/config";
inline constexpr std::string_view kLogLevelNode = "/quillmarsh/kel/config/loglevel";
inline constexpr std::string_view kRecoveryNode = "/quillmarsh/kel/config/recovery";
inline constexpr std::string_view kMediaVolumeNode = "/quillmarsh/kel/config/mediavolume";
inline constexpr std::string_view kMediaVolPathNode = "/quillmarsh/kel/config/mediavolume/mediavolpath";
inline constexpr std::string_view kServerNameNode = "/quillmarsh/kel/config/mediavolume/servername";
inline constexpr std::string_view kDatascaleNode = "/quillmarsh/kel/config/datascale";
inline constexpr std::string_view kDataServersNode = "/quillmarsh/kel/config/datascale/dataservers";
inline constexpr std::string_view kDataGatewaysNode = "/quillmarsh/kel/config/datascale/datagateways";
inline constexpr std::string_view kServerKeyNode = "/quillmarsh/kel/config/datascale/serverkey";

// The service user of the digest login and of every node's access rule.
inline constexpr std::string_view kServiceUser = "keluser";

// One configuration parameter: its node name (lower case) and default.
struct ConfParamT {
  std::string_view name;
  std::string_view defVal;
};

// The parameter table, in its order.
std::span<const ConfParamT> ConfigParams();

struct ParamLookup {
  std::string name;    // the table's name (lower case); empty when not found
  std::string defVal;  // the table's default
  bool found = false;
};

// Case-insensitive lookup in the parameter table ("DB_CRED" is db_cred).
ParamLookup IsValidParamName(std::string_view name);

// "/quillmarsh/kel/config/<name>".
std::string ConfigParamPath(std::string_view name);

// From now on, for the whole process, the client only reads: the set-up
// creates no base node, a missing parameter reads as its table default
// without being made, a missing server-key entry reads as absent, and every
// write fails. For tools that must change nothing; call it before the first
// operation.
void SetReadOnly();

// Sets up the connection; succeeds at once when one exists. ZK_URI empty or
// unset: ErrConfigReadFailed "Invalid ZK details". ZK_PASS (the digest
// password of keluser) empty or unset: ErrConfigReadFailed, no attempt made.
tef::error InitCZK();

// The parameter's value (node data, bytes as text). An absent node is created
// holding the table's default first. A name not in the table gives the plain
// error "Invalid config parameter".
tef::Result<std::string> GetConfigParam(std::string_view name);

// Writes the value with the version just read, so a concurrent change makes it
// fail with the client's version error. Same name rules as GetConfigParam.
tef::error SetConfigParam(std::string_view name, std::string_view value);

// The status of a node as the tree reports it.
struct NodeStat {
  std::int64_t czxid = 0;
  std::int64_t mzxid = 0;
  std::int64_t ctime = 0;  // milliseconds since the epoch
  std::int64_t mtime = 0;
  std::int32_t version = 0;
  std::int32_t cversion = 0;
  std::int32_t aversion = 0;
  std::int64_t ephemeralOwner = 0;
  std::int32_t dataLength = 0;
  std::int32_t numChildren = 0;
  std::int64_t pzxid = 0;
};

struct ServerKeyConfigResult {
  bool exists = false;
  tef::Bytes data;  // raw node data, may hold any byte
  NodeStat stat;
  tef::error err;
};

// Reads config/datascale/serverkey/<id>, creating the datascale nodes first
// when absent. An absent entry is exists=false with no error.
ServerKeyConfigResult GetServerKeyConfig(std::string_view id);

// Reads config/loglevel now and follows it: every later change (also across a
// renewed session) arrives on `changes` as the node's text. One follower
// thread per successful call, for the life of the process.
tef::Result<clog::LevelWatch> GetLogLevelW();

// The tree client's result code carried by an error of this package (for
// example ZBADVERSION for a stale write); 0 for no error or another error.
int ClientErrorCode(const tef::error& err);

}  // namespace tef::czk
