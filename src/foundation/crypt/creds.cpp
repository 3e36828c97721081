// Stored secrets and the database settings.
#include <utility>

#include "foundation/clog/clog.h"
#include "foundation/crypt/internal.h"
#include "foundation/teferr/teferr.h"

namespace tef::crypt {

// Opens secrets sealed under the product key and gathers the database settings. A stored secret
// goes from the configuration tree through GetEncryptedFromZK to DecryptWithKELEncKeyStr, which
// works only once InitKELKeys has loaded the key. GetDBCreds uses that chain for the password, or
// takes everything from the environment. GetDBSecureInfo passes its path values through FixPath,
// so reading the settings can also write to the tree.
tef::Result<Secret> DecryptWithKELEncKeyStr(std::string_view stored) {
  const Secret& kel = KelKey();
  if (kel.empty()) return {{}, teferr::New(teferr::ErrInternalError, "Failed to decrypt the cred, nocred")};

  // Opened in a buffer of our own that is wiped whatever happens.
  std::string bytes(stored);
  if (tef::error cause = DecryptGCM(bytes, kel.View())) {
    WipeBytes(bytes);
    auto err = teferr::New(teferr::ErrInternalError, "Failed to decrypt the cred", cause);
    clog::LogFields{clog::mname::ENCRYPT, clog::op::CRYPT, err}.Debug(err);
    return {{}, err};
  }
  return {Secret(std::move(bytes)), nullptr};
}

tef::Result<Secret> GetEncryptedFromZK(std::string_view paramName) {
  auto p = detail::Tree().GetConfigParam(paramName);
  // A failed read is returned unchanged, without the decryption error around it. An empty value is
  // no failure here: with a key loaded, it fails later as too short to hold a tag.
  if (p.err) return {{}, p.err};
  Secret stored(std::move(p.value));
  return DecryptWithKELEncKeyStr(stored.View());
}

DBCreds GetDBCreds() {
  DBCreds out;
  ConfigTree tree = detail::Tree();
  clog::LogFields src{clog::mname::DATABASE, clog::op::INIT};
  tef::error cause;

  auto uri = tree.GetConfigParam("dburi");
  // A failed read of dburi counts like an empty one, and its error is dropped. Once dburi has a
  // value, a later failure is reported and never falls back to the environment.
  if (!uri.err && !uri.value.empty()) {
    out.Address = std::move(uri.value);
    auto user = tree.GetConfigParam("dbuser");
    if (user.err) {
      cause = user.err;
    } else {
      out.User = std::move(user.value);
      auto pw = GetEncryptedFromZK("DB_CRED");
      if (pw.err) {
        cause = pw.err;
      } else {
        out.Password = std::move(pw.value);
        src.Debugf("Read DB info from ZK");
      }
    }
  } else {
    out.Address = detail::Env("DB_URI");
    out.User = detail::Env("DB_USER");
    out.Password = Secret(detail::Env("DB_PASS"));
    src.Debugf("Read DB info from env");
  }

  // The environment branch leaves cause null, so unset variables give empty fields without an
  // error.
  if (cause) {
    out.Password.Clear();
    out.err = teferr::New(teferr::ErrInitDBFailed, "Failed to get DB details");
    // The cause goes to the log only; it never holds the secret itself.
    clog::LogFields{clog::mname::ENCRYPT, clog::op::CRYPT, out.err}.Errorf("%v (%v)", out.err, cause);
  }
  return out;
}

std::string FixPath(std::string_view path, std::string_view paramName) {
  constexpr std::string_view kMarker = "kel_prefixes";
  constexpr std::string_view kOld = "kel_prefixes/letc_kel";
  constexpr std::string_view kNew = "kel";
  std::string out(path);
  if (out.find(kMarker) == std::string::npos) return out;

  // "/kel_prefixes/letc_kel/ca.pem" matches at 1 and becomes "/kel/ca.pem"; the search resumes at
  // 4, past the new text, so a match formed by "kel" and what follows it is not replaced again.
  for (std::size_t pos = out.find(kOld); pos != std::string::npos; pos = out.find(kOld, pos + kNew.size())) {
    out.replace(pos, kOld.size(), kNew);
  }
  // A failed write is only logged: the caller still gets the corrected path.
  if (tef::error err = detail::Tree().SetConfigParam(paramName, out)) {
    clog::LogFields{clog::mname::KELCONFIG, clog::op::READ, err}.Errorf("Error setting %v in zk : %v", paramName, err);
  }
  return out;
}

DBSecureInfo GetDBSecureInfo() {
  DBSecureInfo out;
  ConfigTree tree = detail::Tree();
  struct Step {
    const char* param;
    const char* failure;
    std::string* into;
    bool isPath;
  };
  // The rows point into out, and their order decides which fields are already set when a read
  // fails.
  const Step steps[] = {
      {"dbsecure", "Error obtaining Db secure flag: %v", &out.Secure, false},
      {"dbclientca", "Error obtaining Db client CA: %v", &out.ClientCA, true},
      {"dbclientcert", "Error obtaining Db client cert: %v", &out.ClientCert, true},
      {"dbclientkey", "Error obtaining Db client key: %v", &out.ClientKey, true},
  };
  for (const Step& s : steps) {
    auto r = tree.GetConfigParam(s.param);
    if (r.err) {
      clog::LogFields{clog::mname::KELCONFIG, clog::op::READ, r.err}.Errorf(s.failure, r.err);
      out.err = r.err;
      return out;
    }
    *s.into = s.isPath ? FixPath(r.value, s.param) : std::move(r.value);
  }
  return out;
}

tef::Result<std::string> GetDBConnParam() {
  auto r = detail::Tree().GetConfigParam("dbconnparam");
  if (r.err) {
    clog::LogFields{clog::mname::DATABASE, clog::op::READ, r.err}.Errorf("Error obtaining Db connection parameters: %v",
                                                                        r.err);
  }
  return r;
}

}  // namespace tef::crypt
