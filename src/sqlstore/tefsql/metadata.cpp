#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "sqlstore/tefsql/guard.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/schema.h"

namespace tef::tefsql {

namespace sqltext {

std::string CreateMetadataTable(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_metadata_journal' AND xtype='U') BEGIN CREATE "
           "TABLE core_metadata_journal (fileid VARCHAR(36) NOT NULL, source INT NOT NULL, parentid VARCHAR(36) NOT "
           "NULL, name NVARCHAR(255) NOT NULL, isfile TINYINT NOT NULL, metadata TEXT NOT NULL, time DATETIME NOT NULL "
           "DEFAULT GETDATE(), FOREIGN KEY (source) REFERENCES policy_tiers(id), PRIMARY KEY (fileid)) END";
  }
  return "CREATE TABLE IF NOT EXISTS core_metadata_journal (fileid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT NULL, "
         "parentid VARCHAR(36) NOT NULL, name VARCHAR(255) NOT NULL, isfile TINYINT NOT NULL, metadata TEXT NOT NULL, "
         "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, FOREIGN KEY (source) "
         "REFERENCES policy_tiers(id), PRIMARY KEY (fileid)) ";
}

}  // namespace sqltext

error initMetadataJournal(Setup& s) {
  return WithFailureLog(FailureLevel::Error, clog::mname::DATA, clog::op::INIT,
                        "Metadata journal Initialization failed", [&]() -> error {
                          const auto t = s.DbType();
                          auto failed = [](std::string_view msg, const error& e) {
                            return teferr::New(teferr::ErrInitDBFailed, std::string(msg), e);
                          };
                          if (auto r = s.DB().Exec(sqltext::CreateMetadataTable(t)); r.err) {
                            return failed("Init Metadata journal failed", r.err);
                          }
                          // A missing trigger only costs the change time on SQL Server.
                          (void)manageCoreMetadataJournalTriggers(t, s.DB());
                          if (auto e = s.Prepare(slot::kMetadataInsert, sqltext::kMetadataInsert)) {
                            return failed("Prepared statement for inserting into metadata journal failed", e);
                          }
                          if (auto e = s.Prepare(slot::kMetadataLookup, sqltext::kMetadataLookup)) {
                            return failed("Prepared statement for querying from metadata journal failed", e);
                          }
                          if (auto e = s.Prepare(slot::kMetadataUpdate, sqltext::kMetadataUpdate)) {
                            return failed("Prepared statement for updating into metadata journal failed", e);
                          }
                          if (auto e = s.Prepare(slot::kMetadataNameLookup, sqltext::kMetadataNameLookup)) {
                            return failed("Prepared statement for checking fileid from metadata journal failed", e);
                          }
                          return nullptr;
                        });
}

}  // namespace tef::tefsql
