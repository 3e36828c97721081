#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/schema.h"

namespace tef::tefsql {

namespace sqltext {

std::string CreateObjectTable(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return CreateTableIfMissing(
        t, "core_object_journal",
        "objectid VARCHAR(36) NOT NULL, source INT NOT NULL, target INT NOT NULL, bucket NVARCHAR(64) NOT NULL, size "
        "INT, hash CHAR(64) NOT NULL, enckey BIGINT, time DATETIME NOT NULL DEFAULT GETDATE(), usecount INT, FOREIGN "
        "KEY "
        "(source) REFERENCES policy_tiers(id), FOREIGN KEY (target) REFERENCES policy_cloudaccounts(id), PRIMARY KEY "
        "(objectid)");
  }
  return CreateTableIfMissing(
      t, "core_object_journal",
      "objectid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT NULL, target INT UNSIGNED NOT NULL, bucket VARCHAR(64) "
      "NOT "
      "NULL, size INT UNSIGNED, hash CHAR(64) NOT NULL, enckey BIGINT, time TIMESTAMP NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP, usecount INT SIGNED, INDEX ih_object (hash), INDEX it_object (target), INDEX ib_object "
      "(bucket), INDEX ie_object (enckey), INDEX iu_object (usecount), FOREIGN KEY (source) REFERENCES "
      "policy_tiers(id), "
      "FOREIGN KEY (target) REFERENCES policy_cloudaccounts(id), PRIMARY KEY (objectid)");
}

}  // namespace sqltext

error initObjectJournal(Setup& s) {
  const auto t = s.DbType();
  clog::LogFields lf{clog::mname::POLICY, clog::op::INIT};
  auto failed = [&](std::string_view msg, std::string_view log, const error& cause) -> error {
    auto e = teferr::New(teferr::ErrInitDBFailed, std::string(msg), cause);
    lf.Debugf(log, e);
    return e;
  };
  if (auto r = s.DB().Exec(sqltext::CreateObjectTable(t)); r.err) {
    return failed("Init Object journal failed", "Init Object journal failed, %v\n", r.err);
  }
  // Older tables have an unsigned use count.
  if (t != DatastoreMSSQL) {
    if (auto r = s.DB().Exec(sqltext::kAlterObjectUseCount); r.err) {
      return failed("Alter Object journal failed", "Alter Object journal failed, %v\n", r.err);
    }
  }
  if (auto e = manageObjectIndexes(t, s.DB())) {
    return failed("Init Object journal failed", "Init Object journal failed, %v\n", e);
  }
  if (auto e = s.Prepare(slot::kObjectLookup, sqltext::kObjectLookup)) {
    auto err = teferr::New(teferr::ErrInitDBFailed,
                           text::Sprintf("Prepared statement for querying from object journal failed %v", e), e);
    lf.Debugf("Prepared statement for querying from object journal failed %v\n", e);
    return err;
  }
  return nullptr;
}

}  // namespace tef::tefsql
