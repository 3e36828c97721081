/*
 * Ties chunk ids to the objects of the object journal, in a table whose rows point at object rows
 * by foreign key. initChunkJournal runs first: it makes the table and prepares the two lookups
 * that the Retrieve methods later fetch by slot. Inserts and use-count decreases run in a
 * transaction, either the caller's or, in DeletefromChunkJournal, one begun here. Releasing a
 * chunk lowers the count on its object and leaves both rows in place; finding unused chunks is a
 * separate query.
 */
#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"
#include "sqlstore/tefsql/guard.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/nulltime.h"
#include "sqlstore/tefsql/schema.h"

namespace tef::tefsql {

namespace sqltext {

// The foreign key sets an order: core_object_journal must exist before this table is made, and an
// object row before its chunk row. ON DELETE CASCADE lets the code in common.cpp delete just the
// object and have the chunk row go with it.
std::string CreateChunkTable(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return CreateTableIfMissing(
        t, "core_chunk_journal",
        "chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT NULL, time DATETIME NOT NULL DEFAULT GETDATE(), "
        "PRIMARY "
        "KEY (chunkid), FOREIGN KEY (objectid) REFERENCES core_object_journal (objectid) ON DELETE CASCADE, UNIQUE "
        "(objectid)");
  }
  // MySQL renews the time itself through ON UPDATE. The SQL Server default above applies on insert
  // alone, which is why initChunkJournal also sets up triggers.
  return CreateTableIfMissing(
      t, "core_chunk_journal",
      "chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP "
      "ON "
      "UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (chunkid), FOREIGN KEY (objectid) REFERENCES core_object_journal "
      "(objectid) ON DELETE CASCADE, UNIQUE (objectid)");
}

// RetrieveObjectfromChunk scans these columns by position, so a change in their order or number
// must be made in its Scan call too.
const std::string_view kChunkLookup =
    "SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
    "core_object_journal.enckey, core_object_journal.usecount, core_object_journal.size FROM core_chunk_journal INNER "
    "JOIN core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
    "core_chunk_journal.chunkid = ?";

// Same join as kChunkLookup, with the chunk's time in UTC placed between usecount and size. Both
// dialects must yield the same seven columns in the same order, since one Scan call reads either.
std::string ChunkLookupWithTime(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    // The stored time is local to the server, so it is shifted by the server's present distance
    // from UTC. With GETDATE() at 14:00 and GETUTCDATE() at 12:00, DATEDIFF gives -7200 seconds
    // and a stored 14:00 comes out as 12:00.
    return "SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
           "core_object_journal.enckey, core_object_journal.usecount, DATEADD(second, DATEDIFF(second, GETDATE(), "
           "GETUTCDATE()), CAST(core_chunk_journal.time as datetime)), core_object_journal.size FROM "
           "core_chunk_journal "
           "INNER JOIN core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
           "core_chunk_journal.chunkid = ?";
  }
  // MySQL shows a TIMESTAMP in the session's time zone, so that zone is the one to convert from.
  return "SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
         "core_object_journal.enckey, core_object_journal.usecount, CONVERT_TZ(core_chunk_journal.time, "
         "@@session.time_zone, '+00:00'), core_object_journal.size FROM core_chunk_journal INNER JOIN "
         "core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
         "core_chunk_journal.chunkid = ?";
}

// Only while the count is above 0: a chunk released twice must not push its
// object below 0, where the sweep would never list it.
std::string DecreaseUseCount(DatastoreType t) {
  // The chunk id is the one parameter in both dialects; the join finds the object whose count
  // drops. An id with no chunk row matches nothing, which the database does not treat as an error.
  if (t == DatastoreMSSQL) {
    return "UPDATE COJ SET COJ.usecount = COJ.usecount - 1 FROM core_object_journal COJ INNER JOIN core_chunk_journal "
           "CCJ ON CCJ.objectid=COJ.objectid WHERE CCJ.chunkid = ? AND COJ.usecount > 0";
  }
  return "UPDATE core_object_journal INNER JOIN core_chunk_journal ON "
         "core_chunk_journal.objectid=core_object_journal.objectid SET core_object_journal.usecount = "
         "core_object_journal.usecount - 1 WHERE core_chunk_journal.chunkid = ? AND core_object_journal.usecount > 0";
}

}  // namespace sqltext

// The table comes before the triggers and the lookups because both refer to it. A failed table or
// lookup ends the setup with ErrInitDBFailed.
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
  // The message is logged before it is moved into the error; in the other order the log line would
  // have no text to print.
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

namespace tef::tefsql {

namespace {

// The use-count decrease for each id, in the transaction; the statement is
// closed on every way out.
template <class List, class Id>
error DecreaseUseCounts(DatastoreType t, db::Tx& tx, const List& list, Id id) {
  // Works for both list types because the caller passes `id`, which picks the chunk id out of an
  // element. Neither commits nor rolls back: on an error the decreases already made are still
  // pending in the transaction, and its owner must undo them.
  clog::LogFields lf{clog::mname::DATA, clog::op::MODIFY};
  auto st = tx.Prepare(sqltext::DecreaseUseCount(t));
  if (st.err) {
    auto msg = text::Sprintf("Creating a prepared statement for Decreasing use count in chunk failed, %v", st.err);
    lf.Errorf("%s", msg);
    return teferr::New(teferr::ErrDBAccessFailed, std::move(msg), st.err);
  }
  // Declared outside the loop so that a failure can break out, pass the Close below and still be
  // returned.
  error err;
  for (const auto& c : list) {
    const std::string& chunk = id(c);
    // Runs once per list entry, duplicates included: an id listed twice takes an object from 3 to
    // 1. From 1 it goes to 0, and the second run changes nothing.
    if (auto r = st.value->Exec(chunk); r.err) {
      auto msg = text::Sprintf("Decreasing usecount for chunkid : %s in chunk journal failed, %v\n", chunk, r.err);
      lf.Errorf("%s", msg);
      err = teferr::New(teferr::ErrDBAccessFailed, std::move(msg), r.err);
      break;
    }
  }
  (void)st.value->Close();
  return err;
}

}  // namespace

// The object row must already be visible to this transaction, or the foreign key refuses the
// insert. AddtoObjectandChunkJournal therefore adds the object first, in the same transaction.
// Commit and rollback stay with the caller.
error SqlDB::AddtoChunkJournalwithTx(db::Tx& tx, const Uuid& chunkId, const Uuid& objectId) {
  const std::string cid = chunkId.String();
  if (auto r = tx.ExecKept(sqltext::kChunkInsert, cid, objectId.String()); r.err) {
    auto msg = text::Sprintf("Inserting an entry with chunkid: %s to chunk journal failed, %v", cid, r.err);
    clog::LogFields{clog::mname::DATA, clog::op::CREATE}.Errorf("%s", msg);
    return teferr::New(teferr::ErrAddingChunkFailed, std::move(msg), r.err);
  }
  clog::LogFields{clog::mname::DATA, clog::op::CREATE}.Debugf(
      "Inserting an entry with chunkid: %s to chunk journal succeeded\n", cid);
  return nullptr;
}

// Failure is reported in the result's err field. A chunk that is not there is not told apart from
// a database fault: both come back as ErrDBAccessFailed.
ObjectFromChunk SqlDB::RetrieveObjectfromChunk(const Uuid& chunkId) {
  clog::LogFields lf{clog::mname::DATA, clog::op::READ};
  const std::string cid = chunkId.String();
  ObjectFromChunk out;
  std::string oid;
  error e = Stmt(slot::kChunkLookup)->QueryRow(cid).Scan(oid, out.Target, out.Bucket, out.EncKey, out.UseCount, out.Size);
  // A failed scan may have filled some outputs already; clearing the id keeps a half-read value
  // out of the log line.
  if (e) oid.clear();
  lf.Debugf("Chunk id is %s and object id is %s", cid, oid);
  if (e) {
    auto msg = text::Sprintf("chunk retrieval error %v", e);
    lf.Errorf("%s", msg);
    // A fresh record is returned rather than `out`, so the caller gets no partly scanned fields
    // alongside the error.
    ObjectFromChunk failed;
    failed.err = teferr::New(teferr::ErrDBAccessFailed, std::move(msg), e);
    return failed;
  }
  // A count below 1 is logged and the object still returned. RetrieveObjectfromChunkWithTimestamp
  // refuses the same row, so the two are not interchangeable.
  if (out.UseCount < 1) lf.Debugf("Use count is 0. Should be only when doing a admin recall. %s", cid);
  auto parsed = Uuid::Parse(oid);
  if (parsed.err) {
    ObjectFromChunk failed;
    failed.err = teferr::New(teferr::ErrUnmarshallingFailed, "json unmarshalling error", parsed.err);
    return failed;
  }
  out.ObjectID = parsed.value;
  return out;
}

// The scan error is handed back unwrapped and unlogged, so a caller can still test it with
// db::IsNoRows. The id is returned as stored, without a check that it parses as a Uuid.
Result<std::string> SqlDB::GetObjectIdForChunkId(std::string_view chunkId) {
  auto pool = DB();
  std::string oid;
  if (auto e = pool->QueryRowKept(sqltext::kChunkObjectID, chunkId).Scan(oid)) return {std::string(), e};
  return {std::move(oid), nullptr};
}

// Like RetrieveObjectfromChunk, but a row whose object has a use count below 1 gives
// ErrNoSuchEntry, which a caller can tell from the ErrDBAccessFailed of a failed lookup.
ObjectFromChunkWithTime SqlDB::RetrieveObjectfromChunkWithTimestamp(const Uuid& chunkId) {
  ObjectFromChunkWithTime out;
  std::string oid;
  db::Value time;
  error e = Stmt(slot::kChunkLookupWithTime)
                ->QueryRow(chunkId.String())
                .Scan(oid, out.Target, out.Bucket, out.EncKey, out.UseCount, time, out.Size);
  ObjectFromChunkWithTime failed;
  if (e) {
    auto msg = text::Sprintf("chunk retrieval error %v", e);
    clog::LogFields{clog::mname::DATA, clog::op::READ}.Errorf("%s", msg);
    failed.err = teferr::New(teferr::ErrDBAccessFailed, std::move(msg), e);
    return failed;
  }
  // Tested before the id is parsed, so a released chunk is reported as deleted even if its object
  // id is malformed.
  if (out.UseCount < 1) {
    failed.err = teferr::New(teferr::ErrNoSuchEntry, "Deleted Chunk");
    return failed;
  }
  auto parsed = Uuid::Parse(oid);
  if (parsed.err) {
    failed.err = teferr::New(teferr::ErrUnmarshallingFailed, "json unmarshalling error", parsed.err);
    return failed;
  }
  out.ObjectID = parsed.value;
  out.Time = TimeText(time);
  return out;
}

// The file journal's time statement yields one column, the file's time; it
// is returned as text, and the number stays 0.
FileDetails SqlDB::RetrieveFileDetails(std::string_view fileId) {
  db::Value time;
  // An unknown file id also ends here, since a scan without a row is an error.
  if (auto e = Stmt(slot::kFileTime)->QueryRow(fileId).Scan(time)) {
    auto msg = text::Sprintf("File retrieval error %v", e);
    clog::LogFields{clog::mname::DATA, clog::op::READ}.Errorf("%s", msg);
    return FileDetails{std::string(), 0, teferr::New(teferr::ErrDBAccessFailed, std::move(msg), e)};
  }
  return FileDetails{TimeText(time), 0, nullptr};
}

// The caller owns the transaction and must roll it back on an error, because part of the list may
// have been counted down by then.
error SqlDB::DecreaseUseCountinChunkJournalwithTx(const std::vector<calmsg::FileChunkInfo>& chunks, db::Tx& tx) {
  return DecreaseUseCounts(DbType(), tx, chunks, [](const calmsg::FileChunkInfo& c) -> const std::string& {
    return c.ChunkID;
  });
}

// On success the rows are handed over still open: the caller walks them, checks their Err() for a
// walk cut short, and closes them.
Result<db::Rows> SqlDB::GetUnUsedChunksfromJournal() {
  auto pool = DB();
  auto r = pool->Query(sqltext::kUnusedChunks);
  if (r.err) {
    clog::LogFields{clog::mname::DATA, clog::op::READ, r.err}.Debugf("%s: Error occurred while querying for deleted chunks",
                                                                      "GetDeletedChunksfromJournal");
    return {db::Rows(), teferr::New(teferr::ErrDBAccessFailed, "Error occurred while querying for deleted chunks", r.err)};
  }
  return r;
}

// Despite the name no chunk row is deleted: each listed chunk has 1 taken off its object's use
// count. A failed Begin is returned as it came, without a teferr code.
error SqlDB::DeletefromChunkJournal(const std::vector<calmsg::Chunk>& chunks) {
  auto pool = DB();
  auto tx = pool->Begin();
  if (tx.err) {
    clog::LogFields{clog::mname::DATA, clog::op::INIT}.Errorf("Creating a transaction failed, %v\n", tx.err);
    return tx.err;
  }
  const auto t = DbType();
  return CommitGuarded(tx.value, [&]() -> error {
    return DecreaseUseCounts(t, tx.value, chunks, [](const calmsg::Chunk& c) -> const std::string& { return c.ChunkID; });
  });
}

// Three outcomes: a match gives the id and its count, no match gives the zero id with the flag
// true and no error, and a failed query gives an error with the flag false. Callers should look at
// err and the flag before using the id.
ObjectByChecksum SqlDB::RetrieveObjectInfoByCheckSum(TierIDT source, CloudAccountIDT target, std::string_view bucket,
                                                     std::string_view hash) {
  auto pool = DB();
  std::string oid;
  int64_t useCount = 0;
  error e = pool->QueryRow(sqltext::kObjectByChecksum, source, target, bucket, hash).Scan(oid, useCount);
  // Must come before the general test below, because a missing row also arrives as an error.
  if (db::IsNoRows(e)) return ObjectByChecksum{Uuid{}, 0, true, nullptr};
  if (e) {
    std::string msg = "Error fetching objectId for checksum: " + std::string(hash);
    clog::LogFields{clog::mname::DATA, clog::op::READ}.Errorf("%s", msg);
    return ObjectByChecksum{Uuid{}, 0, false, teferr::New(teferr::ErrDBAccessFailed, std::move(msg), e)};
  }
  // An id that does not parse gives the zero id, without error.
  return ObjectByChecksum{Uuid::Parse(oid).value, useCount, false, nullptr};
}

// Walks the file's chunks and looks up a hash for each with a statement prepared once: a file of 3
// chunks costs one list query and three hash lookups. The result is all or nothing, so one chunk
// without a hash fails the whole call.
Result<std::vector<calmsg::ChunkInfo>> SqlDB::GetChunkInfoForFile(std::string_view fileId) {
  clog::LogFields lf{clog::mname::POLICY, clog::op::READ};
  auto fail = [&](std::string msg, const error& cause) -> Result<std::vector<calmsg::ChunkInfo>> {
    lf.Errorf("%s", msg);
    return {{}, teferr::New(teferr::ErrDBAccessFailed, std::move(msg), cause)};
  };
  auto pool = DB();
  auto hash = pool->Prepare(sqltext::kChunkHash);
  if (hash.err) return fail(text::Sprintf("Creating a prepared statement failed, %v", hash.err), hash.err);
  // Closes the statement on every return below. Destructors run in reverse order, so the rows are
  // closed before this statement.
  struct CloseStmt {
    std::shared_ptr<db::Stmt> s;
    ~CloseStmt() { (void)s->Close(); }
  } close_hash{hash.value};
  auto rows = pool->Query(sqltext::kFileChunksByOffset, fileId);
  if (rows.err) {
    return fail(text::Sprintf("Failed to query the Chunk and Offset information for file with ID: ,%s %v", fileId,
                              rows.err),
                rows.err);
  }
  // Holds a reference, so it must be declared after `rows` to run while the rows still exist.
  struct CloseRows {
    db::Rows& r;
    ~CloseRows() { (void)r.Close(); }
  } close_rows{rows.value};
  std::vector<calmsg::ChunkInfo> out;
  while (rows.value.Next()) {
    calmsg::ChunkInfo ci;
    if (auto e = rows.value.Scan(ci.ChunkID, ci.Offset)) return fail(text::Sprintf("chunk info retrieval error %v", e), e);
    if (auto e = hash.value->QueryRow(ci.ChunkID).Scan(ci.Hash)) {
      return fail(text::Sprintf("chunk Hash info retrieval error %v", e), e);
    }
    out.push_back(std::move(ci));
  }
  // A walk cut short by a fetch error is no complete list.
  if (auto e = rows.value.Err()) return fail(text::Sprintf("chunk info retrieval error %v", e), e);
  // No rows gives an empty list without error, so an unknown file id looks the same as a file with
  // no chunks.
  return {std::move(out), nullptr};
}

}  // namespace tef::tefsql
