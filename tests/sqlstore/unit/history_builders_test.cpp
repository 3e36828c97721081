// Statements of the run history, metadata and watch operations that are
// built per call, in both dialects: their text and the values they bind.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "sqlstore/tefsql/journals.h"

namespace tef::tefsql {
namespace {

// Each bound value as kind:value ("u:9", "i:-1", "s:running", "t:<time>").
std::vector<std::string> Bound(const db::Params& p) {
  // The tag keeps the bound type visible: 9 bound as uint64_t gives "u:9" and bound as int64_t
  // gives "i:9". A parameter that changes its type therefore fails the comparison even when its
  // number stays the same.
  std::vector<std::string> out;
  for (const auto& v : p) {
    const auto& x = v.value();
    if (auto s = std::get_if<std::string>(&x)) {
      out.push_back("s:" + *s);
    } else if (auto u = std::get_if<uint64_t>(&x)) {
      out.push_back("u:" + std::to_string(*u));
    } else if (auto i = std::get_if<int64_t>(&x)) {
      out.push_back("i:" + std::to_string(*i));
    } else if (auto t = std::get_if<Time>(&x)) {
      out.push_back("t:" + t->FormatSQL());
    } else {
      // A value of another kind, a db::Blob for one, still takes its place in the list, so the
      // positions of the values after it keep matching the marks in the statement.
      out.push_back("?");
    }
  }
  return out;
}

using Strings = std::vector<std::string>;

// A column enters the SET list when its ChangeRequired flag is set, in a fixed order that does not
// depend on the request. The run id is the second argument and is bound last, for the WHERE
// clause.
TEST(RunInfoUpdate, WritesOnlyFlaggedValuesAndRaisesCountersInTheStatement) {
  // With no flag set the builder returns an empty optional rather than an UPDATE with an empty SET
  // list, so a caller has to test the result before using it.
  calmsg::ModifyRunInfoRequestT none;
  none.Status = "not flagged";
  none.MigratedFileCountDelta = 5;
  EXPECT_FALSE(sqltext::ModifyRunInfo(none, 7).has_value());

  calmsg::ModifyRunInfoRequestT status;
  // A flagged empty string is a real write: ErrorDetails "" is bound as "s:" and clears the
  // column.
  status.StatusChangeRequired = status.ErrorDetailsChangeRequired = true;
  status.Status = "failed";
  status.ErrorDetails = "";
  auto b = sqltext::ModifyRunInfo(status, 7);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->sql, "UPDATE policy_runhistory SET status = ?, errordetails = ? WHERE id = ?");
  EXPECT_EQ(Bound(b->params), (Strings{"s:failed", "s:", "u:7"}));

  // Counters travel as deltas and the database does the addition: a row with instance 3 and an
  // InstanceDelta of 1 ends at 4. Two such updates add up, where writing a total worked out
  // beforehand could lose one of them.
  calmsg::ModifyRunInfoRequestT counters;
  counters.InstanceChangeRequired = counters.MigratedFileCountChangeRequired = true;
  counters.InstanceDelta = 1;
  counters.MigratedFileCountDelta = 5;
  // This id is the largest uint64_t. Bound as int64_t it would turn into -1, so the digits after
  // "u:" show that the id stays unsigned all the way.
  b = sqltext::ModifyRunInfo(counters, 18446744073709551615ull);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->sql,
            "UPDATE policy_runhistory SET instance = instance + ?, filesmigrated = filesmigrated + ? WHERE id = ?");
  EXPECT_EQ(Bound(b->params), (Strings{"u:1", "u:5", "u:18446744073709551615"}));

  calmsg::ModifyRunInfoRequestT stop;
  stop.StopSourceChangeRequired = true;
  stop.StopSource = "user";
  b = sqltext::ModifyRunInfo(stop, 3);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->sql, "UPDATE policy_runhistory SET stopsource = ? WHERE id = ?");

  calmsg::ModifyRunInfoRequestT all;
  // Twelve flags give twelve assignments and thirteen bound values, the run id being the last. The
  // numbers set below all differ from each other and from the id 9, so two columns bound in the
  // wrong order show up in the comparison.
  all.InstanceChangeRequired = all.EndTimeChangeRequired = all.LastUpdatedTimeChangeRequired =
      all.StatusChangeRequired = all.ErrorDetailsChangeRequired = all.MigratedFileCountChangeRequired =
          all.MigratedDataSizeChangeRequired = all.DeletedFileCountChangeRequired = all.DeletedDataSizeChangeRequired =
              all.StopSourceChangeRequired = all.EstimatedSpaceChangeRequired = all.EstimateForRecallChangeRequired =
                  true;
  all.InstanceDelta = 2;
  all.EndTime = Time::FromUnix(1600000000);
  // The second argument is in microseconds: 900000 comes back as the fraction .900000.
  all.LastUpdatedTime = Time::FromUnix(1600000001, 900000);
  all.Status = "completed";
  all.ErrorDetails = "e";
  all.MigratedFileCountDelta = 3;
  all.DataSizeDelta = 4;
  all.DeletedFileCountDelta = 5;
  all.DeletedDataSizeDelta = 6;
  all.StopSource = "s";
  all.EstimatedSpace = 7;
  all.EstimateForRecall = 1;
  b = sqltext::ModifyRunInfo(all, 9);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->sql,
            "UPDATE policy_runhistory SET instance = instance + ?, endtime = ?, lastupdatedtime = ?, status = ?, "
            "errordetails = ?, filesmigrated = filesmigrated + ?, datasize = datasize + ?, filesdeleted = "
            "filesdeleted + ?, datasizedeleted = datasizedeleted + ?, stopsource = ?, estimatedspace = ?, "
            "estimateforrecall = ? WHERE id = ?");
  // Times are bound as the request holds them, fraction included.
  EXPECT_EQ(Bound(b->params), (Strings{"u:2", "t:2020-09-13 12:26:40", "t:2020-09-13 12:26:41.900000", "s:completed",
                                       "s:e", "u:3", "u:4", "u:5", "u:6", "s:s", "u:7", "u:1", "u:9"}));
}

// Pages follow the id instead of a row offset. The start id itself is left out: the page holds ids
// above it in ascending order and ids below it in descending order, so the last id of one page
// serves as the start of the next.
TEST(RunHistoryPage, ConditionsOrderAndBoundInBothDialects) {
  constexpr std::string_view kCols =
      "id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, triggersource, "
      "filesmigrated, datasize, filesdeleted, datasizedeleted FROM policy_runhistory";
  struct Case {
    uint32_t tier;
    uint64_t start;
    bool asc;
    uint16_t count;
    std::string where;
    Strings where_params;
  };
  // A tier of 0 and a start of 0 each mean that the condition is dropped, not that the column is
  // compared with 0. When both are given, the tier comes first in the text and in the values.
  const Case cases[] = {
      {0, 0, true, 2, "", {}},
      {0, 0, false, 0, "", {}},
      {0, 4, true, 2, " WHERE id > ?", {"u:4"}},
      {0, 4, false, 2, " WHERE id < ?", {"u:4"}},
      {7, 0, true, 50, " WHERE cloudtierid = ?", {"u:7"}},
      {7, 3, true, 50, " WHERE cloudtierid = ? AND id > ?", {"u:7", "u:3"}},
      {7, 3, false, 65535, " WHERE cloudtierid = ? AND id < ?", {"u:7", "u:3"}},
  };
  for (const auto& c : cases) {
    const std::string order = c.asc ? " ORDER BY id ASC" : " ORDER BY id DESC";
    // One row more than count is requested, so a result of count + 1 rows shows that more rows
    // follow. A count of 2 gives "i:3", a count of 0 still asks for one row, and 65535 gives
    // "i:65536", where a uint16_t would wrap to 0.
    const std::string rows = "i:" + std::to_string(int{c.count} + 1);

    // MySQL has LIMIT at the end of the statement, so the row count is bound after the values of
    // the conditions.
    auto my = sqltext::RunHistoryPage(DatastoreMySQL, c.tier, c.start, c.asc, c.count);
    EXPECT_EQ(my.sql, "SELECT " + std::string(kCols) + c.where + order + " LIMIT ?") << c.where;
    Strings want = c.where_params;
    want.push_back(rows);
    EXPECT_EQ(Bound(my.params), want) << c.where;

    // On SQL Server TOP(?) stands before the columns, so the row count is bound first. Tier 7,
    // start 3 and count 50 give "i:51", "u:7", "u:3".
    auto ms = sqltext::RunHistoryPage(DatastoreMSSQL, c.tier, c.start, c.asc, c.count);
    EXPECT_EQ(ms.sql, "SELECT TOP(?) " + std::string(kCols) + c.where + order) << c.where;
    want = Strings{rows};
    want.insert(want.end(), c.where_params.begin(), c.where_params.end());
    EXPECT_EQ(Bound(ms.params), want) << c.where;
  }
}

// The brackets around the status list matter in the agent query. AND binds tighter than OR, so
// without them the second status would match tiers of every agent.
TEST(TierStatusLists, OneBoundValuePerStatusInOrder) {
  constexpr std::string_view kAgent =
      "SELECT policy_runinfo_latest.id, policy_runinfo_latest.cloudtierid, policy_runinfo_latest.status, "
      "policy_tiers_view.agentname FROM policy_runinfo_latest INNER JOIN policy_tiers_view ON "
      "policy_runinfo_latest.cloudtierid = policy_tiers_view.id WHERE policy_tiers_view.agentname = ? AND ";
  constexpr std::string_view kAll =
      "SELECT policy_runinfo_latest.cloudtierid, policy_tiers_view.agentname, policy_runinfo_latest.id, "
      "policy_runinfo_latest.instance, policy_runinfo_latest.status FROM policy_runinfo_latest INNER JOIN "
      "policy_tiers_view ON policy_runinfo_latest.cloudtierid = policy_tiers_view.id WHERE ";

  // The quote and the comment mark in the agent name appear among the bound values and leave the
  // statement text as it is for a plain name.
  auto a = sqltext::TiersForAgentWithStatus("agent'; --", {"running", "stopped"});
  EXPECT_EQ(a.sql, std::string(kAgent) + "(status = ? OR status = ?)");
  EXPECT_EQ(Bound(a.params), (Strings{"s:agent'; --", "s:running", "s:stopped"}));

  auto one = sqltext::TiersWithStatus({"completed"});
  EXPECT_EQ(one.sql, std::string(kAll) + "(status = ?)");
  EXPECT_EQ(Bound(one.params), (Strings{"s:completed"}));

  auto three = sqltext::TiersWithStatus({"a", "b", "c"});
  EXPECT_EQ(three.sql, std::string(kAll) + "(status = ? OR status = ? OR status = ?)");
  EXPECT_EQ(Bound(three.params), (Strings{"s:a", "s:b", "s:c"}));

  // No status leaves the statement unfinished; the database refuses it.
  EXPECT_EQ(sqltext::TiersWithStatus({}).sql, kAll);
  EXPECT_EQ(sqltext::TiersForAgentWithStatus("a", {}).sql, kAgent);
}

// The alias of the first column differs by dialect, clouttierid or tierid, so code that looks the
// column up by name has to know the dialect, while its position is the same in both.
TEST(RunSourceAndTarget, AliasesAndDatabasePrefixPerDialect) {
  EXPECT_EQ(sqltext::RunSourceAndTarget(DatastoreMSSQL, "KELCore"),
            "SELECT policy_tiers.id AS clouttierid, policy_tiers.cloudaccountid AS cloudaccountid, "
            "policy_tiers.bucketname AS bucketname, policy_tiers.encryption AS encryption FROM policy_runhistory "
            "INNER JOIN policy_tiers ON policy_runhistory.cloudtierid = policy_tiers.id WHERE policy_runhistory.id = "
            "?");
  // For MySQL the database name goes before the two table names after FROM and JOIN, while the
  // columns keep the bare table name. The SQL Server text carries no trace of that argument.
  EXPECT_EQ(sqltext::RunSourceAndTarget(DatastoreMySQL, "KELCore"),
            "SELECT policy_tiers.id AS tierid, policy_tiers.cloudaccountid AS cloudaccountid, policy_tiers.bucketname "
            "AS bucketname, policy_tiers.encryption AS encryption FROM KELCore.policy_runhistory INNER JOIN "
            "KELCore.policy_tiers ON policy_runhistory.cloudtierid = policy_tiers.id WHERE policy_runhistory.id = ?");
}

TEST(MetadataStatements, FirstRowAndBatchedDeletesBindInTheDialectsOrder) {
  // At most one row comes back, enough to tell whether a file row with this source exists. The
  // limit is written into the text, so the source is the one value to bind in both dialects.
  EXPECT_EQ(sqltext::MetadataSourceInUse(DatastoreMSSQL),
            "SELECT TOP(1) source FROM core_metadata_journal where isfile = '1' and source = ?");
  EXPECT_EQ(sqltext::MetadataSourceInUse(DatastoreMySQL),
            "SELECT source FROM core_metadata_journal where isfile = '1' and source = ? LIMIT 1");

  // The limit caps a single run. A tier with 45000 rows takes three runs at 20000, deleting 20000,
  // 20000 and 5000. The two values swap places with the dialect, because TOP(?) comes before the
  // condition and LIMIT ? after it.
  auto ms = sqltext::DeleteMetadataForTier(DatastoreMSSQL, 9, 20000);
  EXPECT_EQ(ms.sql, "DELETE TOP(?) FROM core_metadata_journal WHERE source = ?");
  EXPECT_EQ(Bound(ms.params), (Strings{"i:20000", "u:9"}));
  auto my = sqltext::DeleteMetadataForTier(DatastoreMySQL, 9, 20000);
  EXPECT_EQ(my.sql, "DELETE FROM core_metadata_journal WHERE source = ? LIMIT ?");
  EXPECT_EQ(Bound(my.params), (Strings{"u:9", "i:20000"}));

  // The watch rows are found through the file rows of the tier in core_metadata_journal. Those
  // rows must still exist when this runs: once DeleteMetadataForTier has removed them, the
  // subquery finds nothing and the watches stay behind.
  ms = sqltext::DeleteWatchesForTier(DatastoreMSSQL, 9, 500);
  EXPECT_EQ(ms.sql,
            "DELETE TOP(?) FROM file_status_monitor WHERE file_status_monitor.fileid IN (SELECT fileid FROM "
            "core_metadata_journal WHERE isfile = '1' AND source = ?)");
  EXPECT_EQ(Bound(ms.params), (Strings{"i:500", "u:9"}));
  my = sqltext::DeleteWatchesForTier(DatastoreMySQL, 9, 500);
  EXPECT_EQ(my.sql,
            "DELETE FROM file_status_monitor WHERE file_status_monitor.fileid IN (SELECT fileid FROM "
            "core_metadata_journal WHERE isfile = '1' AND source = ?) LIMIT ?");
  EXPECT_EQ(Bound(my.params), (Strings{"u:9", "i:500"}));
}

}  // namespace
}  // namespace tef::tefsql
