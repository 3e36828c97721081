/*
 * Decides from a path-to-rule table and a role-group table whether the role in a token's claims
 * may use a URL. Authorize looks for a rule by the whole URL, then without the query, then by the
 * parent path, and grants when the "roles" text belongs to a group the rule names.
 * ValidateAuthorization wraps it with debug lines, so the decision itself stays free of logging.
 */
#include "rest/cjwt/authorize.h"

#include <string>

#include "foundation/clog/clog.h"
#include "rest/cjwt/rules.h"
#include "rest/rest/http.h"

namespace tef::cjwt::cjwtclient {

namespace {

const clog::LogFields kLog{clog::mname::AUTHVAL, clog::op::AUTHVAL};

// Unqualified, ApiRules() means the table in cjwtclient, not the product-wide one. The returned
// pointer stays valid because that table is a const static.
const Rule* Lookup(std::string_view path) {
  const auto& rules = ApiRules();
  auto it = rules.find(std::string(path));
  return it == rules.end() ? nullptr : &it->second;
}

std::string WithoutToken(std::string_view url) {
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, q + 1)) + rest::RedactQuery(url.substr(q + 1), "access_token");
}

std::string ClaimsText(const Claims& claims) {
  try {
    // With `replace`, invalid UTF-8 in a claim is substituted in the log text instead of making
    // dump throw.
    return claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return "?";
  }
}

}  // namespace

AuthzDecision Authorize(std::string_view url, const Claims& claims) {
  AuthzDecision d;
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);

  const Rule* rule = Lookup(url);
  std::string_view cut = url.substr(0, url.find('?'));
  if (rule == nullptr) rule = Lookup(cut);
  // Just one level is tried: "/api/v1/mgmt/getagent/7" finds "/api/v1/mgmt/getagent", whose flag
  // "f" then refuses it.
  if (rule == nullptr) {
    d.parentStep = true;
    std::size_t slash = cut.rfind('/');
    if (slash == std::string_view::npos) return d;
    rule = Lookup(cut.substr(0, slash));
    if (rule == nullptr) {
      d.failure = "Failed at api Perm";
      return d;
    }
    // Only a parent's rule consults the flag.
    if (rule->empty() || (*rule)[0] != "t") {
      d.failure = "Failed at val";
      return d;
    }
  }

  auto roles = claims.is_object() ? claims.find("roles") : claims.end();
  if (!claims.is_object() || roles == claims.end()) {
    d.failure = "Failed at api roles";
    return d;
  }
  if (roles->is_string()) {
    const auto& have = roles->get_ref<const std::string&>();
    const auto& groups = RoleGroups();
    // Entry 0 is the flag, so the roles start at 1.
    for (std::size_t i = 1; i < rule->size(); ++i) {
      auto g = groups.find((*rule)[i]);
      if (g != groups.end() && g->second.contains(have)) {
        d.allowed = true;
        return d;
      }
    }
  }
  d.failure = "Failed at end ";
  return d;
}

bool ValidateAuthorization(std::string_view url, const Claims& claims) {
  std::string_view trimmed = url;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (clog::Enabled(clog::Level::Debug)) {
    kLog.Debugf("The claims is %v, %v", WithoutToken(trimmed), ClaimsText(claims));
  }
  AuthzDecision d = Authorize(url, claims);
  if (d.parentStep) kLog.Debugf("val: %v", "[]");
  if (!d.failure.empty()) kLog.Debugf("%s", d.failure);
  return d.allowed;
}

}  // namespace tef::cjwt::cjwtclient
