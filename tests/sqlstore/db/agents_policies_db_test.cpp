// Agents and policies on the stack's MariaDB: registration and refresh,
// lookups, lists, changes, soft deletes, the master all-files policy, tiers
// moved between policies, and the page of expired file status entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal_fixture.h"
#include "common/log_capture.h"
#include "sqlstore/tefsql/guard.h"

namespace tef::sqltest {
namespace {

// The host and fdn derive from the name, so "alpha" gives "host-alpha". Tests that need a
// difference change single fields of the result afterwards.
calmsg::DbAgent Agent(const std::string& id, const std::string& name, std::vector<std::string> caps = {"scan"}) {
  calmsg::DbAgent a;
  a.AgentID = id;
  a.AgentName = name;
  a.AgentIsCls = true;
  a.AgentHost = "host-" + name;
  a.AgentFdn = "fdn-" + name;
  a.AgentCapabilities = std::move(caps);
  return a;
}

using AgentsDB = JournalDB;

TEST_F(AgentsDB, RegisteredAgentsAreFoundByIdAndNameAndListed) {
  auto empty = S().GetAllInAgentsListJournal();
  ASSERT_EQ(empty.err, nullptr);
  EXPECT_TRUE(empty.value.empty());

  testlog::LogCapture logs;
  auto a = Agent("id-1", "alpha", {"tier", "recall"});
  auto added = S().AddToAgentsListJournal(a);
  ASSERT_EQ(added.err, nullptr) << ErrText(added.err);
  EXPECT_EQ(added.value.AgentID, "id-1");
  EXPECT_EQ(added.value.AgentCapabilities, a.AgentCapabilities);
  EXPECT_NE(logs.All().find("Successfully added new agent to agents table, Agent: "), std::string::npos);

  std::string stored;
  // Read past the journal to pin the stored form: the list is kept as one comma-joined text, the
  // same form that UpdateAgentCapabilitiesInListJournal takes directly.
  ASSERT_EQ(Raw().QueryRow("SELECT capabilities FROM policy_agents WHERE id = 'id-1'").Scan(stored), nullptr);
  EXPECT_EQ(stored, "tier,recall");

  // Both lookups must give the same full record, so they share one set of checks; a column added
  // to only one of the queries would show up here.
  for (auto got : {S().FindByAgentIDInAgentsListJournal("id-1"), S().FindByAgentNameInAgentsListJournal("alpha")}) {
    ASSERT_EQ(got.err, nullptr) << ErrText(got.err);
    EXPECT_EQ(got.value.AgentID, "id-1");
    EXPECT_EQ(got.value.AgentName, "alpha");
    EXPECT_TRUE(got.value.AgentIsCls);
    EXPECT_EQ(got.value.AgentHost, "host-alpha");
    EXPECT_EQ(got.value.AgentFdn, "fdn-alpha");
    EXPECT_EQ(got.value.AgentCapabilities, (std::vector<std::string>{"tier", "recall"}));
  }

  // No capabilities are stored as the empty text, which reads back as one
  // empty item.
  auto b = Agent("id-2", "beta", {});
  b.AgentIsCls = false;
  ASSERT_EQ(S().AddToAgentsListJournal(b).err, nullptr);
  auto beta = S().FindByAgentIDInAgentsListJournal("id-2");
  ASSERT_EQ(beta.err, nullptr);
  EXPECT_FALSE(beta.value.AgentIsCls);
  // An agent stored without capabilities comes back with a list of size 1, so code that asks
  // whether the list is empty gets the wrong answer after a round trip.
  EXPECT_EQ(beta.value.AgentCapabilities, (std::vector<std::string>{""}));

  auto all = S().GetAllInAgentsListJournal();
  ASSERT_EQ(all.err, nullptr);
  ASSERT_EQ(all.value.size(), 2u);
  EXPECT_EQ(all.value[0].AgentName, "alpha");
  EXPECT_EQ(all.value[1].AgentName, "beta");
  EXPECT_EQ(all.value[0].AgentCapabilities.size(), 2u);

  auto missing = S().FindByAgentIDInAgentsListJournal("nobody");
  EXPECT_TRUE(HasCode(missing.err, teferr::ErrUnknownAgent));
  EXPECT_EQ(Message(missing.err), "Queried agent not found in TEF");
  EXPECT_EQ(Wrapped(missing.err), "No rows found with agentID: nobody");
  // Both lookups share the code and the message; only the wrapped text says whether an id or a
  // name was asked for.
  missing = S().FindByAgentNameInAgentsListJournal("nobody");
  EXPECT_TRUE(HasCode(missing.err, teferr::ErrUnknownAgent));
  EXPECT_EQ(Wrapped(missing.err), "No rows found with agent name: nobody");
}

TEST_F(AgentsDB, ARepeatedNameRefreshesHostAndCapabilitiesOnly) {
  ASSERT_EQ(S().AddToAgentsListJournal(Agent("id-1", "alpha", {"a"})).err, nullptr);
  // An old fixed time makes a write visible: as long as the row still shows 2020, the repeated add
  // did not touch it.
  Exec("UPDATE policy_agents SET modifytime = '2020-01-01 00:00:00'");

  // The same host and capabilities under another id: nothing changes.
  auto same = S().AddToAgentsListJournal(Agent("id-other", "alpha", {"a"}));
  ASSERT_EQ(same.err, nullptr) << ErrText(same.err);
  // Callers must not take the returned id for the stored one: the row keeps "id-1", as the lookup
  // by name further down confirms.
  EXPECT_EQ(same.value.AgentID, "id-other");  // the record given, not the row
  EXPECT_EQ(Count("policy_agents", "modifytime = '2020-01-01 00:00:00'"), 1);

  // Id, host, cluster flag, fdn and capabilities all differ from the stored row, so the checks
  // below can show which ones a refresh takes over: host and capabilities, and nothing else.
  auto moved = Agent("id-other", "alpha", {"a", "b"});
  moved.AgentHost = "new-host";
  moved.AgentIsCls = false;
  moved.AgentFdn = "other-fdn";
  auto refreshed = S().AddToAgentsListJournal(moved);
  ASSERT_EQ(refreshed.err, nullptr) << ErrText(refreshed.err);
  EXPECT_EQ(refreshed.value.AgentHost, "new-host");
  auto row = S().FindByAgentNameInAgentsListJournal("alpha");
  ASSERT_EQ(row.err, nullptr);
  EXPECT_EQ(row.value.AgentID, "id-1");
  EXPECT_TRUE(row.value.AgentIsCls);
  EXPECT_EQ(row.value.AgentFdn, "fdn-alpha");
  EXPECT_EQ(row.value.AgentHost, "new-host");
  EXPECT_EQ(row.value.AgentCapabilities, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Count("policy_agents"), 1);

  // An id that exists under another name is no refresh.
  auto clash = S().AddToAgentsListJournal(Agent("id-1", "gamma"));
  // No row is named "gamma", so there is nothing to refresh, and the insert fails on the id alone.
  // The server's refusal is passed on as the cause and the returned record is empty.
  EXPECT_TRUE(HasCode(clash.err, teferr::ErrDBAccessFailed)) << ErrText(clash.err);
  EXPECT_EQ(Message(clash.err), "Error adding to agents table, Agent: \"gamma\"");
  EXPECT_NE(Wrapped(clash.err).find("Duplicate entry"), std::string::npos);
  EXPECT_TRUE(clash.value.AgentID.empty());

  // A refresh the table refuses (the host is too long) ends the add with
  // the update's error and an empty record.
  auto tooLong = Agent("id-x", "alpha", {"a", "b"});
  tooLong.AgentHost = std::string(513, 'h');
  auto refused = S().AddToAgentsListJournal(tooLong);
  // The code tells which step failed: a refused refresh gives ErrDBUpdateFailed, while the refused
  // insert above gave ErrDBAccessFailed.
  EXPECT_TRUE(HasCode(refused.err, teferr::ErrDBUpdateFailed)) << ErrText(refused.err);
  EXPECT_EQ(Message(refused.err), "Error occurred during updating DB");
  EXPECT_TRUE(refused.value.AgentName.empty());
  EXPECT_EQ(S().FindByAgentNameInAgentsListJournal("alpha").value.AgentHost, "new-host");
}

TEST_F(AgentsDB, HostAndCapabilityChangesKeyOnTheName) {
  ASSERT_EQ(S().AddToAgentsListJournal(Agent("id-1", "alpha", {"a"})).err, nullptr);
  ASSERT_EQ(S().UpdateAgentHostInfoInListJournal("alpha", "h2"), nullptr);
  // This call takes the text already joined, unlike the add, which takes a list. The value
  // replaces the old one, so "a" is gone afterwards.
  ASSERT_EQ(S().UpdateAgentCapabilitiesInListJournal("alpha", "x,y,z"), nullptr);
  auto row = S().FindByAgentIDInAgentsListJournal("id-1");
  ASSERT_EQ(row.err, nullptr);
  EXPECT_EQ(row.value.AgentHost, "h2");
  EXPECT_EQ(row.value.AgentCapabilities, (std::vector<std::string>{"x", "y", "z"}));

  // A name without a row changes nothing and is no failure.
  EXPECT_EQ(S().UpdateAgentHostInfoInListJournal("nobody", "h3"), nullptr);
  // Unlike account and policy changes, these two report no unknown row, so a caller that must know
  // whether the agent exists has to look it up.
  EXPECT_EQ(S().UpdateAgentCapabilitiesInListJournal("nobody", "c"), nullptr);
  EXPECT_EQ(Count("policy_agents", "host = 'h3'"), 0);

  // 513 characters are more than the column takes. The failure comes back as an error, so a
  // shortened list is not stored unnoticed.
  auto err = S().UpdateAgentCapabilitiesInListJournal("alpha", std::string(513, 'c'));
  EXPECT_TRUE(HasCode(err, teferr::ErrDBUpdateFailed)) << ErrText(err);
  EXPECT_EQ(Message(err), "Error occurred during updating DB");
  EXPECT_NE(Wrapped(err), "");
}

TEST_F(AgentsDB, DeletesOneOrAllWhileNoTierNamesThem) {
  for (const char* id : {"id-1", "id-2", "id-3"}) {
    ASSERT_EQ(S().AddToAgentsListJournal(Agent(id, std::string("name-") + id)).err, nullptr);
  }
  auto err = S().DeleteFromAgentsListJournal("nobody");
  EXPECT_TRUE(HasCode(err, teferr::ErrUnknownAgent));
  EXPECT_EQ(Message(err), "Requested agent not found in TEF");
  EXPECT_EQ(Wrapped(err), "");
  ASSERT_EQ(S().DeleteFromAgentsListJournal("id-3"), nullptr);
  EXPECT_EQ(Count("policy_agents"), 2);

  // A tier names id-1: neither it nor the whole table can go.
  auto account = AddAccount("acct");
  // The tier needs an account and a policy as well as the agent, so all of them are created here;
  // its id is kept for the delete that later frees id-1.
  auto tier = AddTier(TierRow("id-1", "vol", account, AddPolicy()));
  err = S().DeleteFromAgentsListJournal("id-1");
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(err), "Error occurred during DB access for delete");
  EXPECT_NE(Wrapped(err).find("foreign key"), std::string::npos);
  // Only id-1 is held by a tier, yet id-2 must survive too. Removing what can be removed and then
  // failing would leave the count at 1.
  err = S().DeleteAllFromAgentsListJournal();
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed)) << ErrText(err);
  EXPECT_EQ(Message(err), "Error truncating table policy_agents");
  EXPECT_EQ(Count("policy_agents"), 2);  // all or nothing

  auto tx = S().Begin();
  ASSERT_EQ(tx.err, nullptr);
  // The tier has to go first, and its delete has to be committed, because the delete of all agents
  // takes no transaction and so does not run inside this one.
  ASSERT_EQ(S().DeleteFromTiersWithTx(tx.value, tier), nullptr);
  ASSERT_EQ(tx.value.Commit(), nullptr);
  testlog::LogCapture logs;
  ASSERT_EQ(S().DeleteAllFromAgentsListJournal(), nullptr);
  EXPECT_EQ(Count("policy_agents"), 0);
  // Two rows, id-1 and id-2, since id-3 was deleted on its own earlier.
  EXPECT_NE(logs.All().find("Number of rows affected = 2"), std::string::npos);
  // An empty table empties again.
  EXPECT_EQ(S().DeleteAllFromAgentsListJournal(), nullptr);
}

TEST_F(AgentsDB, UnreadableRowsFailTheirReads) {
  ASSERT_EQ(S().AddToAgentsListJournal(Agent("id-1", "alpha")).err, nullptr);
  ASSERT_EQ(S().AddToAgentsListJournal(Agent("id-2", "beta")).err, nullptr);
  // The row between the other two is the one made unreadable, so the list has one agent before the
  // failure and one after it.
  ASSERT_EQ(S().AddToAgentsListJournal(Agent("id-3", "gamma")).err, nullptr);

  // iscluster is a truth value: NULL or 2 cannot be read.
  for (const char* bad : {"NULL", "2"}) {
    Exec(std::string("UPDATE policy_agents SET iscluster = ") + bad + " WHERE id = 'id-2'");
    auto got = S().FindByAgentIDInAgentsListJournal("id-2");
    // The loop's text is streamed into the checks because both rounds run the same lines, and a
    // failure would otherwise not say which value caused it.
    EXPECT_TRUE(HasCode(got.err, teferr::ErrDBAccessFailed)) << bad;
    EXPECT_EQ(Message(got.err), "Error occurred during query DB");
    got = S().FindByAgentNameInAgentsListJournal("beta");
    EXPECT_TRUE(HasCode(got.err, teferr::ErrDBAccessFailed)) << bad;

    auto all = S().GetAllInAgentsListJournal();
    // The list stops at the bad row and does not skip ahead to id-3. It returns an error together
    // with a partial list, so callers must look at err before they use the value.
    EXPECT_TRUE(HasCode(all.err, teferr::ErrDBAccessFailed)) << bad;
    EXPECT_EQ(Message(all.err), "Error occurred during DB access for listing");
    ASSERT_EQ(all.value.size(), 1u) << bad;  // the agents before it
    EXPECT_EQ(all.value[0].AgentID, "id-1");
  }
  // Makes each row readable again, so the next failure can come only from the fdn column.
  Exec("UPDATE policy_agents SET iscluster = 0");

  // A fetch that fails part-way is reported beside the agents read.
  BreakColumnOfSecondRow(Raw(), "policy_agents", "fdn", "id = 'id-1'", "id = 'id-2'");
  auto all = S().GetAllInAgentsListJournal();
  EXPECT_TRUE(HasCode(all.err, teferr::ErrDBAccessFailed)) << all.value.size() << " agents, no error";
  EXPECT_EQ(Message(all.err), "Error occurred during DB access for listing");
  ASSERT_EQ(all.value.size(), 1u);
  EXPECT_EQ(all.value[0].AgentID, "id-1");
}

class PoliciesDB : public JournalDB {
 protected:
  // Status 1 is the active state that the list and the name check look for, and master 0 means the
  // policy has no master. The check is an EXPECT because gtest's fatal assertions need a void
  // function; after a failure the test goes on with whatever id the result holds.
  uint32_t Add(const std::string& name, uint32_t master = 0, uint8_t status = 1) {
    calmsg::DbPolicy p;
    p.PolicyName = name;
    p.PolicyDesc = "desc-" + name;
    p.Version = 2;
    p.PolicyRules = R"({"groups":[]})";
    p.MasterID = master;
    p.Status = status;
    auto r = S().AddToPoliciesJournal(p);
    EXPECT_EQ(r.err, nullptr) << ErrText(r.err);
    return r.value.PolicyID;
  }
  // Goes through the lookup by id because the lookup by name and the list leave Status at 0, which
  // would look like a stored value.
  int Status(uint32_t id) {
    auto r = S().FindByPolicyIDInPoliciesJournal(id);
    EXPECT_EQ(r.err, nullptr) << ErrText(r.err);
    return r.value.Status;
  }
};

TEST_F(PoliciesDB, StoredPoliciesAreFoundCheckedListedAndCounted) {
  auto none = S().GetAllFromPoliciesJournal();
  ASSERT_EQ(none.err, nullptr);
  EXPECT_TRUE(none.value.empty());
  auto unique = S().CheckForUniqueName("gold");
  ASSERT_EQ(unique.err, nullptr);
  // True means the name is free, and a table without policies counts as free.
  EXPECT_TRUE(unique.value);

  calmsg::DbPolicy p;
  p.PolicyID = 999;  // not used
  p.PolicyName = "gold";
  p.PolicyDesc = "the gold tier";
  p.Version = 7;
  p.PolicyRules = R"({"groups":[{"rules":[],"operator":"and"}]})";
  p.MasterID = 0;
  p.Status = 1;
  auto added = S().AddToPoliciesJournal(p);
  ASSERT_EQ(added.err, nullptr) << ErrText(added.err);
  // The table assigns the id, so the one given in the record is ignored; callers must use the id
  // from the result.
  EXPECT_NE(added.value.PolicyID, 999u);
  EXPECT_EQ(added.value.PolicyRules, p.PolicyRules);

  auto byId = S().FindByPolicyIDInPoliciesJournal(added.value.PolicyID);
  ASSERT_EQ(byId.err, nullptr) << ErrText(byId.err);
  EXPECT_EQ(byId.value.PolicyName, "gold");
  EXPECT_EQ(byId.value.PolicyDesc, "the gold tier");
  EXPECT_EQ(byId.value.Version, 7);
  EXPECT_EQ(byId.value.PolicyRules, p.PolicyRules);
  EXPECT_EQ(byId.value.MasterID, 0u);
  EXPECT_EQ(byId.value.Status, 1);
  auto byName = S().FindByPolicyNameInPoliciesJournal("gold");
  ASSERT_EQ(byName.err, nullptr);
  EXPECT_EQ(byName.value.PolicyID, added.value.PolicyID);
  EXPECT_EQ(byName.value.Status, 0);  // the lookup by name reads neither status nor master

  // Names are not unique: a second active "gold" is stored; the name is in
  // use until both are deleted.
  auto second = Add("gold");
  // The first "gold" is still active here, and after its delete the second one is. Only when both
  // are marked does the name become free again.
  EXPECT_FALSE(S().CheckForUniqueName("gold").value);
  ASSERT_EQ(S().DeleteFromPolicyListJournal(added.value.PolicyID), nullptr);
  EXPECT_FALSE(S().CheckForUniqueName("gold").value);
  ASSERT_EQ(S().DeleteFromPolicyListJournal(second), nullptr);
  EXPECT_TRUE(S().CheckForUniqueName("gold").value);

  // The list: active only, newest first.
  auto older = Add("older");
  auto newer = Add("newer");
  // Status 4 is not the active status, so this row must stay out of the list while still adding to
  // the count below.
  Add("inactive", 0, 4);
  Exec("UPDATE policy_policies SET createtime = '2020-01-01 00:00:00' WHERE id = " + std::to_string(older));
  Exec("UPDATE policy_policies SET createtime = '2021-01-01 00:00:00' WHERE id = " + std::to_string(newer));
  auto list = S().GetAllFromPoliciesJournal();
  ASSERT_EQ(list.err, nullptr);
  ASSERT_EQ(list.value.size(), 2u);
  EXPECT_EQ(list.value[0].PolicyID, newer);
  EXPECT_EQ(list.value[1].PolicyID, older);
  EXPECT_EQ(list.value[0].PolicyDesc, "desc-newer");
  // The row holds status 1, but the list does not read it. A 0 from here must not be mistaken for
  // the stored status 0 that the master all-files policy has.
  EXPECT_EQ(list.value[0].Status, 0);

  auto count = S().GetPolicyCount();
  ASSERT_EQ(count.err, nullptr);
  // Two deleted "gold" rows, "older", "newer" and "inactive" make five.
  EXPECT_EQ(count.value, 5);  // deleted and inactive rows too

  auto missing = S().FindByPolicyIDInPoliciesJournal(999);
  EXPECT_TRUE(HasCode(missing.err, teferr::ErrUnknownPolicy));
  EXPECT_EQ(Message(missing.err), "Queried policy not found in TEF");
  EXPECT_EQ(Wrapped(missing.err), "No rows found with policy ID: 999");
  missing = S().FindByPolicyNameInPoliciesJournal("nobody");
  EXPECT_TRUE(HasCode(missing.err, teferr::ErrUnknownPolicy));
  EXPECT_EQ(Wrapped(missing.err), "No rows found with policy name: nobody");

  // A fetch that fails part-way counts like a row that cannot be read.
  BreakColumnOfSecondRow(Raw(), "policy_policies", "rules", "id = " + std::to_string(newer),
                         "id = " + std::to_string(older));
  list = S().GetAllFromPoliciesJournal();
  EXPECT_TRUE(HasCode(list.err, teferr::ErrDBAccessFailed)) << list.value.size() << " policies, no error";
  EXPECT_EQ(Message(list.err), "Error occurred during scan rows for policies");
  // Unlike the agent list, which keeps what it read before the failure, the policy list comes back
  // empty with its error.
  EXPECT_TRUE(list.value.empty());
  // Restores the column, so the failures checked next can come only from the NULL description.
  Exec("ALTER TABLE policy_policies MODIFY rules VARCHAR(4096) NOT NULL");

  // A description left NULL by another writer makes the row unreadable.
  Exec("UPDATE policy_policies SET description = NULL WHERE id = " + std::to_string(older));
  // A NULL in one text column fails the whole row, and through it the whole list, although "newer"
  // is still readable.
  auto nullDesc = S().FindByPolicyIDInPoliciesJournal(older);
  EXPECT_TRUE(HasCode(nullDesc.err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(nullDesc.err), "Error occurred during query DB");
  list = S().GetAllFromPoliciesJournal();
  EXPECT_TRUE(HasCode(list.err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(list.err), "Error occurred during scan rows for policies");
  EXPECT_TRUE(list.value.empty());
}

TEST_F(PoliciesDB, TheMasterAllFilesPolicyIsStoredButNeverListed) {
  ASSERT_EQ(S().InitGlobalFilesPolicy(), nullptr);
  // The call is not idempotent: each run adds a row, so whoever calls it at start has to make sure
  // it is needed.
  ASSERT_EQ(S().InitGlobalFilesPolicy(), nullptr);  // no check: a second row
  Add("visible");
  Add("___MASTER_POLICY___");  // even an active one stays out of the list
  // Two rows from the init calls and two from Add. The count does not leave the master policy out,
  // so it can exceed the length of the list.
  EXPECT_EQ(S().GetPolicyCount().value, 4);
  auto list = S().GetAllFromPoliciesJournal();
  ASSERT_EQ(list.err, nullptr);
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0].PolicyName, "visible");

  // The rows are found by plain SQL because the list hides them. Add stores status 1, so status 0
  // picks out just the two rows written by the init calls.
  auto rows = Raw().Query("SELECT id FROM policy_policies WHERE status = 0");
  ASSERT_EQ(rows.err, nullptr);
  std::vector<uint32_t> masters;
  while (rows.value.Next()) {
    uint32_t id = 0;
    ASSERT_EQ(rows.value.Scan(id), nullptr);
    masters.push_back(id);
  }
  ASSERT_EQ(masters.size(), 2u);
  for (auto id : masters) {
    auto m = S().FindByPolicyIDInPoliciesJournal(id);
    ASSERT_EQ(m.err, nullptr) << ErrText(m.err);
    EXPECT_EQ(m.value.PolicyName, "___MASTER_POLICY___");
    EXPECT_EQ(m.value.PolicyDesc, "ALL FILES POLICY");
    EXPECT_EQ(m.value.Version, 1);
    // The rules are compared as text, so a change in key order or spacing fails here even if the
    // JSON means the same.
    EXPECT_EQ(m.value.PolicyRules,
              R"({"groups":[{"rules":[{"rule":{"rule":"fileName","condition":"match","criteria":"*.*"},"operator":""}],"operator":""}]})");
    EXPECT_EQ(m.value.MasterID, 0u);
    EXPECT_EQ(m.value.Status, 0);
  }
}

TEST_F(PoliciesDB, RefusedInsertsAreToldApartByTheName) {
  Add("gold");
  calmsg::DbPolicy p;
  p.PolicyName = "gold";
  // Names are not unique, so a second "gold" alone would be stored. The long description makes the
  // insert fail, and only then does the name matter: the duplicate code means that an insert was
  // refused and a policy of this name exists, not that the name was the reason.
  p.PolicyDesc = std::string(513, 'd');  // refused by the column
  p.PolicyRules = "{}";
  auto dup = S().AddToPoliciesJournal(p);
  EXPECT_TRUE(HasCode(dup.err, teferr::ErrDuplicatePolicy)) << ErrText(dup.err);
  // rfind with position 0 checks that the message starts with this text; the id that follows is
  // not compared.
  EXPECT_EQ(Message(dup.err).rfind("Policy already added to TEF, Policy Name: \"gold\", ID: ", 0), 0u);
  EXPECT_NE(Wrapped(dup.err), "");
  EXPECT_EQ(dup.value.PolicyID, 0u);
  EXPECT_TRUE(dup.value.PolicyName.empty());

  // The same refused description under a name no row has: the code changes from duplicate to the
  // general one, though the column's refusal is the same.
  p.PolicyName = "silver";
  auto failed = S().AddToPoliciesJournal(p);
  EXPECT_TRUE(HasCode(failed.err, teferr::ErrDBAccessFailed)) << ErrText(failed.err);
  EXPECT_EQ(Message(failed.err), "Error adding policy to TEF, Policy Name: \"silver\"");
  EXPECT_EQ(Count("policy_policies"), 1);
}

TEST_F(PoliciesDB, AnAddInACallersTransactionGoesWithIt) {
  calmsg::DbPolicy p;
  p.PolicyName = "tx";
  p.PolicyDesc = "d";
  p.PolicyRules = "{}";
  p.Status = 1;
  {
    auto tx = S().Begin();
    ASSERT_EQ(tx.err, nullptr);
    auto added = S().AddToPoliciesJournalTx(p, &tx.value);
    ASSERT_EQ(added.err, nullptr) << ErrText(added.err);
    EXPECT_GT(added.value.PolicyID, 0u);
    // The transaction's own row makes a refused insert a duplicate.
    auto refused = p;
    refused.PolicyDesc = std::string(513, 'd');
    auto dup = S().AddToPoliciesJournalTx(refused, &tx.value);
    // The first "tx" row is not committed, so it can be found only through the same transaction.
    // The refused insert leaves that transaction open for the rollback below.
    EXPECT_TRUE(HasCode(dup.err, teferr::ErrDuplicatePolicy)) << ErrText(dup.err);
    ASSERT_EQ(tx.value.Rollback(), nullptr);
  }
  EXPECT_EQ(Count("policy_policies"), 0);

  auto tx = S().Begin();
  ASSERT_EQ(tx.err, nullptr);
  ASSERT_EQ(S().AddToPoliciesJournalTx(p, &tx.value).err, nullptr);
  ASSERT_EQ(tx.value.Commit(), nullptr);
  // Without a transaction it is the add on the pool.
  auto pooled = S().AddToPoliciesJournalTx(p, nullptr);
  // A null transaction pointer makes the add stand on its own, with no commit by the caller; a
  // second row named "tx" is fine because names may repeat.
  ASSERT_EQ(pooled.err, nullptr);
  EXPECT_EQ(Count("policy_policies", "name = 'tx'"), 2);
}

TEST_F(PoliciesDB, ASoftDeleteMarksThePolicyItsSiblingsAndItsMaster) {
  // Masters are added before their children, whose rows store the master's id. The set is one
  // master with two children, one policy without relations, and a second master with one child.
  auto master = Add("master");
  auto p = Add("p", master);
  auto sibling = Add("sibling", master);
  auto loner = Add("loner");
  auto otherMaster = Add("other-master");
  auto child = Add("child", otherMaster);

  ASSERT_EQ(S().DeleteFromPolicyListJournal(p), nullptr);
  // Deleting p reaches up to its master and across to the sibling that shares it. Status 3 is the
  // mark of a deleted policy.
  EXPECT_EQ(Status(p), 3);
  EXPECT_EQ(Status(sibling), 3);
  EXPECT_EQ(Status(master), 3);
  EXPECT_EQ(Status(loner), 1);

  // A master (masterid 0) goes alone; its children stay.
  ASSERT_EQ(S().DeleteFromPolicyListJournal(otherMaster), nullptr);
  EXPECT_EQ(Status(otherMaster), 3);
  // The mark does not travel downwards: a child takes its master with it, but a master does not
  // take its children.
  EXPECT_EQ(Status(child), 1);
  EXPECT_EQ(Count("policy_policies"), 6);  // nothing removed

  auto err = S().DeleteFromPolicyListJournal(999);
  EXPECT_TRUE(HasCode(err, teferr::ErrUnknownPolicy));
  EXPECT_EQ(Message(err), "Requested policy not found in TEF");
  EXPECT_EQ(Wrapped(err), "");

  // Everything it reaches is marked already: MariaDB counts no changed row.
  err = S().DeleteFromPolicyListJournal(p);
  // A repeated delete fails although the policy is already marked. Its cause is empty, so it lacks
  // the "No rows effected" text that a change without effect carries.
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(err), "Error occurred during DB access for delete");
  EXPECT_EQ(Wrapped(err), "");
}

TEST_F(PoliciesDB, ChangesWriteOnlyTheFlaggedFields) {
  auto id = Add("gold");
  // The cases run in order on one row, so each expected text includes what the earlier ones wrote:
  // "n1" from the first is still there in the second and third.
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*flag)(tefsql::ModifyPolicyRequestT&);
    std::string want;  // name|description|rules|status|version after the change
  };
  const Case cases[] = {
      {"name", [](auto& r) { r.NameChangeRequired = true; }, "n1|desc-gold|{\"groups\":[]}|1|2"},
      {"description and status",
       [](auto& r) { r.DescriptionChangeRequired = r.StatusChageRequired = true; }, "n1|d1|{\"groups\":[]}|4|2"},
      {"rules, never the version", [](auto& r) { r.RulesChangeRequired = true; }, "n1|d1|r1|4|2"},
      {"all four", [](auto& r) {
         // This case also replaces the name, as the other three values are stored already and the
         // row would otherwise not change.
         r.NameChangeRequired = r.DescriptionChangeRequired = r.RulesChangeRequired = r.StatusChageRequired = true;
         r.Name = "n2";
       }, "n2|d1|r1|4|2"},
  };
  for (const auto& c : cases) {
    // A fresh request for each case keeps flags from adding up. The values are filled in whether
    // flagged or not, so a field written without its flag would show; Version 9 has no flag here
    // and must not replace the 2.
    tefsql::ModifyPolicyRequestT r;
    r.Name = "n1";
    r.Description = "d1";
    r.Rules = "r1";
    r.Version = 9;
    r.Status = 4;
    c.flag(r);
    ASSERT_EQ(S().ModifyInPolicyListJournal(id, r, nullptr), nullptr) << c.name;
    auto got = S().FindByPolicyIDInPoliciesJournal(id).value;
    EXPECT_EQ(got.PolicyName + "|" + got.PolicyDesc + "|" + got.PolicyRules + "|" + std::to_string(got.Status) +
                  "|" + std::to_string(got.Version),
              c.want)
        << c.name;
  }

  // Nothing flagged: nothing runs, also for an id without a row.
  EXPECT_EQ(S().ModifyInPolicyListJournal(999, tefsql::ModifyPolicyRequestT{}, nullptr), nullptr);
  tefsql::ModifyPolicyRequestT rename;
  rename.NameChangeRequired = true;
  // The last case left "n2" in the row, so the same request serves twice: for an id without a row,
  // and then as a change that alters nothing.
  rename.Name = "n2";
  auto err = S().ModifyInPolicyListJournal(999, rename, nullptr);
  EXPECT_TRUE(HasCode(err, teferr::ErrUnknownPolicy));
  EXPECT_EQ(Message(err), "Requested policy not found in TEF, Policy ID: 999");
  EXPECT_EQ(Wrapped(err), "");
  // The stored value again: MariaDB counts no changed row.
  err = S().ModifyInPolicyListJournal(id, rename, nullptr);
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(err), "Error updating policy in TEF, Policy ID: " + std::to_string(id));
  EXPECT_EQ(Wrapped(err), "No rows effected");
  rename.Name = std::string(65, 'n');
  err = S().ModifyInPolicyListJournal(id, rename, nullptr);
  EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Message(err), "Error updating policy in TEF, Policy ID: " + std::to_string(id));
  // Code and message are the same as for the unchanged value above, so only the wrapped cause
  // tells a refused name from a change without effect.
  EXPECT_NE(Wrapped(err), "No rows effected");

  // The full update: name, description and rules.
  calmsg::DbPolicy full;
  full.PolicyName = "full";
  full.PolicyDesc = "fd";
  full.PolicyRules = "fr";
  full.Version = 30;
  full.Status = 7;
  auto updated = S().UpdateInPolicyListJournal(id, full);
  ASSERT_EQ(updated.err, nullptr) << ErrText(updated.err);
  EXPECT_EQ(updated.value.PolicyID, id);
  EXPECT_EQ(updated.value.PolicyName, "full");
  // Version and Status come back as 0, neither the 30 and 7 that were passed in nor the 2 and 4
  // that the row keeps. A caller that needs them has to read the policy again.
  EXPECT_EQ(updated.value.Version, 0);
  EXPECT_EQ(updated.value.Status, 0);
  auto got = S().FindByPolicyIDInPoliciesJournal(id).value;
  EXPECT_EQ(got.PolicyRules, "fr");
  EXPECT_EQ(got.Version, 2);
  EXPECT_EQ(got.Status, 4);
  auto again = S().UpdateInPolicyListJournal(id, full);
  EXPECT_TRUE(HasCode(again.err, teferr::ErrDBAccessFailed));
  EXPECT_EQ(Wrapped(again.err), "No rows effected");
  // On failure the record is empty, so the id cannot be used without looking at err first.
  EXPECT_EQ(again.value.PolicyID, 0u);
  auto unknown = S().UpdateInPolicyListJournal(999, full);
  EXPECT_TRUE(HasCode(unknown.err, teferr::ErrUnknownPolicy));
  EXPECT_EQ(Message(unknown.err), "Requested policy not found in TEF, Policy ID: 999");
}

TEST_F(PoliciesDB, TiersMoveToANewPolicyWithTheCallersTransaction) {
  auto oldPolicy = Add("old");
  auto newPolicy = Add("new");
  auto agent = AddAgent("ag");
  auto account = AddAccount("acct");
  auto t1 = AddTier(TierRow(agent, "v1", account, oldPolicy));
  auto t2 = AddTier(TierRow(agent, "v2", account, oldPolicy));

  // A policy a tier still names is marked deleted; the tier keeps it.
  ASSERT_EQ(S().DeleteFromPolicyListJournal(oldPolicy), nullptr);
  EXPECT_EQ(Status(oldPolicy), 3);
  // The soft delete only changes the status, so the row stays and the tier's foreign key is still
  // satisfied. Moving the tiers is a separate step.
  EXPECT_EQ(S().FindByIDInTiersJournal(t1).value.PolicyID, oldPolicy);

  // Reads both tiers anew on each call and outside the open transactions, so it shows what was
  // really committed.
  auto tierPolicies = [&] {
    return std::to_string(S().FindByIDInTiersJournal(t1).value.PolicyID) + "," +
           std::to_string(S().FindByIDInTiersJournal(t2).value.PolicyID);
  };
  const std::string onOld = std::to_string(oldPolicy) + "," + std::to_string(oldPolicy);
  {
    auto tx = S().Begin();
    ASSERT_EQ(tx.err, nullptr);
    ASSERT_EQ(S().UpdatePolicyIDinTier(oldPolicy, newPolicy, tx.value), nullptr);
    ASSERT_EQ(tx.value.Rollback(), nullptr);
  }
  EXPECT_EQ(tierPolicies(), onOld);

  // A later statement of the caller fails: its guard takes the move back.
  Exec("CREATE TRIGGER fail_policy BEFORE UPDATE ON policy_policies FOR EACH ROW BEGIN IF OLD.id = " +
       std::to_string(newPolicy) + " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected'; END IF; END");
  {
    auto tx = S().Begin();
    ASSERT_EQ(tx.err, nullptr);
    // err is declared before the guard and is the variable the guard is tied to, so it outlives
    // the guard. Each result must be assigned to this err: one kept in another variable would not
    // tell the guard that a step failed.
    error err;
    tefsql::TxGuard guard(tx.value, err);
    err = S().UpdatePolicyIDinTier(oldPolicy, newPolicy, tx.value);
    ASSERT_EQ(err, nullptr);
    tefsql::ModifyPolicyRequestT activate;
    // The move above touches only the tiers and passes the trigger. This change updates the new
    // policy's row, which the trigger refuses, so err is set when the block ends and both tiers
    // stay on the old policy.
    activate.StatusChageRequired = true;
    activate.Status = 2;
    err = S().ModifyInPolicyListJournal(newPolicy, activate, &tx.value);
    EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed)) << ErrText(err);
    EXPECT_NE(Wrapped(err).find("injected"), std::string::npos);
  }
  EXPECT_EQ(tierPolicies(), onOld);
  Exec("DROP TRIGGER fail_policy");

  {
    auto tx = S().Begin();
    ASSERT_EQ(tx.err, nullptr);
    ASSERT_EQ(S().UpdatePolicyIDinTier(oldPolicy, newPolicy, tx.value), nullptr);
    // From a policy no tier names: nothing to move, no failure.
    ASSERT_EQ(S().UpdatePolicyIDinTier(999, newPolicy, tx.value), nullptr);
    // To a policy without a row: the tiers' key refuses it.
    auto err = S().UpdatePolicyIDinTier(newPolicy, 999, tx.value);
    // The tiers were just moved to newPolicy, so this call has rows to change and the key check
    // really runs. Its refusal undoes only itself, and the commit keeps the first move.
    EXPECT_TRUE(HasCode(err, teferr::ErrDBAccessFailed));
    EXPECT_EQ(Message(err), "Error updating tier from old policyID " + std::to_string(newPolicy) +
                                " to new PolicyID 999 in TEF");
    ASSERT_EQ(tx.value.Commit(), nullptr);
  }
  const std::string onNew = std::to_string(newPolicy) + "," + std::to_string(newPolicy);
  EXPECT_EQ(tierPolicies(), onNew);
}

TEST_F(PoliciesDB, ExpiredFileStatusEntriesComeInPagesOfFifty) {
  auto empty = S().GetAllFilesForStatusCheck(0);
  ASSERT_EQ(empty.err, nullptr);
  EXPECT_TRUE(empty.value.empty());

  // 120 expired entries a minute apart, and two still ahead.
  Exec("INSERT INTO file_status_monitor (fileid, ttl) SELECT CONCAT('f-', LPAD(seq, 3, '0')), "
       "now() - INTERVAL 1 DAY + INTERVAL seq MINUTE FROM seq_1_to_120");
  // The zero padding makes text order equal time order, as in "f-009" before "f-010", which the
  // order check below relies on. The 120 entries end two hours after their start a day ago, so
  // even the last one expired 22 hours ago.
  Exec("INSERT INTO file_status_monitor (fileid, ttl) VALUES ('ahead-1', now() + INTERVAL 1 HOUR), "
       "('ahead-2', now() + INTERVAL 2 DAY)");
  std::vector<std::string> seen;
  // The offset counts entries, not pages: 50 + 50 + 20 covers the 120 expired ones. An offset of
  // 150 lies past the end and gives an empty page without an error, which a paging loop can take
  // as its end.
  const std::pair<int64_t, size_t> pages[] = {{0, 50}, {50, 50}, {100, 20}, {150, 0}};
  for (auto [offset, want] : pages) {
    auto page = S().GetAllFilesForStatusCheck(offset);
    ASSERT_EQ(page.err, nullptr) << ErrText(page.err);
    ASSERT_EQ(page.value.size(), want) << offset;
    for (const auto& f : page.value) {
      // seen lives across the pages, so the strict comparison also covers page borders and catches
      // an entry that comes twice or out of order.
      if (!seen.empty()) {
        EXPECT_LT(seen.back(), f.FileId);
      }
      seen.push_back(f.FileId);
      EXPECT_FALSE(f.Ttl.IsZero());
    }
  }
  ASSERT_EQ(seen.size(), 120u);
  EXPECT_EQ(seen.front(), "f-001");
  EXPECT_EQ(seen.back(), "f-120");

  // A fetch that fails part-way comes with the entries read before it.
  Exec("DELETE FROM file_status_monitor");
  Exec("INSERT INTO file_status_monitor (fileid, ttl) VALUES ('a', '2020-01-01 00:00:00'), "
       "('b', '2020-01-02 00:00:00')");
  Exec("ALTER TABLE file_status_monitor DROP INDEX fileid");
  BreakColumnOfSecondRow(Raw(), "file_status_monitor", "fileid", "ttl = '2020-01-01 00:00:00'",
                         "ttl = '2020-01-02 00:00:00'");
  auto broken = S().GetAllFilesForStatusCheck(0);
  EXPECT_TRUE(HasCode(broken.err, teferr::ErrDBAccessFailed)) << broken.value.size() << " entries, no error";
  EXPECT_EQ(Message(broken.err), "Error occurred while querying for files for status check");
  // Oldest first, "a" is read before the fetch of "b" fails. As with the agent list, the partial
  // page arrives beside the error, so a short page is no proof that the entries have run out.
  EXPECT_EQ(broken.value.size(), 1u);
}

}  // namespace
}  // namespace tef::sqltest
