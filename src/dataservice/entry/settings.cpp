/*
 * Turns environment variables into time limits and a signing flag, and wraps the crypt getters as
 * the store's settings source. DurationSetting does the parsing and fallback for every time limit,
 * so a bad value costs a warning and never an error; SignPayload treats its flag the same way.
 * Neither caches anything: each call reads the environment afresh and may log again.
 * ConfigSettings only builds callbacks, which fetch credentials when they are called.
 */
#include "dataservice/entry/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "dataservice/dcal/deps.h"
#include "foundation/clog/clog.h"
#include "foundation/crypt/crypt.h"
#include "rest/rest/duration.h"

namespace tef::dataservice {
namespace {

std::chrono::seconds WholeSeconds(const char* name, std::chrono::seconds def) {
  // Rounding up keeps a small positive setting from becoming a limit of zero: 200ms gives 1s and
  // 1500ms gives 2s, where a plain cast would give 0 and 1.
  return std::chrono::ceil<std::chrono::seconds>(DurationSetting(name, def));
}

}  // namespace

std::chrono::milliseconds DurationSetting(const char* name, std::chrono::milliseconds def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  auto d = rest::ParseDuration(v);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d.value);
  // The cast above drops fractions, so a positive value under one millisecond counts as 0 here and
  // falls back to def as well.
  if (d.err || ms.count() <= 0) {
    clog::LogFields{clog::mname::DATA, clog::op::INIT}.Warnf("%s %q is not a positive duration; using %v", name, v,
                                                             rest::FormatDuration(def));
    return def;
  }
  return ms;
}

tefsql::SettingsProvider ConfigSettings() {
  tefsql::SettingsProvider p;
  p.GetDBCreds = [] {
    crypt::DBCreds c = crypt::GetDBCreds();
    if (c.err) return Result<tefsql::DBCreds>{{}, c.err};
    return Result<tefsql::DBCreds>{{std::move(c.Address), std::move(c.User), std::move(c.Password)}, nullptr};
  };
  p.GetDBSecureInfo = [] {
    crypt::DBSecureInfo s = crypt::GetDBSecureInfo();
    // Value and error travel on together here, while GetDBCreds hands back empty credentials on an
    // error.
    tefsql::DBSecureInfo out{std::move(s.Secure), std::move(s.ClientCA), std::move(s.ClientCert),
                             std::move(s.ClientKey)};
    return Result<tefsql::DBSecureInfo>{std::move(out), s.err};
  };
  p.GetDBConnParam = [] { return crypt::GetDBConnParam(); };
  return p;
}

tefsql::PoolOptions StorePoolOptions() {
  tefsql::PoolOptions o;
  o.connect_timeout = WholeSeconds("TEF_DB_CONNECT_TIMEOUT", o.connect_timeout);
  o.read_timeout = WholeSeconds("TEF_DB_READ_TIMEOUT", o.read_timeout);
  o.write_timeout = WholeSeconds("TEF_DB_WRITE_TIMEOUT", o.write_timeout);
  o.pool_wait = DurationSetting("TEF_DB_POOL_WAIT_TIMEOUT", o.pool_wait);
  return o;
}

std::chrono::milliseconds TaskWait() { return DurationSetting("TEF_TASK_WAIT_TIMEOUT", dcal::kDefaultTaskWait); }

bool SignPayload() {
  constexpr const char* kName = "TEF_S3_SIGNED_PAYLOAD";
  const char* v = std::getenv(kName);
  if (v == nullptr || *v == '\0') return false;
  std::string s(v);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s == "1" || s == "true" || s == "yes") return true;
  // An explicit no is accepted silently; a word such as "on" draws the warning and yields false
  // too.
  if (s != "0" && s != "false" && s != "no") {
    clog::LogFields{clog::mname::DATA, clog::op::INIT}.Warnf("%s %q is not a yes or no; upload bodies stay unsigned", kName,
                                                             v);
  }
  return false;
}

}  // namespace tef::dataservice
