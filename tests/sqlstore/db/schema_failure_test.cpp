// A start-up step that fails stops Init with that step's error and messages;
// the steps after it do not run and the store stays closed.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "common/log_lines.h"
#include "schema_fixture.h"
#include "common/log_capture.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::sqltest {
namespace {

using testlog::LogCapture;

// A case spoils one start-up step: prepare puts an object under a name which that step needs, and
// the other fields say what Init must then report. An empty error_prefix accepts any error text,
// so such a case leans on its log lines.
struct FailureCase {
  const char* name;
  std::vector<const char*> prepare;  // run on the empty database first
  const char* error_prefix;          // start of the text of Init's error
  // "level|message", in this order; the message is exact, or its start
  // when it ends in "*" (the driver's error follows).
  std::vector<const char*> logged;
  // Null in the last case, the metadata one, where no table is looked for.
  const char* not_made;  // a table of a later step
};

// Keeps the test names readable in the test list.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// True when the log lines hold each "level|message" in order.
::testing::AssertionResult LoggedInOrder(const std::string& log, const std::vector<const char*>& want) {
  const std::vector<testlog::Entry> entries = testlog::Parse(log);
  // pos is shared by all the wanted lines and never moves back, so an entry that comes too early
  // in the log cannot count for a later wanted line. Other entries in between are passed over.
  size_t pos = 0;
  for (const char* w : want) {
    std::string s(w);
    // Only the first '|' splits, so the message may hold more of them. "error|Init Encrypt journal
    // failed, *" gives the level "error" and, once the star is cut, the start "Init Encrypt
    // journal failed, ".
    const std::string level = s.substr(0, s.find('|'));
    std::string text = s.substr(s.find('|') + 1);
    const bool prefix = !text.empty() && text.back() == '*';
    if (prefix) text.pop_back();
    bool found = false;
    while (pos < entries.size()) {
      // Stepping past the entry before comparing uses it up on a match, so two equal wanted lines
      // need two entries in the log.
      const testlog::Entry& e = entries[pos++];
      if (e.level == level && (prefix ? e.msg.rfind(text, 0) == 0 : e.msg == text)) {
        found = true;
        break;
      }
    }
    if (!found) return ::testing::AssertionFailure() << "no " << w << " (in order) in:\n" << log;
  }
  return ::testing::AssertionSuccess();
}

// The cases follow the order of the steps, and not_made is the table of the next case's step. A
// table with the lone column x makes a statement on other columns fail: "DELETE FROM
// policy_cloudaccounts WHERE id = ?" finds no id. A view under a table's name makes ALTER TABLE
// fail, and a table under a view's name stops the view from being created.
const std::vector<FailureCase> kCases = {
    {"cloud account statement",
     {"CREATE TABLE policy_cloudaccounts (x INT)"},
     "ErrInitDBFailed: Error preparing statement for deleting from cloud account table by ID, query: DELETE FROM "
     "policy_cloudaccounts WHERE id = ?, ",
     {"debug|Cloud account table Initialization failed", "error|Cloud account table initialization failed",
      "error|Init policy journals failed, ErrInitDBFailed: Error preparing statement for deleting from cloud account*"},
     "policy_agents"},
    {"agents migration",
     {"CREATE VIEW policy_agents AS SELECT 1 AS id"},
     "ErrInitDBFailed: Error altering policy_agents table, ",
     {"debug|Agent table Initialization failed", "error|Agent table initialization failed",
      "error|Init policy journals failed, ErrInitDBFailed: Error altering policy_agents table*"},
     "policy_policies"},
    {"policies migration",
     {"CREATE VIEW policy_policies AS SELECT 1 AS id"},
     "ErrInitDBFailed: Error altering policies table, ",
     {"debug|Policy table Initialization failed", "error|Policy table initialization failed",
      "error|Init policy journals failed, ErrInitDBFailed: Error altering policies table*"},
     "policy_tiers"},
    {"tiers view",
     {"CREATE TABLE policy_tiers_view (x INT)"},
     "ErrInitDBFailed: Error creating tiers view table, ",
     {"debug|Cloud tier table Initialization failed",
      "error|Init jobs list journal failed, ErrInitDBFailed: Error creating tiers view table*",
      "error|Init policy journals failed, ErrInitDBFailed: Error creating tiers view table*"},
     "policy_runhistory"},
    {"run history view",
     {"CREATE TABLE policy_runinfo_latest (x INT)"},
     "ErrInitDBFailed: Error creating view for run information for latest, ",
     {"error|Run history table Initialization failed",
      "error|Init run history journal failed, ErrInitDBFailed: Error creating view for run information for latest*"},
     "core_encrypt_journal"},
    {"encrypt policy statement",
     {"CREATE TABLE encrypt_policy (x INT)"},
     "",  // the driver's error, unchanged
     {"info|Prepared statement for inserting into encrypt journal succeeded\n",
      "error|Prepared statement for inserting into encrypt policy failed, *", "error|Init Encrypt journal failed, *",
      "error|Init policy journals failed, *"},
     "core_object_journal"},
    {"object migration",
     {"CREATE TABLE core_object_journal (objectid VARCHAR(36) NOT NULL)"},
     "ErrInitDBFailed: Alter Object journal failed, ",
     {"debug|Alter Object journal failed, ErrInitDBFailed: Alter Object journal failed*",
      "error|Init Object journal failed, ErrInitDBFailed: Alter Object journal failed*",
      "error|Init Core journals failed, ErrInitDBFailed: Alter Object journal failed*"},
     "core_chunk_journal"},
    {"chunk statement",
     {"CREATE TABLE core_chunk_journal (x INT)"},
     "ErrInitDBFailed:  Prepared statement for querying from chunk and object journal failed, ",
     {"error| Prepared statement for querying from chunk and object journal failed, *",
      "error|Init Chunk journal failed, ErrInitDBFailed:  Prepared statement for querying from chunk*",
      "error|Init Core journals failed, *"},
     "core_file_journal"},
    {"file statement",
     {"CREATE TABLE core_file_journal (x INT)"},
     "",
     {"debug|Alter File journal offset chunk failed, maybe column has been already altered, *",
      "error|Prepared statement for retrieving from file journal failed, *", "error|Init File journal failed, *",
      "error|Init Core journals failed, *"},
     "core_metadata_journal"},
    {"metadata statement",
     {"CREATE TABLE core_metadata_journal (x INT)"},
     "ErrInitDBFailed: Prepared statement for inserting into metadata journal failed, ",
     {"error|Metadata journal Initialization failed",
      "error|Init Metadata journal failed, ErrInitDBFailed: Prepared statement for inserting into metadata journal*",
      "error|Init Core journals failed, *"},
     nullptr},
};

class SchemaFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SchemaFailure, StopsInitWithTheStepsMessage) {
  TEF_REQUIRE_SERVICE("db");
  const FailureCase& c = GetParam();
  PrivateDatabase db;
  ASSERT_EQ(db.SetUpError(), nullptr);
  // The spoiling objects must be there before Init runs, and a statement that fails here ends the
  // test, as Init would then meet an unspoiled database.
  for (const char* sql : c.prepare) ASSERT_EQ(db.Pool().Exec(sql).err, nullptr) << sql;

  // Made before the store so that everything Init logs falls within the capture.
  LogCapture logs;
  tefsql::SqlDB store;
  store.SetSettingsProvider(db.Env().Provider());
  tefsql::PoolOptions po;
  // Points the store at the database prepared above; under another name Init would not meet the
  // spoiling object.
  po.database = db.Name();
  store.SetPoolOptions(po);
  const error err = store.Init();

  ASSERT_NE(err, nullptr);
  // rfind with position 0 matches only at the start of the text, so this is a "starts with" test
  // that leaves the driver's part of the message open.
  EXPECT_EQ(ErrText(err).rfind(c.error_prefix, 0), 0u) << ErrText(err);
  EXPECT_TRUE(LoggedInOrder(logs.All(), c.logged));
  // Holds in every case, because the failing step is either one of the core journals or comes
  // before them.
  EXPECT_EQ(logs.All().find("Init Core journals succeeded"), std::string::npos);
  EXPECT_FALSE(store.IsOpen());
  if (c.not_made != nullptr) {
    // Starts at -1 so that a count which was never read cannot pass for the expected 0.
    int64_t n = -1;
    ASSERT_EQ(db.Pool()
                  .QueryRow("SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                            "TABLE_NAME = ?",
                            c.not_made)
                  .Scan(n),
              nullptr);
    EXPECT_EQ(n, 0) << c.not_made << " was made after the failing step";
  }
  store.Fini();
}

// The test framework allows only letters, digits and underscores in these names, and they must
// differ from each other. "tiers view" becomes "tiers_view"; two cases that differ only in
// punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Steps, SchemaFailure, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           std::string n;
                           // The cast below matters because isalnum is undefined for negative
                           // values, which a plain char may hold.
                           for (const char* p = info.param.name; *p != '\0'; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

}  // namespace
}  // namespace tef::sqltest
