#include "foundation/clog/clog.h"
#include "foundation/text/format.h"
#include "sqlstore/tefsql/journals.h"

namespace tef::tefsql {

namespace sqltext {

std::string CreateEncryptJournal(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_encrypt_journal' AND xtype='U') BEGIN CREATE "
           "TABLE "
           "core_encrypt_journal (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, PRIMARY KEY "
           "(encryptid)) END";
  }
  return "CREATE TABLE IF NOT EXISTS core_encrypt_journal (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT "
         "NULL, PRIMARY KEY (encryptid))";
}

std::string CreateEncryptPool(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='encrypt_pool' AND xtype='U') BEGIN CREATE TABLE "
           "encrypt_pool (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, PRIMARY KEY (encryptid)) END";
  }
  return "CREATE TABLE IF NOT EXISTS encrypt_pool (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, "
         "PRIMARY KEY (encryptid)) ";
}

std::string CreateEncryptPolicy(DatastoreType t) {
  if (t == DatastoreMSSQL) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='encrypt_policy' AND xtype='U') BEGIN CREATE TABLE "
           "encrypt_policy (encryptPol varchar(4096) NOT NULL, createtime DATETIME NOT NULL DEFAULT GETDATE()) END";
  }
  return "CREATE TABLE IF NOT EXISTS encrypt_policy (encryptPol varchar(4096) NOT NULL, createtime TIMESTAMP NOT NULL "
         "DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)";
}

std::string EncryptPolicyUpdate(DatastoreType t) {
  if (t == DatastoreMSSQL) return "UPDATE TOP(1) encrypt_policy set encryptPol=?";
  return "UPDATE encrypt_policy set encryptPol=? limit 1 ";
}

}  // namespace sqltext

error initEncryptJournal(Setup& s) {
  const auto t = s.DbType();
  clog::LogFields lf{clog::mname::DATA, clog::op::INIT};
  // Each failure is logged here and the driver's error goes back unchanged.
  auto exec = [&](const std::string& sql, std::string_view failure) -> error {
    if (auto r = s.DB().Exec(sql); r.err) {
      lf.Errorf(failure, r.err);
      return r.err;
    }
    return nullptr;
  };
  auto prepare = [&](std::string_view name, std::string_view sql, std::string_view failure) -> error {
    if (auto e = s.Prepare(name, sql)) {
      lf.Errorf(failure, e);
      return e;
    }
    return nullptr;
  };

  if (auto e = exec(sqltext::CreateEncryptJournal(t), "Init Encrypt journal failed, %v\n")) return e;
  if (auto e = exec(sqltext::CreateEncryptPool(t), "Init Encrypt pool failed, %v\n")) return e;
  if (auto e = exec(sqltext::CreateEncryptPolicy(t), "Init Encrypt Policy failed, %v\n")) return e;
  if (auto e = prepare(slot::kEncryptKeyInsert, sqltext::kEncryptKeyInsert,
                       "Prepared statement for inserting into encrypt journal failed, %v\n")) {
    return e;
  }
  lf.Infof("Prepared statement for inserting into encrypt journal succeeded\n");
  if (auto e = prepare(slot::kEncryptKeyRead, sqltext::kEncryptKeyRead,
                       "Prepared statement for querying key from encrypt journal failed, %v\n")) {
    return e;
  }
  // The check counts ids, not key bytes: its callers pass an encryption id.
  if (auto e = prepare(slot::kEncryptIDCount, sqltext::kEncryptIDCount,
                       "Prepared statement for checking encryptid from encrypt journal failed, %v\n")) {
    return e;
  }
  if (auto e = prepare(slot::kEncryptPolicyInsert, sqltext::kEncryptPolicyInsert,
                       "Prepared statement for inserting into encrypt policy failed, %v\n")) {
    return e;
  }
  if (auto e = prepare(slot::kEncryptPolicyUpdate, sqltext::EncryptPolicyUpdate(t),
                       "Prepared statement for updating current encrypt policy, %v\n")) {
    return e;
  }
  if (auto e = prepare(slot::kEncryptPolicyRead, sqltext::kEncryptPolicyRead,
                       "Prepared statement for querying encrypt policy failed, %v\n")) {
    return e;
  }
  return nullptr;
}

}  // namespace tef::tefsql
