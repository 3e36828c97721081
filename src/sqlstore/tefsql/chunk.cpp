#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/schema.h"

namespace tef::tefsql {

namespace sqltext {

std::string CreateChunkTable(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return CreateTableIfMissing(
        t, "core_chunk_journal",
        "chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT NULL, time DATETIME NOT NULL DEFAULT GETDATE(), "
        "PRIMARY "
        "KEY (chunkid), FOREIGN KEY (objectid) REFERENCES core_object_journal (objectid) ON DELETE CASCADE, UNIQUE "
        "(objectid)");
  }
  return CreateTableIfMissing(
      t, "core_chunk_journal",
      "chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP "
      "ON "
      "UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (chunkid), FOREIGN KEY (objectid) REFERENCES core_object_journal "
      "(objectid) ON DELETE CASCADE, UNIQUE (objectid)");
}

const std::string_view kChunkLookup =
    "SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
    "core_object_journal.enckey, core_object_journal.usecount, core_object_journal.size FROM core_chunk_journal INNER "
    "JOIN core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
    "core_chunk_journal.chunkid = ?";

std::string ChunkLookupWithTime(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
           "core_object_journal.enckey, core_object_journal.usecount, DATEADD(second, DATEDIFF(second, GETDATE(), "
           "GETUTCDATE()), CAST(core_chunk_journal.time as datetime)), core_object_journal.size FROM "
           "core_chunk_journal "
           "INNER JOIN core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
           "core_chunk_journal.chunkid = ?";
  }
  return "SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
         "core_object_journal.enckey, core_object_journal.usecount, CONVERT_TZ(core_chunk_journal.time, "
         "@@session.time_zone, '+00:00'), core_object_journal.size FROM core_chunk_journal INNER JOIN "
         "core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
         "core_chunk_journal.chunkid = ?";
}

}  // namespace sqltext

error initChunkJournal(Setup& s) {
  const auto t = s.DbType();
  clog::LogFields lf{clog::mname::DATA, clog::op::INIT};
  if (auto r = s.DB().Exec(sqltext::CreateChunkTable(t)); r.err) {
    auto e = teferr::New(teferr::ErrInitDBFailed, "Init Chunk journal failed", r.err);
    lf.Errorf("Init Chunk journal failed, %v\n", e);
    return e;
  }
  // A missing trigger only costs the change time on SQL Server.
  (void)manageCoreChunkTriggers(t, s.DB());
  auto prepare_failed = [&](const error& cause) -> error {
    auto msg = text::Sprintf(" Prepared statement for querying from chunk and object journal failed, %v", cause);
    lf.Errorf("%s", msg);
    return teferr::New(teferr::ErrInitDBFailed, std::move(msg), cause);
  };
  if (auto e = s.Prepare(slot::kChunkLookup, sqltext::kChunkLookup)) return prepare_failed(e);
  if (auto e = s.Prepare(slot::kChunkLookupWithTime, sqltext::ChunkLookupWithTime(t))) return prepare_failed(e);
  return nullptr;
}

}  // namespace tef::tefsql
