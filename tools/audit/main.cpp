// tef-audit: reports where a deployment's journals and buckets disagree.
// It only reads (SELECTs on the journals, bucket listings) and changes
// nothing, in the database, the buckets or the configuration tree.
//
//   tef-audit [--account ID]... [--grace DURATION] [--max-list N] [--key-file FILE]
//
// Settings, read as the service reads them: with ZK_URI (and ZK_PASS,
// UUID) the configuration tree gives the database (dburi, dbuser, db_cred)
// and the wrapped product key; DB_URI, DB_USER and DB_PASS serve when the
// tree names no database or there is no tree. The wrapped key file
// .creds/.encKELKey lies in the working directory and the RSA private key
// under /etc/opt/zorvex/kel/certs or /certs (below TEF_FS_ROOT). --key-file
// gives the raw product key instead. Passwords and keys are never taken
// from the command line and never printed.
//
// Exit status: 0 no inconsistency (findings that need no action may be
// listed), 1 inconsistencies found, 2 the audit could not run or could not
// list every bucket.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "audit.h"
#include "dataservice/entry/settings.h"
#include "foundation/clog/clog.h"
#include "foundation/crypt/crypt.h"
#include "foundation/czk/czk.h"
#include "rest/rest/duration.h"

namespace {

using namespace tef;

constexpr const char* kUsage =
    "usage: tef-audit [--account ID]... [--grace DURATION] [--max-list N] [--key-file FILE]\n"
    "  --account ID      only this cloud account's rows and buckets (repeatable)\n"
    "  --grace DURATION  bucket objects younger than this are not judged (default 15m)\n"
    "  --max-list N      list at most N findings of each kind (default 100; counts are whole)\n"
    "  --key-file FILE   the raw product key, instead of the wrapped key the service reads\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "tef-audit: %s\n%s", why.c_str(), kUsage);
  return 2;
}

int Fail(const std::string& what, const error& err) {
  std::fprintf(stderr, "tef-audit: %s: %s\n", what.c_str(), ErrText(err).c_str());
  return 2;
}

template <class T>
bool ParseNum(std::string_view v, T& out) {
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size();
}

Result<Secret> ReadRawKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, Errorf("cannot read the key file " + path)};
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t n = key.size();
  Secret out(std::move(key));
  if (n != 16 && n != 24 && n != 32) return {{}, Errorf("the key file holds " + std::to_string(n) + " bytes, not 16, 24 or 32")};
  return {std::move(out), nullptr};
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string WorkingDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string("the working directory");
}

constexpr const char* kWrappedKeyFile = ".creds/.encKELKey";

// The settings the audit cannot do without, checked before anything is
// contacted, so that one try names every one that is missing (the library's
// own errors would only say that a key or a host was not found).
std::vector<std::string> MissingSettings(bool tree, bool keyFileGiven) {
  std::vector<std::string> out;
  if (tree && Env("ZK_PASS").empty()) {
    out.push_back("ZK_PASS is not set: the password of the tree user keluser, needed with ZK_URI");
  }
  if (!tree && !Env("UUID").empty()) {
    out.push_back("UUID is set but ZK_URI is not: the product key of a server id is kept in the configuration tree");
  }
  if (!keyFileGiven) {
    if (!tree && Env("UUID").empty() && !IsFile(kWrappedKeyFile)) {
      out.push_back(std::string("ZK_URI is not set and the working directory ") + WorkingDir() + " has no " +
                    kWrappedKeyFile +
                    ": no product key (run it in the service's working folder with the service's ZK_URI and "
                    "ZK_PASS, or give --key-file)");
    }
    const std::string pri = crypt::FinalPath("") + "/eprivatekey.pem";
    if (!IsFile(pri)) {
      const std::string root = Env("TEF_FS_ROOT");
      out.push_back("no RSA private key at " + pri + " to unwrap the product key (TEF_FS_ROOT " +
                    (root.empty() ? std::string("is not set") : "is " + root) + "; or give --key-file)");
    }
  }
  if (!tree && Env("DB_URI").empty()) {
    out.push_back("ZK_URI and DB_URI are not set: no database address (the tree's dburi, else DB_URI, host:port for "
                  "MySQL or MariaDB)");
  } else if (!tree && Env("DB_USER").empty()) {
    out.push_back("DB_USER is not set: the database user that goes with DB_URI");
  }
  return out;
}

// Without a tree, the key and the database come from where the service
// turns when the tree names none: the key file and DB_URI.
void UseNoTree() {
  crypt::ConfigTree none;
  none.GetConfigParam = [](std::string_view) { return Result<std::string>{"", nullptr}; };
  none.SetConfigParam = [](std::string_view, std::string_view) { return Errorf("no configuration tree"); };
  none.GetServerKeyConfig = [](std::string_view) {
    crypt::ServerKeyEntry e;
    e.err = Errorf("UUID is set but there is no configuration tree (ZK_URI)");
    return e;
  };
  crypt::SetConfigTree(std::move(none));
}

}  // namespace

int main(int argc, char** argv) {
  audit::Options opts;
  std::size_t maxList = 100;
  std::string keyFile;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a != "--account" && a != "--grace" && a != "--max-list" && a != "--key-file") {
      return Usage("unknown option " + std::string(a));
    }
    if (i + 1 >= argc) return Usage("missing value for " + std::string(a));
    std::string_view v = argv[++i];
    if (a == "--account") {
      uint32_t id = 0;
      if (!ParseNum(v, id) || id == 0) return Usage("bad account id: " + std::string(v));
      opts.accounts.insert(id);
    } else if (a == "--grace") {
      auto d = rest::ParseDuration(v);
      if (d.err || d.value.count() < 0) return Usage("bad duration: " + std::string(v));
      opts.grace = std::chrono::duration_cast<std::chrono::seconds>(d.value);
    } else if (a == "--max-list") {
      if (!ParseNum(v, maxList)) return Usage("bad number: " + std::string(v));
    } else {
      keyFile = v;
    }
  }

  // With a tree (ZK_URI) the key and the database come from it.
  const bool tree = !Env("ZK_URI").empty();
  if (auto missing = MissingSettings(tree, !keyFile.empty()); !missing.empty()) {
    for (const auto& m : missing) std::fprintf(stderr, "tef-audit: %s\n", m.c_str());
    return 2;
  }

  // The library's log lines stay out of the report, and the tree is not
  // asked for a log level.
  (void)clog::ClogInit(clog::Logger{nullptr, "fatal", {}});
  if (tree) {
    czk::SetReadOnly();
  } else {
    UseNoTree();
  }

  Secret key;
  if (!keyFile.empty()) {
    auto k = ReadRawKey(keyFile);
    if (k.err) return Fail("product key", k.err);
    key = std::move(k.value);
  } else {
    if (error err = crypt::InitKELKeys()) {
      Fail("product key", err);
      if (tree && Env("UUID").empty() && !IsFile(kWrappedKeyFile)) {
        std::fprintf(stderr,
                     "tef-audit: the tree's kelkey gives no key and the working directory %s has no %s (run it in "
                     "the service's working folder, or give --key-file)\n",
                     WorkingDir().c_str(), kWrappedKeyFile);
      }
      return 2;
    }
    key = crypt::KelKey();
  }

  // The address is no secret; where it came from tells the operator what to
  // change.
  crypt::DBCreds creds = crypt::GetDBCreds();
  if (creds.err) return Fail("database settings (the tree's dburi, dbuser and db_cred)", creds.err);
  const std::string from = !Env("DB_URI").empty() && creds.Address == Env("DB_URI") ? "DB_URI" : "the tree's dburi";
  if (creds.Address.empty()) {
    std::fprintf(stderr, "tef-audit: no database address: the tree's dburi is empty and DB_URI is not set\n");
    return 2;
  }
  tefsql::SqlDB sql;
  sql.SetSettingsProvider(dataservice::ConfigSettings());
  sql.SetPoolOptions(dataservice::StorePoolOptions());
  if (error err = sql.OpenExisting()) {
    Fail("database " + creds.Address + " (from " + from + ")", err);
    if (creds.Address.find(':') == std::string::npos) {
      std::fprintf(stderr,
                   "tef-audit: the address %s has no port, so it was taken for a SQL Server and tried through "
                   "FreeTDS; a MySQL or MariaDB address is host:port\n",
                   creds.Address.c_str());
    }
    return 2;
  }

  auto lister = audit::AccountBuckets(sql, std::move(key));
  opts.now = Time::Now();
  auto report = audit::Run(sql, *lister, opts);
  if (report.err) return Fail("reading the journals", report.err);
  audit::Print(report.value, stdout, maxList);
  std::fflush(stdout);
  sql.Fini();
  if (!report.value.Complete()) return 2;
  return report.value.Inconsistencies() == 0 ? 0 : 1;
}
