// Adapters: handlers wrapped in handlers, and the request context they
// share through the per-request store.
//
// A chain for a route that checks tokens, listed innermost first:
//   Adapt(ErrorHandler(h), {ValidateAuthToken(), ContextErrorAdapter(),
//                           Logger(), WithContext()})
// runs a request through: store clearing, WithContext, Logger,
// ContextErrorAdapter, ValidateAuthToken, ErrorHandler, h.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/base/error.h"
#include "rest/rest/context.h"
#include "rest/rest/http.h"

namespace tef::rest {

using Adapter = std::function<Handler(Handler)>;

// A handler that returns its error instead of writing it.
class RestHandler {
 public:
  virtual ~RestHandler() = default;
  virtual error ServeHTTP(ResponseWriter& w, Request& r) = 0;
};
using RestHandlerFunc = std::function<error(ResponseWriter&, Request&)>;

// The store key of the request context.
inline constexpr int kCtxStoreKey = 2;

// Keys of the request context's values.
inline const ContextKey kRestCtxKeyError{"rest.CtxKeyT", "RestCtxKeyError"};
inline const ContextKey kUserKey{"rest.keystr", "user"};
inline const ContextKey kRoleKey{"rest.keystr", "role"};

// Applies the adapters in list order (the first is innermost, the last
// outermost), then wraps all in the store clearing: whatever way the
// handler ends, the request's store is empty afterwards.
Handler Adapt(Handler h, const std::vector<Adapter>& adapters);

// Makes the request context: a deadline of now plus the "timeout"
// argument when that parses as a duration, else none; derived from the
// background context, so a client hanging up does not cancel it. Kept in
// the store under kCtxStoreKey; cancelled when the inner handler ends.
Adapter WithContext();

// Logs each request at debug level, without tokens.
Adapter Logger();

// Clears the error slot, runs the inner handler, then answers an error it
// recorded with SetRestHandlerError.
Adapter ContextErrorAdapter();

// Runs a RestHandler and answers the error it returns.
Handler ErrorHandler(std::shared_ptr<RestHandler> h);
Handler ErrorHandler(RestHandlerFunc h);

// The request context from the store. A request without one is a wiring
// fault: throws tef::Fault("Can't find ctx"), which ends the request
// without an answer.
Context GetContext(Request& r);
// Puts `ctx` under kCtxStoreKey in place of the old one.
void StoreContext(Request& r, const Context& ctx);

// Records `err` in the request context's error slot (a later record
// replaces an earlier one). Throws tef::Fault("Can't find ctx") without one.
void SetRestHandlerError(Request& r, error err);
// The error in the slot, or null. Throws tef::Fault("response value not
// available") when the slot holds something else.
error GetResponseValue(const Context& ctx);

// Wraps a response writer to log the status a handler sets.
class ResponseLogger final : public ResponseWriter {
 public:
  explicit ResponseLogger(ResponseWriter& w) : w_(w) {}
  Headers& Header() override { return w_.Header(); }
  Result<std::size_t> Write(std::span<const std::byte> data) override { return w_.Write(data); }
  using ResponseWriter::Write;
  // Logs "http status=%v(%s)", then passes the status on.
  void WriteHeader(int status) override;
  bool Started() const override { return w_.Started(); }
  void Abort() override { w_.Abort(); }

 private:
  ResponseWriter& w_;
};

}  // namespace tef::rest
