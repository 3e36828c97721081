// The file journal, the metadata journal and the watches of files on the
// stack's MariaDB: files mapped to chunks, entries stored and walked up to
// the root, watches set and removed, a tier's entries removed in batches.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "journal_fixture.h"
#include "sqlstore/support/in_tx.h"
#include "common/log_capture.h"
#include "sqlstore/tefsql/guard.h"

namespace tef::sqltest {
namespace {

using testlog::LogCapture;

using calmsg::FileChunkInfo;
using tefsql::Uuid;

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

class FileMetadataDB : public JournalDB {
 protected:
  void SetUp() override {
    JournalDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    w_ = MakeWorld();
  }

  void Chunks(uint32_t from, uint32_t to) {
    for (uint32_t n = from; n <= to; ++n) {
      ASSERT_EQ(S().AddtoObjectandChunkJournal(ChunkId(n), ObjectId(n), w_.tier, w_.account, "b", 1, "h", 0), nullptr);
    }
  }

  static std::vector<FileChunkInfo> List(std::vector<uint32_t> ns) {
    std::vector<FileChunkInfo> out;
    for (auto n : ns) out.push_back(FileChunkInfo{ChunkId(n).String(), static_cast<int64_t>(n) * 4194304});
    return out;
  }

  static std::string FileId(uint32_t n) { return Id(n, 3).String(); }

  void Entry(const std::string& id, const std::string& parent, const std::string& name, bool isFile = false,
             uint32_t tier = 0) {
    ASSERT_EQ(S().AddtoMetadataJournal(id, tier ? tier : w_.tier, parent, name, isFile, R"({"size":1})"), nullptr);
  }

  // The file ids a cursor yields.
  static std::multiset<std::string> Files(Result<db::Rows> r) {
    std::multiset<std::string> out;
    EXPECT_EQ(r.err, nullptr) << ErrText(r.err);
    if (r.err) return out;
    while (r.value.Next()) {
      std::string f;
      EXPECT_EQ(r.value.Scan(f), nullptr);
      out.insert(f);
    }
    EXPECT_EQ(r.value.Err(), nullptr);
    (void)r.value.Close();
    return out;
  }

  World w_;
};

TEST_F(FileMetadataDB, AFileMapsToItsChunksAllOrNothing) {
  Chunks(1, 8);
  const auto f1 = Id(1, 3);

  // One chunk: a single statement; a chunk the chunk journal lacks is
  // refused by its key and nothing is written.
  EXPECT_NE(S().AddtoFileJournal(f1, List({99})), nullptr);
  EXPECT_EQ(Count("core_file_journal"), 0);
  ASSERT_EQ(S().AddtoFileJournal(f1, List({1})), nullptr);
  EXPECT_EQ(S().AddtoFileJournal(f1, {}), nullptr);  // nothing to write
  EXPECT_EQ(Count("core_file_journal"), 1);

  // Up to five chunks as plain statements, more through one prepared
  // insert: either way a missing chunk takes the whole call back.
  for (auto list : {List({2, 3, 99}), List({2, 3, 4, 99, 5, 6, 7})}) {
    EXPECT_NE(S().AddtoFileJournal(Id(2, 3), list), nullptr) << list.size();
    EXPECT_EQ(Count("core_file_journal", "fileid = '" + FileId(2) + "'"), 0) << list.size();
  }
  // A failure injected after the first rows of the transaction.
  Exec("CREATE TRIGGER fail_file BEFORE INSERT ON core_file_journal FOR EACH ROW BEGIN IF NEW.chunkid = '" +
       ChunkId(7).String() + "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected'; END IF; END");
  auto err = S().AddtoFileJournal(Id(3, 3), List({1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_NE(err, nullptr);
  EXPECT_NE(ErrText(err).find("injected"), std::string::npos);
  EXPECT_EQ(Count("core_file_journal", "fileid = '" + FileId(3) + "'"), 0);
  Exec("DROP TRIGGER fail_file");

  ASSERT_EQ(S().AddtoFileJournal(Id(3, 3), List({8, 2, 3, 4, 5, 6, 7})), nullptr);
  ASSERT_EQ(S().AddtoFileJournal(Id(4, 3), List({2, 3})), nullptr);
  auto got = S().RetrievefromFileJournal(FileId(3));
  ASSERT_EQ(got.err, nullptr) << ErrText(got.err);
  ASSERT_EQ(got.value.size(), 7u);
  std::set<std::pair<std::string, int64_t>> rows;
  for (const auto& c : got.value) rows.emplace(c.ChunkID, c.Offset);
  for (uint32_t n : {8, 2, 3, 4, 5, 6, 7}) EXPECT_EQ(rows.count({ChunkId(n).String(), n * 4194304ll}), 1u) << n;

  auto none = S().RetrievefromFileJournal(FileId(9));
  ASSERT_EQ(none.err, nullptr);
  EXPECT_TRUE(none.value.empty());
  auto count = S().GetCountFromFileJournal();
  ASSERT_EQ(count.err, nullptr);
  EXPECT_EQ(count.value, 10u);

  // Which files list a chunk: one row per file row.
  EXPECT_EQ(Files(S().GetDanglingFilesFromFileJournal(ChunkId(2).String())),
            (std::multiset<std::string>{FileId(3), FileId(4)}));
  EXPECT_TRUE(Files(S().GetDanglingFilesFromFileJournal(ChunkId(99).String())).empty());
}

TEST_F(FileMetadataDB, FileTimeAndDeletionInTheCallersTransaction) {
  Chunks(1, 2);
  ASSERT_EQ(S().AddtoFileJournal(Id(1, 3), List({1, 2})), nullptr);
  Exec("UPDATE core_file_journal SET time = '2022-07-08 09:10:11'");
  auto time = S().RetrieveFileTimestamp(FileId(1));
  ASSERT_EQ(time.err, nullptr) << ErrText(time.err);
  EXPECT_EQ(time.value, "2022-07-08 09:10:11");
  time = S().RetrieveFileTimestamp(FileId(2));
  ASSERT_EQ(time.err, nullptr);
  EXPECT_EQ(time.value, "");

  // A chunk that a file lists cannot go; once the file's rows are gone it can.
  EXPECT_NE(S().DeletefromObjectandChunkJournal(ChunkId(1), ObjectId(1)), nullptr);
  InTransaction(S(), Outcome::Rollback, [&](db::Tx& tx) { return S().DeletefromFileJournalwithTx(FileId(1), tx); });
  EXPECT_EQ(Count("core_file_journal"), 2);
  InTransaction(S(), Outcome::Commit, [&](db::Tx& tx) {
    error e = S().DeletefromFileJournalwithTx(FileId(1), tx);
    return e ? e : S().DeletefromFileJournalwithTx(FileId(7), tx);  // no rows: no failure
  });
  EXPECT_EQ(Count("core_file_journal"), 0);
  EXPECT_EQ(S().DeletefromObjectandChunkJournal(ChunkId(1), ObjectId(1)), nullptr);
  EXPECT_EQ(Count("core_chunk_journal"), 1);
}

TEST_F(FileMetadataDB, EntriesAreStoredReadAndChanged) {
  const std::string f = FileId(1);
  ASSERT_EQ(S().AddtoMetadataJournal(f, w_.tier, "root", "report.pdf", true, R"({"size":42,"tags":["a"]})"), nullptr);
  calmsg::MetadataInfo info;
  info.FileID = f;
  ASSERT_EQ(S().RetrievefromMetadataJournal(info), nullptr);
  EXPECT_EQ(info.Source, w_.tier);
  EXPECT_EQ(info.ParentID, "root");
  EXPECT_EQ(info.Name, "report.pdf");
  EXPECT_TRUE(info.Isfile);
  EXPECT_EQ(info.Metadata, nlohmann::json::parse(R"({"size":42,"tags":["a"]})"));
  EXPECT_EQ(S().CheckFileIDfromMetadataJournal(f), nullptr);

  // The same id again, or a tier that does not exist.
  for (auto err : {S().AddtoMetadataJournal(f, w_.tier, "root", "x", true, "{}"),
                   S().AddtoMetadataJournal(FileId(2), w_.tier + 30, "root", "x", true, "{}")}) {
    EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
    EXPECT_EQ(Message(err).rfind("New entry insertion into metadata journal failed, ", 0), 0u) << Message(err);
  }
  EXPECT_EQ(Count("core_metadata_journal"), 1);

  // Changed in place; the change time follows.
  Exec("UPDATE core_metadata_journal SET time = '2000-01-01'");
  const auto other = AddTier(TierRow(w_.agent, "vol-2", w_.account, w_.policy));
  ASSERT_EQ(S().UpdateMetadataJournal(f, other, "dir-1", "renamed.pdf", false, R"({"size":7})"), nullptr);
  info = calmsg::MetadataInfo{};
  info.FileID = f;
  ASSERT_EQ(S().RetrievefromMetadataJournal(info), nullptr);
  EXPECT_EQ(info.Source, other);
  EXPECT_EQ(info.ParentID, "dir-1");
  EXPECT_EQ(info.Name, "renamed.pdf");
  EXPECT_FALSE(info.Isfile);
  EXPECT_EQ(info.Metadata["size"], 7);
  EXPECT_EQ(Count("core_metadata_journal", "time > '2000-01-01'"), 1);
  ASSERT_EQ(S().UpdateMetadataDst(f, "dir-2", "moved.pdf"), nullptr);
  info = calmsg::MetadataInfo{};
  info.FileID = f;
  ASSERT_EQ(S().RetrievefromMetadataJournal(info), nullptr);
  EXPECT_EQ(info.ParentID, "dir-2");
  EXPECT_EQ(info.Name, "moved.pdf");
  EXPECT_EQ(info.Source, other);

  // Ids without a row: the changes change nothing and succeed.
  EXPECT_EQ(S().UpdateMetadataJournal(FileId(9), w_.tier, "root", "n", true, "{}"), nullptr);
  EXPECT_EQ(S().UpdateMetadataDst(FileId(9), "root", "n"), nullptr);
  EXPECT_EQ(Count("core_metadata_journal"), 1);
}

TEST_F(FileMetadataDB, UnreadableEntriesFailTheirRetrieval) {
  calmsg::MetadataInfo info;
  info.FileID = FileId(9);
  auto err = S().RetrievefromMetadataJournal(info);
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(err), "Metadata journal retrieval error, " + ErrText(db::ErrNoRows()));
  err = S().CheckFileIDfromMetadataJournal(FileId(9));
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(err), "Fileid " + FileId(9) + " not found");

  // Metadata that is no JSON object: the row's other members are filled,
  // the failure wraps the decoding error.
  ASSERT_EQ(S().AddtoMetadataJournal(FileId(1), w_.tier, "root", "list", true, "[1,2]"), nullptr);
  ASSERT_EQ(S().AddtoMetadataJournal(FileId(2), w_.tier, "root", "junk", false, "not json"), nullptr);
  for (auto [id, name] : {std::pair{FileId(1), "list"}, std::pair{FileId(2), "junk"}}) {
    calmsg::MetadataInfo bad;
    bad.FileID = id;
    err = S().RetrievefromMetadataJournal(bad);
    EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed)) << name;
    EXPECT_EQ(
        Message(err).rfind("Metadata journal retrieval error, ErrUnmarshallingFailed: json unmarshalling error, ", 0),
        0u)
        << Message(err);
    auto c = std::dynamic_pointer_cast<const teferr::ErrorT>(teferr::AsCoded(err));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->OrigErrs().size(), 1u);
    EXPECT_TRUE(HasCode(c->OrigErrs()[0], teferr::ErrUnmarshallingFailed));
    EXPECT_EQ(bad.Name, name);
    EXPECT_EQ(bad.ParentID, "root");
    EXPECT_EQ(bad.Source, w_.tier);
  }
  // "null" is no object, but no error either.
  ASSERT_EQ(S().AddtoMetadataJournal(FileId(3), w_.tier, "root", "empty", true, "null"), nullptr);
  calmsg::MetadataInfo empty;
  empty.FileID = FileId(3);
  ASSERT_EQ(S().RetrievefromMetadataJournal(empty), nullptr);
  EXPECT_TRUE(empty.Metadata.is_null());

  // An is-file flag that is neither 0 nor 1 cannot be read.
  Exec("UPDATE core_metadata_journal SET isfile = 2 WHERE fileid = '" + FileId(3) + "'");
  EXPECT_TRUE(HasCode(S().RetrievefromMetadataJournal(empty), teferr::ErrDBAccessFailed));
}

TEST_F(FileMetadataDB, WatchesAndSourceUse) {
  const auto ttl = Time::ParseSQL("2030-01-02 03:04:05").value;
  ASSERT_EQ(S().WatchFileForModify(FileId(1), ttl), nullptr);
  auto err = S().WatchFileForModify(FileId(1), ttl);
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(err), "Failed to insert into file monitor");
  EXPECT_EQ(Count("file_status_monitor", "ttl = '2030-01-02 03:04:05'"), 1);
  ASSERT_EQ(S().UnWatchFileForModify(FileId(1)), nullptr);
  EXPECT_EQ(S().UnWatchFileForModify(FileId(1)), nullptr);  // not watched: no failure
  EXPECT_EQ(Count("file_status_monitor"), 0);

  auto used = S().IsSourceInUse(w_.tier);
  ASSERT_EQ(used.err, nullptr);
  EXPECT_FALSE(used.value);
  Entry("dir-1", "root", "d");
  used = S().IsSourceInUse(w_.tier);
  ASSERT_EQ(used.err, nullptr);
  EXPECT_FALSE(used.value);  // directories do not count
  Entry(FileId(2), "dir-1", "f", true);
  used = S().IsSourceInUse(w_.tier);
  ASSERT_EQ(used.err, nullptr);
  EXPECT_TRUE(used.value);

  auto vol = S().GetVolFromFileID(FileId(2));
  ASSERT_EQ(vol.err, nullptr);
  EXPECT_EQ(vol.value, "vol-w");
  vol = S().GetVolFromFileID(FileId(9));
  EXPECT_TRUE(HasCode(vol.err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(vol.err), "Error occurred while querying for volume name from fileID");
  EXPECT_EQ(vol.value, "");
}

TEST_F(FileMetadataDB, TheWalkUpEndsAtTheRootAMissingParentOrACycle) {
  Entry("top", "root", "V");
  Entry("d1", "top", "D1");
  Entry("d2", "d1", "D2");
  Entry("f", "d2", "F", true);
  Entry("g", "top", "G", true);
  Entry("h", "root", "H", true);
  struct Case {
    std::string id, top, file;
    std::vector<std::string> dirs;
  };
  const Case cases[] = {
      {"f", "V", "F", {"D1", "D2", ""}},
      {"g", "V", "G", {""}},
      {"h", "H", "H", {""}},
      {"d2", "V", "D2", {"D1", ""}},
  };
  for (const auto& c : cases) {
    auto info = S().GetFileInfo(c.id);
    ASSERT_EQ(info.err, nullptr) << c.id << ": " << ErrText(info.err);
    EXPECT_EQ(info.TopName, c.top) << c.id;
    EXPECT_EQ(info.FileName, c.file) << c.id;
    EXPECT_EQ(info.Dirs, c.dirs) << c.id;
  }

  // A parent without a row, a file id without a row, parents in a circle,
  // an entry that is its own parent: each ends the walk with the same error.
  Entry("orphan", "gone", "O", true);
  Entry("c1", "c2", "C1");
  Entry("c2", "c3", "C2");
  Entry("c3", "c1", "C3");
  Entry("in-circle", "c2", "X", true);
  Entry("self", "self", "S", true);
  for (const char* id : {"orphan", "nothing", "c1", "in-circle", "self"}) {
    auto info = S().GetFileInfo(id);
    EXPECT_TRUE(HasCode(info.err, teferr::ErrDBAccessFailed)) << id;
    EXPECT_EQ(Message(info.err), "Unknown error accessing DB") << id;
    EXPECT_EQ(info.TopName, "") << id;
    EXPECT_EQ(info.FileName, "") << id;
    EXPECT_TRUE(info.Dirs.empty()) << id;
  }
  EXPECT_NE(Wrapped(S().GetFileInfo("in-circle").err).find("circle"), std::string::npos);
}

TEST_F(FileMetadataDB, ATiersEntriesAndWatchesGoInBatches) {
  const auto other = AddTier(TierRow(w_.agent, "vol-2", w_.account, w_.policy));
  // 45 entries of the tier (40 files, 5 directories), 2 of another tier.
  std::string values;
  for (int i = 0; i < 45; ++i) {
    if (i) values += ", ";
    values += "('e" + std::to_string(100 + i) + "', " + std::to_string(w_.tier) + ", 'root', 'n', " +
              (i < 40 ? "1" : "0") + ", '{}')";
  }
  Exec("INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES " + values);
  Entry("o1", "root", "n", true, other);
  Entry("o2", "root", "n", true, other);
  for (int i = 0; i < 40; i += 4)
    ASSERT_EQ(S().WatchFileForModify("e" + std::to_string(100 + i), Time::Now()), nullptr);
  ASSERT_EQ(S().WatchFileForModify("o1", Time::Now()), nullptr);

  EXPECT_EQ(Files(S().GetFileIDsFromMetaDataJournalByTierID(w_.tier)).size(), 45u);
  EXPECT_EQ(Files(S().GetFileIDsFromMetaDataJournalByTierID(other)), (std::multiset<std::string>{"o1", "o2"}));

  // Watches first (they are found through the entries): 10 with a limit of 4
  // go in passes of 4, 4, 2 and 0, each logged.
  {
    LogCapture logs;
    ASSERT_EQ(S().DeletefromFileStatusMonitor(4, w_.tier), nullptr);
    auto text = logs.All();
    EXPECT_EQ(Occurrences(text, "rows in file_status_monitor for TierID " + std::to_string(w_.tier)), 4u) << text;
    EXPECT_EQ(Occurrences(text, "Deleted 4 rows in file_status_monitor"), 2u);
    EXPECT_EQ(Occurrences(text, "Deleted 2 rows in file_status_monitor"), 1u);
  }
  EXPECT_EQ(Count("file_status_monitor"), 1);

  // Entries: 45 with a limit of 20 go in passes of 20, 20, 5 and 0, inside
  // the caller's transaction.
  {
    LogCapture logs;
    InTransaction(S(), Outcome::Rollback,
                  [&](db::Tx& tx) { return S().DeletefromMetadataJournalForTierIDwithTxandLimit(tx, 20, w_.tier); });
    auto text = logs.All();
    EXPECT_EQ(Occurrences(text, "rows in core_metadata_journal for TierID " + std::to_string(w_.tier)), 4u);
    EXPECT_EQ(Occurrences(text, "Deleted 20 rows in core_metadata_journal"), 2u);
    EXPECT_EQ(Occurrences(text, "Deleted 5 rows in core_metadata_journal"), 1u);
    EXPECT_EQ(Occurrences(text, "Deleted 0 rows in core_metadata_journal"), 1u);
  }
  EXPECT_EQ(Count("core_metadata_journal"), 47);
  InTransaction(S(), Outcome::Commit,
                [&](db::Tx& tx) { return S().DeletefromMetadataJournalForTierIDwithTxandLimit(tx, 20, w_.tier); });
  EXPECT_EQ(Count("core_metadata_journal"), 2);

  // With the entries gone the watches of a tier can no longer be found.
  ASSERT_EQ(S().WatchFileForModify("e100", Time::Now()), nullptr);
  ASSERT_EQ(S().DeletefromFileStatusMonitor(4, w_.tier), nullptr);
  EXPECT_EQ(Count("file_status_monitor", "fileid = 'e100'"), 1);
}

TEST_F(FileMetadataDB, AWatchBatchThatFailsKeepsTheBatchesBeforeIt) {
  for (int i = 0; i < 5; ++i) {
    Entry("w" + std::to_string(i), "root", "n", true);
    ASSERT_EQ(S().WatchFileForModify("w" + std::to_string(i), Time::Now()), nullptr);
  }
  Exec(
      "CREATE TRIGGER fail_watch BEFORE DELETE ON file_status_monitor FOR EACH ROW BEGIN IF OLD.fileid = 'w4' THEN "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected'; END IF; END");
  auto err = S().DeletefromFileStatusMonitor(1, w_.tier);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(teferr::AsCoded(err), nullptr);  // the driver's error, unchanged
  EXPECT_NE(ErrText(err).find("injected"), std::string::npos);
  // Each pass is a statement of its own: those before the failure stay done.
  EXPECT_EQ(Count("file_status_monitor"), 1);
  EXPECT_EQ(Count("file_status_monitor", "fileid = 'w4'"), 1);
}

TEST_F(FileMetadataDB, AMetadataDeletionInTheCallersTransactionFollowsItsOutcome) {
  Entry(FileId(1), "root", "a", true);
  Entry(FileId(2), "root", "b", true);
  InTransaction(S(), Outcome::Rollback,
                [&](db::Tx& tx) { return S().DeletefromMetadataJournalwithTx(FileId(1), tx); });
  EXPECT_EQ(Count("core_metadata_journal"), 2);
  InTransaction(S(), Outcome::Commit, [&](db::Tx& tx) {
    error e = S().DeletefromMetadataJournalwithTx(FileId(1), tx);
    return e ? e : S().DeletefromMetadataJournalwithTx(FileId(9), tx);  // no row: no failure
  });
  EXPECT_EQ(Count("core_metadata_journal"), 1);
  EXPECT_EQ(Count("core_metadata_journal", "fileid = '" + FileId(2) + "'"), 1);
}

}  // namespace
}  // namespace tef::sqltest
