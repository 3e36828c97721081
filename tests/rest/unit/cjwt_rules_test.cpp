// The authorization tables and the path/role decision.
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rest/cjwt/authorize.h"
#include "rest/cjwt/rules.h"

namespace tef::cjwt {
namespace {

using json = nlohmann::json;
using cjwtclient::Authorize;
using cjwtclient::AuthzDecision;

// Tallies the table by the second element of each rule, checking on the way that a rule is exactly
// two elements with "f" first. The EXPECT lines don't stop the loop, so a rule that is too short
// makes at() throw, which fails the test, instead of reading past its end.
std::map<std::string, int> CountByRole(const ApiRuleTable& t) {
  std::map<std::string, int> n;
  for (const auto& [path, rule] : t) {
    EXPECT_EQ(rule.size(), 2u) << path;
    EXPECT_EQ(rule.at(0), "f") << path;
    n[rule.at(1)]++;
  }
  return n;
}

TEST(RuleTables, CompleteWithTheirRoles) {
  // The counts by role have to add up to the size: 38 + 93 + 44 + 19 = 194 here, and 38 + 92 + 74
  // + 19 = 223 for the second table. A new rule therefore changes two numbers, the size and its
  // role's count, and a role outside these four fails the map comparison.
  EXPECT_EQ(cjwtclient::ApiRules().size(), 194u);
  EXPECT_EQ(CountByRole(cjwtclient::ApiRules()),
            (std::map<std::string, int>{{"server", 38}, {"readadmin", 93}, {"executeadmin", 44}, {"rootadmin", 19}}));
  EXPECT_EQ(ApiRules().size(), 223u);
  EXPECT_EQ(CountByRole(ApiRules()),
            (std::map<std::string, int>{{"server", 38}, {"readadmin", 92}, {"executeadmin", 74}, {"rootadmin", 19}}));

  // The service's own paths.
  for (const char* p : {"/api/v1/objects/download_chunk", "/api/v1/objects/upload_chunk",
                        "/api/v1/objects/delete_chunk", "/api/v1/objects/delete_chunk_immediate"}) {
    EXPECT_EQ(cjwtclient::ApiRules().at(p), (Rule{"f", "server"})) << p;
  }
  EXPECT_EQ(cjwtclient::ApiRules().at("/api/v1/data/delete_chunk"), (Rule{"f", "executeadmin"}));

  // Where the product-wide copy differs.
  for (const char* p : {"/api/v1/data/delete_chunk", "/api/v1/metadata/delete", "/api/v1/mgmt/insights/allhotcold"}) {
    EXPECT_TRUE(cjwtclient::ApiRules().contains(p)) << p;
    EXPECT_FALSE(ApiRules().contains(p)) << p;
  }
  EXPECT_EQ(ApiRules().at("/api/v1/config/autofix"), (Rule{"f", "executeadmin"}));
  EXPECT_EQ(ApiRules().at("/api/v1/config/validatedependency"), (Rule{"f", "executeadmin"}));
  EXPECT_FALSE(cjwtclient::ApiRules().contains("/api/v1/config/autofix"));
  // Paths that only one table has are skipped, so this catches a role changed in one copy and not
  // in the other; the sizes above catch a path lost from either.
  for (const auto& [path, rule] : cjwtclient::ApiRules()) {
    if (ApiRules().contains(path)) {
      EXPECT_EQ(ApiRules().at(path), rule) << path;
    }
  }
  EXPECT_EQ(kSigningMethod, "RS256");

  // The key is the role a rule asks for, the list holds the token roles that satisfy it. rootadmin
  // satisfies all three admin rules, readadmin only its own; server stands apart, so not even
  // rootadmin passes for it.
  const RoleGroupTable want{
      {"readadmin", {"readadmin", "executeadmin", "rootadmin"}},
      {"executeadmin", {"executeadmin", "rootadmin"}},
      {"rootadmin", {"rootadmin"}},
      {"server", {"server"}},
  };
  EXPECT_EQ(cjwtclient::RoleGroups(), want);
  EXPECT_EQ(RoleGroups(), want);
}

TEST(Authorize, RoleGroupsPerRuleRole) {
  struct Case {
    const char* path;
    // Slots a row leaves out are null, so the loop tests for null before it builds a std::string,
    // which is undefined on a null pointer.
    const char* allowed[4];
  } cases[] = {
      {"/api/v1/mgmt/getalltiers", {"readadmin", "executeadmin", "rootadmin"}},
      {"/api/v1/mgmt/createtier", {"executeadmin", "rootadmin"}},
      {"/api/v1/mgmt/createrole", {"rootadmin"}},
      {"/api/v1/objects/download_chunk", {"server"}},
  };
  for (const auto& c : cases) {
    for (const char* role : {"readadmin", "executeadmin", "rootadmin", "server", "Server", "", "admin"}) {
      bool want = false;
      for (const char* a : c.allowed) want = want || (a != nullptr && std::string(a) == role);
      AuthzDecision d = Authorize(c.path, json{{"roles", role}});
      EXPECT_EQ(d.allowed, want) << c.path << " as " << role;
      if (!want) {
        EXPECT_EQ(d.failure, "Failed at end ") << c.path << " as " << role;
      }
    }
  }
}

TEST(Authorize, PathForms) {
  const json server{{"roles", "server"}};
  struct Case {
    std::string url;
    json claims;
    bool allowed;
    bool parentStep;
    std::string failure;
  } cases[] = {
      {"/api/v1/objects/download_chunk", server, true, false, ""},
      {"/api/v1/objects/download_chunk/", server, true, false, ""},
      {"/api/v1/objects/download_chunk//", server, false, true, "Failed at val"},
      {"/api/v1/objects/download_chunk?timeout=30s", server, true, false, ""},
      {"/api/v1/objects/download_chunk?timeout=30s/", server, true, false, ""},
      {"/api/v1/objects/download_chunk?a=/b", server, true, false, ""},
      {"/api/v1/objects/download_chunk/extra", server, false, true, "Failed at val"},
      {"/api/v1/objects/download_chunk/extra?x=1", server, false, true, "Failed at val"},
      {"/api/v1/objects/nothing/here", server, false, true, "Failed at api Perm"},
      {"/api/v1/nothing", server, false, true, "Failed at api Perm"},
      {"/", server, false, true, ""},
      {"no-slash-at-all", server, false, true, ""},
      {"", server, false, true, ""},
      {"/API/v1/objects/download_chunk", server, false, true, "Failed at api Perm"},
      {"/api/v1/objects/download_chunk", json::object(), false, false, "Failed at api roles"},
      {"/api/v1/objects/download_chunk", json{{"roles", nullptr}}, false, false, "Failed at end "},
      {"/api/v1/objects/download_chunk", json{{"roles", json::array({"server"})}}, false, false, "Failed at end "},
      {"/api/v1/objects/download_chunk", json{{"roles", 1}}, false, false, "Failed at end "},
      {"/api/v1/objects/download_chunk", json::array(), false, false, "Failed at api roles"},
  };
  // The expected values tell the stages apart. One trailing slash and the query are ignored, but
  // "//" leaves a path that needs the parent step. Below a known path the refusal is "Failed at
  // val", below an unknown one "Failed at api Perm". A known path keeps parentStep false even when
  // the claims fail: a missing roles member gives "Failed at api roles", while null, a list or a
  // number gives "Failed at end ".
  for (const auto& c : cases) {
    AuthzDecision d = Authorize(c.url, c.claims);
    EXPECT_EQ(d.allowed, c.allowed) << c.url << " " << c.claims.dump();
    EXPECT_EQ(d.parentStep, c.parentStep) << c.url;
    EXPECT_EQ(d.failure, c.failure) << c.url << " " << c.claims.dump();
    EXPECT_EQ(cjwtclient::ValidateAuthorization(c.url, c.claims), c.allowed) << c.url;
  }
}

}  // namespace
}  // namespace tef::cjwt
