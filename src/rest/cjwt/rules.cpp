/*
 * Holds the API path rules and the role groups, and builds from them two pairs of lookup tables: a
 * product-wide pair in tef::cjwt and a pair in cjwtclient that the token check reads. Constant
 * rows are turned into a path-to-rule map, and the product-wide map is that same map with some
 * rows erased and others added. A rule names the role a path needs, and the role groups then tell
 * which token roles satisfy it, so a lookup takes both tables. Each table is a function-local
 * static, filled once during static initialization and handed out by const reference.
 */
#include "rest/cjwt/rules.h"

#include <array>
#include <string_view>
#include <utility>

namespace tef::cjwt {

namespace {

// One source row: an API path and the single role it needs. The role must be spelled exactly like
// a key of MakeRoleGroups, since a role without a group is matched by no token and its path is
// then refused to everyone. The arrays of rows state their size: a row too many does not compile,
// while a row too few leaves an empty path and role at the end, which AddRow would enter like any
// other, so change the size together with the rows.
struct PathRole {
  std::string_view path;
  std::string_view role;
};

// Every API path of the product with the role it needs. The token check
// (cjwtclient) uses this list as it stands; the product-wide copy below is
// derived from it.
constexpr std::array<PathRole, 194> kClientRows{{
    {"/api/v1/auth/srv/refauthtkn", "server"},
    {"/api/v1/auth/srv/refreftkn", "server"},
    {"/api/v1/collector/detaileddata", "server"},
    {"/api/v1/collector/updatestatus", "server"},
    {"/api/v1/collector/volstatus", "server"},
    {"/api/v1/collector/volumesummary", "server"},
    {"/api/v1/dashboard/register", "server"},
    {"/api/v1/metadata/getfilepath", "server"},
    {"/api/v1/metadata/updatemetadatadst", "server"},
    {"/api/v1/objects/delete", "server"},
    {"/api/v1/objects/delete_chunk", "server"},
    {"/api/v1/objects/delete_chunk_immediate", "server"},
    {"/api/v1/objects/detaileddata", "server"},
    {"/api/v1/objects/download_chunk", "server"},
    {"/api/v1/objects/get_chunkinfo", "server"},
    {"/api/v1/objects/get_metadata", "server"},
    {"/api/v1/objects/put_metadata", "server"},
    {"/api/v1/objects/upload_chunk", "server"},
    {"/api/v1/objects/upload_chunk/commit", "server"},
    {"/api/v1/objects/upload_chunk/commit_db", "server"},
    {"/api/v1/objects/upload_chunk/commit_es", "server"},
    {"/api/v1/policy/agents/get_by_name", "server"},
    {"/api/v1/policy/agents/register", "server"},
    {"/api/v1/policy/config/get_params", "server"},
    {"/api/v1/policy/jobs/agent_update_job_status", "server"},
    {"/api/v1/policy/jobs/agent_update_svt_migration_status", "server"},
    {"/api/v1/policy/recall/rate_limit_report", "server"},
    {"/api/v1/policy/svttiers/agent_update_svt_tier", "server"},
    {"/api/v1/policy/ttl/update_ttl_info", "server"},
    {"/api/v2/collector/detaileddata", "server"},
    {"/api/v2/collector/removeepoch", "server"},
    {"/api/v2/collector/scnregsiter", "server"},
    {"/api/v2/collector/setepoch", "server"},
    {"/api/v2/collector/skipvolume", "server"},
    {"/api/v2/collector/updatescannerrun", "server"},
    {"/api/v2/collector/updatestatus", "server"},
    {"/api/v2/collector/volstatus", "server"},
    {"/api/v2/collector/volumesummary", "server"},
    {"/api/v1/auth/user/getldapconfig", "readadmin"},
    {"/api/v1/auth/user/getobjectdn", "readadmin"},
    {"/api/v1/auth/user/invalreftkn", "readadmin"},
    {"/api/v1/auth/user/isauthalive", "readadmin"},
    {"/api/v1/auth/user/refauthtkn", "readadmin"},
    {"/api/v1/auth/user/refreftkn", "readadmin"},
    {"/api/v1/collector/getagtscncfg", "readadmin"},
    {"/api/v1/collector/getallagentscantatus", "readadmin"},
    {"/api/v1/collector/getallscncfg", "readadmin"},
    {"/api/v1/collector/getdefscncfg", "readadmin"},
    {"/api/v1/collector/getscannerrunstatus", "readadmin"},
    {"/api/v1/config/user/getagtgconfig", "readadmin"},
    {"/api/v1/config/user/getallagtspecconfig", "readadmin"},
    {"/api/v1/config/user/getdatascaleconfig", "readadmin"},
    {"/api/v1/dashboard/getagentcount", "readadmin"},
    {"/api/v1/dashboard/getagtdashboardspecconfig", "readadmin"},
    {"/api/v1/dashboard/getallagents", "readadmin"},
    {"/api/v1/dashboard/getalldashboardspecconfig", "readadmin"},
    {"/api/v1/dashboard/getdefaultdashboardspecconfig", "readadmin"},
    {"/api/v1/dashboard/listagent", "readadmin"},
    {"/api/v1/dashboard/runhealth", "readadmin"},
    {"/api/v1/data/isdataalive", "readadmin"},
    {"/api/v1/metadata/ismetadataalive", "readadmin"},
    {"/api/v1/mgmt/getacloudaccount", "readadmin"},
    {"/api/v1/mgmt/getacollection", "readadmin"},
    {"/api/v1/mgmt/getacollectiontier", "readadmin"},
    {"/api/v1/mgmt/getagent", "readadmin"},
    {"/api/v1/mgmt/getagentloglevel", "readadmin"},
    {"/api/v1/mgmt/getagentport", "readadmin"},
    {"/api/v1/mgmt/getajob", "readadmin"},
    {"/api/v1/mgmt/getajobhistory", "readadmin"},
    {"/api/v1/mgmt/getallcloudaccounts", "readadmin"},
    {"/api/v1/mgmt/getallcollections", "readadmin"},
    {"/api/v1/mgmt/getallcollectiontiers", "readadmin"},
    {"/api/v1/mgmt/getallgents", "readadmin"},
    {"/api/v1/mgmt/getalljobhistories", "readadmin"},
    {"/api/v1/mgmt/getalljobs", "readadmin"},
    {"/api/v1/mgmt/getallpolicies", "readadmin"},
    {"/api/v1/mgmt/getallroles", "readadmin"},
    {"/api/v1/mgmt/getalltiers", "readadmin"},
    {"/api/v1/mgmt/getalltierstatus", "readadmin"},
    {"/api/v1/mgmt/getapolicy", "readadmin"},
    {"/api/v1/mgmt/getarole", "readadmin"},
    {"/api/v1/mgmt/getatier", "readadmin"},
    {"/api/v1/mgmt/getatierstatus", "readadmin"},
    {"/api/v1/mgmt/getcontextvolumes", "readadmin"},
    {"/api/v1/mgmt/getencryptconfig", "readadmin"},
    {"/api/v1/mgmt/getkelconfig", "readadmin"},
    {"/api/v1/mgmt/getkelloglevel", "readadmin"},
    {"/api/v1/mgmt/getldapconfig", "readadmin"},
    {"/api/v1/mgmt/getservervolumes", "readadmin"},
    {"/api/v1/mgmt/getsettings", "readadmin"},
    {"/api/v1/mgmt/graphdata", "readadmin"},
    {"/api/v1/mgmt/info/colduserdata", "readadmin"},
    {"/api/v1/mgmt/info/volumes", "readadmin"},
    {"/api/v1/mgmt/info/volumeshistory", "readadmin"},
    {"/api/v1/mgmt/insights/allhotcold", "readadmin"},
    {"/api/v1/mgmt/isaggregatoralive", "readadmin"},
    {"/api/v1/mgmt/isauthalive", "readadmin"},
    {"/api/v1/mgmt/iscollectoralive", "readadmin"},
    {"/api/v1/mgmt/isdataalive", "readadmin"},
    {"/api/v1/mgmt/ismetadataalive", "readadmin"},
    {"/api/v1/mgmt/ispolicyalive", "readadmin"},
    {"/api/v1/mgmt/isrepaggregatoralive", "readadmin"},
    {"/api/v1/mgmt/isrepcollectoralive", "readadmin"},
    {"/api/v1/mgmt/login", "readadmin"},
    {"/api/v1/mgmt/logout", "readadmin"},
    {"/api/v1/mgmt/pertier/moreinfo", "readadmin"},
    {"/api/v1/mgmt/pertier/runid", "readadmin"},
    {"/api/v1/mgmt/refreshauthtoken", "readadmin"},
    {"/api/v1/mgmt/refreshrefreshtoken", "readadmin"},
    {"/api/v1/mgmt/reporting/stat", "readadmin"},
    {"/api/v1/mgmt/stats/hotcold", "readadmin"},
    {"/api/v1/mgmt/summary/requests", "readadmin"},
    {"/api/v1/policy/agents/get_list", "readadmin"},
    {"/api/v1/policy/agents/get_volume_list", "readadmin"},
    {"/api/v1/policy/cloudaccounts/get_details", "readadmin"},
    {"/api/v1/policy/cloudaccounts/get_list", "readadmin"},
    {"/api/v1/policy/encrypt/get_encryptconfig", "readadmin"},
    {"/api/v1/policy/ispolicyalive", "readadmin"},
    {"/api/v1/policy/policies/get_details", "readadmin"},
    {"/api/v1/policy/policies/get_list", "readadmin"},
    {"/api/v1/policy/runs/get_details", "readadmin"},
    {"/api/v1/policy/runs/get_list", "readadmin"},
    {"/api/v1/policy/runs/update_migration_stats", "readadmin"},
    {"/api/v1/policy/tiers/get_cloud_list", "readadmin"},
    {"/api/v1/policy/tiers/get_details", "readadmin"},
    {"/api/v1/policy/tiers/get_list", "readadmin"},
    {"/api/v1/policy/tiers/get_list_latest_run", "readadmin"},
    {"/api/v1/policy/tiers/get_svt_list", "readadmin"},
    {"/api/v1/policy/tiers/svt_to_kelmigration", "readadmin"},
    {"/api/v2/collector/isalive", "readadmin"},
    {"/report/isaggregatoralive", "readadmin"},
    {"/api/v1/collector/scnrstart", "executeadmin"},
    {"/api/v1/collector/scnrstop", "executeadmin"},
    {"/api/v1/dashboard/delagtdashboardspecconfig", "executeadmin"},
    {"/api/v1/dashboard/setagtdashboardspecconfig", "executeadmin"},
    {"/api/v1/dashboard/setdefaultdashboardspecconfig", "executeadmin"},
    {"/api/v1/data/delete_chunk", "executeadmin"},
    {"/api/v1/metadata/delete", "executeadmin"},
    {"/api/v1/metadata/forcedelete", "executeadmin"},
    {"/api/v1/mgmt/createacollectiontier", "executeadmin"},
    {"/api/v1/mgmt/createagent", "executeadmin"},
    {"/api/v1/mgmt/createcloudaccount", "executeadmin"},
    {"/api/v1/mgmt/createcollection", "executeadmin"},
    {"/api/v1/mgmt/createpolicy", "executeadmin"},
    {"/api/v1/mgmt/createtier", "executeadmin"},
    {"/api/v1/mgmt/deleteagent", "executeadmin"},
    {"/api/v1/mgmt/deletecollection", "executeadmin"},
    {"/api/v1/mgmt/deletepolicy", "executeadmin"},
    {"/api/v1/mgmt/deletetier", "executeadmin"},
    {"/api/v1/mgmt/runjob", "executeadmin"},
    {"/api/v1/mgmt/setagentloglevel", "executeadmin"},
    {"/api/v1/mgmt/setagentport", "executeadmin"},
    {"/api/v1/mgmt/setencryptconfig", "executeadmin"},
    {"/api/v1/mgmt/setkelloglevel", "executeadmin"},
    {"/api/v1/mgmt/setldapconfig", "executeadmin"},
    {"/api/v1/mgmt/setsettings", "executeadmin"},
    {"/api/v1/mgmt/updatecloudaccount", "executeadmin"},
    {"/api/v1/mgmt/updatecollection", "executeadmin"},
    {"/api/v1/mgmt/updatecollectionpolicy", "executeadmin"},
    {"/api/v1/mgmt/updatejob", "executeadmin"},
    {"/api/v1/mgmt/updatekelconfig", "executeadmin"},
    {"/api/v1/mgmt/updatepolicy", "executeadmin"},
    {"/api/v1/mgmt/updatetier", "executeadmin"},
    {"/api/v1/policy/cloudaccounts/add", "executeadmin"},
    {"/api/v1/policy/cloudaccounts/delete", "executeadmin"},
    {"/api/v1/policy/cloudaccounts/modify", "executeadmin"},
    {"/api/v1/policy/jobs/mgmt_update_job_status", "executeadmin"},
    {"/api/v1/policy/policies/add", "executeadmin"},
    {"/api/v1/policy/policies/delete", "executeadmin"},
    {"/api/v1/policy/policies/modify", "executeadmin"},
    {"/api/v1/policy/tiers/add", "executeadmin"},
    {"/api/v1/policy/tiers/assign_recall", "executeadmin"},
    {"/api/v1/policy/tiers/delete", "executeadmin"},
    {"/api/v1/policy/tiers/modify", "executeadmin"},
    {"/api/v1/policy/tiers/trigger_job", "executeadmin"},
    {"/api/v1/auth/user/addrole", "rootadmin"},
    {"/api/v1/auth/user/deleterole", "rootadmin"},
    {"/api/v1/auth/user/isproxyconfigured", "rootadmin"},
    {"/api/v1/auth/user/listroles", "rootadmin"},
    {"/api/v1/auth/user/setldapconfig", "rootadmin"},
    {"/api/v1/auth/user/updaterole", "rootadmin"},
    {"/api/v1/collector/delagtscncfg", "rootadmin"},
    {"/api/v1/collector/setagtscncfg", "rootadmin"},
    {"/api/v1/collector/setdefscncfg", "rootadmin"},
    {"/api/v1/config/user/delagtspecconfig", "rootadmin"},
    {"/api/v1/config/user/getagtspecconfig", "rootadmin"},
    {"/api/v1/config/user/setagtgconfig", "rootadmin"},
    {"/api/v1/config/user/setagtspecconfig", "rootadmin"},
    {"/api/v1/config/user/setdatascaleconfig", "rootadmin"},
    {"/api/v1/mgmt/createrole", "rootadmin"},
    {"/api/v1/mgmt/deletecloudaccount", "rootadmin"},
    {"/api/v1/mgmt/deleterole", "rootadmin"},
    {"/api/v1/mgmt/updaterole", "rootadmin"},
    {"/api/v1/policy/encrypt/set_encryptconfig", "rootadmin"},
}};

// The product-wide table leaves out these rows of the list above ...
constexpr std::array<std::string_view, 3> kProductOmits{
    "/api/v1/data/delete_chunk",
    "/api/v1/metadata/delete",
    "/api/v1/mgmt/insights/allhotcold",
};

// ... and has these in addition.
constexpr std::array<PathRole, 32> kProductExtra{{
    {"/api/v1/config/autofix", "executeadmin"},
    {"/api/v1/config/checkinfranodes", "executeadmin"},
    {"/api/v1/config/checkservicestatus", "executeadmin"},
    {"/api/v1/config/configdependency", "executeadmin"},
    {"/api/v1/config/configurekel", "executeadmin"},
    {"/api/v1/config/createchaincerts", "executeadmin"},
    {"/api/v1/config/createservercerts", "executeadmin"},
    {"/api/v1/config/doespathexist", "executeadmin"},
    {"/api/v1/config/enabledisableservice", "executeadmin"},
    {"/api/v1/config/getkelconfiguration", "executeadmin"},
    {"/api/v1/config/getlocalip", "executeadmin"},
    {"/api/v1/config/getservercertsfromkel", "executeadmin"},
    {"/api/v1/config/healthcheck", "executeadmin"},
    {"/api/v1/config/initializekeysanddb", "executeadmin"},
    {"/api/v1/config/ips", "executeadmin"},
    {"/api/v1/config/kelconfigstatus", "executeadmin"},
    {"/api/v1/config/kelconfigupdate", "executeadmin"},
    {"/api/v1/config/keldetailedconfigstatus", "executeadmin"},
    {"/api/v1/config/ldapattribute", "executeadmin"},
    {"/api/v1/config/loaddockerimages", "executeadmin"},
    {"/api/v1/config/restartservice", "executeadmin"},
    {"/api/v1/config/runactivatehascript", "executeadmin"},
    {"/api/v1/config/runactivatescript", "executeadmin"},
    {"/api/v1/config/setdatascaleconfig", "executeadmin"},
    {"/api/v1/config/startkelservices", "executeadmin"},
    {"/api/v1/config/updatedbconnparam", "executeadmin"},
    {"/api/v1/config/updatedbcreds", "executeadmin"},
    {"/api/v1/config/updateprefixpath", "executeadmin"},
    {"/api/v1/config/updateprefixpathinzk", "executeadmin"},
    {"/api/v1/config/updatescaleconfig", "executeadmin"},
    {"/api/v1/config/validatecerts", "executeadmin"},
    {"/api/v1/config/validatedependency", "executeadmin"},
}};

// Maps the role a rule asks for to the token roles that satisfy it. The admin roles are nested by
// listing every stronger role in each weaker group: a token with "executeadmin" passes a
// "readadmin" path such as "/api/v1/mgmt/getagent" but not a "rootadmin" one such as
// "/api/v1/mgmt/createrole". Nothing is inherited at lookup, so a new admin role has to be added
// to each group it should satisfy, and needs a group of its own before a row may ask for it.
// "server" stands apart in both directions: "rootadmin" cannot use "/api/v1/objects/delete", and
// "server" cannot use the admin paths.
RoleGroupTable MakeRoleGroups() {
  return {
      {"readadmin", {"readadmin", "executeadmin", "rootadmin"}},
      {"executeadmin", {"executeadmin", "rootadmin"}},
      {"rootadmin", {"rootadmin"}},
      {"server", {"server"}},
  };
}

// Enters one path as a two-part rule: the flag first, then the role, which is the order Authorize
// relies on when it tests entry 0 and reads roles from entry 1 on. The flag matters when the rule
// is reached through a child path; "t" would extend the role to paths one level below, and "f"
// keeps the rule to the listed path itself. That is why "/api/v1/objects/upload_chunk/commit" has
// its own row beside "/api/v1/objects/upload_chunk". A path entered again replaces its earlier
// rule, so the last row counts.
void AddRow(ApiRuleTable& t, std::string_view path, std::string_view role) {
  t.insert_or_assign(std::string(path), Rule{"f", std::string(role)});
}

// Builds the full list as a fresh table on every call, so a caller may change its result without
// touching another table. Paths go in exactly as written and are later looked up byte for byte,
// after Authorize has dropped one trailing slash from the URL. A row must therefore have no
// trailing slash and must match the letter case of the request path.
ApiRuleTable MakeClientRules() {
  ApiRuleTable t;
  t.reserve(kClientRows.size());
  for (const auto& r : kClientRows) AddRow(t, r.path, r.role);
  return t;
}

// Derives the product-wide table from its own copy of the client table, so a row changed in
// kClientRows shows up in both. The additions do not flow back: "/api/v1/config/healthcheck" is
// known here, while Authorize, which reads the client table, finds neither it nor its parent
// "/api/v1/config" and refuses it with "Failed at api Perm". A path the token check should accept
// therefore belongs in kClientRows, not in kProductExtra.
ApiRuleTable MakeProductRules() {
  ApiRuleTable t = MakeClientRules();
  // Erasing comes before adding, so a path named in both lists would end up present with the role
  // given in kProductExtra. Erasing a path that is not in the table does nothing, so a misspelled
  // omission leaves its row in place without any error.
  for (auto p : kProductOmits) t.erase(std::string(p));
  for (const auto& r : kProductExtra) AddRow(t, r.path, r.role);
  return t;
}

}  // namespace

// The product-wide rules. The static is filled by the first call, and the language makes threads
// that arrive meanwhile wait for it; after that the table is const, so concurrent lookups need no
// lock. Code inside cjwtclient that writes plain ApiRules() gets that namespace's function instead
// and must qualify the name to reach this one.
const ApiRuleTable& ApiRules() {
  static const ApiRuleTable t = MakeProductRules();
  return t;
}

// The groups that go with the product-wide rules. They are equal in content to those of cjwtclient
// but a separate object, so compare entries, not addresses.
const RoleGroupTable& RoleGroups() {
  static const RoleGroupTable t = MakeRoleGroups();
  return t;
}

namespace cjwtclient {

// The rules Authorize looks paths up in: kClientRows unchanged, without the omissions and
// additions of the product-wide table. For example, "/api/v1/metadata/delete" has a rule here and
// none there. References and pointers into the table stay good across calls, since nothing is
// inserted or erased once it is built.
const ApiRuleTable& ApiRules() {
  static const ApiRuleTable t = MakeClientRules();
  return t;
}

// The groups Authorize tests a token's role against. Both RoleGroups functions call
// MakeRoleGroups, so a change to a group there applies to the two tables alike.
const RoleGroupTable& RoleGroups() {
  static const RoleGroupTable t = MakeRoleGroups();
  return t;
}

}  // namespace cjwtclient

namespace {
// Built before main, so no request ever meets a table under construction.
[[maybe_unused]] const bool kBuilt = (ApiRules(), RoleGroups(), cjwtclient::ApiRules(),
                                      cjwtclient::RoleGroups(), true);
}  // namespace

}  // namespace tef::cjwt
