// Lays down what a load run needs before the service starts: the schema
// (the store's own start-up creates it), one cloud account per object store
// with its secret sealed under the product key, a plain and an encrypted
// tier on one bucket per store, the bucket itself, and an encryption policy
// of per-object 256-bit keys.
//
//   bench-seed --key-file KEY --store NAME,ENDPOINT,REGION,BUCKET [--store ...]
//
// The database comes from DB_URI, DB_USER and DB_PASS, as for the service;
// the stores' credentials from TEF_S3_ACCESS_KEY and TEF_S3_SECRET_KEY.
// Prints one line per tier: "tier NAME plain|encrypted ID".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dataservice/s3mapper/s3mapper.h"
#include "foundation/clog/clog.h"
#include "foundation/crypt/crypt.h"
#include "load/token.h"
#include "sqlstore/tefsql/journals.h"
#include "sqlstore/tefsql/sqldb.h"

namespace {

using namespace tef;

struct StoreSpec {
  std::string name, endpoint, region, bucket;
};

int Usage(const std::string& why) {
  std::fprintf(stderr, "bench-seed: %s\nusage: bench-seed --key-file KEY --store NAME,ENDPOINT,REGION,BUCKET ...\n",
               why.c_str());
  return 2;
}

std::string Env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : def;
}

int Fail(const std::string& what, const error& err) {
  std::fprintf(stderr, "bench-seed: %s: %s\n", what.c_str(), ErrText(err).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyFile;
  std::vector<StoreSpec> stores;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return Usage("missing value for " + std::string(a));
    std::string v = argv[++i];
    if (a == "--key-file") {
      keyFile = v;
    } else if (a == "--store") {
      StoreSpec s;
      std::vector<std::string> parts;
      std::size_t from = 0;
      for (std::size_t at; (at = v.find(',', from)) != std::string::npos; from = at + 1) parts.push_back(v.substr(from, at - from));
      parts.push_back(v.substr(from));
      if (parts.size() != 4) return Usage("--store takes NAME,ENDPOINT,REGION,BUCKET");
      stores.push_back({parts[0], parts[1], parts[2], parts[3]});
    } else {
      return Usage("unknown option " + std::string(a));
    }
  }
  if (keyFile.empty() || stores.empty()) return Usage("--key-file and at least one --store are needed");

  (void)clog::ClogInit(clog::Logger{nullptr, "fatal", {}});
  auto key = bench::ReadKeyFile(keyFile);
  if (key.err) return Fail("product key", key.err);

  tefsql::SqlDB sql;
  sql.SetSettingsProvider(tefsql::EnvSettingsProvider());
  if (error err = sql.Init()) return Fail("opening the store", err);

  const std::string keyId = Env("TEF_S3_ACCESS_KEY", "bench");
  const std::string secret = Env("TEF_S3_SECRET_KEY", "bench");
  auto pool = sql.DB();
  if (auto r = pool->Exec(std::string(tefsql::sqltext::kAgentInsert), "bench-agent", "bench", 0, "localhost", "bench",
                          "");
      r.err) {
    return Fail("agent", r.err);
  }
  if (auto r = pool->Exec(tefsql::sqltext::PolicyInsert(tefsql::DatastoreMySQL), "bench", "", 1, "{}", 0, 1); r.err) {
    return Fail("policy", r.err);
  }
  int64_t policyId = 0;
  if (error err = pool->QueryRow("SELECT MAX(id) FROM policy_policies").Scan(policyId)) return Fail("policy id", err);

  for (const StoreSpec& s : stores) {
    s3mapper::Credentials creds{keyId, Secret(secret), {}};
    auto conn = s3mapper::Initialize(s.endpoint, s.region, &creds);
    if (conn.err) return Fail("session of " + s.name, conn.err);
    // An existing bucket is fine; a store that cannot make one fails the
    // first upload with a clear error.
    (void)conn.value->CreateBucket(s.bucket, s.region);

    Bytes sealed(secret);
    if (error err = crypt::EncryptGCM(sealed, key.value.View())) return Fail("sealing the secret", err);
    calmsg::AddCloudAccountRequest acct{"bench-" + s.name, "S3OTH", s.endpoint, s.region, keyId,
                                        Secret(std::move(sealed))};
    auto added = sql.AddToCloudAccount(acct);
    if (added.err) return Fail("account " + s.name, added.err);

    for (uint8_t enc : {0, 1}) {
      calmsg::DbTier t;
      t.AgentID = "bench-agent";
      t.PrimaryVolume = s.name + (enc ? "-enc" : "-plain");
      t.SecondaryVolume = "bench";
      t.CloudAccountID = added.value.ID;
      t.BucketName = s.bucket;
      t.Region = s.region;
      t.Encryption = enc;
      t.Active = 1;
      t.PolicyID = static_cast<uint32_t>(policyId);
      t.NextRun = Time::Now();
      auto tx = sql.Begin();
      if (tx.err) return Fail("transaction", tx.err);
      auto tier = sql.AddToTiersWithTx(tx.value, t);
      if (tier.err) return Fail("tier of " + s.name, tier.err);
      if (error err = tx.value.Commit()) return Fail("commit", err);
      std::printf("tier %s %s %u\n", s.name.c_str(), enc ? "encrypted" : "plain", tier.value.ID);
    }
  }
  if (error err = sql.UpdateEncryptPolicy(tefsql::CryptPolicy{1, 1, 256, 0})) return Fail("encryption policy", err);
  sql.Fini();
  std::fflush(stdout);
  return 0;
}
