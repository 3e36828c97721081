// The audit of journals and buckets, as a library and as the operator's tool
// tef-audit, on a database of the test's own and a bucket on the stack's S3
// server, with each kind of finding planted the way a failure leaves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "audit.h"
#include "common/stack_env.h"
#include "dataservice/dcal/uuid.h"
#include "dataservice/e2e/harness.h"
#include "private_stack.h"

namespace tef::fault {
namespace {

using namespace std::chrono_literals;
using e2e::TheWorld;
using e2e::World;

class Audit : public ::testing::Test {
 protected:
  void SetUp() override {
    PrivateStack& stack = PrivateStack::Of({"db"});
    ASSERT_EQ(stack.Error(), "");
    for (const char* s : {"db", "zk", "kafka", "s3"}) TEF_REQUIRE_SERVICE(s);
    ASSERT_NO_THROW((void)TheWorld());
  }

  static std::string NewId() { return dcal::NewUuid().value.String(); }

  static void Exec(const std::string& sql, const db::Params& p = {}) {
    auto r = TheWorld().sql->DB()->ExecP(sql, p, false);
    ASSERT_EQ(r.err, nullptr) << sql << ": " << ErrText(r.err);
  }

  // What an upload leaves (the bucket object, the object row with `use` and
  // its chunk row), less what `without` names: "object", "rows", "chunk".
  struct Planted {
    std::string object, chunk;
  };
  static Planted Plant(std::optional<int64_t> use = 1, const std::string& without = "") {
    const World& w = TheWorld();
    Planted p{NewId(), NewId()};
    if (without != "object") {
      EXPECT_EQ(w.bucketConn->UploadObject(w.bucket, p.object, "chunk bytes of " + p.chunk), nullptr);
    }
    if (without == "rows") return p;
    db::Params row = db::MakeParams(p.object, int64_t{w.plainTier}, int64_t{w.accountId}, w.bucket, int64_t{20},
                                    "hash", int64_t{0});
    row.push_back(use ? db::Param(*use) : db::Param(db::Null{}));
    Exec("INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, usecount) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
         row);
    if (without != "chunk") {
      Exec("INSERT INTO core_chunk_journal (chunkid, objectid) VALUES (?, ?)", db::MakeParams(p.chunk, p.object));
    }
    return p;
  }

  // A chunk row naming no object: only with the key checks off.
  static std::string PlantChunkWithoutObject() {
    const std::string chunk = NewId();
    auto tx = TheWorld().sql->Begin();
    EXPECT_EQ(tx.err, nullptr);
    EXPECT_EQ(tx.value.Exec("SET foreign_key_checks = 0").err, nullptr);
    EXPECT_EQ(tx.value.Exec("INSERT INTO core_chunk_journal (chunkid, objectid) VALUES (?, ?)", chunk, NewId()).err,
              nullptr);
    EXPECT_EQ(tx.value.Exec("SET foreign_key_checks = 1").err, nullptr);
    EXPECT_EQ(tx.value.Commit(), nullptr);
    return chunk;
  }

  static audit::Report Run(std::chrono::seconds grace, std::set<uint32_t> accounts = {}) {
    const World& w = TheWorld();
    auto lister = audit::AccountBuckets(*w.sql, Secret(w.kelKey));
    audit::Options o;
    o.grace = grace;
    o.accounts = std::move(accounts);
    auto r = audit::Run(*w.sql, *lister, o);
    EXPECT_EQ(r.err, nullptr) << ErrText(r.err);
    return r.value;
  }

  // The tool as an operator runs it: the service's settings, its working
  // folder (the wrapped product key) and file-system root (the RSA key).
  static Ran Tool(std::vector<std::string> args) {
    args.insert(args.begin(), TEF_AUDIT_EXE);
    return RunProgram(args, e2e::ServiceEnvironment({}), TheWorld().dir + "/work", 120s);
  }

  static std::vector<std::string> Ids(const audit::Report& r, audit::Kind k) {
    std::vector<std::string> ids;
    for (const auto& f : r.findings) {
      if (f.kind == k) ids.push_back(f.kind == audit::Kind::ChunkWithoutObject ? f.chunkId : f.objectId);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  static int64_t Count(const std::string& table) {
    int64_t n = -1;
    EXPECT_EQ(TheWorld().sql->DB()->QueryRow("SELECT COUNT(*) FROM " + table).Scan(n), nullptr);
    return n;
  }
};

TEST_F(Audit, EachKindOfFindingIsReportedWithItsExitStatusAndNothingChanges) {
  using audit::Kind;
  for (int i = 0; i < 3; ++i) Plant();  // as uploads leave them
  const Planted orphan = Plant(1, "rows");
  const Planted lost = Plant(1, "object");
  const Planted pending = Plant(0, "object");
  const Planted negative = Plant(-1), above = Plant(2), none = Plant(std::nullopt);
  const Planted alone = Plant(1, "chunk");
  const std::string dangling = PlantChunkWithoutObject();

  audit::Report r = Run(0s);
  EXPECT_TRUE(r.Complete());
  const std::map<Kind, std::vector<std::string>> want = {
      {Kind::ChunkWithoutObject, {dangling}},
      {Kind::LostObject, {lost.object}},
      {Kind::UseCountOutOfRange, {negative.object, above.object, none.object}},
      {Kind::ObjectWithoutChunk, {alone.object}},
      {Kind::Orphan, {orphan.object}},
      {Kind::SweepPending, {pending.object}},
  };
  for (const auto& [kind, ids] : want) {
    SCOPED_TRACE(std::string(audit::Name(kind)));
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(Ids(r, kind), sorted);
  }
  EXPECT_EQ(r.Inconsistencies(), 6u);
  EXPECT_EQ(r.objectRows, 9u);
  EXPECT_EQ(r.buckets, 1u);
  EXPECT_EQ(r.bucketObjects, 8u);

  // Young objects without a row may be uploads still writing theirs.
  audit::Report young = Run(1h);
  EXPECT_EQ(young.Count(Kind::Orphan), 0u);
  EXPECT_EQ(young.youngUnreferenced, 1u);

  const int64_t objects = Count("core_object_journal"), chunks = Count("core_chunk_journal");
  const auto keys = e2e::BucketKeys();
  Ran tool = Tool({"--grace", "0s"});
  EXPECT_EQ(tool.status, 1) << tool.output;
  for (const std::string& line : std::vector<std::string>{
           "lost-object account=" + std::to_string(TheWorld().accountId) + " bucket=" + TheWorld().bucket +
            " object=" + lost.object + " chunk=" + lost.chunk + " usecount=1 size=20",
        "orphan account=" + std::to_string(TheWorld().accountId) + " bucket=" + TheWorld().bucket + " key=" +
            orphan.object,
        "chunk-without-object object=", "usecount-out-of-range", "object=" + negative.object,
        "usecount=NULL", "object-without-chunk", "sweep-pending", "inconsistencies: 6\n"}) {
    EXPECT_NE(tool.output.find(line), std::string::npos) << line << "\n" << tool.output;
  }
  // Nothing secret is printed; nothing changed.
  for (const char* secret : {"TEF_DB_PASS", "TEF_S3_SECRET_KEY"}) {
    const std::string v = testenv::Var(secret).value_or("");
    if (v.size() >= 8) {
      EXPECT_EQ(tool.output.find(v), std::string::npos) << secret;
    }
  }
  EXPECT_EQ(tool.output.find(TheWorld().kelKey), std::string::npos);
  EXPECT_EQ(Count("core_object_journal"), objects);
  EXPECT_EQ(Count("core_chunk_journal"), chunks);
  EXPECT_EQ(e2e::BucketKeys(), keys);

  // Only findings that need no action: status 0, and they are still listed.
  for (const Planted* p : {&lost, &negative, &above, &none, &alone}) {
    Exec("DELETE FROM core_object_journal WHERE objectid = ?", db::MakeParams(p->object));
  }
  Exec("DELETE FROM core_chunk_journal WHERE chunkid = ?", db::MakeParams(dangling));
  tool = Tool({"--grace", "0s"});
  EXPECT_EQ(tool.status, 0) << tool.output;
  EXPECT_NE(tool.output.find("orphan account="), std::string::npos) << tool.output;
  EXPECT_NE(tool.output.find("sweep-pending account="), std::string::npos) << tool.output;
  EXPECT_NE(tool.output.find("inconsistencies: 0\n"), std::string::npos) << tool.output;

  // Another account's rows are not looked at.
  const Planted missing = Plant(1, "object");
  tool = Tool({"--account", std::to_string(TheWorld().accountId + 1000)});
  EXPECT_EQ(tool.status, 0) << tool.output;
  EXPECT_NE(tool.output.find("audited: 0 object rows"), std::string::npos) << tool.output;
  tool = Tool({"--account", std::to_string(TheWorld().accountId), "--max-list", "0"});
  EXPECT_EQ(tool.status, 1) << tool.output;
  EXPECT_EQ(tool.output.find(missing.object), std::string::npos) << "listed past --max-list\n" << tool.output;
  EXPECT_NE(tool.output.find("only the first 0 listed"), std::string::npos) << tool.output;

  // A row naming a bucket the store does not have: its rows cannot be
  // judged, and the audit says it is incomplete.
  Exec("UPDATE core_object_journal SET bucket = ? WHERE objectid = ?",
       db::MakeParams(TheWorld().bucket + "-gone", missing.object));
  tool = Tool({});
  EXPECT_EQ(tool.status, 2) << tool.output;
  EXPECT_NE(tool.output.find("not listed: account " + std::to_string(TheWorld().accountId) + " bucket " +
                             TheWorld().bucket + "-gone"),
            std::string::npos)
      << tool.output;
  EXPECT_NE(tool.output.find("(incomplete"), std::string::npos) << tool.output;

  EXPECT_EQ(Tool({"--grace", "soon"}).status, 2);
  EXPECT_EQ(Tool({"--key-file", TheWorld().dir + "/missing"}).status, 2);
  // The raw product key serves instead of the wrapped one (the gone bucket
  // still makes the audit incomplete).
  tool = Tool({"--key-file", TheWorld().dir + "/kel.key", "--account", std::to_string(TheWorld().accountId)});
  EXPECT_EQ(tool.status, 2) << tool.output;
  EXPECT_NE(tool.output.find("audited: 5 object rows"), std::string::npos) << tool.output;
}

}  // namespace
}  // namespace tef::fault
