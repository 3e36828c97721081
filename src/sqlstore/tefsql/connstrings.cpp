#include "sqlstore/tefsql/connstrings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"

namespace tef::tefsql {

namespace {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Without blanks at either end.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The text after the first "=", without blanks around it, or empty.
std::string_view AfterEq(std::string_view piece) {
  size_t p = piece.find('=');
  return p == std::string_view::npos ? std::string_view() : TrimBlanks(piece.substr(p + 1));
}

// A port number: digits only, 1 to 65535.
bool IsPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

// A literal IPv6 address, with or without a "%zone" after it.
bool IsIPv6(std::string_view s) {
  std::string a(s.substr(0, s.find('%')));
  in6_addr out{};
  return !a.empty() && ::inet_pton(AF_INET6, a.c_str(), &out) == 1;
}

// The host of an address in the SQL Server form: the value of its first
// piece when that is "server=..." (any letter case, blanks around the name
// and the value, as the connection text is built).
std::optional<std::string_view> SqlServerHost(std::string_view address) {
  std::string_view first = address.substr(0, address.find(';'));
  size_t eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = TrimBlanks(first.substr(0, eq));
  if (key.size() != 6 || strncasecmp(key.data(), "server", 6) != 0) return std::nullopt;
  return AfterEq(first);
}

Result<std::string> Resolve(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h(host);
  int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    return {"", Errorf(text::Sprintf("lookup %s: %s", h, rc != 0 ? gai_strerror(rc) : "no such host"))};
  }
  char buf[INET6_ADDRSTRLEN] = {0};
  const void* addr = res->ai_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr);
  const char* ok = inet_ntop(res->ai_family, addr, buf, sizeof buf);
  freeaddrinfo(res);
  if (ok == nullptr) return {"", Errorf(text::Sprintf("lookup %s: %s", h, std::strerror(errno)))};
  return {std::string(buf), nullptr};
}

std::mutex g_tls_mu;
std::map<std::string, TLSProfile, std::less<>>& TLSRegistry() {
  static auto* m = new std::map<std::string, TLSProfile, std::less<>>();
  return *m;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", Errorf(text::Sprintf("open %s: %s", path, std::strerror(errno)))};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {"", Errorf(text::Sprintf("read %s: %s", path, std::strerror(errno)))};
  return {ss.str(), nullptr};
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The certificates of a PEM text that parse; other blocks are skipped.
int CountPEMCerts(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return 0;
  int n = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && header != nullptr && header[0] == '\0') {
      const unsigned char* p = data;
      X509* x = d2i_X509(nullptr, &p, len);
      if (x != nullptr) {
        ++n;
        X509_free(x);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return n;
}

error LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  auto cert = ReadFile(cert_file);
  if (cert.err) return cert.err;
  auto key = ReadFile(key_file);
  if (key.err) return key.err;
  std::unique_ptr<BIO, BioFree> cb(BIO_new_mem_buf(cert.value.data(), static_cast<int>(cert.value.size())));
  std::unique_ptr<X509, X509Free> x(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!x) {
    ERR_clear_error();
    return Errorf("tls: failed to find any PEM data in certificate input");
  }
  std::unique_ptr<BIO, BioFree> kb(BIO_new_mem_buf(key.value.data(), static_cast<int>(key.value.size())));
  // No passphrase callback: an encrypted key fails instead of prompting.
  std::unique_ptr<EVP_PKEY, PkeyFree> k(kb ? PEM_read_bio_PrivateKey(
                                                 kb.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                                           : nullptr);
  WipeBytes(key.value);
  if (!k) {
    ERR_clear_error();
    return Errorf("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(x.get(), k.get()) != 1) {
    ERR_clear_error();
    return Errorf("tls: private key does not match public key");
  }
  return nullptr;
}

void SetHostPort(db::ConnSettings& s, DatastoreType t, std::string_view address) {
  if (t == DatastoreMSSQL) {
    // "server=host;port=port": the keyword list of the SQL Server form.
    for (auto piece : Split(address, ';')) {
      if (piece.empty()) continue;
      size_t eq = piece.find('=');
      std::string key(TrimBlanks(piece.substr(0, eq == std::string_view::npos ? piece.size() : eq)));
      std::string val(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
      if (strcasecmp(key.c_str(), "server") == 0) {
        s.Set("Server", std::string(TrimBlanks(val)));
      } else if (strcasecmp(key.c_str(), "port") == 0) {
        s.Set("Port", std::string(TrimBlanks(val)));
      } else if (!key.empty()) {
        s.Set(key, val);
      }
    }
    return;
  }
  auto hp = SplitHostPort(address);
  s.Set("SERVER", std::move(hp.host));
  if (!hp.port.empty()) s.Set("PORT", std::move(hp.port));
}

// At least one second: 0 would mean no limit to the drivers.
int Seconds(std::chrono::seconds d) { return static_cast<int>(std::clamp<int64_t>(d.count(), 1, 3600)); }

Result<db::ConnSettings> Build(const SettingsProvider& p, const PoolOptions& o, DatastoreType t,
                               std::string_view address, std::string_view user, const Secret& password,
                               std::string_view dbname, bool with_db, std::string_view secure) {
  std::string extra;
  if (p.GetDBConnParam) {
    auto r = p.GetDBConnParam();
    if (r.err) {
      clog::LogFields{clog::mname::MGMT, clog::op::INIT}.Errorf("Error while getting database conn param: %s", r.err);
      return {db::ConnSettings{}, r.err};
    }
    extra = std::move(r.value);
  }
  std::string addr(address);
  const char* by_ip = std::getenv("CONNECT_DB_USING_IP");
  if (by_ip != nullptr && std::string_view(by_ip) == "yes") addr = switchHostNameWithIp(addr, t);

  db::ConnSettings s;
  s.user = std::string(user);
  s.password = password;
  bool tls = secure == "yes";
  if (t == DatastoreMSSQL) {
    s.driver = o.mssql_odbc_driver;
    SetHostPort(s, t, addr);
    if (with_db) s.Set("Database", std::string(dbname));
    s.Set("ClientCharset", "UTF-8");
    // The protocol version is fixed: "auto" falls back to a Sybase login
    // that no login time-out bounds.
    s.Set("TDS_Version", "7.4");
    // With the secure flag the certificate check comes from the FreeTDS
    // configuration (MakeFreeTDSConfig).
    if (tls) s.Set("Encryption", "require");
    s.login_timeout_seconds = Seconds(o.connect_timeout);
    s.query_timeout_seconds = Seconds(o.read_timeout);
    // Operator-configured settings, appended as configured.
    s.raw_suffix = extra;
  } else {
    s.driver = o.mysql_odbc_driver;
    SetHostPort(s, t, addr);
    if (with_db) s.Set("DATABASE", std::string(dbname));
    s.Set("CHARSET", "utf8mb4");
    // The driver's own limits on the socket: the connect and handshake, each
    // read and each write. Statement time-outs would only ask the server.
    s.Set("CONN_TIMEOUT", std::to_string(Seconds(o.connect_timeout)));
    s.Set("READ_TIMEOUT", std::to_string(Seconds(o.read_timeout)));
    s.Set("WRITE_TIMEOUT", std::to_string(Seconds(o.write_timeout)));
    if (tls) UseTLSConfig(s, "custom");
  }
  return {std::move(s), nullptr};
}

}  // namespace

DatastoreType DialectOf(std::string_view address) {
  // The ':' of an IPv6 host in the SQL Server form does not make it MySQL.
  if (auto host = SqlServerHost(address); host && IsIPv6(*host)) return DatastoreMSSQL;
  return address.find(':') == std::string_view::npos ? DatastoreMSSQL : DatastoreMySQL;
}

Result<DBInfo> getDBInfo(const SettingsProvider& p) {
  if (!p.GetDBCreds) return {DBInfo{}, Errorf("no database settings")};
  auto r = p.GetDBCreds();
  if (r.err) return {DBInfo{}, r.err};
  DBInfo info;
  info.type = DialectOf(r.value.address);
  info.address = std::move(r.value.address);
  info.user = std::move(r.value.user);
  info.password = std::move(r.value.password);
  return {std::move(info), nullptr};
}

HostPort SplitHostPort(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close != std::string_view::npos) {
      std::string_view rest = address.substr(close + 1);
      return {std::string(address.substr(1, close - 1)),
              std::string(rest.empty() || rest.front() != ':' ? std::string_view() : rest.substr(1))};
    }
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::string(address), {}};
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  // An IPv6 address without brackets has a port after its last ':' only
  // when that is a port number and what stands before it is an address of
  // its own ("2001:db8::5:3306"); otherwise ("fd00::1", "::ffff:10.0.0.1")
  // the whole text is the host. Brackets avoid the guess ("[fd00::1:5]").
  if (address.find(':') != colon && IsIPv6(address) && !(IsPort(port) && IsIPv6(host))) {
    return {std::string(address), {}};
  }
  return {std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string h = host.find(':') == std::string_view::npos ? std::string(host) : "[" + std::string(host) + "]";
  return h + ":" + std::string(port);
}

std::string switchHostNameWithIp(std::string_view address, DatastoreType t) {
  auto failed = [&](const error& e) {
    clog::LogFields{clog::mname::DATA, clog::op::INIT}.Errorf(
        "Failed to look up the database host of %s, keeping it: %v", address, e);
    return std::string(address);
  };
  if (t == DatastoreMSSQL) {
    auto pieces = Split(address, ';');
    if (pieces.size() < 2 || pieces[0].find('=') == std::string_view::npos ||
        pieces[1].find('=') == std::string_view::npos) {
      return failed(Errorf("the address is not of the form server=host;port=port"));
    }
    auto ip = Resolve(AfterEq(pieces[0]));
    if (ip.err) return failed(ip.err);
    return "server=" + ip.value + ";port=" + std::string(AfterEq(pieces[1]));
  }
  auto hp = SplitHostPort(address);
  auto ip = Resolve(hp.host);
  if (ip.err) return failed(ip.err);
  return JoinHostPort(ip.value, hp.port);
}

void RegisterTLSConfig(std::string_view name, TLSProfile profile) {
  std::lock_guard lk(g_tls_mu);
  auto& m = TLSRegistry();
  auto it = m.find(name);
  if (it != m.end()) {
    it->second = std::move(profile);
  } else {
    m.emplace(std::string(name), std::move(profile));
  }
}

bool LookupTLSConfig(std::string_view name, TLSProfile& out) {
  std::lock_guard lk(g_tls_mu);
  auto& m = TLSRegistry();
  auto it = m.find(name);
  if (it == m.end()) return false;
  out = it->second;
  return true;
}

void UseTLSConfig(db::ConnSettings& s, std::string_view name) {
  // Verify the server's certificate against the CA file alone, for the host
  // the connection names; TLS 1.2 and 1.3 only. Without a registered
  // profile there is no CA to trust, so the connection fails rather than
  // going out unchecked.
  TLSProfile p;
  if (LookupTLSConfig(name, p)) {
    s.Set("SSLCA", p.ca_file);
    s.Set("SSLCERT", p.cert_file);
    s.Set("SSLKEY", p.key_file);
  }
  s.Set("SSLVERIFY", "1");
  s.Set("FORCETLS", "1");
  s.Set("TLSVERSION", "TLSv1.2,TLSv1.3");
}

std::string FreeTDSConfigText(const FreeTDSConfig& c) {
  std::string out = "# The data service's own FreeTDS settings for its SQL Server connections.\n[global]\n";
  if (c.verify) {
    out += "\tca file = " + c.ca_file + "\n";
    out += "\tcheck certificate hostname = yes\n";
  }
  return out;
}

std::string SystemRootsFile() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  if (env != nullptr && *env != '\0') return env;
  return X509_get_default_cert_file();
}

namespace {

std::mutex g_tds_mu;

// The FreeTDS configuration's private folder, removed when the process ends
// so that restarts and test runs leave no folder behind in TMPDIR. A forked
// child leaves its parent's folder alone.
struct TdsConfigFile {
  std::string path;
  pid_t owner = 0;
  ~TdsConfigFile() {
    if (path.empty() || owner != ::getpid()) return;
    ::unlink(path.c_str());
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
  }
};
TdsConfigFile g_tds_file;  // guarded by g_tds_mu
std::string& g_tds_path = g_tds_file.path;

// Writes `text` to `path` through a new file in the same folder, so a
// connect never reads half a file.
error ReplaceWhole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf(text::Sprintf("open %s: %s", tmp, std::strerror(errno)));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Errorf(text::Sprintf("write %s: %s", tmp, std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Errorf(text::Sprintf("write %s: %s", path, std::strerror(e)));
  }
  return nullptr;
}

}  // namespace

std::string FreeTDSConfigPath() {
  std::lock_guard lk(g_tds_mu);
  return g_tds_path;
}

error MakeFreeTDSConfig(std::string_view secure) {
  clog::LogFields lf{clog::mname::ENCRYPT, clog::op::CRYPT};
  FreeTDSConfig c;
  c.verify = secure == "yes";
  if (c.verify) {
    c.ca_file = SystemRootsFile();
    auto roots = ReadFile(c.ca_file);
    error bad = roots.err;
    if (!bad && CountPEMCerts(roots.value) == 0) bad = Errorf(text::Sprintf("no certificate in %s", c.ca_file));
    // One line per setting: a line break would let the path add settings.
    if (!bad && c.ca_file.find_first_of("\r\n") != std::string::npos) {
      bad = Errorf("the CA file's path holds a line break");
    }
    if (bad) {
      lf.Errorf("Unable to read Database CA cert - err:%v", bad);
      return bad;
    }
  }
  std::lock_guard lk(g_tds_mu);
  if (g_tds_path.empty()) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmpdir != nullptr && *tmpdir == '/' ? tmpdir : "/tmp") + "/tef-freetds.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      auto e = Errorf(text::Sprintf("mkdtemp %s: %s", tmpl, std::strerror(errno)));
      lf.Errorf("Unable to write the FreeTDS configuration - err:%v", e);
      return e;
    }
    g_tds_path = tmpl + "/freetds.conf";
    g_tds_file.owner = ::getpid();
  }
  if (auto e = ReplaceWhole(g_tds_path, FreeTDSConfigText(c))) {
    lf.Errorf("Unable to write the FreeTDS configuration - err:%v", e);
    return e;
  }
  // Set once and left alone: later calls only replace the file's text.
  const char* cur = std::getenv("FREETDSCONF");
  if (cur == nullptr || g_tds_path != cur) ::setenv("FREETDSCONF", g_tds_path.c_str(), 1);
  return nullptr;
}

error MakeMySQLTLSProfile(const DBSecureInfo& info) {
  clog::LogFields lf{clog::mname::ENCRYPT, clog::op::CRYPT};
  // TLS asked for with a path left empty: say which, instead of the bare
  // "open : No such file or directory" that reading "" gives.
  auto unset = [](const char* what) { return Errorf(text::Sprintf("no database client %s file is set", what)); };
  auto ca = info.ca_file.empty() ? Result<std::string>{"", unset("CA")} : ReadFile(info.ca_file);
  if (ca.err) {
    lf.Errorf("Unable to read Database CA cert - err:%v", ca.err);
    return ca.err;
  }
  if (CountPEMCerts(ca.value) == 0) {
    lf.Errorf("Failed to Append certs from pem");
    return teferr::New(teferr::ErrInitDBFailed, "Failed to Append certs from pem");
  }
  error pair = info.cert_file.empty()  ? unset("certificate")
               : info.key_file.empty() ? unset("key")
                                       : LoadKeyPair(info.cert_file, info.key_file);
  if (auto e = pair) {
    lf.Errorf("Unable to Load DB client cert and client key - err:%v", e);
    return e;
  }
  RegisterTLSConfig("custom", TLSProfile{info.ca_file, info.cert_file, info.key_file});
  return nullptr;
}

Result<db::ConnSettings> getConnectionString(const SettingsProvider& p, const PoolOptions& o, DatastoreType t,
                                             std::string_view address, std::string_view user, const Secret& password,
                                             std::string_view secure) {
  return Build(p, o, t, address, user, password, {}, false, secure);
}

Result<db::ConnSettings> getDBConnectionString(const SettingsProvider& p, const PoolOptions& o, DatastoreType t,
                                               std::string_view address, std::string_view user, const Secret& password,
                                               std::string_view dbname, std::string_view secure) {
  return Build(p, o, t, address, user, password, dbname, true, secure);
}

std::string getCreateDBQuery(DatastoreType t, std::string_view dbname) {
  if (t == DatastoreMSSQL) {
    return text::Sprintf(
        "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'%s') BEGIN CREATE DATABASE [%s] END", dbname,
        dbname);
  }
  return text::Sprintf("CREATE DATABASE IF NOT EXISTS %s", dbname);
}

}  // namespace tef::tefsql
