// The authorization tables: for every API path of the product the rule that
// guards it, and for every rule role the token roles that satisfy it.
//
// Two copies exist: the one in cjwtclient is what the token check consults;
// the product-wide one in cjwt is shared with the product's other services
// and not read by this one.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tef::cjwt {

// A flag, then role names. Flag "t": the rule also covers the paths one
// level below its own; any other flag covers the path alone.
using Rule = std::vector<std::string>;
using ApiRuleTable = std::unordered_map<std::string, Rule>;
// Rule role -> token roles that satisfy it.
using RoleGroupTable = std::unordered_map<std::string, std::unordered_set<std::string>>;

// The signing method of the product's RSA-signed tokens.
inline constexpr std::string_view kSigningMethod = "RS256";

// The product-wide copy (223 rows). Built before main; read-only after.
const ApiRuleTable& ApiRules();
const RoleGroupTable& RoleGroups();

namespace cjwtclient {

// The table the token check uses (194 rows). Built before main; read-only
// after, so request threads read it without a lock.
const ApiRuleTable& ApiRules();
const RoleGroupTable& RoleGroups();

}  // namespace cjwtclient

}  // namespace tef::cjwt
