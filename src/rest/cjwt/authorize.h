// Whether a token's role may use a request path (the cjwtclient tables).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace tef::cjwt::cjwtclient {

// A token's claim table (a JSON object).
using Claims = nlohmann::json;

struct AuthzDecision {
  bool allowed = false;
  // The lookup fell back to the parent path.
  bool parentStep = false;
  // The line a refusal logs; empty when allowed or refused without one.
  std::string_view failure;
};

// The decision without logging. `url` is the path in escaped form, then "?"
// and the query when there is one.
AuthzDecision Authorize(std::string_view url, const Claims& claims);

// Authorize, with its debug lines (the value of an "access_token" argument
// left out). True when the request may proceed.
bool ValidateAuthorization(std::string_view url, const Claims& claims);

}  // namespace tef::cjwt::cjwtclient
