// The value of one time column as read.
#pragma once

#include <string>

#include "foundation/base/error.h"
#include "foundation/base/time.h"
#include "sqlstore/db/value.h"

namespace tef::tefsql {

struct NullTime {
  ::tef::Time Time;  // the zero time unless Valid
  bool Valid = false;

  // NULL: zero time, not valid, no error. A time value: that time. Text
  // "YYYY-MM-DD HH:MM:SS[.fraction]" (up to nine digits; kept to the
  // microsecond) read as UTC. Anything else: "Unsupported datatime format
  // from DB".
  error Scan(const db::Value& v);
};

// A time column as text, whichever form the driver delivers it in (a
// statement may convert it itself, the MySQL driver hands a time value
// over); empty for anything else.
std::string TimeText(const db::Value& v);

}  // namespace tef::tefsql
