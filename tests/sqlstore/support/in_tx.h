// Runs store operations in a transaction of their own and then commits or
// rolls it back, to show that operations given a caller's transaction leave
// the outcome to it.
#pragma once

#include <gtest/gtest.h>

#include "foundation/base/error.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::sqltest {

enum class Outcome { Commit, Rollback };

// `ops` takes the transaction and returns an error, which must be none.
template <class F>
void InTransaction(tefsql::SqlDB& s, Outcome outcome, F ops) {
  auto tx = s.Begin();
  ASSERT_EQ(tx.err, nullptr) << ErrText(tx.err);
  auto err = ops(tx.value);
  ASSERT_EQ(err, nullptr) << ErrText(err);
  ASSERT_EQ(outcome == Outcome::Commit ? tx.value.Commit() : tx.value.Rollback(), nullptr);
}

}  // namespace tef::sqltest
