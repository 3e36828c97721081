// Statements of the product tables that are built per call or differ by
// dialect: policy and tier change requests, the tier status view and the
// page of expired file status entries.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "sqlstore/support/param_kinds.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/records.h"

namespace tef::tefsql {
namespace {

using sqltest::Kinds;

Time At(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  return Time::FromCivil(CivilTime{y, mo, d, h, mi, s, 0}).value;
}

// Columns always come in the order name, description, rules, status, and a request without flags
// gives no statement at all, whatever values it holds.
TEST(PolicyChangeRequest, WritesOnlyFlaggedValuesInFixedOrder) {
  ModifyPolicyRequestT none;
  none.Name = "ignored";
  none.Version = 9;
  EXPECT_FALSE(sqltext::ModifyPolicy(none, 7).has_value());

  struct Case {
    bool name, description, rules, status;
    std::string sql;
    std::string kinds;
  };
  // The kinds run parallel to the marks in the text, one letter for each, with the policy id as
  // the last "u". Description and status together give "suu": the text, the status number and the
  // id.
  const Case cases[] = {
      {true, false, false, false, "UPDATE policy_policies SET name = ? WHERE id = ?", "su"},
      {false, true, false, true, "UPDATE policy_policies SET description = ?, status = ? WHERE id = ?", "suu"},
      {false, false, true, false, "UPDATE policy_policies SET rules = ? WHERE id = ?", "su"},
      {true, true, true, true,
       "UPDATE policy_policies SET name = ?, description = ?, rules = ?, status = ? WHERE id = ?", "sssuu"},
  };
  for (const auto& c : cases) {
    // Each case fills in the same values, so only the flags can account for the differences
    // between the statements.
    ModifyPolicyRequestT r;
    r.NameChangeRequired = c.name;
    r.Name = "n";
    r.DescriptionChangeRequired = c.description;
    r.Description = "d";
    r.RulesChangeRequired = c.rules;
    r.Version = 5;  // carried beside the rules, never written
    r.Rules = "{}";
    r.StatusChageRequired = c.status;
    r.Status = 3;
    auto b = sqltext::ModifyPolicy(r, 7);
    ASSERT_TRUE(b.has_value()) << c.sql;
    EXPECT_EQ(b->sql, c.sql);
    EXPECT_EQ(Kinds(b->params), c.kinds) << c.sql;
    EXPECT_EQ(std::get<uint64_t>(b->params.back().value()), 7u);
    // Status is the last column of the SET list, so its value stands just before the id. With all
    // four flags there are five values, the status at index 3 and the id at index 4.
    if (c.status) {
      EXPECT_EQ(std::get<uint64_t>(b->params[b->params.size() - 2].value()), 3u);
    }
  }
}

TEST(PolicyChangeRequest, ValuesAreBoundNeverWrittenIntoTheText) {
  ModifyPolicyRequestT r;
  r.NameChangeRequired = true;
  // Inside the statement text this name would end the string, set another column and comment out
  // the rest. Bound, it leaves the text with its single mark for the name and arrives unchanged.
  r.Name = "x', status = 1 WHERE 1=1 -- ";
  auto b = sqltext::ModifyPolicy(r, 1);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->sql, "UPDATE policy_policies SET name = ? WHERE id = ?");
  EXPECT_EQ(std::get<std::string>(b->params[0].value()), r.Name);
}

// Every value flagged, with the value each one carries.
calmsg::ModifyTierRequestT AllFlagged() {
  // The two ids differ, 11 and 12, so a swap between them is noticed. Encryption, Active and
  // IsRecall all hold 1, which leaves their order to be checked by the statement text.
  calmsg::ModifyTierRequestT r;
  r.SecondaryVolume = "sec";
  r.CloudAccountID = 11;
  r.BucketName = "bucket";
  r.Region = "region";
  r.Encryption = 1;
  r.Active = 1;
  r.PolicyID = 12;
  r.IsRecall = 1;
  r.Schedule = "daily";
  r.NextRun = At(2024, 5, 6, 7, 8, 9);
  r.NextStopRun = At(2024, 5, 6, 8, 0, 0);
  r.ShadowVolume = "shadow";
  r.Epoch = "epoch";
  r.SecondaryVolumeChangeRequired = r.CloudAccountChangeRequired = r.BucketNameChangeRequired =
      r.RegionNameChangeRequired = r.EncryptionChangeRequired = r.ActiveChangeRequired = r.PolicyChangeRequired =
          r.IsRecallChangeRequired = r.ScheduleChangeRequired = r.NextRunChangeRequired =
              r.NextStopRunChangeRequired = r.ShadowVolumeChangeRequired = r.EpochChangeRequired = true;
  return r;
}

TEST(TierChangeRequest, BuildsTheStatementFromFlaggedValuesOnly) {
  // Starting from the full request and clearing only the flags leaves all the values in place, so
  // the empty result shows that values alone never cause a write. The cases further down start
  // from copies of this request.
  calmsg::ModifyTierRequestT none = AllFlagged();
  none.SecondaryVolumeChangeRequired = none.CloudAccountChangeRequired = none.BucketNameChangeRequired =
      none.RegionNameChangeRequired = none.EncryptionChangeRequired = none.ActiveChangeRequired =
          none.PolicyChangeRequired = none.IsRecallChangeRequired = none.ScheduleChangeRequired =
              none.NextRunChangeRequired = none.NextStopRunChangeRequired = none.ShadowVolumeChangeRequired =
                  none.EpochChangeRequired = false;
  EXPECT_FALSE(sqltext::ModifyTier(none, 3).has_value());

  auto all = sqltext::ModifyTier(AllFlagged(), 3);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->sql,
            "UPDATE policy_tiers SET secondaryvolume = ?, cloudaccountid = ?, bucketname = ?, region = ?, "
            "encryption = ?, active = ?, policyid = ?, isrecall = ?, schedule = ?, nextrun = ?, nextstoprun = ?, "
            "shadowvolume = ?, epoch = ? WHERE id = ?");
  // The pieces join into fourteen letters, thirteen columns and the tier id. Index 1 is the cloud
  // account, 6 the policy, 9 the next run and 13 the id, which are the positions read below.
  EXPECT_EQ(Kinds(all->params), "suss" "uuuu" "s" "tt" "ss" "u");
  EXPECT_EQ(std::get<uint64_t>(all->params[1].value()), 11u);
  EXPECT_EQ(std::get<uint64_t>(all->params[6].value()), 12u);
  EXPECT_EQ(std::get<Time>(all->params[9].value()), At(2024, 5, 6, 7, 8, 9));
  EXPECT_EQ(std::get<uint64_t>(all->params[13].value()), 3u);

  // Each case clears every flag and sets the ones named.
  struct Case {
    const char* name;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    void (*flag)(calmsg::ModifyTierRequestT&);
    std::string sql;
    std::string kinds;
  };
  // When the run times are the only columns written, modifytime is assigned to itself. In MySQL
  // this keeps a column declared ON UPDATE CURRENT_TIMESTAMP at its old value. One other column,
  // such as schedule, drops the assignment. It binds nothing, so the kinds have no letter for it.
  // The extra blank before a leading isrecall means nothing to SQL, but the texts are compared
  // exactly.
  const Case cases[] = {
      {"next run alone keeps modifytime", [](auto& r) { r.NextRunChangeRequired = true; },
       "UPDATE policy_tiers SET nextrun = ?, modifytime = modifytime WHERE id = ?", "tu"},
      {"both run times keep modifytime",
       [](auto& r) { r.NextRunChangeRequired = r.NextStopRunChangeRequired = true; },
       "UPDATE policy_tiers SET nextrun = ?, nextstoprun = ?, modifytime = modifytime WHERE id = ?", "ttu"},
      {"stop run alone keeps modifytime", [](auto& r) { r.NextStopRunChangeRequired = true; },
       "UPDATE policy_tiers SET nextstoprun = ?, modifytime = modifytime WHERE id = ?", "tu"},
      {"a setting with a run time changes modifytime",
       [](auto& r) { r.ScheduleChangeRequired = r.NextRunChangeRequired = true; },
       "UPDATE policy_tiers SET schedule = ?, nextrun = ? WHERE id = ?", "stu"},
      {"isrecall first keeps its blank", [](auto& r) { r.IsRecallChangeRequired = true; },
       "UPDATE policy_tiers SET  isrecall = ? WHERE id = ?", "uu"},
      {"isrecall later", [](auto& r) { r.ActiveChangeRequired = r.IsRecallChangeRequired = true; },
       "UPDATE policy_tiers SET active = ?, isrecall = ? WHERE id = ?", "uuu"},
      {"epoch alone", [](auto& r) { r.EpochChangeRequired = true; },
       "UPDATE policy_tiers SET epoch = ? WHERE id = ?", "su"},
  };
  for (const auto& c : cases) {
    calmsg::ModifyTierRequestT r = none;
    c.flag(r);
    auto b = sqltext::ModifyTier(r, 3);
    ASSERT_TRUE(b.has_value()) << c.name;
    EXPECT_EQ(b->sql, c.sql) << c.name;
    EXPECT_EQ(Kinds(b->params), c.kinds) << c.name;
  }

  // A flagged zero or empty value is written as it is.
  calmsg::ModifyTierRequestT zero = none;
  // By value, 0 and an empty schedule look just like fields that were never filled in; the flag is
  // what makes them a write.
  zero.ActiveChangeRequired = zero.ScheduleChangeRequired = true;
  zero.Active = 0;
  zero.Schedule.clear();
  auto b = sqltext::ModifyTier(zero, 3);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->sql, "UPDATE policy_tiers SET active = ?, schedule = ? WHERE id = ?");
  EXPECT_EQ(std::get<uint64_t>(b->params[0].value()), 0u);
  EXPECT_EQ(std::get<std::string>(b->params[1].value()), "");
}

TEST(TierStatusView, IsOneTextPerDialect) {
  // The outer join keeps a tier that has never run: its run id reads 0, its status 'Yet to Start'
  // and its error 'None'. The times and counters have no default and come back null, so a reader
  // must accept nulls there. The inner join leaves out a tier without a matching agent. The text
  // ends in a blank, so a further clause can be added directly.
  const std::string ms =
      "SELECT policy_tiers.id, policy_agents.name, policy_tiers.primaryvolume, policy_tiers.active, "
      "policy_tiers.nextrun, policy_tiers.nextstoprun, ISNULL(policy_runinfo_latest.id, 0) as latest, "
      "ISNULL(policy_runinfo_latest.status, 'Yet to Start'), ISNULL(policy_runinfo_latest.errordetails, 'None'), "
      "policy_runinfo_latest.starttime, policy_runinfo_latest.endtime, policy_runinfo_latest.lastupdatedtime, "
      "policy_runinfo_latest.filesmigrated, policy_runinfo_latest.datasize, policy_runinfo_latest.filesdeleted, "
      "policy_runinfo_latest.datasizedeleted, policy_runinfo_latest.estimatedspace,"
      "policy_runinfo_latest.estimateforrecall FROM policy_tiers INNER JOIN policy_agents ON policy_tiers.agentid = "
      "policy_agents.id LEFT OUTER JOIN policy_runinfo_latest ON policy_tiers.id = policy_runinfo_latest.cloudtierid ";
  EXPECT_EQ(sqltext::TierStatusView(DatastoreMSSQL), ms);

  // MySQL: the same but IFNULL, and the two defaults in double quotes.
  std::string my = ms;
  for (auto [from, to] : {std::pair<std::string, std::string>{"ISNULL(", "IFNULL("},
                          {"'Yet to Start'", "\"Yet to Start\""}, {"'None'", "\"None\""}}) {
    // The search goes on behind the text just put in, so a replacement is not searched again.
    // ISNULL( is replaced three times, each default once.
    for (size_t at = my.find(from); at != std::string::npos; at = my.find(from, at + to.size())) {
      my.replace(at, from.size(), to);
    }
  }
  EXPECT_EQ(sqltext::TierStatusView(DatastoreMySQL), my);
  // A new literal in single quotes in the text above fails here until it gets its own pair in the
  // list. MySQL reads double quotes as string quotes unless ANSI_QUOTES is on.
  EXPECT_EQ(my.find('\''), std::string::npos);
}

// Expiry is judged in minutes, and the dialects count them differently. With a ttl of 12:00:50 at
// 12:01:10, DATEDIFF counts the minute boundary and gives -1, while TIMESTAMPDIFF counts full
// minutes and gives 0, so MySQL picks the entry up later. The bound offset moves by 50 a page; if
// entries of an earlier page are removed in between, the next offset passes over as many others.
TEST(FilesForStatusCheck, PagesFiftyEntriesInEachDialect) {
  EXPECT_EQ(sqltext::FilesForStatusCheck(DatastoreMSSQL),
            "SELECT fileid, ttl FROM file_status_monitor WHERE DATEDIFF(minute, GETDATE(), ttl) < 0 ORDER by ttl "
            "ASC OFFSET ? ROWS FETCH NEXT 50 ROWS ONLY");
  EXPECT_EQ(sqltext::FilesForStatusCheck(DatastoreMySQL),
            "SELECT fileid, ttl FROM file_status_monitor WHERE TIMESTAMPDIFF(minute, now(), ttl) < 0 ORDER by ttl "
            "ASC LIMIT 50 OFFSET ?");
}

TEST(MasterPolicy, RulesAreTheFixedAllFilesText) {
  EXPECT_EQ(sqltext::kMasterPolicyRules,
            R"({"groups":[{"rules":[{"rule":{"rule":"fileName","condition":"match","criteria":"*.*"},"operator":""}],"operator":""}]})");
  EXPECT_EQ(sqltext::kMasterPolicyRules.size(), 118u);
  // SCOPE_IDENTITY() returns the id made by the insert in the same batch and ignores ids made by
  // triggers, so it has to be sent together with the insert. The MySQL text has no second
  // statement.
  EXPECT_EQ(sqltext::PolicyInsert(DatastoreMSSQL),
            std::string(sqltext::kPolicyInsertText) + "; select SCOPE_IDENTITY()");
  EXPECT_EQ(sqltext::PolicyInsert(DatastoreMySQL), sqltext::kPolicyInsertText);
}

}  // namespace
}  // namespace tef::tefsql
