// The run history and its changes on the stack's MariaDB: runs recorded,
// found, paged and listed with each tier's latest run; completed, failed,
// counted and changed field by field, counters by delta under concurrency.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "journal_fixture.h"
#include "sqlstore/support/in_tx.h"
#include "common/log_capture.h"
#include "sqlstore/tefsql/guard.h"

namespace tef::sqltest {
namespace {

using calmsg::DbRunHistory;

// Turns a SQL time literal into a Time. Only the value of the parse is kept, so a malformed
// literal would not be reported here but would surface as a failed comparison later.
Time At(const char* sql) { return Time::ParseSQL(sql).value; }

// Every test starts with one agent, account, policy and tier in w_. Runs come in by two routes:
// Add goes through the store and takes the id the database gives, while AddWithID writes SQL
// directly when a test needs known ids or NULL columns. Get reads back through the store, and
// Column reads the raw row past it.
class RunHistoryDB : public JournalDB {
 protected:
  void SetUp() override {
    JournalDB::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before MakeWorld touches a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    w_ = MakeWorld();
  }

  // Builds a run without storing it. The start time carries .900 so that cutting to whole seconds
  // is visible, and the counters are distinct and nonzero so that a delta added to them can be
  // told from a value that replaced them.
  DbRunHistory Run(uint32_t tier, const std::string& status) {
    DbRunHistory r;
    r.Instance = 1;
    r.ClTierID = tier;
    r.StartTime = At("2021-03-04 10:00:00.900");
    r.Status = status;
    r.ErrorDetails = "details";
    r.TriggerSource = "schedule";
    r.StopSource = "none";
    r.FilesMigrated = 10;
    r.DataSize = 1000;
    r.FilesDeleted = 1;
    r.DataSizeDeleted = 100;
    r.EstimatedSpace = 5;
    r.EstimateForRecall = 0;
    r.PolicyID = w_.policy;
    return r;
  }

  // Records a run through the store and returns its new id. It uses EXPECT because ASSERT needs a
  // void function, so after a failed insert the test goes on with whatever id the result holds.
  uint64_t Add(uint32_t tier, const std::string& status) {
    auto r = S().AddToRunHistoryJournal(Run(tier, status));
    EXPECT_EQ(r.err, nullptr) << ErrText(r.err);
    return r.value.ID;
  }

  // A run with a chosen id, written directly.
  void AddWithID(uint64_t id, uint32_t tier, const std::string& status, const std::string& recall = "0") {
    // Columns not named here, such as filesmigrated, stay NULL. The recall argument is placed in
    // the statement unquoted, so the text NULL becomes a SQL NULL and not a string.
    Exec(
        "INSERT INTO policy_runhistory (id, instance, cloudtierid, starttime, lastupdatedtime, status, datasize, "
        "estimateforrecall) VALUES (" +
        std::to_string(id) + ", 1, " + std::to_string(tier) + ", '2021-01-01', '2021-01-01', '" + status + "', 0, " +
        recall + ")");
  }

  DbRunHistory Get(uint64_t id) {
    auto r = S().FindByRunIDInRunHistory(id);
    EXPECT_EQ(r.err, nullptr) << ErrText(r.err);
    return r.value;
  }

  // Reads one column as text without the store's readers, so a test can see what was really
  // written. The column name is joined into the statement because a placeholder can only stand for
  // a value. A SQL NULL comes back as the word NULL, which tells it apart from an empty text.
  std::string Column(uint64_t id, const std::string& col) {
    std::optional<std::string> v;
    auto e = Raw().QueryRow("SELECT CAST(" + col + " AS CHAR) FROM policy_runhistory WHERE id = ?", id).Scan(v);
    EXPECT_EQ(e, nullptr) << ErrText(e);
    return v.value_or("NULL");
  }

  // Keeps the order of the runs, so comparing the result checks sorting as well as membership.
  static std::vector<uint64_t> Ids(const std::vector<DbRunHistory>& runs) {
    std::vector<uint64_t> out;
    for (const auto& r : runs) out.push_back(r.ID);
    return out;
  }

  // The ids of the rows made in SetUp. Tests add small offsets to them to get ids that have no
  // row.
  World w_;
};

TEST_F(RunHistoryDB, RecordedRunsAreFoundWithTimesCutToSeconds) {
  auto in = Run(w_.tier, "running");
  in.ID = 999;  // not used
  auto added = S().AddToRunHistoryJournal(in);
  ASSERT_EQ(added.err, nullptr) << ErrText(added.err);
  ASSERT_NE(added.value.ID, 0u);
  EXPECT_NE(added.value.ID, 999u);
  EXPECT_EQ(added.value.StartTime, At("2021-03-04 10:00:00.900"));  // the caller's record, uncut
  const auto id = added.value.ID;
  // The raw columns show that the cut to seconds is in the stored row itself. The last update time
  // starts out equal to the start time, although Run never set it.
  EXPECT_EQ(Column(id, "starttime"), "2021-03-04 10:00:00");
  EXPECT_EQ(Column(id, "lastupdatedtime"), "2021-03-04 10:00:00");
  EXPECT_EQ(Column(id, "policyid"), std::to_string(w_.policy));

  auto got = Get(id);
  EXPECT_EQ(got.ID, id);
  EXPECT_EQ(got.Instance, 1u);
  EXPECT_EQ(got.ClTierID, w_.tier);
  EXPECT_EQ(got.StartTime, At("2021-03-04 10:00:00"));
  EXPECT_EQ(got.LastUpdateTime, At("2021-03-04 10:00:00"));
  EXPECT_TRUE(got.EndTime.IsZero());
  EXPECT_EQ(got.Status, "running");
  EXPECT_EQ(got.ErrorDetails, "details");
  EXPECT_EQ(got.TriggerSource, "schedule");
  EXPECT_EQ(got.StopSource, "none");
  EXPECT_EQ(got.FilesMigrated, 10u);
  EXPECT_EQ(got.DataSize, 1000u);
  EXPECT_EQ(got.FilesDeleted, 1u);
  EXPECT_EQ(got.DataSizeDeleted, 100u);
  EXPECT_EQ(got.EstimatedSpace, 5u);
  EXPECT_EQ(got.PolicyID, 0u);  // no reader fills it

  // A NULL end time reads as the zero time; NULL texts and counters (another
  // writer's row) read as empty and 0 instead of failing the lookup.
  Exec(
      "UPDATE policy_runhistory SET endtime = NULL, stopsource = NULL, filesdeleted = NULL, estimatedspace = NULL, "
      "estimateforrecall = NULL, instance = NULL WHERE id = " +
      std::to_string(id));
  got = Get(id);
  EXPECT_TRUE(got.EndTime.IsZero());
  EXPECT_EQ(got.StopSource, "");
  EXPECT_EQ(got.FilesDeleted, 0u);
  EXPECT_EQ(got.EstimatedSpace, 0u);
  EXPECT_EQ(got.Instance, 0u);
  EXPECT_EQ(got.Status, "running");

  // A value that does not fit its field is a read failure.
  Exec("UPDATE policy_runhistory SET estimateforrecall = -1 WHERE id = " + std::to_string(id));
  auto bad = S().FindByRunIDInRunHistory(id);
  EXPECT_TRUE(HasCode(bad.err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(bad.err), "Error occurred during query DB");

  // The table holds a single run, so id + 100 is unknown. That gets its own code, distinct from
  // the access failure of the unreadable row above, and the id appears only in the wrapped error.
  auto none = S().FindByRunIDInRunHistory(id + 100);
  EXPECT_TRUE(HasCode(none.err, teferr::ErrUnknownRunInfo));
  EXPECT_EQ(Message(none.err), "Queried run details not found in TEF");
  EXPECT_EQ(Wrapped(none.err), "No rows found with run ID: " + std::to_string(id + 100));

  auto count = S().GetCountInRHist();
  ASSERT_EQ(count.err, nullptr);
  EXPECT_EQ(count.value, 1);
  // The policy is found in use although Get returned PolicyID 0 for the same run: this check looks
  // at the stored policyid column, not at a record that was read back.
  auto used = S().CheckForPolicyIDInRHist(w_.policy);
  ASSERT_EQ(used.err, nullptr);
  EXPECT_TRUE(used.value);
  used = S().CheckForPolicyIDInRHist(w_.policy + 1);
  ASSERT_EQ(used.err, nullptr);
  EXPECT_FALSE(used.value);
}

TEST_F(RunHistoryDB, ARunOfAnUnknownTierIsRefusedWithNothingReturned) {
  auto r = S().AddToRunHistoryJournal(Run(w_.tier + 40, "running"));
  EXPECT_TRUE(HasCode(r.err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(r.err), "Error adding new run details to TEF, cloud-tier: " + std::to_string(w_.tier + 40));
  // On a refused insert the returned record is blank, not an echo of the input, and the empty
  // table shows that no partial row stayed behind.
  EXPECT_EQ(r.value.ID, 0u);
  EXPECT_EQ(r.value.Status, "");
  EXPECT_EQ(Count("policy_runhistory"), 0);
}

TEST_F(RunHistoryDB, RunningStoppedAndLastCompletedLookups) {
  auto running = S().FindRunningJobInRunHistory(w_.tier);
  EXPECT_TRUE(HasCode(running.err, teferr::ErrNoRunningJobs));
  EXPECT_EQ(Message(running.err), "No running jobs found for cloud tier");
  EXPECT_EQ(Wrapped(running.err), "No running jobs found for cloud tier ID: " + std::to_string(w_.tier));
  // A missing stopped run is reported with the same code as a missing running one, so only the
  // message tells the two apart.
  auto stopped = S().FindStoppedJobInRunHistory(w_.tier);
  EXPECT_TRUE(HasCode(stopped.err, teferr::ErrNoRunningJobs));
  EXPECT_EQ(Message(stopped.err), "No stopped jobs found for tier");

  // Both runs have the same tier and start time, so only the status can decide which one each
  // lookup returns.
  const auto r1 = Add(w_.tier, "running");
  const auto r2 = Add(w_.tier, "stopped");
  running = S().FindRunningJobInRunHistory(w_.tier);
  ASSERT_EQ(running.err, nullptr) << ErrText(running.err);
  EXPECT_EQ(running.value.ID, r1);
  EXPECT_EQ(running.value.StopSource, "none");
  EXPECT_EQ(running.value.EstimatedSpace, 0u);  // not selected by this lookup
  stopped = S().FindStoppedJobInRunHistory(w_.tier);
  ASSERT_EQ(stopped.err, nullptr);
  EXPECT_EQ(stopped.value.ID, r2);
  EXPECT_EQ(stopped.value.StartTime, At("2021-03-04 10:00:00"));

  // Unlike the two lookups above, having no completed run is not an error here. The answer is
  // success with ID 0, so a caller has to test the ID.
  auto last = S().FindLastCompletedJobInRunHistory(w_.tier);
  ASSERT_EQ(last.err, nullptr);
  EXPECT_EQ(last.value.ID, 0u);
  // Completed runs 104, 109 and 107 with no recall estimate: 109. A recall
  // estimate, or none recorded, does not count.
  AddWithID(104, w_.tier, "completed");
  // The ids go in out of order: 107 is inserted last but 109 is the highest. As all three share
  // one start time, the answer 109 shows that the id decides, not the time or the order of
  // insertion.
  AddWithID(109, w_.tier, "completed");
  AddWithID(107, w_.tier, "completed");
  AddWithID(120, w_.tier, "completed", "1");
  AddWithID(121, w_.tier, "completed", "NULL");
  AddWithID(122, w_.tier, "failed");
  last = S().FindLastCompletedJobInRunHistory(w_.tier);
  ASSERT_EQ(last.err, nullptr);
  EXPECT_EQ(last.value.ID, 109u);
  // The row is completed, yet the status comes back empty: this lookup does not fill it, so its
  // result must not be used as a full run record.
  EXPECT_EQ(last.value.Status, "");
  EXPECT_EQ(S().FindLastCompletedJobInRunHistory(w_.tier + 1).value.ID, 0u);
}

TEST_F(RunHistoryDB, PagesForwardAndBackOverEveryTierOrOne) {
  // The second tier owns only run 6, so pages over all tiers cross from one tier to the other
  // while pages of one tier must leave the other out.
  auto other = AddTier(TierRow(w_.agent, "vol-2", w_.account, w_.policy));
  for (uint64_t id = 1; id <= 5; ++id) AddWithID(id, w_.tier, "completed");
  AddWithID(6, other, "completed");
  // One page request and its expected answer. Tier 0 means every tier. The start id is itself
  // excluded, and start 0 means from the beginning in either direction: the lowest id when
  // ascending, the highest when descending.
  struct Case {
    uint32_t tier;
    uint64_t start;
    bool asc;
    uint16_t count;
    std::vector<uint64_t> ids;
    bool last;
  };
  // Going up from 4 with count 2 gives 5 and 6, a full page that is still the last, so a full page
  // does not prove that more follow. Count 0 returns no runs but still answers whether any lie
  // beyond the start: yes after 0, no after 6. 65535 is the largest 16-bit count, where adding one
  // for a look-ahead row in 16 bits would wrap to 0.
  const Case cases[] = {
      {0, 0, true, 2, {1, 2}, false},
      {0, 4, true, 2, {5, 6}, true},
      {0, 3, false, 2, {2, 1}, true},
      {0, 0, false, 3, {6, 5, 4}, false},
      {0, 0, true, 0, {}, false},
      {0, 6, true, 0, {}, true},
      {w_.tier, 4, true, 2, {5}, true},
      {w_.tier, 0, false, 5, {5, 4, 3, 2, 1}, true},
      {other, 0, true, 10, {6}, true},
      {w_.tier + 50, 0, true, 10, {}, true},
      {0, 0, true, 65535, {1, 2, 3, 4, 5, 6}, true},
  };
  for (const auto& c : cases) {
    auto page = S().GetPartlyFromRunHistory(c.tier, c.start, c.asc, c.count);
    ASSERT_EQ(page.err, nullptr) << ErrText(page.err);
    EXPECT_EQ(Ids(page.Runs), c.ids) << c.tier << "/" << c.start << "/" << c.asc << "/" << c.count;
    EXPECT_EQ(page.LastPage, c.last) << c.tier << "/" << c.start << "/" << c.asc << "/" << c.count;
  }
  auto page = S().GetPartlyFromRunHistory(w_.tier, 0, true, 1);
  // Asserted before indexing, since Runs[0] on an empty page would be undefined behaviour.
  ASSERT_EQ(page.Runs.size(), 1u);
  EXPECT_EQ(page.Runs[0].ClTierID, w_.tier);
  EXPECT_EQ(page.Runs[0].Status, "completed");
  EXPECT_EQ(page.Runs[0].StartTime, At("2021-01-01 00:00:00"));

  // Closing the store makes every later store call in this test fail, so this step has to come
  // after all the paging checks.
  S().Fini();
  page = S().GetPartlyFromRunHistory(0, 0, true, 2);
  EXPECT_TRUE(HasCode(page.err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(page.err), "Error accessing run history table in TEF, cloud tier ID: 0");
  EXPECT_TRUE(page.Runs.empty());
}

TEST_F(RunHistoryDB, TierListsFollowEachTiersLatestRun) {
  // Agent A: tier a1 newest running, a2 newest stopped, a3 stopped then
  // completed. Agent B: tier b1 newest stopped.
  const auto a1 = w_.tier;
  const auto a2 = AddTier(TierRow(w_.agent, "vol-a2", w_.account, w_.policy));
  const auto a3 = AddTier(TierRow(w_.agent, "vol-a3", w_.account, w_.policy));
  const auto agentB = AddAgent("agent-b");
  const auto b1 = AddTier(TierRow(agentB, "vol-b1", w_.account, w_.policy));
  // The order of these calls matters: the runs share one start time, so the later insert with the
  // higher id is the latest run of its tier.
  Add(a1, "completed");
  const auto runA1 = Add(a1, "running");
  const auto runA2 = Add(a2, "stopped");
  Add(a3, "stopped");
  Add(a3, "completed");
  const auto runB1 = Add(b1, "stopped");
  // Runs are created with instance 1, so a 4 in the answer can only have come from this row.
  Exec("UPDATE policy_runhistory SET instance = 4 WHERE id = " + std::to_string(runB1));

  auto forA = S().GetCloudTiersListForAgentWithStatus("agent-" + w_.agent, {"running", "stopped"});
  ASSERT_EQ(forA.err, nullptr) << ErrText(forA.err);
  // Collected in a set, so the check does not depend on the order in which tiers are returned.
  // Tier a3 must be absent: it has a stopped run, but its latest one is completed.
  std::set<std::pair<uint64_t, uint32_t>> got;
  for (const auto& p : forA.value) got.emplace(p.RunID, p.TierID);
  EXPECT_EQ(got, (std::set<std::pair<uint64_t, uint32_t>>{{runA1, a1}, {runA2, a2}}));

  auto stoppedEverywhere = S().GetCloudTiersListWithStatus({"stopped"});
  ASSERT_EQ(stoppedEverywhere.err, nullptr) << ErrText(stoppedEverywhere.err);
  std::map<uint32_t, calmsg::TierInfoWithLatestRunDetailT> byTier;
  for (const auto& t : stoppedEverywhere.value) byTier[t.TierID] = t;
  // Two tiers, a2 and b1, are latest-stopped across both agents. Again a3 does not count, because
  // the status is matched against the latest run and not against older ones.
  ASSERT_EQ(byTier.size(), 2u);
  // Checked first because operator[] on a map would insert a blank entry for a missing tier and
  // hide its absence.
  ASSERT_EQ(byTier.count(b1), 1u);
  EXPECT_EQ(byTier[b1].AgentName, "agent-agent-b");
  EXPECT_EQ(byTier[b1].RunInfo.ID, runB1);
  EXPECT_EQ(byTier[b1].RunInfo.Instance, 4u);
  EXPECT_EQ(byTier[b1].RunInfo.Status, "stopped");
  EXPECT_EQ(byTier.count(a2), 1u);

  // A status that no latest run has gives an empty list and success, in contrast to the empty
  // status list below.
  auto none = S().GetCloudTiersListWithStatus({"failed"});
  ASSERT_EQ(none.err, nullptr);
  EXPECT_TRUE(none.value.empty());

  // No status: the statement is incomplete and the database refuses it.
  for (auto err : {S().GetCloudTiersListWithStatus({}).err,
                   S().GetCloudTiersListForAgentWithStatus("agent-" + w_.agent, {}).err}) {
    EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
    // Both calls give the same message, which speaks of an agent even for the call that covers all
    // agents.
    EXPECT_EQ(Message(err), "Error occurred during query DB for cloud tier list for agent with specific status");
  }
}

TEST_F(RunHistoryDB, SourceAndTargetOfARunAndMigratedFilesOfATier) {
  const auto run = Add(w_.tier, "completed");
  auto st = S().GetSourceAndTargetDetails(run);
  ASSERT_EQ(st.err, nullptr) << ErrText(st.err);
  EXPECT_EQ(st.TierID, w_.tier);
  EXPECT_EQ(st.CloudAccountID, w_.account);
  EXPECT_EQ(st.Bucket, "bucket-vol-w");
  EXPECT_TRUE(st.Encryption);
  // No WHERE is needed, as only one tier exists at this point. The run is untouched, so the
  // changed answer shows that encryption is read from the tier at query time and not kept with the
  // run.
  Exec("UPDATE policy_tiers SET encryption = 0");
  EXPECT_FALSE(S().GetSourceAndTargetDetails(run).Encryption);

  st = S().GetSourceAndTargetDetails(run + 7);
  EXPECT_TRUE(HasCode(st.err, teferr::ErrUnknownRunInfo));
  EXPECT_EQ(Message(st.err),
            "No rows found with runid: " + std::to_string(run + 7) + " while querying for source and target");
  // The details stay at their zero values when the run is unknown, so the error is the only sign
  // of it; a tier id of 0 is not a real tier.
  EXPECT_EQ(st.TierID, 0u);
  EXPECT_EQ(st.Bucket, "");

  auto other = AddTier(TierRow(w_.agent, "vol-2", w_.account, w_.policy));
  // A tier without any runs answers false with no error.
  auto migrated = S().IsRunHistoryExistsForTierAndFilesMigrated(other);
  ASSERT_EQ(migrated.err, nullptr);
  EXPECT_FALSE(migrated.value);
  AddWithID(50, other, "completed");
  Exec("UPDATE policy_runhistory SET filesmigrated = 0 WHERE id = 50");
  AddWithID(51, other, "running");  // filesmigrated NULL
  // The tier now has two runs, one with 0 migrated files and one with NULL. Neither counts as
  // having migrated anything.
  migrated = S().IsRunHistoryExistsForTierAndFilesMigrated(other);
  ASSERT_EQ(migrated.err, nullptr);
  EXPECT_FALSE(migrated.value);
  // Any run with migrated files answers yes, not only the newest.
  Exec("UPDATE policy_runhistory SET filesmigrated = 3 WHERE id = 50");
  migrated = S().IsRunHistoryExistsForTierAndFilesMigrated(other);
  ASSERT_EQ(migrated.err, nullptr);
  EXPECT_TRUE(migrated.value);
}

TEST_F(RunHistoryDB, ATiersRunsGoOnlyWhenTheCallerCommits) {
  Add(w_.tier, "completed");
  Add(w_.tier, "running");
  const auto other = AddTier(TierRow(w_.agent, "vol-2", w_.account, w_.policy));
  // A run of another tier, which must survive the delete and so shows that the delete is limited
  // to the tier it is given.
  Add(other, "running");
  // The delete itself succeeds, but the store leaves the outcome to the caller's transaction, so
  // after the rollback all three runs are back.
  InTransaction(S(), Outcome::Rollback, [&](db::Tx& tx) { return S().DeletefromRunHistoryForTierIDwithTx(tx, w_.tier); });
  EXPECT_EQ(Count("policy_runhistory"), 3);
  InTransaction(S(), Outcome::Commit, [&](db::Tx& tx) {
    // Each later step runs only if the ones before it succeeded, and the first error is what the
    // lambda returns. Runs go before their tier because they refer to it.
    error e = S().DeletefromRunHistoryForTierIDwithTx(tx, w_.tier);
    if (!e) e = S().DeletefromRunHistoryForTierIDwithTx(tx, w_.tier + 90);  // none is no failure
    // The tier row can go in the same transaction once its runs are gone.
    if (!e) e = S().DeleteFromTiersWithTx(tx, w_.tier);
    return e;
  });
  EXPECT_EQ(Count("policy_runhistory"), 1);
  EXPECT_EQ(Count("policy_tiers", "id = " + std::to_string(w_.tier)), 0);
}

TEST_F(RunHistoryDB, ChangesWriteOnlyTheirFields) {
  const auto id = Add(w_.tier, "running");
  // Moves the instance off its starting value, so that a delta of 1 must give 3. A result of 1 or
  // 2 would mean the delta was stored as the value or was lost.
  Exec("UPDATE policy_runhistory SET instance = 2 WHERE id = " + std::to_string(id));

  calmsg::ModifyRunInfoRequestT req;
  // The flags choose which fields are written, and a delta without its flag has no effect. Here
  // files migrated goes from 10 to 15 while the unflagged data size stays at 1000.
  req.InstanceChangeRequired = req.MigratedFileCountChangeRequired = true;
  req.InstanceDelta = 1;
  req.MigratedFileCountDelta = 5;
  ASSERT_EQ(S().ModifyInRunHistory(id, req), nullptr);
  auto got = Get(id);
  EXPECT_EQ(got.Instance, 3u);
  EXPECT_EQ(got.FilesMigrated, 15u);
  EXPECT_EQ(got.DataSize, 1000u);
  EXPECT_EQ(got.Status, "running");

  // Nothing flagged, or a run that does not exist: nothing changes, no error.
  EXPECT_EQ(S().ModifyInRunHistory(id, calmsg::ModifyRunInfoRequestT{}), nullptr);
  // The request still has its flags set, so it is the missing run alone that makes this a no-op.
  // Callers get no sign that the id matched nothing.
  EXPECT_EQ(S().ModifyInRunHistory(id + 500, req), nullptr);
  EXPECT_EQ(S().UpdateJobStatusInRunHistory(id + 500, "stopped", "", Time::Now(), ""), nullptr);
  EXPECT_EQ(Get(id).Instance, 3u);

  // Still running: the end time stays; an empty stop source leaves it.
  const std::string noEnd = Column(id, "endtime");  // the zero time the insert wrote
  ASSERT_EQ(S().UpdateJobStatusInRunHistory(id, "running", "", At("2021-05-01 08:00:00"), ""), nullptr);
  EXPECT_EQ(Column(id, "endtime"), noEnd);
  EXPECT_EQ(Column(id, "lastupdatedtime"), "2021-05-01 08:00:00");
  // The error details are overwritten even with an empty text, unlike the stop source, where empty
  // means leave it alone.
  EXPECT_EQ(Column(id, "errordetails"), "");
  EXPECT_EQ(Column(id, "stopsource"), "none");
  // This status counts as not ended, just like running, so the end time is left as the insert
  // wrote it.
  ASSERT_EQ(S().UpdateJobStatusInRunHistory(id, "Yet to Start", "waiting", At("2021-05-01 08:30:00"), ""), nullptr);
  EXPECT_EQ(Column(id, "endtime"), noEnd);
  // A status that ends the run writes the one given time to both the end time and the last update
  // time.
  ASSERT_EQ(S().UpdateJobStatusInRunHistory(id, "stopped", "by user", At("2021-05-01 09:00:00"), "user"), nullptr);
  got = Get(id);
  EXPECT_EQ(got.Status, "stopped");
  EXPECT_EQ(got.ErrorDetails, "by user");
  EXPECT_EQ(got.StopSource, "user");
  EXPECT_EQ(got.EndTime, At("2021-05-01 09:00:00"));
  EXPECT_EQ(got.LastUpdateTime, At("2021-05-01 09:00:00"));

  // A failure is recorded at whole seconds and does not end the run.
  const auto f = Add(w_.tier, "running");
  ASSERT_EQ(S().UpdateJobFailureInRunHistory(f, "failed", "disk full", At("2021-05-02 10:00:00.900")), nullptr);
  EXPECT_EQ(Column(f, "lastupdatedtime"), "2021-05-02 10:00:00");
  EXPECT_EQ(Column(f, "endtime"), noEnd);
  EXPECT_EQ(Column(f, "errordetails"), "disk full");

  // Completing with no estimate leaves the estimate columns.
  const auto c = Add(w_.tier, "running");
  ASSERT_EQ(S().CompleteJobInRunHistory(c, At("2021-05-03 11:00:00"), 0, 0), nullptr);
  EXPECT_EQ(Column(c, "status"), "completed");
  EXPECT_EQ(Column(c, "endtime"), "2021-05-03 11:00:00");
  EXPECT_EQ(Column(c, "lastupdatedtime"), "2021-05-03 11:00:00");
  EXPECT_EQ(Column(c, "estimatedspace"), "5");
  EXPECT_EQ(Column(c, "estimateforrecall"), "0");
  // Completing a run that is already completed is accepted and moves its times. With an estimate
  // given, both estimate columns are written as well.
  ASSERT_EQ(S().CompleteJobInRunHistory(c, At("2021-05-03 12:00:00"), 77, 1), nullptr);
  EXPECT_EQ(Column(c, "estimatedspace"), "77");
  EXPECT_EQ(Column(c, "estimateforrecall"), "1");

  // Counters: migrated or deleted, 0 leaves the counter and writes only the
  // change time.
  Exec("UPDATE policy_runhistory SET lastupdatedtime = '2000-01-01' WHERE id = " + std::to_string(c));
  // The last argument picks the pair of counters: true for migrated, false for deleted. The change
  // time was set back to 2000 first, so that a write of that column alone can be seen.
  ASSERT_EQ(S().UpdateFileCountDataSizeInRunHistory(c, 0, 0, true), nullptr);
  EXPECT_NE(Column(c, "lastupdatedtime"), "2000-01-01 00:00:00");
  EXPECT_EQ(Column(c, "filesmigrated"), "10");
  // Each delta is judged by itself. Two deleted files take the count from 1 to 3 while size delta
  // 0 keeps 100; then size delta 50 takes the migrated size from 1000 to 1050 while the file count
  // stays at 10.
  ASSERT_EQ(S().UpdateFileCountDataSizeInRunHistory(c, 2, 0, false), nullptr);
  ASSERT_EQ(S().UpdateFileCountDataSizeInRunHistory(c, 0, 50, true), nullptr);
  EXPECT_EQ(Column(c, "filesdeleted"), "3");
  EXPECT_EQ(Column(c, "datasizedeleted"), "100");
  EXPECT_EQ(Column(c, "datasize"), "1050");
  // A counter that holds NULL stays NULL; the run still reads.
  Exec("UPDATE policy_runhistory SET filesdeleted = NULL WHERE id = " + std::to_string(c));
  // In SQL, NULL plus 4 is NULL, so the delta leaves no trace and the call still succeeds. Through
  // the store the counter then reads as 0.
  ASSERT_EQ(S().UpdateFileCountDataSizeInRunHistory(c, 4, 0, false), nullptr);
  EXPECT_EQ(Column(c, "filesdeleted"), "NULL");
  EXPECT_EQ(Get(c).FilesDeleted, 0u);

  ASSERT_EQ(S().IncrementInstanceInRunHistory(c), nullptr);
  EXPECT_EQ(Column(c, "instance"), "2");
}

TEST_F(RunHistoryDB, AChangeInACallersTransactionFollowsItsOutcome) {
  const auto id = Add(w_.tier, "running");
  calmsg::ModifyRunInfoRequestT req;
  req.StopSourceChangeRequired = true;
  req.StopSource = "admin";
  req.EstimatedSpaceChangeRequired = req.EstimateForRecallChangeRequired = true;
  req.EstimatedSpace = 9;
  req.EstimateForRecall = 1;
  // One request serves both transactions, so the outcome is the only difference between them. The
  // lambda holds references and must not outlive this test.
  auto modify = [&](db::Tx& tx) { return S().ModifyInRunHistorywithTx(tx, id, req); };
  InTransaction(S(), Outcome::Rollback, modify);
  EXPECT_EQ(Column(id, "stopsource"), "none");
  InTransaction(S(), Outcome::Commit, modify);
  auto got = Get(id);
  EXPECT_EQ(got.StopSource, "admin");
  EXPECT_EQ(got.EstimatedSpace, 9u);
  EXPECT_EQ(got.EstimateForRecall, 1u);
}

TEST_F(RunHistoryDB, AFailedChangeLeavesTheRunAsItWas) {
  const auto id = Add(w_.tier, "running");
  // The trigger rejects every update of this one run from inside the database, while inserts and
  // reads still work. That makes a change fail on a healthy connection, which closing the store
  // could not do.
  Exec("CREATE TRIGGER fail_run BEFORE UPDATE ON policy_runhistory FOR EACH ROW BEGIN IF OLD.id = " +
       std::to_string(id) + " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected'; END IF; END");
  // Has to exist before the failing call, as the log line is written during it.
  testlog::LogCapture logs;
  auto err = S().UpdateFileCountDataSizeInRunHistory(id, 3, 30, true);
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
  // The failure is spread over three places: the message names only the run, the wrapped error
  // keeps the database's own text, and the log has the deltas that were lost.
  EXPECT_EQ(Message(err), "Error updating run history table in TEF, runID: " + std::to_string(id));
  EXPECT_NE(Wrapped(err).find("injected"), std::string::npos);
  EXPECT_NE(logs.All().find("Error updating filecount: 3 or datasize: 30 for runID: " + std::to_string(id)),
            std::string::npos);
  err = S().CompleteJobInRunHistory(id, Time::Now(), 0, 0);
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
  // Read back after both failed calls: neither the counters nor the status were changed in part.
  auto got = Get(id);
  EXPECT_EQ(got.FilesMigrated, 10u);
  EXPECT_EQ(got.Status, "running");
}

TEST_F(RunHistoryDB, SixteenConcurrentCounterUpdatesLoseNothing) {
  const auto id = Add(w_.tier, "running");
  constexpr int kThreads = 16;
  constexpr int kEach = 8;
  // Failures are counted in the threads and asserted once after the join, so a failed call does
  // not stop the other updates.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // Everything else is by reference, which holds only because all threads are joined before
    // these locals go away.
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        // Each thread adds a different size, 1 to 16, to the same row. A read followed by a
        // separate write would let two threads start from one old value and lose a delta, leaving
        // a total too low.
        if (S().UpdateFileCountDataSizeInRunHistory(id, 1, static_cast<uint64_t>(i + 1), true)) failures++;
        if (S().UpdateFileCountDataSizeInRunHistory(id, 2, 10, false)) failures++;
        if (S().IncrementInstanceInRunHistory(id)) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto got = Get(id);
  // With 16 threads of 8 rounds, files migrated is 10 + 128 = 138. The size is 1000 + 8 * 136 =
  // 2088, where 136 is the sum of 1 to 16. Deleted files come to 257, their size to 1380 and the
  // instance to 129.
  EXPECT_EQ(got.FilesMigrated, 10u + kThreads * kEach);
  EXPECT_EQ(got.DataSize, 1000u + kEach * (kThreads * (kThreads + 1) / 2));
  EXPECT_EQ(got.FilesDeleted, 1u + 2u * kThreads * kEach);
  EXPECT_EQ(got.DataSizeDeleted, 100u + 10u * kThreads * kEach);
  EXPECT_EQ(got.Instance, 1u + kThreads * kEach);
}

TEST_F(RunHistoryDB, FailAllMarksOnlyRunningRuns) {
  {
    // This capture has its own scope, so it ends before the second one starts. With no running
    // runs the call succeeds and does not log the success line.
    testlog::LogCapture logs;
    ASSERT_EQ(S().FailAllRunningJobsInRunHistory(), nullptr);
    EXPECT_EQ(logs.All().find("Run history successfully updated"), std::string::npos);
  }
  std::vector<uint64_t> running{Add(w_.tier, "running"), Add(w_.tier, "running"), Add(w_.tier, "running")};
  const auto stopped = Add(w_.tier, "stopped");
  const auto completed = Add(w_.tier, "completed");
  testlog::LogCapture logs;
  ASSERT_EQ(S().FailAllRunningJobsInRunHistory(), nullptr);
  // The log holds its inner quotes escaped with a backslash, so the literal must match both the
  // backslash and the quote. The number counts the runs changed, 3 of the 5 in the table.
  EXPECT_NE(logs.All().find("Run history successfully updated with job-status from \\\"running\\\" to \\\"failed\\\" "
                             "for 3 jobs"),
            std::string::npos)
      << logs.All();
  for (auto id : running) {
    auto got = Get(id);
    EXPECT_EQ(got.Status, "failed");
    // The fixed text replaces the details each run had. The end time stays zero, as with a failure
    // recorded for a single run.
    EXPECT_EQ(got.ErrorDetails, "Failed due to TEF crash/stop");
    EXPECT_TRUE(got.EndTime.IsZero());
  }
  // Runs in other states keep their status, and the completed one keeps its own details too.
  EXPECT_EQ(Get(stopped).Status, "stopped");
  EXPECT_EQ(Get(completed).Status, "completed");
  EXPECT_EQ(Get(completed).ErrorDetails, "details");
}

TEST_F(RunHistoryDB, AClosedStoreAnswersAccessFailed) {
  // Recorded while the store is open, so that the last check can look for a run known to exist.
  const auto id = Add(w_.tier, "running");
  S().Fini();
  // Reads, an insert, an update, the bulk change and a list are each tried, and all answer with
  // the same code instead of crashing or reporting the run as unknown.
  EXPECT_TRUE(HasCode(S().FindByRunIDInRunHistory(id).err, teferr::ErrDBAccessFailed));
  EXPECT_TRUE(HasCode(S().AddToRunHistoryJournal(Run(w_.tier, "running")).err, teferr::ErrDBAccessFailed));
  EXPECT_TRUE(HasCode(S().IncrementInstanceInRunHistory(id), teferr::ErrDBAccessFailed));
  EXPECT_TRUE(HasCode(S().FailAllRunningJobsInRunHistory(), teferr::ErrDBAccessFailed));
  EXPECT_TRUE(HasCode(S().GetCloudTiersListWithStatus({"running"}).err, teferr::ErrDBAccessFailed));
  // Init after Fini opens the same store object again, and the run is still there: closing ends
  // the access, not the data.
  ASSERT_EQ(S().Init(), nullptr);
  EXPECT_EQ(S().FindByRunIDInRunHistory(id).err, nullptr);
}

}  // namespace
}  // namespace tef::sqltest
