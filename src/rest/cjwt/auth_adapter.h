// The bearer-token adapter of the REST chain.
#pragma once

#include "rest/rest/adapters.h"

namespace tef::rest {

// Checks the request's bearer token (cjwtclient::ValidateReqToken), its
// "type" ("uauth" or "sauth") and its role for the request path; on success
// puts the claims "sub" and "roles" into the request context under kUserKey
// and kRoleKey (both std::string) and calls the inner handler. On failure
// the inner handler does not run and the error is recorded for
// ContextErrorAdapter, which must lie outside this adapter (and WithContext
// outside both).
Adapter ValidateAuthToken();

}  // namespace tef::rest
