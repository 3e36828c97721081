// The purges across the core journals on the stack's MariaDB: each removes
// exactly the rows it names, keeps its transaction units whole, and goes on
// or stops as it should when a step fails part-way (failures injected with
// triggers).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal_fixture.h"
#include "sqlstore/support/in_tx.h"

namespace tef::sqltest {
namespace {

using calmsg::FileChunkInfo;

class PurgeDB : public JournalDB {
 protected:
  void SetUp() override {
    JournalDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    w_ = MakeWorld();
    other_ = AddTier(TierRow(w_.agent, "vol-other", w_.account, w_.policy));
  }

  void Chunk(uint32_t n, uint32_t tier) {
    ASSERT_EQ(S().AddtoObjectandChunkJournal(ChunkId(n), ObjectId(n), tier, w_.account, "b", 1, "h", 0), nullptr);
  }

  // A file of `tier`: its entry, its watch and one row per chunk.
  void File(const std::string& id, uint32_t tier, std::vector<uint32_t> chunks, bool watched = true) {
    ASSERT_EQ(S().AddtoMetadataJournal(id, tier, "root", id, true, "{}"), nullptr);
    if (watched) {
      ASSERT_EQ(S().WatchFileForModify(id, Time::Now()), nullptr);
    }
    for (auto n : chunks) {
      Exec("INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES ('" + id + "', '" +
           ChunkId(n).String() + "', " + std::to_string(n) + ")");
    }
  }

  // What is left of a file in each journal: entry, watch, file rows.
  std::string Left(const std::string& id) {
    const std::string where = "fileid = '" + id + "'";
    return std::to_string(Count("core_metadata_journal", where)) + std::to_string(Count("file_status_monitor", where)) +
           std::to_string(Count("core_file_journal", where));
  }

  int64_t Objects(uint32_t n) { return Count("core_object_journal", "objectid = '" + ObjectId(n).String() + "'"); }
  int64_t Chunks(uint32_t n) { return Count("core_chunk_journal", "chunkid = '" + ChunkId(n).String() + "'"); }

  void FailDeleteOf(const std::string& table, const std::string& column, const std::string& value) {
    Exec("CREATE TRIGGER fail_" + table + " BEFORE DELETE ON " + table + " FOR EACH ROW BEGIN IF OLD." + column +
         " = '" + value + "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected'; END IF; END");
  }

  World w_;
  uint32_t other_ = 0;
};

TEST_F(PurgeDB, DeleteFromAllJournalsTakesOneFileAsAUnit) {
  Chunk(1, w_.tier);
  File("a", w_.tier, {1});
  File("b", w_.tier, {1});
  const std::vector<FileChunkInfo> some{FileChunkInfo{ChunkId(1).String(), 0}};

  ASSERT_EQ(S().DeletefromAllJournals("a", some, true), nullptr);
  EXPECT_EQ(Left("a"), "000");
  EXPECT_EQ(Left("b"), "111");

  // Without the metadata flag the entry and the watch stay; with no chunks
  // the file rows stay; neither: an empty transaction, no error.
  ASSERT_EQ(S().DeletefromAllJournals("b", {}, false), nullptr);
  EXPECT_EQ(Left("b"), "111");
  ASSERT_EQ(S().DeletefromAllJournals("b", some, false), nullptr);
  EXPECT_EQ(Left("b"), "110");
  ASSERT_EQ(S().DeletefromAllJournals("nothing", some, true), nullptr);
}

TEST_F(PurgeDB, AFailedDeleteFromAllJournalsLeavesTheFileWhole) {
  Chunk(1, w_.tier);
  File("a", w_.tier, {1});
  FailDeleteOf("core_file_journal", "fileid", "a");
  auto err = S().DeletefromAllJournals("a", {FileChunkInfo{ChunkId(1).String(), 0}}, true);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(ErrText(err).find("injected"), std::string::npos);
  // The entry's deletion is rolled back and the watch was never touched.
  EXPECT_EQ(Left("a"), "111");

  Exec("DROP TRIGGER fail_core_file_journal");
  FailDeleteOf("core_metadata_journal", "fileid", "a");
  err = S().DeletefromAllJournals("a", {FileChunkInfo{ChunkId(1).String(), 0}}, true);
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed)) << ErrText(err);
  EXPECT_EQ(Left("a"), "111");
}

TEST_F(PurgeDB, ForceDeleteOfMetadataAndFilesTakesEveryFileOfTheTier) {
  Chunk(1, w_.tier);
  Chunk(2, other_);
  File("a", w_.tier, {1});
  File("b", w_.tier, {1, 2}, false);
  File("c", w_.tier, {});
  Exec("INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES ('dir', " +
       std::to_string(w_.tier) + ", 'root', 'dir', 0, '{}')");
  File("x", other_, {2});

  ASSERT_EQ(S().ForceDeleteFromMetaDataAndFileJournals(w_.tier), nullptr);
  for (const char* f : {"a", "b", "c", "dir"}) EXPECT_EQ(Left(f), "000") << f;
  EXPECT_EQ(Left("x"), "111");
  // The chunks and objects are not this purge's.
  EXPECT_EQ(Objects(1), 1);
  EXPECT_EQ(Chunks(1), 1);

  // Nothing left of the tier: nothing changes, no error.
  ASSERT_EQ(S().ForceDeleteFromMetaDataAndFileJournals(w_.tier), nullptr);
  ASSERT_EQ(S().ForceDeleteFromMetaDataAndFileJournals(w_.tier + 70), nullptr);
  EXPECT_EQ(Left("x"), "111");
}

TEST_F(PurgeDB, ForceDeleteStopsAtAFailingFileAndKeepsItWhole) {
  Chunk(1, w_.tier);
  File("a", w_.tier, {1});
  File("b", w_.tier, {1});
  File("c", w_.tier, {1});
  // The file rows of b cannot be deleted: a's transaction committed before
  // it, b's rolls back whole (watch included), c is not reached.
  FailDeleteOf("core_file_journal", "fileid", "b");
  auto err = S().ForceDeleteFromMetaDataAndFileJournals(w_.tier);
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed)) << ErrText(err);
  EXPECT_EQ(Message(err).rfind("Deleting from file journal failed, err: ", 0), 0u) << Message(err);
  EXPECT_EQ(Left("a"), "000");
  EXPECT_EQ(Left("b"), "111");
  EXPECT_EQ(Left("c"), "111");

  // Now the entry of b: its message names the file.
  Exec("DROP TRIGGER fail_core_file_journal");
  FailDeleteOf("core_metadata_journal", "fileid", "b");
  err = S().ForceDeleteFromMetaDataAndFileJournals(w_.tier);
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(err).rfind("Deleting from metadata journal failed for file id b, err: ", 0), 0u) << Message(err);
  EXPECT_EQ(Left("b"), "111");
  EXPECT_EQ(Left("c"), "111");

  Exec("DROP TRIGGER fail_core_metadata_journal");
  ASSERT_EQ(S().ForceDeleteFromMetaDataAndFileJournals(w_.tier), nullptr);
  EXPECT_EQ(Left("b"), "000");
  EXPECT_EQ(Left("c"), "000");
}

TEST_F(PurgeDB, DanglingFilesGoThenEachChunkWithItsObject) {
  Chunk(1, w_.tier);
  Chunk(2, w_.tier);
  Chunk(3, w_.tier);
  Chunk(4, other_);
  // f lists a chunk of the tier and one of the other tier: all its rows go.
  File("f", w_.tier, {1, 4});
  File("g", w_.tier, {2});
  File("y", other_, {4});

  ASSERT_EQ(S().DeleteDanglingFiles(w_.tier), nullptr);
  for (uint32_t n : {1, 2, 3}) {
    EXPECT_EQ(Objects(n), 0) << n;
    EXPECT_EQ(Chunks(n), 0) << n;
  }
  EXPECT_EQ(Objects(4), 1);
  EXPECT_EQ(Chunks(4), 1);
  // Only file rows go here; entries and watches stay.
  EXPECT_EQ(Left("f"), "110");
  EXPECT_EQ(Left("g"), "110");
  EXPECT_EQ(Left("y"), "111");

  ASSERT_EQ(S().DeleteDanglingFiles(w_.tier), nullptr);
  ASSERT_EQ(S().DeleteDanglingFiles(w_.tier + 70), nullptr);
}

TEST_F(PurgeDB, AFailedObjectDeletionDoesNotStopTheSweepNorHideItsFailure) {
  for (uint32_t n = 1; n <= 4; ++n) Chunk(n, w_.tier);
  File("f", w_.tier, {2});
  FailDeleteOf("core_object_journal", "objectid", ObjectId(2).String());
  auto err = S().DeleteDanglingFiles(w_.tier);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(ErrText(err).find("injected"), std::string::npos);
  // The others went, in whatever order the database listed them; chunk 2
  // lost its file rows (their own transaction) and kept its object.
  for (uint32_t n : {1, 3, 4}) EXPECT_EQ(Objects(n), 0) << n;
  EXPECT_EQ(Objects(2), 1);
  EXPECT_EQ(Chunks(2), 1);
  EXPECT_EQ(Left("f"), "110");
}

TEST_F(PurgeDB, AnObjectGoesByItsOwnIdWhateverItsChunkIdReads) {
  // Rows another writer left with ids that are no UUIDs.
  auto raw = [&](const std::string& object, const std::string& chunk) {
    Exec("INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, usecount) VALUES ('" +
         object + "', " + std::to_string(w_.tier) + ", " + std::to_string(w_.account) + ", 'b', 1, 'h', 0, 1)");
    Exec("INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('" + chunk + "', '" + object + "')");
  };
  // The chunk id only names the chunk in a failure line: the object, and
  // its chunk with it, still go.
  raw(ObjectId(1).String(), "chunk-of-another-writer");
  ASSERT_EQ(S().DeleteDanglingFiles(w_.tier), nullptr);
  EXPECT_EQ(Objects(1), 0);
  EXPECT_EQ(Count("core_chunk_journal"), 0);

  // An object id that is no UUID names no object to delete: reported, and
  // the rows stay.
  raw("object-of-another-writer", ChunkId(2).String());
  EXPECT_NE(S().DeleteDanglingFiles(w_.tier), nullptr);
  EXPECT_EQ(Count("core_object_journal"), 1);
  EXPECT_EQ(Chunks(2), 1);
}

TEST_F(PurgeDB, AFailingFileStopsTheDanglingPurgeWithTheFileWhole) {
  Chunk(1, w_.tier);
  Chunk(2, w_.tier);
  File("f", w_.tier, {1, 2});
  FailDeleteOf("core_file_journal", "fileid", "f");
  auto err = S().DeleteDanglingFiles(w_.tier);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(ErrText(err).find("injected"), std::string::npos);
  // The purge ended at the first chunk it met: both rows of f stay, and so
  // does every object, since each chunk is still listed.
  EXPECT_EQ(Count("core_file_journal", "fileid = 'f'"), 2);
  EXPECT_EQ(Objects(1), 1);
  EXPECT_EQ(Objects(2), 1);
}

TEST_F(PurgeDB, ForceDeleteFromAllJournalsEmptiesTheTier) {
  Chunk(1, w_.tier);
  Chunk(2, w_.tier);
  Chunk(3, other_);
  File("a", w_.tier, {1, 2});
  File("b", w_.tier, {2});
  File("x", other_, {3});
  ASSERT_EQ(S().ForceDeleteFromAllJournals(w_.tier), nullptr);
  EXPECT_EQ(Left("a"), "000");
  EXPECT_EQ(Left("b"), "000");
  EXPECT_EQ(Count("core_object_journal", "source = " + std::to_string(w_.tier)), 0);
  EXPECT_EQ(Count("core_chunk_journal"), 1);
  EXPECT_EQ(Left("x"), "111");
  EXPECT_EQ(Objects(3), 1);
  // Once its rows are gone, the tier itself can go.
  InTransaction(S(), Outcome::Commit, [&](db::Tx& tx) { return S().DeleteFromTiersWithTx(tx, w_.tier); });
}

TEST_F(PurgeDB, ForceDeleteFromAllJournalsAnswersWithTheDanglingPurge) {
  Chunk(1, w_.tier);
  File("a", w_.tier, {1});
  File("b", w_.tier, {});
  // The entries cannot go: only logged; the chunk, its file rows and its
  // object are still purged, and that outcome is the answer.
  FailDeleteOf("core_metadata_journal", "source", std::to_string(w_.tier));
  ASSERT_EQ(S().ForceDeleteFromAllJournals(w_.tier), nullptr);
  EXPECT_EQ(Left("a"), "110");
  EXPECT_EQ(Left("b"), "110");
  EXPECT_EQ(Objects(1), 0);

  // And a failing dangling purge is the answer even when the first half
  // worked.
  Exec("DROP TRIGGER fail_core_metadata_journal");
  Chunk(2, w_.tier);
  File("c", w_.tier, {2});
  FailDeleteOf("core_object_journal", "objectid", ObjectId(2).String());
  auto err = S().ForceDeleteFromAllJournals(w_.tier);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(Left("a"), "000");
  EXPECT_EQ(Left("c"), "000");
  EXPECT_EQ(Objects(2), 1);
}

TEST_F(PurgeDB, AClosedStoreAnswersAccessFailed) {
  File("a", w_.tier, {});
  S().Fini();
  EXPECT_TRUE(HasCode(S().DeletefromAllJournals("a", {}, true), teferr::ErrDBAccessFailed));
  EXPECT_TRUE(HasCode(S().ForceDeleteFromMetaDataAndFileJournals(w_.tier), teferr::ErrDBAccessFailed));
  EXPECT_TRUE(HasCode(S().DeleteDanglingFiles(w_.tier), teferr::ErrDBAccessFailed));
  EXPECT_EQ(Left("a"), "110");
}

}  // namespace
}  // namespace tef::sqltest
