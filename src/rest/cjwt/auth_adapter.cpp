#include "rest/cjwt/auth_adapter.h"

#include <string>
#include <utility>

#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"
#include "rest/cjwt/authorize.h"
#include "rest/cjwt/token.h"

namespace tef::rest {

namespace {

const clog::LogFields kLog{clog::mname::AREST, clog::op::JWTTOKEN};

bool IsTextClaim(const cjwt::cjwtclient::Claims& c, const char* name) {
  auto it = c.find(name);
  return it != c.end() && it->is_string();
}

// The error that refuses the request, or null when it may proceed; on
// success `ctx` holds the request context with user and role.
error Check(ResponseWriter& w, Request& r, Context& ctx) {
  auto v = cjwt::cjwtclient::ValidateReqToken(w, r);
  if (v.err) return teferr::New(teferr::ErrTokenInvalidOrExpired, "Token validataion failed", v.err);
  const auto& claims = v.value;

  if (!cjwt::cjwtclient::HasTokenType(claims)) {
    return teferr::New(teferr::ErrTokenInvalidOrExpired, "Invalid token type");
  }

  if (!cjwt::cjwtclient::ValidateAuthorization(r.URLText(), claims)) {
    return teferr::New(teferr::ErrAccessDenied, "Permission denied");
  }

  // Without a subject there is no user to hand on.
  if (!IsTextClaim(claims, "sub")) {
    return teferr::New(teferr::ErrTokenInvalidOrExpired, "Invalid token subject");
  }
  // The role check accepted, so "roles" is a text.
  ctx = GetContext(r)
            .WithValue(kUserKey, claims.find("sub")->get<std::string>())
            .WithValue(kRoleKey, claims.find("roles")->get<std::string>());
  return nullptr;
}

}  // namespace

Adapter ValidateAuthToken() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      if (clog::Enabled(clog::Level::Debug)) kLog.Debug(r.LoggableURL());
      Context ctx = Context::Background();
      if (error err = Check(w, r, ctx)) {
        kLog.Error(r.LoggableURL());
        SetRestHandlerError(r, std::move(err));
        return;
      }
      // From here on what the request holds is a verified request's.
      r.MarkTokenVerified();
      StoreContext(r, ctx);
      next(w, r);
    };
  };
}

}  // namespace tef::rest
