// Helpers of the schema tests: a database of the test's own, the journal
// start-up run on it, and the schema read back from the catalogue in a form
// that compares as text.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sqlstore/support/db_env.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::sqltest {

// Runs the standard journal steps in order on `pool` (MySQL dialect) and
// closes what they prepared; the first failure ends the run.
inline error RunJournalSteps(const std::shared_ptr<db::DB>& pool) {
  tefsql::Setup setup(tefsql::DatastoreMySQL, pool);
  error err;
  for (const auto& step : tefsql::StandardJournalSteps()) {
    if ((err = step.init(setup))) break;
  }
  for (auto& [name, s] : setup.TakeStatements()) (void)s->Close();
  return err;
}

inline std::string Opt(const std::optional<std::string>& v) { return v ? *v : "NULL"; }

// One line per table or view, column, index and foreign key of `schema`,
// sorted so that two dumps of the same schema are equal.
inline std::string DumpSchema(db::DB& admin, const std::string& schema) {
  std::string out;
  auto add = [&](std::string line) { out += line + "\n"; };

  auto tables = admin.Query(
      "SELECT TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME",
      schema);
  if (tables.err) return "query failed: " + tables.err->Error();
  while (tables.value.Next()) {
    std::string name, type;
    if (auto e = tables.value.Scan(name, type)) return "scan failed: " + e->Error();
    add(type == "VIEW" ? "view " + name : "table " + name);
  }

  auto cols = admin.Query(
      "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA FROM "
      "INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME, ORDINAL_POSITION",
      schema);
  if (cols.err) return "query failed: " + cols.err->Error();
  while (cols.value.Next()) {
    std::string table, col, type, nullable, extra;
    std::optional<std::string> def;
    if (auto e = cols.value.Scan(table, col, type, nullable, def, extra)) return "scan failed: " + e->Error();
    std::string line = "  " + table + "." + col + " " + type + (nullable == "YES" ? " null" : " not null");
    if (def) line += " default " + *def;
    if (!extra.empty()) line += " " + extra;
    add(line);
  }

  auto idx = admin.Query(
      "SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE, GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX SEPARATOR ',') FROM "
      "INFORMATION_SCHEMA.STATISTICS WHERE TABLE_SCHEMA = ? GROUP BY TABLE_NAME, INDEX_NAME, NON_UNIQUE ORDER BY "
      "TABLE_NAME, INDEX_NAME",
      schema);
  if (idx.err) return "query failed: " + idx.err->Error();
  while (idx.value.Next()) {
    std::string table, name, columns;
    int64_t non_unique = 0;
    if (auto e = idx.value.Scan(table, name, non_unique, columns)) return "scan failed: " + e->Error();
    add("  index " + table + "." + name + (non_unique ? "" : " unique") + " (" + columns + ")");
  }

  auto fks = admin.Query(
      "SELECT k.TABLE_NAME, k.COLUMN_NAME, k.REFERENCED_TABLE_NAME, k.REFERENCED_COLUMN_NAME, r.DELETE_RULE FROM "
      "INFORMATION_SCHEMA.KEY_COLUMN_USAGE AS k INNER JOIN INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS AS r ON "
      "r.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND r.CONSTRAINT_NAME = k.CONSTRAINT_NAME AND r.TABLE_NAME = "
      "k.TABLE_NAME WHERE k.TABLE_SCHEMA = ? ORDER BY k.TABLE_NAME, k.COLUMN_NAME, k.REFERENCED_TABLE_NAME",
      schema);
  if (fks.err) return "query failed: " + fks.err->Error();
  while (fks.value.Next()) {
    std::string table, col, rtable, rcol, rule;
    if (auto e = fks.value.Scan(table, col, rtable, rcol, rule)) return "scan failed: " + e->Error();
    add("  fk " + table + "(" + col + ") -> " + rtable + "(" + rcol + ") on delete " + rule);
  }
  return out;
}

// A database name of this test alone that does not exist yet; dropped at
// the end.
class FreshDatabaseName {
 public:
  FreshDatabaseName() : env_(StackDB::FromEnv()), admin_(env_.Pool()) {
    static int n = 0;
    name_ = "schema_t" + std::to_string(::getpid()) + "_" + std::to_string(n++);
    (void)admin_->Exec("DROP DATABASE IF EXISTS " + name_);
  }
  ~FreshDatabaseName() {
    (void)admin_->Exec("DROP DATABASE IF EXISTS " + name_);
    (void)admin_->Close();
  }
  const std::string& Name() const { return name_; }
  db::DB& Admin() { return *admin_; }
  const StackDB& Env() const { return env_; }

 private:
  StackDB env_;
  std::shared_ptr<db::DB> admin_;
  std::string name_;
};

}  // namespace tef::sqltest
