// Tier change requests and the tier views on the stack's MariaDB: only the
// flagged values are written, in a caller's transaction or on their own;
// the views show each tier with the names of its agent, account and policy,
// and the status view each tier with its newest run.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "journal_fixture.h"
#include "sqlstore/tefsql/guard.h"

namespace tef::sqltest {
namespace {

// Drives the store's tier changes and view reads against a live database and compares the results
// with rows read back through the store or by raw SQL. The first fixture's tests send change
// requests in which a value counts when its flag is set, alone or inside a transaction the test
// opens. The second fixture's tests build tiers through the store and then patch them with SQL,
// which gives them chosen creation times and NULL columns that the reads must cope with. Failures
// are checked by error code, then often by message and wrapped cause, because different causes
// share a code.
Time At(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  return Time::FromCivil(CivilTime{y, mo, d, h, mi, s, 0}).value;
}

// Gives each test one complete tier with its agent, account and policy in `w_`; tests that need
// more rows add them on top.
class TierChangesDB : public JournalDB {
 protected:
  void SetUp() override {
    JournalDB::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // asked for here. Without this line MakeWorld would run with no usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    w_ = MakeWorld();
  }
  // Reads the column as text, so it can be compared with a literal without any time conversion. It
  // uses EXPECT because ASSERT needs a function returning void; after a failed read the caller's
  // own comparison still runs.
  std::string ModifyTime(uint32_t tier) {
    std::string t;
    EXPECT_EQ(Raw().QueryRow("SELECT CAST(modifytime AS CHAR) FROM policy_tiers WHERE id = ?", tier).Scan(t), nullptr);
    return t;
  }
  World w_;
};

TEST_F(TierChangesDB, OnlyFlaggedValuesAreWritten) {
  // Taken before any change, so that the columns outside the request can be compared with it
  // afterwards.
  auto before = S().FindByIDInTiersJournal(w_.tier).value;
  // The new account and policy must be real rows: the foreign keys refuse an unknown id, as the
  // account 999 further down shows.
  auto otherAccount = AddAccount("other");
  auto otherPolicy = AddPolicy("other");

  calmsg::ModifyTierRequestT r;
  // Set without its flag, so this text must not reach the row; the comparison with `before` below
  // would catch it.
  r.SecondaryVolume = "not flagged";
  r.CloudAccountID = otherAccount;
  r.CloudAccountChangeRequired = true;
  r.PolicyID = otherPolicy;
  r.PolicyChangeRequired = true;
  r.Active = 0;  // a flagged zero is written
  r.ActiveChangeRequired = true;
  r.Schedule = "";  // so is a flagged empty text
  r.ScheduleChangeRequired = true;
  r.IsRecall = 1;
  r.IsRecallChangeRequired = true;
  r.Epoch = "e-9";
  r.EpochChangeRequired = true;
  ASSERT_EQ(S().ModifyInTiersJournal(w_.tier, r), nullptr);

  auto after = S().FindByIDInTiersJournal(w_.tier).value;
  EXPECT_EQ(after.CloudAccountID, otherAccount);
  EXPECT_EQ(after.PolicyID, otherPolicy);
  EXPECT_EQ(after.Active, 0);
  EXPECT_EQ(after.Schedule, "");
  EXPECT_EQ(after.IsRecall, 1);
  EXPECT_EQ(after.Epoch, "e-9");
  // The rest as it was.
  EXPECT_EQ(after.SecondaryVolume, before.SecondaryVolume);
  EXPECT_EQ(after.BucketName, before.BucketName);
  EXPECT_EQ(after.Region, before.Region);
  EXPECT_EQ(after.Encryption, before.Encryption);
  EXPECT_EQ(after.NextRun, before.NextRun);
  EXPECT_EQ(after.ShadowVolume, before.ShadowVolume);

  // Nothing flagged: nothing is sent, whatever the id.
  EXPECT_EQ(S().ModifyInTiersJournal(999, calmsg::ModifyTierRequestT{}), nullptr);

  // This time a value is flagged for the same unknown id 999, so the call can no longer end early
  // and has to report the missing tier.
  calmsg::ModifyTierRequestT region;
  region.Region = "r2";
  region.RegionNameChangeRequired = true;
  auto err = S().ModifyInTiersJournal(999, region);
  EXPECT_TRUE(HasCode(err, teferr::ErrUnknownClTier));
  EXPECT_EQ(Message(err), "Requested tier not found in KEL, tier ID: 999");
  // A missing tier is the store's own finding, not a database error, so nothing is wrapped.
  EXPECT_EQ(Wrapped(err), "");

  // The last change again: MariaDB counts no changed row.
  err = S().ModifyInTiersJournal(w_.tier, r);
  // A changed-row count of zero fits both a missing tier and one that already holds these values.
  // The tier exists here, so the code must differ from the unknown-tier code that id 999 got
  // above.
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(err), "Error updating tier in KEL, ID: " + std::to_string(w_.tier));
  EXPECT_EQ(Wrapped(err), "No rows effected");

  // A value the keys refuse.
  calmsg::ModifyTierRequestT badAccount;
  badAccount.CloudAccountID = 999;
  badAccount.CloudAccountChangeRequired = true;
  err = S().ModifyInTiersJournal(w_.tier, badAccount);
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
  // rfind with position 0 returns 0 just when the message starts with this prefix. The text after
  // it comes from the database and is left unpinned.
  EXPECT_EQ(Message(err).rfind("Error updating tier in KEL, tier ID " + std::to_string(w_.tier) + " with error ", 0),
            0u);
  EXPECT_NE(Wrapped(err).find("foreign key"), std::string::npos);
  // The refused update leaves the account written by the first change in place.
  EXPECT_EQ(S().FindByIDInTiersJournal(w_.tier).value.CloudAccountID, otherAccount);
}

TEST_F(TierChangesDB, RunTimesAloneKeepTheModificationTime) {
  // A fixed date in the past makes an automatic touch of the column visible, since the current
  // time cannot equal it.
  Exec("UPDATE policy_tiers SET modifytime = '2020-01-01 00:00:00'");
  calmsg::ModifyTierRequestT run;
  run.NextRun = At(2030, 6, 7, 8, 9, 10);
  run.NextRunChangeRequired = true;
  run.NextStopRun = At(2030, 6, 7, 9, 0, 0);
  run.NextStopRunChangeRequired = true;
  ASSERT_EQ(S().ModifyInTiersJournal(w_.tier, run), nullptr);
  EXPECT_EQ(ModifyTime(w_.tier), "2020-01-01 00:00:00");
  std::string stored;
  // There is no WHERE clause, so this relies on the fixture's tier being the sole row in the
  // table.
  ASSERT_EQ(Raw().QueryRow("SELECT CAST(nextrun AS CHAR) FROM policy_tiers").Scan(stored), nullptr);
  EXPECT_EQ(stored, "2030-06-07 08:09:10");  // the UTC wall clock
  auto t = S().FindByIDInTiersJournal(w_.tier).value;
  EXPECT_EQ(t.NextRun, run.NextRun);
  EXPECT_EQ(t.NextStopRun, run.NextStopRun);

  // With a setting the row counts as changed.
  run.NextRun = At(2030, 6, 8, 0, 0, 0);
  // The request is reused: the stop time stays in the object but is no longer flagged, while the
  // flag of NextRun is still set from above. The update therefore mixes a run time with a setting.
  run.NextStopRunChangeRequired = false;
  run.Schedule = "weekly";
  run.ScheduleChangeRequired = true;
  ASSERT_EQ(S().ModifyInTiersJournal(w_.tier, run), nullptr);
  // The new value depends on when the test runs, so it can only be checked for having moved.
  EXPECT_NE(ModifyTime(w_.tier), "2020-01-01 00:00:00");
}

TEST_F(TierChangesDB, ChangesInACallersTransactionGoWithIt) {
  calmsg::ModifyTierRequestT shadow;
  shadow.ShadowVolume = "sv";
  shadow.ShadowVolumeChangeRequired = true;
  {
    // The block ends the transaction object's life before the row is read again through the store.
    auto tx = S().Begin();
    ASSERT_EQ(tx.err, nullptr);
    ASSERT_EQ(S().ModifyInTiersWithTx(tx.value, w_.tier, shadow), nullptr);
    ASSERT_EQ(tx.value.Rollback(), nullptr);
  }
  EXPECT_EQ(S().FindByIDInTiersJournal(w_.tier).value.ShadowVolume, "");

  // A later statement of the caller fails: its guard takes the change back.
  auto second = AddTier(TierRow(w_.agent, "vol-2", w_.account, w_.policy));
  // The trigger raises an error for the second tier's id alone, so the first update in the
  // transaction succeeds and the next one fails. It is created before Begin, because DDL commits
  // an open transaction implicitly in MariaDB.
  Exec("CREATE TRIGGER fail_tier BEFORE UPDATE ON policy_tiers FOR EACH ROW BEGIN IF OLD.id = " +
       std::to_string(second) + " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected'; END IF; END");
  {
    auto tx = S().Begin();
    ASSERT_EQ(tx.err, nullptr);
    error err;
    // The guard is built while `err` is still null and decides at the end of the scope by what
    // `err` holds then. So `err` must be declared first, to outlive the guard, and each result
    // must be assigned to this same variable.
    tefsql::TxGuard guard(tx.value, err);
    err = S().ModifyInTiersWithTx(tx.value, w_.tier, shadow);
    ASSERT_EQ(err, nullptr);
    err = S().ModifyInTiersWithTx(tx.value, second, shadow);
    EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed)) << ErrText(err);
    EXPECT_NE(Wrapped(err).find("injected"), std::string::npos);
  }
  // The first update had succeeded by itself; its absence shows that the guard rolled back the
  // whole transaction.
  EXPECT_EQ(S().FindByIDInTiersJournal(w_.tier).value.ShadowVolume, "");
  Exec("DROP TRIGGER fail_tier");

  // After no changed row the tier is looked up in the caller's transaction:
  // its own new tier is found, its own deleted one is not.
  {
    auto tx = S().Begin();
    ASSERT_EQ(tx.err, nullptr);
    auto row = TierRow(w_.agent, "vol-3", w_.account, w_.policy);
    auto added = S().AddToTiersWithTx(tx.value, row);
    ASSERT_EQ(added.err, nullptr);
    calmsg::ModifyTierRequestT same;
    // This is the bucket name the tier was just added with, so the update changes no row and the
    // lookup has to decide. A lookup outside this transaction could not see the uncommitted tier
    // and would call it unknown.
    same.BucketName = row.BucketName;
    same.BucketNameChangeRequired = true;
    auto err = S().ModifyInTiersWithTx(tx.value, added.value.ID, same);
    EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed)) << ErrText(err);
    EXPECT_EQ(Wrapped(err), "No rows effected");

    // The reverse case: the delete is uncommitted, so another connection would still see the tier
    // and the error would be the "No rows effected" one.
    ASSERT_EQ(S().DeleteFromTiersWithTx(tx.value, second), nullptr);
    err = S().ModifyInTiersWithTx(tx.value, second, shadow);
    EXPECT_TRUE(HasCode(err, teferr::ErrUnknownClTier)) << ErrText(err);
    EXPECT_EQ(Message(err), "Requested tier not found in KEL, tier ID: " + std::to_string(second));

    // The two failed calls above have not ended the transaction; it still takes this change and
    // commits it together with the insert and the delete.
    ASSERT_EQ(S().ModifyInTiersWithTx(tx.value, w_.tier, shadow), nullptr);
    ASSERT_EQ(tx.value.Commit(), nullptr);
  }
  EXPECT_EQ(S().FindByIDInTiersJournal(w_.tier).value.ShadowVolume, "sv");
  // The fixture's tier, "vol-2" and "vol-3" make three, less the deleted "vol-2".
  EXPECT_EQ(Count("policy_tiers"), 2);
}

// Prepares an agent, a policy and an account but no tier, so that a test can start from empty
// views and choose its own tiers.
class TierViewsDB : public JournalDB {
 protected:
  // A tier whose shadow volume is set afterwards (NULL when `shadow` is
  // "NULL"), created at `created`.
  uint32_t Tier(const std::string& volume, const std::string& shadow, const std::string& created) {
    auto row = TierRow(agent_, volume, account_, policy_);
    // A recall tier, so that the view's IsRecall is checked against 1 and not against a zero that
    // an unread member could also show.
    row.IsRecall = 1;
    auto id = AddTier(row);
    // Written by SQL, past the store, to allow a NULL and a chosen creation time. The word NULL
    // goes in unquoted and any other text as a quoted literal, so an empty `shadow` stores an
    // empty string, which the filtered lists treat differently from NULL.
    Exec("UPDATE policy_tiers SET shadowvolume = " + (shadow == "NULL" ? shadow : "'" + shadow + "'") +
         ", createtime = '" + created + "' WHERE id = " + std::to_string(id));
    return id;
  }
  void SetUp() override {
    JournalDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    agent_ = AddAgent("ag-1", "h");
    policy_ = AddPolicy("gold");
    account_ = AddAccount("acct");
  }
  std::string agent_;
  uint32_t policy_ = 0;
  uint32_t account_ = 0;
};

TEST_F(TierViewsDB, ATierIsReadWithTheNamesOfItsAgentAccountAndPolicy) {
  auto id = Tier("vol1", "sv1", "2021-01-01 00:00:00");
  // Both lookups must give the same tier, so one set of checks runs over the two results.
  for (auto got : {S().FindByIDInTiersView(id), S().FindByTierNameInTiersView("agent-ag-1", "vol1")}) {
    ASSERT_EQ(got.err, nullptr) << ErrText(got.err);
    const auto& v = got.value;
    EXPECT_EQ(v.ID, id);
    EXPECT_EQ(v.AgentName, "agent-ag-1");
    EXPECT_EQ(v.PrimaryVolume, "vol1");
    EXPECT_EQ(v.SecondaryVolume, "sec-vol1");
    EXPECT_EQ(v.TargetName, "acct");
    EXPECT_EQ(v.BucketName, "bucket-vol1");
    EXPECT_EQ(v.Region, "region-vol1");
    EXPECT_EQ(v.Encryption, 1);
    EXPECT_EQ(v.Active, 1);
    EXPECT_EQ(v.PolicyName, "gold");
    EXPECT_EQ(v.IsRecall, 1);
    EXPECT_EQ(v.Schedule, "daily");
    EXPECT_EQ(v.ShadowVol, "sv1");
  }

  auto missing = S().FindByIDInTiersView(999);
  EXPECT_TRUE(HasCode(missing.err, teferr::ErrUnknownClTier));
  EXPECT_EQ(Message(missing.err), "Queried tier not found in KEL");
  // The wrapped cause names the key that was searched: the id here, agent and volume joined by a
  // colon below.
  EXPECT_EQ(Wrapped(missing.err), "No rows found with tier id 999");
  missing = S().FindByTierNameInTiersView("agent-ag-1", "nope");
  EXPECT_TRUE(HasCode(missing.err, teferr::ErrUnknownClTier));
  EXPECT_EQ(Wrapped(missing.err), "No rows found with tier agent-ag-1:nope");
  // The view takes the agent's name, not its id.
  EXPECT_TRUE(HasCode(S().FindByTierNameInTiersView("ag-1", "vol1").err, teferr::ErrUnknownClTier));
}

TEST_F(TierViewsDB, ListsAreNewestFirstAndFilteredByShadowVolume) {
  // An empty table gives an empty list and no error, unlike the single lookups, which report an
  // unknown tier.
  for (auto r : {S().GetAllInTiersView(), S().GetCloudInTiersView(), S().GetSVTInTiersView()}) {
    ASSERT_EQ(r.err, nullptr);
    EXPECT_TRUE(r.value.empty());
  }
  auto status = S().GetAllInTiersStatusView();
  ASSERT_EQ(status.err, nullptr);
  EXPECT_TRUE(status.value.empty());

  // The tiers are added oldest first, so a list in insertion order would fail the checks. Between
  // them they cover the three states of the shadow volume: empty, text and NULL.
  auto cloudOld = Tier("c-old", "", "2020-01-01 00:00:00");
  auto svt = Tier("svt", "sv", "2021-01-01 00:00:00");
  auto none = Tier("none", "NULL", "2022-01-01 00:00:00");
  auto cloudNew = Tier("c-new", "", "2023-01-01 00:00:00");

  // A NULL shadow volume cannot be read into its member: that tier is
  // listed all the same, and the list comes with the error.
  auto all = S().GetAllInTiersView();
  EXPECT_TRUE(HasCode(all.err, teferr::ErrDBAccessFailed));
  ASSERT_EQ(all.value.size(), 4u);
  EXPECT_EQ(all.value[0].ID, cloudNew);
  EXPECT_EQ(all.value[1].ID, none);
  EXPECT_EQ(all.value[2].ID, svt);
  EXPECT_EQ(all.value[3].ID, cloudOld);
  EXPECT_EQ(all.value[2].SecondaryVolume, "sec-svt");
  EXPECT_EQ(all.value[2].ShadowVol, "sv");

  // Without a shadow volume: no secondary or shadow volume is read.
  auto cloud = S().GetCloudInTiersView();
  ASSERT_EQ(cloud.err, nullptr);
  // Of the four tiers the two with an empty shadow volume remain. The NULL one matches neither
  // filter, which is why this list and the next come without the error seen above.
  ASSERT_EQ(cloud.value.size(), 2u);
  EXPECT_EQ(cloud.value[0].ID, cloudNew);
  EXPECT_EQ(cloud.value[1].ID, cloudOld);
  for (const auto& v : cloud.value) {
    EXPECT_EQ(v.SecondaryVolume, "");
    EXPECT_EQ(v.TargetName, "acct");
    EXPECT_EQ(v.PolicyName, "gold");
    EXPECT_EQ(v.Schedule, "daily");
  }

  auto svts = S().GetSVTInTiersView();
  ASSERT_EQ(svts.err, nullptr);
  ASSERT_EQ(svts.value.size(), 1u);
  EXPECT_EQ(svts.value[0].ID, svt);
  EXPECT_EQ(svts.value[0].ShadowVol, "sv");
  // The row does hold "sec-svt", as the full list showed; this list does not read that column, so
  // the member stays empty.
  EXPECT_EQ(svts.value[0].SecondaryVolume, "");
  EXPECT_EQ(svts.value[0].AgentName, "agent-ag-1");
}

TEST_F(TierViewsDB, UnreadableTiersFailTheReadsButStayInTheLists) {
  // Created a year after the bad tier, so newest-first order puts it at index 0 and the bad one at
  // index 1 in the lists below.
  auto good = Tier("good", "", "2021-01-01 00:00:00");
  auto bad = Tier("bad", "", "2020-01-01 00:00:00");
  Exec("UPDATE policy_tiers SET schedule = NULL WHERE id = " + std::to_string(bad));

  auto one = S().FindByIDInTiersView(bad);
  EXPECT_TRUE(HasCode(one.err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(one.err), "Error occurred during query DB");
  // A single read that fails hands back an empty tier, not the columns read before the failure;
  // the lists further down do keep them.
  EXPECT_EQ(one.value.ID, 0u);
  EXPECT_TRUE(HasCode(S().FindByTierNameInTiersView("agent-ag-1", "bad").err, teferr::ErrDBAccessFailed));

  // The results are fetched when the array is initialised, while the schedule is still NULL. Both
  // tiers have an empty shadow volume, so they belong in the full and the cloud list.
  struct Case {
    const char* name;
    Result<std::vector<calmsg::DbTierView>> got;
    std::string message;
  };
  Case cases[] = {
      {"all", S().GetAllInTiersView(), "Error occurred during scan rows for tiers view"},
      {"cloud", S().GetCloudInTiersView(), "Error occurred during scan rows for cloud tiers view"},
  };
  for (auto& c : cases) {
    EXPECT_TRUE(HasCode(c.got.err, teferr::ErrDBAccessFailed)) << c.name;
    EXPECT_EQ(Message(c.got.err), c.message) << c.name;
    ASSERT_EQ(c.got.value.size(), 2u) << c.name;
    EXPECT_EQ(c.got.value[0].ID, good) << c.name;
    EXPECT_EQ(c.got.value[0].Schedule, "daily") << c.name;
    // The bad row carries what was read before its schedule, nothing after.
    EXPECT_EQ(c.got.value[1].ID, bad) << c.name;
    EXPECT_EQ(c.got.value[1].PolicyName, "gold") << c.name;
    EXPECT_EQ(c.got.value[1].Schedule, "") << c.name;
    EXPECT_EQ(c.got.value[1].ShadowVol, "") << c.name;
  }
  // Repairs the schedule first, so that the next error can come only from the broken fetch.
  Exec("UPDATE policy_tiers SET schedule = 'daily'");

  // A fetch that fails part-way is reported beside the tiers read.
  BreakColumnOfSecondRow(Raw(), "policy_tiers", "region", "id = " + std::to_string(good),
                         "id = " + std::to_string(bad));
  auto all = S().GetAllInTiersView();
  EXPECT_TRUE(HasCode(all.err, teferr::ErrDBAccessFailed)) << all.value.size() << " tiers, no error";
  EXPECT_EQ(Message(all.err), "Error occurred during scan rows for tiers view");
  // A row that cannot be fetched is missing from the list, whereas one that was fetched but not
  // fully read stayed in it above: one tier here, two there.
  ASSERT_EQ(all.value.size(), 1u);
  EXPECT_EQ(all.value[0].ID, good);
  auto status = S().GetAllInTiersStatusView();  // reads no region: unharmed
  EXPECT_EQ(status.err, nullptr) << ErrText(status.err);
  EXPECT_EQ(status.value.size(), 2u);
}

TEST_F(TierViewsDB, TheStatusViewShowsEachTiersNewestRun) {
  // Both tiers have the same creation time, so their order in the list is open and the checks
  // below find them by id.
  auto idle = Tier("idle", "", "2021-01-01 00:00:00");
  auto busy = Tier("busy", "sv", "2021-01-01 00:00:00");
  Exec("UPDATE policy_tiers SET nextrun = '2030-01-02 03:04:05', nextstoprun = NULL WHERE id = " +
       std::to_string(idle));
  Exec("UPDATE policy_tiers SET nextrun = '2030-02-03 04:05:06', nextstoprun = '2030-02-03 05:00:00' WHERE id = " +
       std::to_string(busy));
  // The column list is shared by both inserts, so their values must keep this order.
  const std::string run =
      "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "
      "errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted, "
      "estimatedspace, estimateforrecall, policyid) VALUES ";
  Exec(run + "(1, " + std::to_string(busy) +
       ", '2024-01-01 00:00:00', '2024-01-01 01:00:00', '2024-01-01 01:00:00', 'Completed', NULL, 'schedule', "
       "NULL, 5, 50, 1, 10, 100, 0, NULL)");
  // The newer run leaves NULL where the older one has numbers, such as filesdeleted (1 in the
  // older run). A view that mixed the two runs would show that 1 instead of the 0 expected below.
  Exec(run + "(2, " + std::to_string(busy) +
       ", '2024-02-01 00:00:00', NULL, '2024-02-01 00:30:00', 'Running', 'slow disk', 'manual', NULL, 7, 70, NULL, "
       "NULL, NULL, 1, NULL)");
  int64_t newest = 0;
  ASSERT_EQ(Raw().QueryRow("SELECT MAX(id) FROM policy_runhistory").Scan(newest), nullptr);

  auto r = S().GetAllInTiersStatusView();
  ASSERT_EQ(r.err, nullptr) << ErrText(r.err);
  ASSERT_EQ(r.value.size(), 2u);
  std::map<uint32_t, calmsg::DbTierStatusView> byId;
  for (const auto& s : r.value) byId[s.ID] = s;
  // Checked before the map is indexed, because operator[] would quietly insert an empty entry for
  // a missing id.
  ASSERT_EQ(byId.count(idle), 1u);
  ASSERT_EQ(byId.count(busy), 1u);

  const auto& i = byId[idle];
  EXPECT_EQ(i.AgentName, "agent-ag-1");
  EXPECT_EQ(i.PrimaryVolume, "idle");
  EXPECT_EQ(i.Active, 1);
  EXPECT_EQ(i.NextRun, At(2030, 1, 2, 3, 4, 5));
  // The NULL stop time reads as the zero time and is no error, unlike a NULL schedule in the tiers
  // view.
  EXPECT_TRUE(i.NextStopRun.IsZero());
  EXPECT_EQ(i.LastRunID, 0u);
  // With no run in the history the view supplies placeholder texts, a zero run id and zero times
  // and counters.
  EXPECT_EQ(i.LastRunStatus, "Yet to Start");
  EXPECT_EQ(i.LastErrorDetails, "None");
  EXPECT_TRUE(i.StartTime.IsZero());
  EXPECT_TRUE(i.EndTime.IsZero());
  EXPECT_TRUE(i.LastUpdateTime.IsZero());
  EXPECT_EQ(i.FilesMigrated + i.DataSize + i.FilesDeleted + i.DataSizeDeleted + i.EstimatedSpace, 0u);
  EXPECT_EQ(i.EstimateForRecall, 0);

  const auto& b = byId[busy];
  EXPECT_EQ(b.ShadowVolume, "");  // never selected
  EXPECT_EQ(b.NextStopRun, At(2030, 2, 3, 5, 0, 0));
  // The id is read as signed through SQL and compared with the view's unsigned one, hence the
  // cast.
  EXPECT_EQ(b.LastRunID, static_cast<uint64_t>(newest));
  EXPECT_EQ(b.LastRunStatus, "Running");
  EXPECT_EQ(b.LastErrorDetails, "slow disk");
  EXPECT_EQ(b.StartTime, At(2024, 2, 1, 0, 0, 0));
  // The run is still going and its end time is NULL, which reads as the zero time.
  EXPECT_TRUE(b.EndTime.IsZero());
  EXPECT_EQ(b.LastUpdateTime, At(2024, 2, 1, 0, 30, 0));
  EXPECT_EQ(b.FilesMigrated, 7u);
  EXPECT_EQ(b.DataSize, 70u);
  EXPECT_EQ(b.FilesDeleted, 0u);
  EXPECT_EQ(b.DataSizeDeleted, 0u);
  EXPECT_EQ(b.EstimatedSpace, 0u);
  EXPECT_EQ(b.EstimateForRecall, 1);

  // A newest run without a status or error details reads as not started.
  Exec("UPDATE policy_runhistory SET status = NULL WHERE id = " + std::to_string(newest));
  r = S().GetAllInTiersStatusView();
  ASSERT_EQ(r.err, nullptr);
  // The run row still exists and only its status is NULL, so the placeholder must also cover a
  // NULL column, not just a tier without runs.
  for (const auto& s : r.value) {
    if (s.ID == busy) {
      EXPECT_EQ(s.LastRunStatus, "Yet to Start");
    }
  }
}

}  // namespace
}  // namespace tef::sqltest
