// ODBC connection texts, built as a structure and rendered in one place so
// that no value (a password with ';' or '}') can end its attribute early or
// add one of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/secret.h"

namespace tef::db {

// "{" + value with every "}" doubled + "}".
std::string BraceQuote(std::string_view value);

struct ConnAttr {
  std::string key;
  std::string value;
};

struct ConnSettings {
  std::string driver;           // ODBC driver name, e.g. "MariaDB Unicode", "FreeTDS"
  std::vector<ConnAttr> attrs;  // rendered in order, every value brace-quoted
  std::string uid_key = "UID";  // attribute names of the credentials
  std::string pwd_key = "PWD";
  std::string user;
  Secret password;
  // Appended unchanged after everything else. Only for settings an operator
  // configured on purpose (they may add attributes); never for request data.
  std::string raw_suffix;
  // Seconds allowed to reach the server and log in (0: the driver's default).
  int login_timeout_seconds = 0;
  // Seconds each statement may wait for the server, set on every statement
  // handle (0: none). FreeTDS enforces it in the client; MariaDB's driver
  // only asks the server, so its limits are READ_TIMEOUT and WRITE_TIMEOUT.
  int query_timeout_seconds = 0;

  // The value of `key` among attrs (case-insensitive), or empty.
  std::string Attr(std::string_view key) const;
  void Set(std::string key, std::string value);
};

// "DRIVER={d};K={v};...;UID={u};PWD={p}" + raw_suffix. Holds the password:
// hand it to the driver only.
std::string Render(const ConnSettings& s);

// The same with the password masked, for messages and tests.
std::string RenderRedacted(const ConnSettings& s);

}  // namespace tef::db
