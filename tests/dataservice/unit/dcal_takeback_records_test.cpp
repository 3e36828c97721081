// The take-back records on a real file system: written whole before they
// count, read back at the next start, removed when done, and what is not a
// whole record moved aside rather than lost.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/log_capture.h"
#include "common/wait_for.h"
#include "dataservice/dcal/takeback.h"
#include "fake_store.h"

namespace tef::dcal {
namespace {

using ::tef::testenv::ReadFile;
using ::tef::testenv::WriteFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;


Uuid Id(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "6ba7b810-9dad-41d1-80b4-%012d", n);
  return Uuid::Parse(text).value;
}

TakeBackItem Item(int n) {
  TakeBackItem item;
  item.chunkId = Id(n);
  item.objectId = Id(1000 + n);
  item.target = 7;
  item.bucket = "bkt-" + std::to_string(n);
  return item;
}

std::vector<std::string> Names(const fs::path& dir) { return testenv::FileNames(dir); }

class TakeBackRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tef-tb-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "var/opt/zorvex/kel/takeback";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The record a run left for Item(n).
  void WriteRecord(int n) const {
    const TakeBackItem item = Item(n);
    WriteFile(dir_ / (item.chunkId.String() + ".json"), nlohmann::json{{"chunkid", item.chunkId.String()},
                                                                   {"objectid", item.objectId.String()},
                                                                   {"cloudaccountid", item.target},
                                                                   {"bucket", item.bucket}}
                                                        .dump());
  }

  fs::path root_, dir_;
};

TEST_F(TakeBackRecordsTest, WrittenReadBackAndRemoved) {
  TakeBackRecords records(dir_.string());
  // Nothing was ever recorded: no folder, nothing to read, no error.
  auto none = records.Load(10);
  EXPECT_EQ(none.err, nullptr);
  EXPECT_TRUE(none.items.empty());
  EXPECT_FALSE(fs::exists(dir_));

  for (int n : {1, 2, 3}) ASSERT_EQ(records.Write(Item(n)), nullptr) << n;
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const fs::path one = dir_ / (Id(1).String() + ".json");
  ASSERT_EQ(::stat(one.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(dir_).size(), 3u) << "a temporary file was left behind";
  auto json = nlohmann::json::parse(ReadFile(one));
  EXPECT_EQ(json, (nlohmann::json{{"chunkid", Id(1).String()},
                                  {"objectid", Id(1001).String()},
                                  {"cloudaccountid", 7},
                                  {"bucket", "bkt-1"}}));

  // Read back whole, as a later process would.
  TakeBackRecords later(dir_.string());
  auto loaded = later.Load(10);
  ASSERT_EQ(loaded.err, nullptr) << ErrText(loaded.err);
  ASSERT_EQ(loaded.items.size(), 3u);
  std::sort(loaded.items.begin(), loaded.items.end(),
            [](const TakeBackItem& a, const TakeBackItem& b) { return a.chunkId < b.chunkId; });
  for (int n : {1, 2, 3}) {
    const auto& item = loaded.items[static_cast<std::size_t>(n - 1)];
    EXPECT_EQ(item.chunkId, Id(n));
    EXPECT_EQ(item.objectId, Id(1000 + n));
    EXPECT_EQ(item.target, 7u);
    EXPECT_EQ(item.bucket, "bkt-" + std::to_string(n));
    EXPECT_TRUE(item.recorded);
    EXPECT_FALSE(item.rowsGone);
    EXPECT_EQ(item.session, nullptr);
  }

  // More than fit: the rest stay on disk, untouched.
  auto two = later.Load(2);
  EXPECT_EQ(two.items.size(), 2u);
  EXPECT_EQ(two.left, 1u);
  EXPECT_EQ(Names(dir_).size(), 3u);
  // A stop ends the reading.
  auto stopped = later.Load(10, [] { return true; });
  EXPECT_TRUE(stopped.items.empty());
  EXPECT_EQ(stopped.left, 3u);

  later.Remove(Id(2));
  later.Remove(Id(2));  // gone already: nothing to say
  later.Remove(Id(9));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{Id(1).String() + ".json", Id(3).String() + ".json"}));
}

// A file that is not a whole record is logged with its path and moved
// aside, never deleted, and the reading goes on. A temporary file that a
// crash left whole counts as its record; one being written now is left to
// its writer.
TEST_F(TakeBackRecordsTest, WhatIsNotAWholeRecordIsMovedAside) {
  fs::create_directories(dir_);
  const std::string good = nlohmann::json{{"chunkid", Id(1).String()},
                                          {"objectid", Id(1001).String()},
                                          {"cloudaccountid", 7},
                                          {"bucket", "b"}}
                               .dump();
  struct Case {
    const char* name;
    std::string file;
    std::string content;  // empty: a folder of that name
  };
  const std::vector<Case> bad = {
      {"not JSON", Id(2).String() + ".json", "chunk 2"},
      {"cut short", Id(3).String() + ".json", good.substr(0, good.size() / 2)},
      {"empty", Id(4).String() + ".json.tmp", " "},
      {"named after another chunk", Id(5).String() + ".json", good},
      {"no bucket", Id(6).String() + ".json",
       nlohmann::json{{"chunkid", Id(6).String()}, {"objectid", Id(1006).String()}}.dump()},
      {"not an id", "x.json", nlohmann::json{{"chunkid", "x"}, {"objectid", Id(1).String()}, {"bucket", "b"}}.dump()},
      {"too large", Id(7).String() + ".json", good + std::string(5000, ' ')},
      {"a folder", Id(8).String() + ".json", ""},
  };
  for (const auto& c : bad) {
    if (c.content.empty()) {
      fs::create_directory(dir_ / c.file);
    } else {
      WriteFile(dir_ / c.file, c.content);
    }
  }
  WriteFile(dir_ / (Id(1).String() + ".json.tmp"), good);  // whole, from a crash
  WriteFile(dir_ / "notes.txt", "not ours");
  // All of it from an earlier run.
  for (const auto& e : fs::directory_iterator(dir_)) {
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  }

  TakeBackRecords records(dir_.string());
  // Written after this process started: another thread's write under way.
  const fs::path writing = dir_ / (Id(9).String() + ".json.tmp");
  WriteFile(writing, "{\"chunk");

  testlog::LogCapture logs;
  auto loaded = records.Load(100);
  EXPECT_EQ(loaded.err, nullptr);
  ASSERT_EQ(loaded.items.size(), 1u);
  EXPECT_EQ(loaded.items[0].chunkId, Id(1));
  EXPECT_EQ(loaded.items[0].bucket, "b");
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.file;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(path.string() + ".bad"));
    EXPECT_EQ(logs.Count({"level=error", path.string(), "moved aside"}), 1) << logs.All();
  }
  EXPECT_TRUE(fs::exists(writing));
  EXPECT_TRUE(fs::exists(dir_ / "notes.txt"));

  // Done: its record goes, under either name.
  records.Remove(Id(1));
  EXPECT_FALSE(fs::exists(dir_ / (Id(1).String() + ".json.tmp")));
  // What was moved aside is not read again.
  logs.Mark();
  EXPECT_TRUE(records.Load(100).items.empty());
  EXPECT_EQ(logs.Count({"level=error"}), 0) << logs.All();
}

// Where no record can be written the write says so and leaves nothing
// behind.
TEST_F(TakeBackRecordsTest, AnUnwritableFolderFailsTheWrite) {
  struct Case {
    const char* name;
    fs::path file;  // a file where a folder should be
  };
  const std::vector<Case> cases = {
      {"the folder is a file", dir_},
      {"a folder above is a file", dir_.parent_path().parent_path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "var");
    fs::create_directories(c.file.parent_path());
    WriteFile(c.file, "x");
    TakeBackRecords records(dir_.string());
    error err = records.Write(Item(1));
    ASSERT_NE(err, nullptr);
    EXPECT_NE(ErrText(err).find(dir_.string()), std::string::npos) << ErrText(err);
    EXPECT_EQ(ReadFile(c.file), "x");
    auto loaded = records.Load(10);
    EXPECT_TRUE(loaded.items.empty());
  }
}

// A start that finds more records than the queue holds takes in what fits
// and leaves the rest on disk, untouched, for a later start, and says so.
TEST_F(TakeBackRecordsTest, RecordsBeyondTheCapWaitOnDisk) {
  fs::create_directories(dir_);
  for (int n = 0; n <= static_cast<int>(kMaxTakeBacks); ++n) {
    WriteRecord(n);
  }
  // The database holds the first try until the counts are read.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto store = std::make_shared<dcaltest::FakeStore>();
  store->SetHook([gate](std::string_view op, std::string_view) -> error {
    if (op != "TakeBackObjectandChunkJournal") return nullptr;
    std::unique_lock lk(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lk, 30s, [&] { return gate->open; });
    return Errorf("Can't connect to server");
  });
  testlog::LogCapture logs;
  {
    TakeBacks takeBacks(store, 1h, std::make_shared<TakeBackRecords>(dir_.string()));
    takeBacks.Resume();
    {
      std::unique_lock lk(gate->mu);
      ASSERT_TRUE(gate->cv.wait_for(lk, 30s, [&] { return gate->entered; })) << "nothing resumed";
    }
    EXPECT_EQ(takeBacks.Pending(), kMaxTakeBacks);
    EXPECT_TRUE(testenv::WaitFor([&] {
      return logs.Count({"level=warning", "1 take-backs recorded in " + dir_.string(), "stay there for the next start",
                         "too many are waiting"}) == 1;
    }));
    {
      std::lock_guard lk(gate->mu);
      gate->open = true;
    }
    gate->cv.notify_all();
    takeBacks.Stop();
  }
  EXPECT_EQ(Names(dir_).size(), kMaxTakeBacks + 1) << "a record was lost";
}

// Resumed items whose object cannot be deleted (no session for their
// account): the account is looked up once a round, not once an item, and an
// item this run gives up keeps its record for the next start.
TEST_F(TakeBackRecordsTest, AGivenUpObjectKeepsItsRecordAndAccountsAreLookedUpOnceARound) {
  fs::create_directories(dir_);
  constexpr int kItems = 3;
  for (int n = 0; n < kItems; ++n) {
    WriteRecord(n);
  }
  auto store = std::make_shared<dcaltest::FakeStore>();
  auto lookups = std::make_shared<std::atomic<int>>(0);
  testlog::LogCapture logs;
  {
    TakeBacks takeBacks(store, 1ms, std::make_shared<TakeBackRecords>(dir_.string()),
                        [lookups](CloudAccountIDT) -> std::shared_ptr<s3mapper::S3Object> {
                          ++*lookups;
                          return nullptr;
                        });
    takeBacks.Resume();
    ASSERT_TRUE(testenv::WaitFor([&] {
      return logs.Count({"level=error", "could not be deleted; it is tried again at the next start"}) == kItems;
    }, 30s)) << logs.All();
    EXPECT_TRUE(testenv::WaitFor([&] { return takeBacks.Pending() == 0; }, 10s));
    takeBacks.Stop();
  }
  EXPECT_EQ(store->Calls("TakeBackObjectandChunkJournal"), kItems) << "the rows are taken back once";
  EXPECT_EQ(lookups->load(), kTakeBackObjectTries) << "one look-up a round for the one account";
  EXPECT_EQ(Names(dir_).size(), static_cast<std::size_t>(kItems)) << "a record of an object not deleted went";
}

}  // namespace
}  // namespace tef::dcal
