// The object and chunk journals and the operations across them, on the
// stack's MariaDB: the upload's bookkeeping, the download's lookup, the
// deferred delete and the sweep.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "journal_fixture.h"
#include "common/log_capture.h"
#include "sqlstore/tefsql/guard.h"

namespace tef::sqltest {
namespace {

using tefsql::Uuid;

// Seeds one agent, policy, account and tier for each test, so that a test can upload with just a
// number: ChunkId(n) and ObjectId(n) carry the same n but differ in their second byte. Writes go
// through the store, while counts are read over the raw connection, so a check does not lean on
// the store's own reads.
class ObjectChunkDB : public JournalDB {
 protected:
  void SetUp() override {
    JournalDB::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function. Without this
    // check MakeWorld would go on to use store_ and raw_, which may still be null.
    if (IsSkipped() || HasFatalFailure()) return;
    w_ = MakeWorld();
  }

  // One uploaded chunk: its object and chunk rows.
  error Upload(uint32_t n, int64_t size = 5242880, int64_t key = 0, const std::string& hash = "aGFzaA==") {
    return S().AddtoObjectandChunkJournal(ChunkId(n), ObjectId(n), w_.tier, w_.account, "bucket-w", size, hash, key);
  }

  int64_t UseCount(uint32_t n) {
    // Starts at a value no test expects, so a count that was never read cannot pass for a real 0
    // or -1.
    int64_t c = -99;
    auto e = Raw().QueryRow("SELECT usecount FROM core_object_journal WHERE objectid = ?", ObjectId(n).String()).Scan(c);
    EXPECT_EQ(e, nullptr) << ErrText(e);
    return c;
  }

  // Puts the whole list into one DeletefromChunkJournal call. That call lowers the objects' use
  // counts and leaves the chunk rows in place.
  error Release(std::vector<uint32_t> ns) {
    std::vector<calmsg::Chunk> chunks;
    for (auto n : ns) chunks.push_back(calmsg::Chunk{ChunkId(n).String()});
    return S().DeletefromChunkJournal(chunks);
  }

  // The (chunk, object) pairs a cursor yields.
  static std::set<std::pair<std::string, std::string>> Pairs(Result<db::Rows> r) {
    // A set makes the comparison independent of the order in which the rows arrive.
    std::set<std::pair<std::string, std::string>> out;
    EXPECT_EQ(r.err, nullptr) << ErrText(r.err);
    if (r.err) return out;
    while (r.value.Next()) {
      std::string c, o;
      EXPECT_EQ(r.value.Scan(c, o), nullptr);
      out.emplace(c, o);
    }
    // Next() returning false ends the loop on a failed fetch too, so the error is asked for
    // afterwards.
    EXPECT_EQ(r.value.Err(), nullptr);
    (void)r.value.Close();
    return out;
  }

  World w_;
};

TEST_F(ObjectChunkDB, UploadWritesBothRowsAndTheChunkResolvesToItsObject) {
  // The size differs from the default and the key is negative, so the reads below show that each
  // value comes back from its own column, the key with its sign.
  ASSERT_EQ(Upload(1, 4096, -77, "bWQ1"), nullptr);
  EXPECT_EQ(Count("core_object_journal"), 1);
  EXPECT_EQ(Count("core_chunk_journal"), 1);

  auto got = S().RetrieveObjectfromChunk(ChunkId(1));
  ASSERT_EQ(got.err, nullptr) << ErrText(got.err);
  EXPECT_EQ(got.ObjectID, ObjectId(1));
  EXPECT_EQ(got.Target, w_.account);
  EXPECT_EQ(got.Bucket, "bucket-w");
  EXPECT_EQ(got.EncKey, -77);
  // The caller passes no count; a new object starts with one use.
  EXPECT_EQ(got.UseCount, 1);
  EXPECT_EQ(got.Size, 4096u);

  auto target = S().GetObjectfromJournal(ObjectId(1));
  ASSERT_EQ(target.err, nullptr);
  EXPECT_EQ(target.Target, w_.account);
  EXPECT_EQ(target.Bucket, "bucket-w");

  auto text = S().GetObjectIdForChunkId(ChunkId(1).String());
  ASSERT_EQ(text.err, nullptr);
  EXPECT_EQ(text.value, ObjectId(1).String());

  // The object's source column holds the id of the tier as decimal text.
  std::string source;
  ASSERT_EQ(Raw().QueryRow("SELECT source FROM core_object_journal").Scan(source), nullptr);
  EXPECT_EQ(source, std::to_string(w_.tier));
  auto inUse = S().IsCloudAccountInUseByData(w_.account);
  ASSERT_EQ(inUse.err, nullptr);
  EXPECT_TRUE(inUse.value);
  // MakeWorld added a single account to this fresh database, so this id names none. The answer is
  // a plain false, not an error.
  inUse = S().IsCloudAccountInUseByData(w_.account + 100);
  ASSERT_EQ(inUse.err, nullptr);
  EXPECT_FALSE(inUse.value);
}

TEST_F(ObjectChunkDB, UploadIsAllOrNothing) {
  ASSERT_EQ(Upload(1), nullptr);

  // The same chunk id again with a new object: the chunk insert fails and the
  // object row it follows is rolled back.
  auto err = S().AddtoObjectandChunkJournal(ChunkId(1), ObjectId(2), w_.tier, w_.account, "b", 1, "h", 0);
  // The code tells which insert was refused: ErrAddingChunkFailed for the chunk row,
  // ErrDBAccessFailed for the object row, which is written first.
  EXPECT_TRUE(HasCode(err, teferr::ErrAddingChunkFailed)) << ErrText(err);
  EXPECT_NE(Message(err).find("Inserting an entry with chunkid: " + ChunkId(1).String() + " to chunk journal failed"),
            std::string::npos);
  EXPECT_EQ(Count("core_object_journal"), 1);
  EXPECT_EQ(Count("core_chunk_journal"), 1);
  // A total of 1 would also hold if object 2 had taken the place of object 1, so object 2 is asked
  // for by its id.
  EXPECT_EQ(Count("core_object_journal", "objectid = '" + ObjectId(2).String() + "'"), 0);

  // The same object id again: refused before any chunk row.
  err = S().AddtoObjectandChunkJournal(ChunkId(3), ObjectId(1), w_.tier, w_.account, "b", 1, "h", 0);
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed)) << ErrText(err);
  // A tier that does not exist: the object's key refuses it.
  err = S().AddtoObjectandChunkJournal(ChunkId(4), ObjectId(4), w_.tier + 50, w_.account, "b", 1, "h", 0);
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed)) << ErrText(err);
  EXPECT_EQ(Count("core_object_journal"), 1);
  EXPECT_EQ(Count("core_chunk_journal"), 1);

  // Up to the commit: a trigger fails the chunk insert after the object row
  // was written in the same transaction.
  Exec("CREATE TRIGGER fail_chunk BEFORE INSERT ON core_chunk_journal FOR EACH ROW BEGIN IF NEW.chunkid = '" +
       ChunkId(5).String() + "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected'; END IF; END");
  // Chunk 5 and object 5 are both new and the tier exists, so nothing but the trigger refuses this
  // upload.
  err = Upload(5);
  EXPECT_TRUE(HasCode(err, teferr::ErrAddingChunkFailed)) << ErrText(err);
  EXPECT_EQ(Count("core_object_journal"), 1);
  EXPECT_EQ(Count("core_chunk_journal"), 1);
}

TEST_F(ObjectChunkDB, UnknownChunksAndUnreadableRowsFailTheLookup) {
  auto got = S().RetrieveObjectfromChunk(ChunkId(9));
  EXPECT_TRUE(HasCode(got.err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(got.err), "chunk retrieval error " + ErrText(db::ErrNoRows()));
  EXPECT_TRUE(got.ObjectID.IsZero());

  auto text = S().GetObjectIdForChunkId(ChunkId(9).String());
  // Here a missing chunk is recognised by IsNoRows, while the lookups before and after it are
  // checked by their ErrDBAccessFailed code.
  EXPECT_TRUE(db::IsNoRows(text.err));

  auto target = S().GetObjectfromJournal(ObjectId(9));
  EXPECT_TRUE(HasCode(target.err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(target.err), "Getting target and bucket detials from core_object_journal failed");

  // A NULL size cannot be read into its number.
  ASSERT_EQ(Upload(1), nullptr);
  Exec("UPDATE core_object_journal SET size = NULL");
  got = S().RetrieveObjectfromChunk(ChunkId(1));
  EXPECT_TRUE(HasCode(got.err, teferr::ErrDBAccessFailed));
  // rfind with position 0 tests for a prefix. The rest of the message is left open, as it
  // describes the failed read.
  EXPECT_EQ(Message(got.err).rfind("chunk retrieval error ", 0), 0u);
}

TEST_F(ObjectChunkDB, ReleasedChunksStillDownloadButNotWithTheTimestampLookup) {
  testlog::LogCapture logs;
  ASSERT_EQ(Upload(1), nullptr);
  // A fixed time in place of the insert's own lets the text be compared exactly.
  Exec("UPDATE core_chunk_journal SET time = '2021-03-04 05:06:07'");
  auto withTime = S().RetrieveObjectfromChunkWithTimestamp(ChunkId(1));
  ASSERT_EQ(withTime.err, nullptr) << ErrText(withTime.err);
  EXPECT_EQ(withTime.Time, "2021-03-04 05:06:07");  // the server keeps UTC
  EXPECT_EQ(withTime.ObjectID, ObjectId(1));

  // The count goes from 1 to 0 but both rows stay, so the plain lookup still finds the object and
  // only logs the zero.
  ASSERT_EQ(Release({1}), nullptr);
  auto got = S().RetrieveObjectfromChunk(ChunkId(1));
  ASSERT_EQ(got.err, nullptr);
  EXPECT_EQ(got.UseCount, 0);
  EXPECT_NE(logs.All().find("Use count is 0. Should be only when doing a admin recall. " + ChunkId(1).String()),
            std::string::npos);
  withTime = S().RetrieveObjectfromChunkWithTimestamp(ChunkId(1));
  // The count of 0 that the plain lookup accepts is an error here, with a code of its own, so a
  // caller can tell a deleted chunk from a failed database access.
  EXPECT_TRUE(HasCode(withTime.err, teferr::ErrNoSuchEntry));
  EXPECT_EQ(Message(withTime.err), "Deleted Chunk");
}

TEST_F(ObjectChunkDB, ConcurrentReleasesLoseNoUpdate) {
  ASSERT_EQ(Upload(1), nullptr);
  // Sets the count to 40 rather than adding to it. The 32 releases below end at 8, so the stop at
  // zero never comes into play and cannot hide a lost update.
  ASSERT_EQ(S().UpdateUsageCountOnObject(ObjectId(1), 40), nullptr);
  constexpr int kThreads = 16;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 2; ++k) {
        // Threads only count their failures; the one check on the total follows the joins.
        if (Release({1})) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 16 threads with 2 releases each give 40 - 32 = 8. Two releases that read the same old count
  // would leave more than that.
  EXPECT_EQ(UseCount(1), 40 - 2 * kThreads);
}

TEST_F(ObjectChunkDB, ReleaseStopsAtZeroAndTheSweepListsExactlyCountZero) {
  for (uint32_t n = 1; n <= 4; ++n) ASSERT_EQ(Upload(n), nullptr);
  // 1: released twice; 2: released once; 3: kept; 4: left below 0 by an
  // older writer, which the sweep must not list.
  ASSERT_EQ(Release({1}), nullptr);
  // Object 1 is already at 0 here. That neither fails the call nor stops the list: object 2, after
  // it, still goes from 1 to 0.
  ASSERT_EQ(Release({1, 2}), nullptr);
  ASSERT_EQ(Release({1}), nullptr);
  // The count is set, not added to: 1 becomes -1, where adding would have given 0.
  ASSERT_EQ(S().UpdateUsageCountOnObject(ObjectId(4), -1), nullptr);
  // The first release takes object 1 from 1 to 0, and the later ones change nothing.
  EXPECT_EQ(UseCount(1), 0);
  EXPECT_EQ(UseCount(2), 0);
  EXPECT_EQ(UseCount(3), 1);
  EXPECT_EQ(UseCount(4), -1);
  // Releasing an object below 0 leaves it there too.
  ASSERT_EQ(Release({4}), nullptr);
  EXPECT_EQ(UseCount(4), -1);

  auto swept = Pairs(S().GetUnUsedChunksfromJournal());
  std::set<std::pair<std::string, std::string>> want{{ChunkId(1).String(), ObjectId(1).String()},
                                                      {ChunkId(2).String(), ObjectId(2).String()}};
  // Equality, not mere inclusion, shows that object 3 at 1 and object 4 at -1 are both left out.
  EXPECT_EQ(swept, want);

  // An unknown chunk id changes nothing and is no error; an empty list
  // commits an empty transaction.
  EXPECT_EQ(Release({99}), nullptr);
  EXPECT_EQ(Release({}), nullptr);
}

TEST_F(ObjectChunkDB, AReleaseListChangesAllCountsOrNone) {
  for (uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(Upload(n), nullptr);
  // The trigger refuses the object in the middle of the list, so one decrease comes before the
  // failure and one would come after it.
  Exec("CREATE TRIGGER fail_release BEFORE UPDATE ON core_object_journal FOR EACH ROW BEGIN IF OLD.objectid = '" +
       ObjectId(2).String() + "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected'; END IF; END");
  auto err = Release({1, 2, 3});
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed)) << ErrText(err);
  // The message names chunk 2, so the walk had got past chunk 1. Its count of 1 below is therefore
  // a rollback and not a decrease that was never tried.
  EXPECT_EQ(Message(err).rfind("Decreasing usecount for chunkid : " + ChunkId(2).String() + " in chunk journal failed",
                               0),
            0u);
  for (uint32_t n = 1; n <= 3; ++n) EXPECT_EQ(UseCount(n), 1) << n;

  // The same decrease inside a caller's transaction is left to its guard.
  {
    auto tx = S().Begin();
    ASSERT_EQ(tx.err, nullptr);
    // Declared outside the inner block so that it outlives the guard, which is built while the
    // error is still null and has to act on the value set after it.
    error opErr;
    {
      tefsql::TxGuard guard(tx.value, opErr);
      // Chunk 1 is lowered and chunk 2 then hits the trigger, so the call returns with the first
      // decrease still pending in the caller's transaction.
      opErr = S().DecreaseUseCountinChunkJournalwithTx(
          {calmsg::FileChunkInfo{ChunkId(1).String(), 0}, calmsg::FileChunkInfo{ChunkId(2).String(), 5}}, tx.value);
      EXPECT_NE(opErr, nullptr);
    }
  }
  EXPECT_EQ(UseCount(1), 1);
  auto tx = S().Begin();
  ASSERT_EQ(tx.err, nullptr);
  // The trigger does not match object 3, so this decrease succeeds. No guard is used here, and the
  // caller's own commit makes it last.
  ASSERT_EQ(S().DecreaseUseCountinChunkJournalwithTx({calmsg::FileChunkInfo{ChunkId(3).String(), 0}}, tx.value),
            nullptr);
  ASSERT_EQ(tx.value.Commit(), nullptr);
  EXPECT_EQ(UseCount(3), 0);
}

TEST_F(ObjectChunkDB, DeleteRemovesTheObjectWithItsChunk) {
  ASSERT_EQ(Upload(1), nullptr);
  ASSERT_EQ(Upload(2), nullptr);
  ASSERT_EQ(S().DeletefromObjectandChunkJournal(ChunkId(1), ObjectId(1)), nullptr);
  EXPECT_EQ(Count("core_object_journal"), 1);
  EXPECT_EQ(Count("core_chunk_journal"), 1);
  EXPECT_EQ(Count("core_chunk_journal", "chunkid = '" + ChunkId(1).String() + "'"), 0);
  // Not stored: nothing to delete, no error.
  EXPECT_EQ(S().DeletefromObjectandChunkJournal(ChunkId(1), ObjectId(1)), nullptr);

  // A chunk that a file still lists keeps its object.
  Exec("INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES ('file-1', '" + ChunkId(2).String() +
       "', 0)");
  // The file row holds on to chunk 2, and the chunk would go with its object, so the refusal
  // surfaces as a failed delete from the object journal and both rows stay.
  auto err = S().DeletefromObjectandChunkJournal(ChunkId(2), ObjectId(2));
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed)) << ErrText(err);
  EXPECT_EQ(Message(err), "Deleting an entry from Object journal failed");
  EXPECT_EQ(Count("core_object_journal"), 1);
  EXPECT_EQ(Count("core_chunk_journal"), 1);
}

// An upload taken back after its COMMIT was sent: the delete waits for the
// upload's transaction, and rows it commits meanwhile go too.
TEST_F(ObjectChunkDB, ATakeBackWaitsForTheUploadsTransaction) {
  ASSERT_EQ(Upload(1), nullptr);
  ASSERT_EQ(S().TakeBackObjectandChunkJournal(ChunkId(1), ObjectId(1)), nullptr);
  EXPECT_EQ(Count("core_object_journal"), 0);
  EXPECT_EQ(Count("core_chunk_journal"), 0);
  EXPECT_EQ(S().TakeBackObjectandChunkJournal(ChunkId(1), ObjectId(1)), nullptr) << "nothing left: no error";

  auto tx = S().Begin();
  ASSERT_EQ(tx.err, nullptr) << ErrText(tx.err);
  // Both rows are written but not committed, so the take-back on another thread meets rows whose
  // fate is still open.
  ASSERT_EQ(S().AddtoObjectJournalwithTx(tx.value, ObjectId(2), w_.tier, w_.account, "bucket-w", 10, "h", 0), nullptr);
  ASSERT_EQ(S().AddtoChunkJournalwithTx(tx.value, ChunkId(2), ObjectId(2)), nullptr);
  std::atomic<bool> done{false};
  error takeBack;
  // takeBack is a plain variable, read only after the join. done is read while the thread still
  // runs and so has to be atomic.
  std::thread t([&] {
    takeBack = S().TakeBackObjectandChunkJournal(ChunkId(2), ObjectId(2));
    done = true;
  });
  // Gives the thread time to reach its delete and block there. A thread that starts late leaves
  // done false as well, so slowness cannot fail the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // EXPECT rather than ASSERT until the join: an early return would destroy a joinable
  // std::thread, which terminates the whole program.
  EXPECT_FALSE(done) << "the delete passed over the rows still being written";
  // The commit must come before the join, because the delete is waiting for this transaction.
  // Joining first would leave each side waiting for the other.
  EXPECT_EQ(tx.value.Commit(), nullptr);
  t.join();
  EXPECT_EQ(takeBack, nullptr) << ErrText(takeBack);
  EXPECT_EQ(Count("core_object_journal"), 0);
  EXPECT_EQ(Count("core_chunk_journal"), 0);
}

TEST_F(ObjectChunkDB, DeDupSetsTheUseCountAndAddsTheChunkTogether) {
  ASSERT_EQ(Upload(1), nullptr);
  // No object 2: its chunk row has nothing to name.
  EXPECT_TRUE(HasCode(S().UpdateObjectAndChunkJournalOnDeDup(ObjectId(2), ChunkId(2), 5), teferr::ErrAddingChunkFailed));
  EXPECT_EQ(Count("core_chunk_journal"), 1);

  // One chunk per object: a second chunk for object 1 is refused, and the
  // count set before it in the transaction goes back.
  auto err = S().UpdateObjectAndChunkJournalOnDeDup(ObjectId(1), ChunkId(7), 5);
  EXPECT_TRUE(HasCode(err, teferr::ErrAddingChunkFailed)) << ErrText(err);
  // The count was set to 5 inside the failed transaction; 1 is the value from before it.
  EXPECT_EQ(UseCount(1), 1);

  ASSERT_EQ(Upload(3), nullptr);
  // Leaves object 3 without a chunk, the state in which a new chunk may be attached to it.
  Exec("DELETE FROM core_chunk_journal WHERE chunkid = '" + ChunkId(3).String() + "'");
  ASSERT_EQ(S().UpdateObjectAndChunkJournalOnDeDup(ObjectId(3), ChunkId(8), 4), nullptr);
  // The given count replaces the old one: 4, not 1 + 4.
  EXPECT_EQ(UseCount(3), 4);
  auto got = S().RetrieveObjectfromChunk(ChunkId(8));
  ASSERT_EQ(got.err, nullptr);
  EXPECT_EQ(got.ObjectID, ObjectId(3));
}

TEST_F(ObjectChunkDB, ChecksumLookupAndFileChunkList) {
  ASSERT_EQ(Upload(1, 10, 0, "hash-one"), nullptr);
  ASSERT_EQ(Upload(2, 10, 0, "hash-two"), nullptr);
  auto found = S().RetrieveObjectInfoByCheckSum(w_.tier, w_.account, "bucket-w", "hash-two");
  ASSERT_EQ(found.err, nullptr);
  EXPECT_FALSE(found.NotFound);
  EXPECT_EQ(found.ObjectID, ObjectId(2));
  EXPECT_EQ(found.UseCount, 1);
  // The hash exists, but in another bucket, and the lookup needs both to match. A miss is reported
  // by NotFound with a null error, unlike the lookups by chunk id.
  auto missing = S().RetrieveObjectInfoByCheckSum(w_.tier, w_.account, "other-bucket", "hash-two");
  ASSERT_EQ(missing.err, nullptr);
  EXPECT_TRUE(missing.NotFound);

  // The rows go in with offset 20 before offset 0, and file g shares chunk 1. The list must
  // therefore be ordered by offset and limited to the file asked for.
  Exec("INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES ('f', '" + ChunkId(2).String() +
       "', 20), ('f', '" + ChunkId(1).String() + "', 0), ('g', '" + ChunkId(1).String() + "', 0)");
  auto list = S().GetChunkInfoForFile("f");
  ASSERT_EQ(list.err, nullptr) << ErrText(list.err);
  ASSERT_EQ(list.value.size(), 2u);
  EXPECT_EQ(list.value[0].ChunkID, ChunkId(1).String());
  EXPECT_EQ(list.value[0].Offset, 0);
  EXPECT_EQ(list.value[0].Hash, "hash-one");
  EXPECT_EQ(list.value[1].ChunkID, ChunkId(2).String());
  EXPECT_EQ(list.value[1].Offset, 20);
  EXPECT_EQ(list.value[1].Hash, "hash-two");
  auto none = S().GetChunkInfoForFile("nothing");
  ASSERT_EQ(none.err, nullptr);
  EXPECT_TRUE(none.value.empty());

  auto details = S().RetrieveFileDetails("f");
  ASSERT_EQ(details.err, nullptr) << ErrText(details.err);
  // The insert above gives no time, so only the length of the text can be checked: 10 for the
  // date, 1 for the space and 8 for the time.
  EXPECT_EQ(details.Data.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  // An unknown file is an error here, whereas GetChunkInfoForFile answers it with an empty list.
  EXPECT_TRUE(HasCode(S().RetrieveFileDetails("nothing").err, teferr::ErrDBAccessFailed));
}

TEST_F(ObjectChunkDB, TierListingsAndForceDeleteInBatches) {
  for (uint32_t n = 1; n <= 5; ++n) ASSERT_EQ(Upload(n), nullptr);
  // A second tier with one object of its own, which the listings and deletes for the first tier
  // must leave out.
  auto other = AddTier(TierRow(w_.agent, "vol-other", w_.account, w_.policy));
  ASSERT_EQ(S().AddtoObjectandChunkJournal(ChunkId(6), ObjectId(6), other, w_.account, "b", 1, "h", 0), nullptr);

  auto pairs = Pairs(S().GetChunksAndObjectsByTierID(w_.tier));
  EXPECT_EQ(pairs.size(), 5u);
  auto objects = S().GetObjectsByTierID(w_.tier);
  ASSERT_EQ(objects.err, nullptr);
  int seen = 0;
  while (objects.value.Next()) ++seen;
  (void)objects.value.Close();
  EXPECT_EQ(seen, 5);

  // A limit of 2 on 5 rows: statements deleting 2, 2, 1 and 0, each logged.
  {
    // The capture covers this block alone, so the lines counted below come from the limited
    // delete.
    testlog::LogCapture logs;
    auto tx = S().Begin();
    ASSERT_EQ(tx.err, nullptr);
    ASSERT_EQ(S().ForceDeletefromObjectJournalwithTxandLimit(tx.value, w_.tier, 2), nullptr);
    // The batches ran in the caller's transaction, so rolling it back restores all five rows for
    // the next part.
    ASSERT_EQ(tx.value.Rollback(), nullptr);
    auto text = logs.All();
    size_t lines = 0;
    // Counts the matches by searching again from one character past the start of the last one.
    for (size_t p = 0; (p = text.find("core_object_journal for force delete", p)) != std::string::npos; ++p) ++lines;
    // A batch below the limit does not end the loop; only one that deletes nothing does. The batch
    // of 1 is therefore followed by a fourth statement.
    EXPECT_EQ(lines, 4u);
    EXPECT_NE(text.find("Deleted 1 rows in core_object_journal for force delete"), std::string::npos);
  }
  EXPECT_EQ(Count("core_object_journal"), 6);

  // A batch that fails part-way takes nothing of the tier.
  Exec("CREATE TRIGGER fail_delete BEFORE DELETE ON core_object_journal FOR EACH ROW BEGIN IF OLD.objectid = '" +
       ObjectId(4).String() + "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected'; END IF; END");
  auto err = S().ForceDeleteFromObjectJournal(w_.tier);
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed)) << ErrText(err);
  EXPECT_EQ(Message(err), "Deleting all marked deleted from object journal failed");
  // Five objects of this tier and one of the other.
  EXPECT_EQ(Count("core_object_journal"), 6);
  // The trigger has to go first, or object 4 would refuse the next delete as well.
  Exec("DROP TRIGGER fail_delete");

  ASSERT_EQ(S().ForceDeleteFromObjectJournal(w_.tier), nullptr);
  // The row left is object 6, on the other tier.
  EXPECT_EQ(Count("core_object_journal"), 1);
  EXPECT_EQ(Count("core_chunk_journal"), 1);  // the chunks went with their objects
}

TEST_F(ObjectChunkDB, AClosedStoreAnswersAccessFailed) {
  ASSERT_EQ(Upload(1), nullptr);
  // After Fini the operations return a coded error. Init then opens the same store again, and the
  // row uploaded before the close is still there.
  S().Fini();
  EXPECT_TRUE(HasCode(Upload(2), teferr::ErrDBAccessFailed));
  EXPECT_TRUE(HasCode(S().RetrieveObjectfromChunk(ChunkId(1)).err, teferr::ErrDBAccessFailed));
  EXPECT_TRUE(HasCode(Release({1}), teferr::ErrDBAccessFailed));
  EXPECT_TRUE(HasCode(S().DeletefromObjectandChunkJournal(ChunkId(1), ObjectId(1)), teferr::ErrDBAccessFailed));
  ASSERT_EQ(S().Init(), nullptr);
  EXPECT_EQ(S().RetrieveObjectfromChunk(ChunkId(1)).err, nullptr);
}

}  // namespace
}  // namespace tef::sqltest
