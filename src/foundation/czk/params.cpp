// The parameter table and the pure helpers of the tree client.
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "foundation/base/paths.h"
#include "foundation/czk/czk.h"
#include "foundation/czk/internal.h"

namespace tef::czk {

namespace {

// Names here must be in lower case: IsValidParamName lowers only the caller's text before it
// compares, so an entry with a capital letter would never be found.
constexpr std::array<ConfParamT, 26> kParams{{
    {"loglevel", "error"},
    {"throttleenabled", "false"},
    {"throttleduration", "60"},
    {"throttlefilelimit", "100"},
    {"dbuser", ""},
    {"dburi", ""},
    {"dbsecure", "no"},
    {"dbclientca", ""},
    {"dbclientcert", ""},
    {"dbclientkey", ""},
    {"dbconnparam", ""},
    {"esuri", ""},
    {"essecuremode", "yes"},
    {"zkuri", ""},
    {"kafkauri", ""},
    {"kafkasecuremode", "yes"},
    {"clusterenabled", "no"},
    {"cbvprefix", "_CBV"},
    {"kelkey", ""},
    {"ldapadmin", ""},
    {"ldapserverctx", ""},
    {"ldaphost", ""},
    {"db_cred", ""},
    {"domainnames", ""},
    {"hostaddress", ""},
    {"rsa", ""},
}};

}  // namespace

std::span<const ConfParamT> ConfigParams() { return kParams; }

// The whole name must match once A to Z are lowered, so "KafkaURI" finds "kafkauri". The flag in
// the result matters because many defaults are empty: an empty default with true is a known
// parameter.
ParamLookup IsValidParamName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& p : kParams) {
    if (p.name == lower) return {std::string(p.name), std::string(p.defVal), true};
  }
  return {};
}

// The name goes into the path as given, neither lowered nor checked against the table.
std::string ConfigParamPath(std::string_view name) {
  std::string p(kConfigNode);
  p += '/';
  p += name;
  return p;
}

namespace internal {

// Empty pieces are dropped and blanks are kept: "a:1,,b:2," gives "a:1" and "b:2". With no comma
// left, start becomes size + 1 and the loop ends; an empty uri gives an empty list.
std::vector<std::string> SplitServers(std::string_view uri) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= uri.size()) {
    std::size_t comma = uri.find(',', start);
    if (comma == std::string_view::npos) comma = uri.size();
    if (comma > start) out.emplace_back(uri.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// "tree1" gives port 2181, "tree1:2182" gives 2182, and "[::1]:2182" gives host "::1" without its
// brackets.
tef::Result<ServerAddr> ParseServer(std::string_view s) {
  auto bad = [&] { return tef::Result<ServerAddr>{{}, tef::Errorf("invalid ZK server address \"" + std::string(s) + "\"")}; };
  ServerAddr a;
  std::string_view portText;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return bad();
    a.host = std::string(s.substr(1, close - 1));
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad();
      portText = rest.substr(1);
    }
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) {
      a.host = std::string(s);
    } else {
      if (s.find(':') != colon) return bad();  // a bare IPv6 address needs brackets
      a.host = std::string(s.substr(0, colon));
      portText = s.substr(colon + 1);
      if (portText.empty()) return bad();
    }
  }
  if (a.host.empty()) return bad();
  if (portText.empty()) {
    a.port = 2181;
  } else {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), v);
    // from_chars stops at the first character that is no digit, so the end pointer must be
    // compared to refuse "21x". The range is tested on the wide value, because 70000 would wrap in
    // the 16-bit cast.
    if (ec != std::errc() || p != portText.data() + portText.size() || v == 0 || v > 65535) return bad();
    a.port = static_cast<std::uint16_t>(v);
  }
  return {a, nullptr};
}

// Builds user:base64(SHA1(user:password)), the id form of ZooKeeper's digest scheme.
std::string DigestId(std::string_view user, const tef::Secret& password) {
  tef::Secret cred(std::string(user) + ":" + password.Reveal());
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(cred.data()), cred.size(), md);
  // 20 digest bytes encode to 4 * 7 = 28 characters, and EVP_EncodeBlock adds a NUL, hence 29.
  unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, md, SHA_DIGEST_LENGTH);
  std::string id(user);
  id += ':';
  id.append(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n));
  return id;
}

bool DoesFileExist(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

// Each file is looked up on its own, first relative to the working directory, then in the
// installed folder. If neither exists the relative path is returned, so the later load error names
// it.
TlsFiles ChooseTlsFiles() {
  auto pick = [](const char* rel) {
    std::string local(rel);
    if (DoesFileExist(local)) return local;
    std::string installed = tef::FsPath(std::string("/etc/opt/zorvex/kel/") + rel);
    if (DoesFileExist(installed)) return installed;
    return local;
  };
  return {pick("certs/rootCAs/SSCert.pem"), pick("certs/servercert.pem"), pick("certs/serverkey.pem")};
}

}  // namespace internal

}  // namespace tef::czk
