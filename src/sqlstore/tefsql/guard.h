// Transaction guards and the deferred failure log of the start-up steps.
//
//   auto [tx, err] = s.Begin();            // or pool->Begin()
//   if (err) return err;
//   tefsql::TxGuard guard(tx, err);         // rolls back unless committed
//   if ((err = step1(tx))) return err;
//   ...
//   err = tx.Commit();
//   return err;
#pragma once

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/base/error.h"
#include "foundation/clog/clog.h"
#include "sqlstore/db/odbc.h"

namespace tef::tefsql {

// Rollback guard: on the way out it rolls the transaction back when an
// exception is unwinding or `err` is set; otherwise it does nothing (the
// operation has committed). The rollback's own result is ignored, and a
// rollback after a commit changes nothing. `err` must outlive the guard,
// so declare the guard after it.
class TxGuard {
 public:
  TxGuard(db::Tx& tx, const error& err) noexcept : tx_(tx), err_(err), exceptions_(std::uncaught_exceptions()) {}
  ~TxGuard() {
    if (std::uncaught_exceptions() > exceptions_ || err_) (void)tx_.Rollback();
  }
  TxGuard(const TxGuard&) = delete;
  TxGuard& operator=(const TxGuard&) = delete;

 private:
  db::Tx& tx_;
  const error& err_;
  int exceptions_;
};

// Committing guard: runs `body` (returning error) in `tx`; rolls back when it
// fails or throws (the exception goes on unchanged), commits when it succeeds
// and then gives the commit's error, unchanged.
template <class F>
requires std::is_invocable_r_v<error, F&> error CommitGuarded(db::Tx& tx, F&& body) {
  error err;
  {
    TxGuard guard(tx, err);
    err = body();
    if (!err) err = tx.Commit();
  }
  return err;
}

enum class FailureLevel { Debug, Error };

// Deferred failure log of a start-up step: when the step returns an error,
// writes `message` as it stands (not in the bracketed plain form) at `level`
// with the tags and the error as the log call's error member; the error is
// returned unchanged.
template <class F>
requires std::is_invocable_r_v<error, F&> error WithFailureLog(FailureLevel level, std::string_view mname,
                                                               std::string_view op, std::string_view message,
                                                               F&& body) {
  error err = body();
  if (err) {
    clog::LogFields lf{mname, op, err};
    if (level == FailureLevel::Debug) {
      lf.Debugf("%s", message);
    } else {
      lf.Errorf("%s", message);
    }
  }
  return err;
}

// Log fields of the product tables' operations (agents, policies, tiers,
// run history).
inline clog::LogFields PolicyLog(std::string_view op, error e = nullptr) {
  return clog::LogFields{clog::mname::POLICY, op, std::move(e)};
}

}  // namespace tef::tefsql
