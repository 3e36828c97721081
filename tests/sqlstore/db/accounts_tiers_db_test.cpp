// Cloud accounts and tiers on the stack's MariaDB: add, find by id and by
// name, list, change and delete, with the codes callers tell cases apart by.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "journal_fixture.h"
#include "common/log_capture.h"
#include "sqlstore/tefsql/guard.h"

namespace tef::sqltest {
namespace {

// Apart from the fixed type and region, the fields derive from name, so a test can spell out what
// the row must hold: "alpha" gives the key id KEYID-alpha. The sealed key is a std::string, which
// carries its own length, so zero bytes inside it survive the move into Secret.
calmsg::AddCloudAccountRequest Account(const std::string& name, std::string sealed) {
  calmsg::AddCloudAccountRequest r;
  r.Name = name;
  r.Type = "aws";
  r.URI = "https://s3." + name;
  r.Region = "eu-west-1";
  r.SecKeyID = "KEYID-" + name;
  r.SecKey = Secret(std::move(sealed));
  return r;
}

// Sets TZ for the scope and restores it after.
class ScopedTZ {
 public:
  // getenv's pointer may go stale once setenv runs, so the old value is copied first. tzset makes
  // the C library take up the new zone at once. TZ belongs to the whole process, so scopes of this
  // kind must nest and not overlap.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A TZ that was unset is removed again rather than set to an empty text, which the C library
  // treats as a different setting.
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The value is taken without a look at the error beside it, so callers must pass a real calendar
// date and time. The digits stand for UTC: the run-time test expects the column to hold the same
// ones.
Time At(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  return Time::FromCivil(CivilTime{y, mo, d, h, mi, s, 0}).value;
}

using AccountsDB = JournalDB;

TEST_F(AccountsDB, AddedAccountsAreFoundByIdAndNameWithTheirSealedKeyIntact) {
  // The capture has to exist before the first add, or the log search at the end would miss what
  // that add wrote.
  testlog::LogCapture logs;
  std::string sealed = "SEALED-MARKER";
  // The explicit length of 4 is needed: without it the constructor would stop at the leading zero
  // byte and append nothing. The key is then 13 + 4 = 17 bytes, and the resize adds 495 zero bytes
  // to reach 512. The bytes 0xfe and 0xff are not valid UTF-8, so a path that treats the key as
  // text would damage it.
  sealed += std::string("\0\x01\xfe\xff", 4);
  sealed.resize(512, '\0');  // the column's limit, zero bytes included
  auto added = S().AddToCloudAccount(Account("alpha", sealed));
  ASSERT_EQ(added.err, nullptr) << ErrText(added.err);
  EXPECT_GT(added.value.ID, 0u);

  auto byId = S().FindByIDInCloudAccountJournal(added.value.ID);
  ASSERT_EQ(byId.err, nullptr);
  EXPECT_EQ(byId.value.ID, added.value.ID);
  EXPECT_EQ(byId.value.Name, "alpha");
  EXPECT_EQ(byId.value.Type, "aws");
  EXPECT_EQ(byId.value.URI, "https://s3.alpha");
  EXPECT_EQ(byId.value.Region, "eu-west-1");
  EXPECT_EQ(byId.value.SecKeyID, "KEYID-alpha");
  EXPECT_EQ(byId.value.SecKey.Reveal(), sealed);
  auto byName = S().FindByNameInCloudAccountJournal("alpha");
  ASSERT_EQ(byName.err, nullptr);
  EXPECT_EQ(byName.value.ID, added.value.ID);
  EXPECT_EQ(byName.value.SecKey.Reveal(), sealed);

  // Changing the key keeps it byte for byte too.
  calmsg::ModifyCloudAccountRequestT change;
  change.SecKeyChangeRequired = true;
  // 13 marker characters, one zero byte and "new" make 17. Keeping the marker in the new key lets
  // the log search below cover the change as well as the add.
  change.SecKey = Secret(std::string("SEALED-MARKER\0new", 17));
  ASSERT_EQ(S().ModifyInCloudAccount(added.value.ID, change), nullptr);
  EXPECT_EQ(S().FindByIDInCloudAccountJournal(added.value.ID).value.SecKey.Reveal(),
            std::string("SEALED-MARKER\0new", 17));

  auto text = logs.All();
  // Finding the success message proves that the capture was working, which gives the missing
  // marker on the next line its meaning.
  EXPECT_NE(text.find("Successfully added new cloud account"), std::string::npos);
  EXPECT_EQ(text.find("SEALED-MARKER"), std::string::npos) << "a secret key reached the log";
}

TEST_F(AccountsDB, UnknownIdsAndNamesAndDuplicates) {
  auto missing = S().FindByIDInCloudAccountJournal(42);
  // An error is checked in three parts: the code callers branch on, the outer message, and the
  // wrapped cause. A lookup without a row fills the cause with the key that was asked for.
  EXPECT_TRUE(HasCode(missing.err, teferr::ErrUnknownClAccount));
  EXPECT_EQ(Message(missing.err), "Queried cloud account not found in TEF");
  EXPECT_EQ(Wrapped(missing.err), "No rows found with cloud account ID: 42");
  missing = S().FindByNameInCloudAccountJournal("nobody");
  EXPECT_TRUE(HasCode(missing.err, teferr::ErrUnknownClAccount));
  EXPECT_EQ(Wrapped(missing.err), "No rows found with cloud account name: nobody");

  auto first = S().AddToCloudAccount(Account("dup", "k1"));
  ASSERT_EQ(first.err, nullptr);
  // The second key differs from the first, so the read of "k1" further down shows that the refused
  // add did not overwrite the stored row.
  auto again = S().AddToCloudAccount(Account("dup", "k2"));
  EXPECT_TRUE(HasCode(again.err, teferr::ErrDuplicateClAccount)) << ErrText(again.err);
  EXPECT_EQ(Message(again.err),
            "Cloud account already added to TEF, Name: \"dup\", ID: " + std::to_string(first.value.ID));
  EXPECT_EQ(again.value.ID, 0u);
  EXPECT_EQ(Count("policy_cloudaccounts"), 1);
  EXPECT_EQ(S().FindByNameInCloudAccountJournal("dup").value.SecKey.Reveal(), "k1");

  // A failure that is no duplicate (the name is too long for its column).
  auto tooLong = S().AddToCloudAccount(Account(std::string(65, 'n'), "k"));
  // No row holds this 65-character name, so the refused insert must keep the general database code
  // and not pass for a duplicate.
  EXPECT_TRUE(HasCode(tooLong.err, teferr::ErrDBAccessFailed)) << ErrText(tooLong.err);
  EXPECT_EQ(Message(tooLong.err), "Error adding Cloud account to TEF, Name: \"" + std::string(65, 'n') + "\"");

  // In a transaction the duplicate is told apart also when the first row is
  // the transaction's own, not committed yet.
  auto tx = S().Begin();
  ASSERT_EQ(tx.err, nullptr);
  auto inTx = S().AddToCloudAccountWithTx(tx.value, Account("txacct", "k"));
  ASSERT_EQ(inTx.err, nullptr) << ErrText(inTx.err);
  // At the usual isolation levels another connection cannot see the uncommitted "txacct" row, so
  // finding the duplicate depends on looking through this same transaction. The rollback then
  // takes the first row away too, which leaves the name unknown.
  auto dupTx = S().AddToCloudAccountWithTx(tx.value, Account("txacct", "k"));
  EXPECT_TRUE(HasCode(dupTx.err, teferr::ErrDuplicateClAccount)) << ErrText(dupTx.err);
  ASSERT_EQ(tx.value.Rollback(), nullptr);
  EXPECT_TRUE(HasCode(S().FindByNameInCloudAccountJournal("txacct").err, teferr::ErrUnknownClAccount));
}

TEST_F(AccountsDB, ListIsNewestFirst) {
  auto empty = S().GetAllInCloudAccountJournal();
  ASSERT_EQ(empty.err, nullptr);
  EXPECT_TRUE(empty.value.empty());

  // The insertion order old, new, mid matches neither the expected list nor its reverse, so
  // sorting by id in either direction fails the test. The creation times are then set by hand,
  // because rows added within the same second could share one.
  for (const char* n : {"old", "new", "mid"}) ASSERT_EQ(S().AddToCloudAccount(Account(n, "k")).err, nullptr);
  Exec("UPDATE policy_cloudaccounts SET createtime = '2020-01-01 00:00:00' WHERE name = 'old'");
  Exec("UPDATE policy_cloudaccounts SET createtime = '2022-01-01 00:00:00' WHERE name = 'new'");
  Exec("UPDATE policy_cloudaccounts SET createtime = '2021-01-01 00:00:00' WHERE name = 'mid'");
  auto all = S().GetAllInCloudAccountJournal();
  ASSERT_EQ(all.err, nullptr);
  ASSERT_EQ(all.value.size(), 3u);
  EXPECT_EQ(all.value[0].Name, "new");
  EXPECT_EQ(all.value[1].Name, "mid");
  EXPECT_EQ(all.value[2].Name, "old");
  EXPECT_EQ(all.value[0].SecKey.Reveal(), "k");
}

TEST_F(AccountsDB, ChangesAndDeletesAnswerWithTheTablesCodes) {
  auto a = S().AddToCloudAccount(Account("a", "k")).value.ID;
  auto b = S().AddToCloudAccount(Account("b", "k")).value.ID;

  // Nothing flagged: nothing runs, also for an id without a row.
  EXPECT_EQ(S().ModifyInCloudAccount(999, calmsg::ModifyCloudAccountRequestT{}), nullptr);

  calmsg::ModifyCloudAccountRequestT region;
  region.RegionChangeRequired = true;
  region.Region = "ap-south-1";
  ASSERT_EQ(S().ModifyInCloudAccount(a, region), nullptr);
  EXPECT_EQ(S().FindByIDInCloudAccountJournal(a).value.Region, "ap-south-1");

  // With a field flagged, the change does reach the table. A missing row has its own code and an
  // empty cause, since no statement failed.
  auto err = S().ModifyInCloudAccount(999, region);
  EXPECT_TRUE(HasCode(err, teferr::ErrUnknownClAccount));
  EXPECT_EQ(Message(err), "Requested cloud account not found in TEF, cloud account ID: 999");
  EXPECT_EQ(Wrapped(err), "");

  // The same values again: MariaDB counts no changed row.
  err = S().ModifyInCloudAccount(a, region);
  // A count of zero changed rows alone cannot separate a missing row from one that already holds
  // the value, yet the two must answer with different codes. Callers that send the same change
  // twice have to expect this error the second time.
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(err), "Error updating cloud account in TEF, ID: " + std::to_string(a));
  EXPECT_EQ(Wrapped(err), "No rows effected");

  calmsg::ModifyCloudAccountRequestT rename;
  rename.NameChangeRequired = true;
  rename.Name = "b";
  // Account b already owns the name. Unlike an add, a rename onto a taken name does not answer
  // with the duplicate code; only the server's text in the wrapped cause tells what happened.
  err = S().ModifyInCloudAccount(a, rename);
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(err), "Error updating cloud account in TEF, cloud account ID: " + std::to_string(a));
  EXPECT_NE(Wrapped(err).find("Duplicate entry"), std::string::npos);

  // In a transaction: the change goes with it.
  {
    auto tx = S().Begin();
    ASSERT_EQ(tx.err, nullptr);
    // The flag in rename is still set from above; only the name changes, to one that no row holds,
    // so the update itself succeeds and the rollback alone undoes it.
    rename.Name = "renamed";
    ASSERT_EQ(S().ModifyInCloudAccountWithTx(tx.value, a, rename), nullptr);
    ASSERT_EQ(tx.value.Rollback(), nullptr);
  }
  EXPECT_EQ(S().FindByIDInCloudAccountJournal(a).value.Name, "a");

  err = S().DeleteFromCloudAccountJournal(999);
  EXPECT_TRUE(HasCode(err, teferr::ErrUnknownClAccount));
  EXPECT_EQ(Message(err), "Requested cloud account not found in TEF");
  EXPECT_EQ(Wrapped(err), "");

  // In use by a tier: refused by the key.
  auto agent = AddAgent("ag");
  auto policy = AddPolicy();
  // The tier names account b, and its agent and policy rows must exist first because the tier's
  // keys refer to them as well.
  AddTier(TierRow(agent, "v", b, policy));
  err = S().DeleteFromCloudAccountJournal(b);
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(err), "Error occurred during DB access for delete");
  EXPECT_NE(Wrapped(err).find("foreign key"), std::string::npos);

  // No tier names account a, so the call that was refused for b goes through here.
  ASSERT_EQ(S().DeleteFromCloudAccountJournal(a), nullptr);
  EXPECT_TRUE(HasCode(S().FindByIDInCloudAccountJournal(a).err, teferr::ErrUnknownClAccount));
}

// Adds one agent, one policy and one account to the journal fixture before each test, since a tier
// row must refer to an existing one of each.
class TiersDB : public JournalDB {
 protected:
  void SetUp() override {
    JournalDB::SetUp();
    // A fatal assertion or a skip inside the base SetUp leaves only that function, and control
    // comes back here. Without this check the inserts below would run against a database that was
    // not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    agent_ = AddAgent("agent-1", "host-1");
    policy_ = AddPolicy();
    account_ = AddAccount("acct");
  }
  // The agent's id, a text, while policies and accounts have numeric ids.
  std::string agent_;
  uint32_t policy_ = 0;
  uint32_t account_ = 0;
};

TEST_F(TiersDB, RunTimesAreStoredAsUTCAndReadBackAsTheSameInstant) {
  // The process in a zone far from UTC changes nothing.
  ScopedTZ tz("XST-5:30");
  // POSIX zone strings count hours west of Greenwich, so XST-5:30 lies five and a half hours ahead
  // of UTC. A conversion to local time on the way in would turn 06:30:15 into 12:00:15 and fail
  // the check of the stored text.
  auto row = TierRow(agent_, "vol1", account_, policy_);
  row.NextRun = At(2024, 3, 10, 6, 30, 15);
  // One second before midnight, so a shift to the zone set above would change the date as well as
  // the hour.
  row.NextStopRun = At(2024, 11, 3, 23, 59, 59);
  row.ShadowVolume = "shadow";
  row.Epoch = "e1";
  row.IsRecall = 1;
  auto tx = S().Begin();
  ASSERT_EQ(tx.err, nullptr);
  auto added = S().AddToTiersWithTx(tx.value, row);
  ASSERT_EQ(added.err, nullptr) << ErrText(added.err);
  ASSERT_EQ(tx.value.Commit(), nullptr);
  EXPECT_GT(added.value.ID, 0u);
  EXPECT_EQ(added.value.NextRun, row.NextRun);

  std::string stored;
  // The cast lets the server write the time out as text. Reading it as a Time would not be enough,
  // because equal and opposite mistakes in writing and reading would cancel out.
  ASSERT_EQ(Raw().QueryRow("SELECT CAST(nextrun AS CHAR) FROM policy_tiers").Scan(stored), nullptr);
  EXPECT_EQ(stored, "2024-03-10 06:30:15");

  auto got = S().FindByIDInTiersJournal(added.value.ID);
  ASSERT_EQ(got.err, nullptr) << ErrText(got.err);
  const auto& t = got.value;
  EXPECT_EQ(t.ID, added.value.ID);
  EXPECT_EQ(t.AgentID, agent_);
  EXPECT_EQ(t.PrimaryVolume, "vol1");
  EXPECT_EQ(t.SecondaryVolume, "sec-vol1");
  EXPECT_EQ(t.CloudAccountID, account_);
  EXPECT_EQ(t.BucketName, "bucket-vol1");
  EXPECT_EQ(t.Region, "region-vol1");
  EXPECT_EQ(t.Encryption, 1);
  EXPECT_EQ(t.Active, 1);
  EXPECT_EQ(t.PolicyID, policy_);
  EXPECT_EQ(t.IsRecall, 1);
  EXPECT_EQ(t.Schedule, "daily");
  EXPECT_EQ(t.NextRun, row.NextRun);
  EXPECT_EQ(t.NextStopRun, row.NextStopRun);
  EXPECT_EQ(t.ShadowVolume, "shadow");
  EXPECT_EQ(t.Epoch, "e1");

  // No stop time from another writer: the zero time, no error. The lookup
  // by agent and volume never reads the run times.
  Exec("UPDATE policy_tiers SET nextstoprun = NULL");
  got = S().FindByIDInTiersJournal(added.value.ID);
  ASSERT_EQ(got.err, nullptr);
  EXPECT_TRUE(got.value.NextStopRun.IsZero());
  auto byPair = S().FindByTierInTiersJournal(agent_, "vol1");
  ASSERT_EQ(byPair.err, nullptr);
  EXPECT_EQ(byPair.value.ID, added.value.ID);
  // nextrun still holds its time, as only nextstoprun was set to NULL. A zero here therefore means
  // "not read", and callers that need run times must look the tier up by id.
  EXPECT_TRUE(byPair.value.NextRun.IsZero());
  EXPECT_EQ(byPair.value.Epoch, "e1");
}

TEST_F(TiersDB, AddAndDeleteAnswerWithTheTablesCodes) {
  auto id = AddTier(TierRow(agent_, "vol1", account_, policy_));

  auto tx = S().Begin();
  ASSERT_EQ(tx.err, nullptr);
  auto dup = S().AddToTiersWithTx(tx.value, TierRow(agent_, "vol1", account_, policy_));
  EXPECT_TRUE(HasCode(dup.err, teferr::ErrDuplicateClTier)) << ErrText(dup.err);
  EXPECT_EQ(Message(dup.err), "Tier exists with same agent:volume pair, Agent: \"agent-1\", PRI: vol1");
  EXPECT_EQ(dup.value.ID, 0u);
  // The caller's transaction goes on.
  auto other = S().AddToTiersWithTx(tx.value, TierRow(agent_, "vol2", account_, policy_));
  // MariaDB undoes only the statement that was refused, not the transaction around it, so this
  // insert and the commit below still work.
  ASSERT_EQ(other.err, nullptr);
  auto badAgent = S().AddToTiersWithTx(tx.value, TierRow("no-such-agent", "vol3", account_, policy_));
  EXPECT_TRUE(HasCode(badAgent.err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(badAgent.err), "Error adding tier to KEL, Agent: \"no-such-agent\", PRI: vol3, SEC: sec-vol3");
  ASSERT_EQ(tx.value.Commit(), nullptr);
  // vol1 from before the transaction and vol2 from inside it; the two refused inserts left nothing
  // behind.
  EXPECT_EQ(Count("policy_tiers"), 2);

  tx = S().Begin();
  ASSERT_EQ(tx.err, nullptr);
  auto err = S().DeleteFromTiersWithTx(tx.value, 999);
  EXPECT_TRUE(HasCode(err, teferr::ErrUnknownClTier));
  EXPECT_EQ(Message(err), "Requested cloud tier not found in KEL");
  EXPECT_EQ(Wrapped(err), "");
  // A tier that objects still name stays.
  ASSERT_EQ(S().AddtoObjectandChunkJournal(ChunkId(1), ObjectId(1), id, account_, "b", 1, "h", 0), nullptr);
  // The chunk record added just above names this tier, so the foreign key blocks the delete. The
  // refusal leaves tx usable, and the delete of vol2 after it is committed.
  err = S().DeleteFromTiersWithTx(tx.value, id);
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(err), "Error occurred during DB access for delete");
  EXPECT_NE(Wrapped(err), "");
  ASSERT_EQ(S().DeleteFromTiersWithTx(tx.value, other.value.ID), nullptr);
  ASSERT_EQ(tx.value.Commit(), nullptr);
  EXPECT_EQ(Count("policy_tiers"), 1);

  // The same pair after a delete gets a new id.
  auto readded = AddTier(TierRow(agent_, "vol2", account_, policy_));
  // Ids are not handed out twice, so an id kept from the deleted vol2 tier cannot come to mean the
  // new one.
  EXPECT_GT(readded, other.value.ID);

  auto missing = S().FindByIDInTiersJournal(999);
  EXPECT_TRUE(HasCode(missing.err, teferr::ErrUnknownClTier));
  EXPECT_EQ(Message(missing.err), "Queried tier not found in KEL");
  EXPECT_EQ(Wrapped(missing.err), "No rows found with tier ID: 999");
  auto missingPair = S().FindByTierInTiersJournal(agent_, "nope");
  EXPECT_TRUE(HasCode(missingPair.err, teferr::ErrUnknownClTier));
  EXPECT_EQ(Wrapped(missingPair.err), "No rows found with tier agent-1:nope");
}

TEST_F(TiersDB, Deactivation) {
  auto id = AddTier(TierRow(agent_, "vol1", account_, policy_));
  ASSERT_EQ(S().MarkTierDeactive(id), nullptr);
  EXPECT_EQ(S().FindByIDInTiersJournal(id).value.Active, 0);

  // Already inactive: MariaDB counts no changed row.
  auto err = S().MarkTierDeactive(id);
  // Deactivating is not idempotent for the caller: the second call fails although the tier is in
  // the wanted state. Only the wrapped text separates this from a real database failure, while a
  // missing tier has its own code.
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(err), "Error updating cloud tier in KEL, ID: " + std::to_string(id));
  EXPECT_EQ(Wrapped(err), "No rows effected");

  err = S().MarkTierDeactive(999);
  EXPECT_TRUE(HasCode(err, teferr::ErrUnknownClTier));
  EXPECT_EQ(Message(err), "Requested cloud tier not found in KEL, cloud tier ID: 999");
  EXPECT_EQ(Wrapped(err), "");
}

TEST_F(TiersDB, ListsCountsAndEpochs) {
  auto empty = S().GetMinimalTiersJournalInfo();
  ASSERT_EQ(empty.err, nullptr);
  EXPECT_TRUE(empty.value.empty());
  auto none = S().FindByCloudIDInTiersJournal(account_);
  ASSERT_EQ(none.err, nullptr);
  EXPECT_TRUE(none.value.empty());
  auto used = S().IsCloudAccountUsedByTiers(account_);
  ASSERT_EQ(used.err, nullptr);
  EXPECT_FALSE(used.value);

  // Four tiers cover the cases: vol1 has an epoch and a shadow volume, vol2 no epoch and no
  // encryption, vol3 an epoch but a NULL shadow volume, vol4 a NULL epoch. The first two use
  // account_, the last two the other account.
  auto row1 = TierRow(agent_, "vol1", account_, policy_);
  row1.Epoch = "epoch-1";
  row1.ShadowVolume = "shadow-1";
  auto row2 = TierRow(agent_, "vol2", account_, policy_);
  row2.Encryption = 0;
  auto id1 = AddTier(row1);
  auto id2 = AddTier(row2);
  auto other = AddAccount("other");
  auto row3 = TierRow(agent_, "vol3", other, policy_);
  row3.Epoch = "epoch-3";
  AddTier(row3);
  Exec("UPDATE policy_tiers SET shadowvolume = NULL WHERE primaryvolume = 'vol3'");
  auto row4 = TierRow(agent_, "vol4", other, policy_);
  AddTier(row4);
  Exec("UPDATE policy_tiers SET epoch = NULL WHERE primaryvolume = 'vol4'");

  auto minimal = S().GetMinimalTiersJournalInfo();
  ASSERT_EQ(minimal.err, nullptr);
  ASSERT_EQ(minimal.value.size(), 4u);
  for (const auto& t : minimal.value) {
    // The minimal read leaves these fields at their defaults, so an empty agent or policy 0 means
    // "not read" and says nothing about the row.
    EXPECT_TRUE(t.AgentID.empty());
    EXPECT_TRUE(t.Region.empty());
    EXPECT_EQ(t.PolicyID, 0u);
    if (t.ID == id1) {
      EXPECT_EQ(t.CloudAccountID, account_);
      EXPECT_EQ(t.BucketName, "bucket-vol1");
      EXPECT_EQ(t.Encryption, 1);
    }
    if (t.ID == id2) {
      EXPECT_EQ(t.Encryption, 0);
    }
  }

  auto byAccount = S().FindByCloudIDInTiersJournal(account_);
  ASSERT_EQ(byAccount.err, nullptr);
  ASSERT_EQ(byAccount.value.size(), 2u);
  for (const auto& t : byAccount.value) {
    EXPECT_EQ(t.ID, 0u);
    EXPECT_EQ(t.CloudAccountID, 0u);
    // Neither the id nor the order can be relied on here, so each region is matched to its own
    // bucket: substr(7) drops "bucket-", which turns "bucket-vol1" into "vol1" and so
    // "region-vol1".
    EXPECT_EQ(t.Region, "region-" + t.BucketName.substr(7));
  }

  used = S().IsCloudAccountUsedByTiers(account_);
  ASSERT_EQ(used.err, nullptr);
  EXPECT_TRUE(used.value);
  auto policyUsed = S().IsPolicyUsedByTiers(policy_);
  ASSERT_EQ(policyUsed.err, nullptr);
  EXPECT_TRUE(policyUsed.value);
  // The test creates a single policy, so the next id has no tier; an id that is not in use answers
  // false and not with an error.
  policyUsed = S().IsPolicyUsedByTiers(policy_ + 1);
  ASSERT_EQ(policyUsed.err, nullptr);
  EXPECT_FALSE(policyUsed.value);

  // Tiers with an empty or NULL epoch are left out; a NULL shadow volume
  // reads as the empty text.
  auto epochs = S().GetAllEpochs();
  ASSERT_EQ(epochs.err, nullptr);
  ASSERT_EQ(epochs.value.size(), 2u);
  std::map<std::string, calmsg::PingEpochsDBResp> byEpoch;
  // Keyed by epoch, the checks below do not depend on the order of the list.
  for (const auto& e : epochs.value) byEpoch[e.Epoch] = e;
  ASSERT_EQ(byEpoch.count("epoch-1"), 1u);
  EXPECT_EQ(byEpoch["epoch-1"].AgentID, agent_);
  // The tier stores only the agent's id; name and host belong to the agent. For agent_ "agent-1"
  // the expected name is "agent-agent-1".
  EXPECT_EQ(byEpoch["epoch-1"].AgentName, "agent-" + agent_);
  EXPECT_EQ(byEpoch["epoch-1"].AgentHost, "host-1");
  EXPECT_EQ(byEpoch["epoch-1"].VolumeName, "shadow-1");
  ASSERT_EQ(byEpoch.count("epoch-3"), 1u);
  EXPECT_EQ(byEpoch["epoch-3"].VolumeName, "");
}

}  // namespace
}  // namespace tef::sqltest

namespace tef::sqltest {
namespace {

TEST_F(TiersDB, ListReadsReportAFetchThatFailsPartWay) {
  auto second = AddAccount("second");
  // The account list runs newest first, so this date puts "acct" ahead of "second" and makes the
  // broken row the second one fetched.
  Exec("UPDATE policy_cloudaccounts SET createtime = '2030-01-01 00:00:00' WHERE name = 'acct'");
  BreakColumnOfSecondRow(Raw(), "policy_cloudaccounts", "region", "name = 'acct'", "name = 'second'");
  auto accounts = S().GetAllInCloudAccountJournal();
  // A loop that took the failed fetch for the end of the rows would hand back one account as if
  // the list were complete; the size in the message shows that case.
  EXPECT_TRUE(HasCode(accounts.err, teferr::ErrDBAccessFailed)) << accounts.value.size() << " accounts, no error";
  EXPECT_EQ(Message(accounts.err), "Error occurred during scan rows for cloud accounts");

  auto row1 = TierRow(agent_, "vol1", second, policy_);
  row1.Epoch = "e1";
  // Both tiers need an epoch of their own, or GetAllEpochs would leave them out and not reach the
  // broken row.
  row1.ShadowVolume = "s1";
  auto row2 = TierRow(agent_, "vol2", second, policy_);
  row2.Epoch = "e2";
  row2.ShadowVolume = "s2";
  auto id1 = AddTier(row1);
  AddTier(row2);
  BreakColumnOfSecondRow(Raw(), "policy_tiers", "region", "id = " + std::to_string(id1),
                         "id <> " + std::to_string(id1));
  auto tiers = S().FindByCloudIDInTiersJournal(second);
  EXPECT_TRUE(HasCode(tiers.err, teferr::ErrDBAccessFailed)) << tiers.value.size() << " tiers, no error";
  EXPECT_EQ(Message(tiers.err), "Error occurred during scan rows for tiers view");

  // The epoch list returns the shadow volume and no region, so this column is broken as well for
  // the last read.
  BreakColumnOfSecondRow(Raw(), "policy_tiers", "shadowvolume", "id = " + std::to_string(id1),
                         "id <> " + std::to_string(id1));
  auto epochs = S().GetAllEpochs();
  EXPECT_NE(epochs.err, nullptr) << epochs.value.size() << " epochs, no error";
}

}  // namespace
}  // namespace tef::sqltest
