/*
 * Supplies the ordered list of start-up steps, each an init function with its log texts and flags,
 * and the dialect-dependent text that creates a table only when it is missing. Building the list
 * runs nothing.
 */
#include "sqlstore/tefsql/journals.h"

#include "foundation/text/format.h"

namespace tef::tefsql {

namespace sqltext {

// The table name and body go into the text unquoted, and for SQL Server the name also stands
// inside a string literal, so pass only fixed texts of the code.
std::string CreateTableIfMissing(DatastoreType t, std::string_view table, std::string_view body) {
  if (t == DatastoreMSSQL) {
    return text::Sprintf(
        "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='%s' AND xtype='U') BEGIN CREATE TABLE %s (%s) END", table,
        table, body);
  }
  return text::Sprintf("CREATE TABLE IF NOT EXISTS %s (%s)", table, body);
}

}  // namespace sqltext

// The start-up order of the journals: each table's foreign keys point only
// at tables started before it.
std::vector<JournalStep> StandardJournalSteps() {
  std::vector<JournalStep> steps;
  // Messages of steps with as_field set have no %v for the error and no line end; the others carry
  // both in their failure text. Keep flag and wording in step when adding one.
  auto add = [&](std::string name, error (*init)(Setup&), std::string failure, std::string success, bool as_field,
                 bool core) {
    steps.push_back(JournalStep{std::move(name), init, std::move(failure), std::move(success), as_field, core});
  };
  add("initCloudAccountJournal", initCloudAccountJournal, "Cloud account table initialization failed",
      "Cloud account table initialization succeeded", true, false);
  add("initAgentsListJournal", initAgentsListJournal, "Agent table initialization failed",
      "Agent table initialization succeeded", true, false);
  add("initPolicyJournal", initPolicyJournal, "Policy table initialization failed",
      "Policy table initialization succeeded", true, false);
  // Must stay after the agents step, because the tiers table has a foreign key to policy_agents.
  add("initTiersJournal", initTiersJournal, "Init jobs list journal failed, %v\n", "Init jobs list journal succeeded\n",
      false, false);
  add("initRunHistoryJournal", initRunHistoryJournal, "Init run history journal failed, %v\n",
      "Init run history journal succeeded\n", false, false);
  add("initEncryptJournal", initEncryptJournal, "Init Encrypt journal failed, %v\n", "Init Encrypt journal succeeded\n",
      false, false);
  add("initObjectJournal", initObjectJournal, "Init Object journal failed, %v\n", "Init Object journal succeeded\n",
      false, true);
  add("initChunkJournal", initChunkJournal, "Init Chunk journal failed, %v\n", "Init Chunk journal succeeded\n", false,
      true);
  // Must stay after the chunk step, because core_file_journal refers to core_chunk_journal.
  add("initFileJournal", initFileJournal, "Init File journal failed, %v\n", "Init File journal succeeded\n", false,
      true);
  add("initMetadataJournal", initMetadataJournal, "Init Metadata journal failed, %v\n",
      "Init Metadata journal succeeded\n", false, true);
  return steps;
}

}  // namespace tef::tefsql
