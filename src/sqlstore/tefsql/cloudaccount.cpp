#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "sqlstore/tefsql/guard.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/schema.h"

namespace tef::tefsql {

namespace sqltext {

std::string CreateCloudAccountTable(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return CreateTableIfMissing(
        t, "policy_cloudaccounts",
        "id INT NOT NULL IDENTITY(1,1), name NVARCHAR(64) NOT NULL, type NVARCHAR(32) NOT NULL, uri NVARCHAR(64) NOT "
        "NULL, region NVARCHAR(64) NOT NULL, seckeyid VARCHAR(256) NOT NULL, seckey VARBINARY(512) NOT NULL, "
        "createtime "
        "DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (id), "
        "CONSTRAINT uc_name UNIQUE (name)");
  }
  return CreateTableIfMissing(
      t, "policy_cloudaccounts",
      "id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL, type VARCHAR(32) NOT NULL, uri VARCHAR(64) "
      "NOT NULL, region VARCHAR(64) NOT NULL, seckeyid VARCHAR(256) NOT NULL, seckey VARBINARY(512) NOT NULL, "
      "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT uc_name UNIQUE (name)");
}

}  // namespace sqltext

error initCloudAccountJournal(Setup& s) {
  return WithFailureLog(
      FailureLevel::Debug, clog::mname::POLICY, clog::op::INIT, "Cloud account table Initialization failed",
      [&]() -> error {
        const auto t = s.DbType();
        if (auto r = s.DB().Exec(sqltext::CreateCloudAccountTable(t)); r.err) {
          return teferr::New(teferr::ErrInitDBFailed, "Error creating cloud accounts table", r.err);
        }
        if (auto e = managePolicyCloudAccountTriggers(t, s.DB())) {
          return teferr::New(teferr::ErrInitDBFailed, "Error creating cloud accounts triggers", e);
        }
        if (auto e = s.Prepare(slot::kCloudAccountDelete, sqltext::kCloudAccountDelete)) {
          return teferr::New(
              teferr::ErrInitDBFailed,
              text::Sprintf("Error preparing statement for deleting from cloud account table by ID, query: %s",
                            sqltext::kCloudAccountDelete),
              e);
        }
        return nullptr;
      });
}

}  // namespace tef::tefsql
