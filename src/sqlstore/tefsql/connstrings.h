// The dialect and the connection settings of the store, in both dialects.
#pragma once

#include <string>
#include <string_view>

#include "foundation/base/error.h"
#include "foundation/base/secret.h"
#include "sqlstore/db/connstr.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::tefsql {

struct DBInfo {
  DatastoreType type = DatastoreMySQL;
  std::string address;
  std::string user;
  Secret password;
};

// SQL Server when the address holds no ":", else MySQL; an address in the
// SQL Server form whose host is an IPv6 address ("server=fd00::1;port=1433")
// is SQL Server too.
DatastoreType DialectOf(std::string_view address);

// Address, user and password from the provider, and the dialect. A failure
// of the provider comes back unchanged, with dialect 0 and empty texts.
Result<DBInfo> getDBInfo(const SettingsProvider& p);

// A MySQL address "host:port" split at its last ":"; a host in brackets
// ("[2001:db8::5]:3306") loses them. Without a ":" the port is empty. An
// IPv6 address without brackets is split only when its last group is a port
// number (1 to 65535) and what stands before it is an address of its own
// ("2001:db8::5:3306", also "fd00::1:5"); otherwise it is the host alone
// ("fd00::1", "::ffff:10.0.0.1"), with an empty port.
struct HostPort {
  std::string host;
  std::string port;
};
HostPort SplitHostPort(std::string_view address);
// "host:port", with an IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The address with its host replaced by the first address the resolver
// gives (an IPv6 one in brackets on MySQL). A failed lookup is logged and
// leaves the address as configured.
std::string switchHostNameWithIp(std::string_view address, DatastoreType t);

// The client TLS files of the MySQL profile "custom". RegisterTLSConfig
// checks them first: the CA file must hold at least one PEM certificate and
// the key must belong to the certificate.
struct TLSProfile {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};
// Replaces an earlier profile of the same name.
void RegisterTLSConfig(std::string_view name, TLSProfile profile);
bool LookupTLSConfig(std::string_view name, TLSProfile& out);
// Sets the MySQL TLS options of the named profile on `s` (verification on
// even when the profile is missing, so such a connection fails).
void UseTLSConfig(db::ConnSettings& s, std::string_view name);

// Step 5 of Init: reads and checks the files, logs the failures ("Unable to
// read Database CA cert - err:%v", "Failed to Append certs from pem",
// "Unable to Load DB client cert and client key - err:%v") and registers the
// profile under "custom".
error MakeMySQLTLSProfile(const DBSecureInfo& info);

// SQL Server over FreeTDS. FreeTDS checks a server's certificate only when
// its configuration names a CA file, and its ODBC driver takes no such key
// in the connection text: the process gives it a configuration file of its
// own, named by FREETDSCONF, which FreeTDS reads at every connect.
struct FreeTDSConfig {
  bool verify = false;  // the secure flag is "yes"
  std::string ca_file;  // roots to verify against (with verify)
};
// The file's text: with verify, the CA file and the host-name check;
// otherwise nothing beyond the empty global section (no stale check).
std::string FreeTDSConfigText(const FreeTDSConfig& c);
// The system's trusted roots: SSL_CERT_FILE when set, else OpenSSL's
// default bundle.
std::string SystemRootsFile();
// Step 5 for SQL Server: with the secure flag "yes" the server's certificate
// is checked against the system's roots and its host name, so a missing or
// unreadable roots file fails Init ("Unable to read Database CA cert -
// err:%v"). Writes the process's own configuration file (replaced whole, in
// a private folder made once) and points FREETDSCONF at it.
error MakeFreeTDSConfig(std::string_view secure);
// The file MakeFreeTDSConfig writes; empty before its first call.
std::string FreeTDSConfigPath();

// The server-level settings (no database named). Fails only when the extra
// connection parameter cannot be read ("Error while getting database conn
// param: %s" logged). Values are brace-quoted when rendered; the extra
// parameter is appended unchanged on SQL Server and unused on MySQL.
Result<db::ConnSettings> getConnectionString(const SettingsProvider& p, const PoolOptions& o, DatastoreType t,
                                             std::string_view address, std::string_view user, const Secret& password,
                                             std::string_view secure);

// The same naming the database.
Result<db::ConnSettings> getDBConnectionString(const SettingsProvider& p, const PoolOptions& o, DatastoreType t,
                                               std::string_view address, std::string_view user, const Secret& password,
                                               std::string_view dbname, std::string_view secure);

// Creates the database only when missing. The name is always the fixed
// "KELCore", never outside input.
std::string getCreateDBQuery(DatastoreType t, std::string_view dbname);

}  // namespace tef::tefsql
