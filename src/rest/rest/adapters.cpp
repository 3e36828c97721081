#include "rest/rest/adapters.h"

#include <chrono>
#include <utility>

#include "foundation/clog/clog.h"
#include "rest/rest/duration.h"
#include "rest/rest/errors.h"
#include "rest/rest/strutil.h"

namespace tef::rest {

namespace {

const clog::LogFields kLog{clog::mname::REST, clog::op::HANDLER};

// Runs `f` when the scope ends, also by an exception.
template <class F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

// The dump of a request for the debug log; bearer tokens left out.
std::string DumpRequest(Request& r) {
  std::string out = "&{Method:" + r.Method() + " URL:" + r.LoggableURL() + " Proto:" + r.Proto() +
                    " Header:map[";
  bool first = true;
  for (const auto& f : r.Header().Fields()) {
    if (!first) out += " ";
    first = false;
    out += f.name + ":[";
    if (!EqualFold(f.name, "Authorization")) out += f.value;
    out += "]";
  }
  out += "] ContentLength:";
  out += r.ContentLength() ? std::to_string(*r.ContentLength()) : std::string("-1");
  out += " TransferEncoding:[";
  for (std::size_t i = 0; i < r.TransferEncoding().size(); ++i) {
    if (i > 0) out += " ";
    out += r.TransferEncoding()[i];
  }
  out += "] Host:" + r.Host() + " Form:map[";
  if (const Values* form = r.ParsedForm()) {
    first = true;
    for (const auto& name : form->Names()) {
      if (!first) out += " ";
      first = false;
      out += name + ":[";
      if (name != "access_token") {
        const auto* vals = form->All(name);
        for (std::size_t i = 0; i < vals->size(); ++i) {
          if (i > 0) out += " ";
          out += (*vals)[i];
        }
      }
      out += "]";
    }
  }
  out += "] RemoteAddr:" + r.RemoteAddr() + " RequestURI:" + r.LoggableRequestURI() + "}";
  return out;
}

ContextWithCancel NewRequestContext(const std::string& timeout) {
  // Most requests name no time-out: no failed parse (and its error text) for them.
  if (timeout.empty()) return WithCancel(Context::Background());
  auto d = ParseDuration(timeout);
  if (d.err) return WithCancel(Context::Background());
  // Durations near the ends of the range clamp the deadline there.
  return WithDeadline(Context::Background(), AddSat(Clock::now(), d.value));
}

}  // namespace

Handler Adapt(Handler h, const std::vector<Adapter>& adapters) {
  for (const auto& a : adapters) h = a(std::move(h));
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    OnExit clear{[&r] { r.Store().Clear(); }};
    h(w, r);
  };
}

Context GetContext(Request& r) {
  std::optional<Context> c = r.Store().GetAs<Context>(kCtxStoreKey);
  if (!c) throw Fault("Can't find ctx");
  return std::move(*c);
}

void StoreContext(Request& r, const Context& ctx) { r.Store().SetAs<Context>(kCtxStoreKey, ctx); }

Adapter WithContext() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      ContextWithCancel cc = NewRequestContext(r.FormValue("timeout"));
      OnExit cancel{[&cc] { cc.cancel(); }};
      // Its form was left unread for want of memory: "timeout" and
      // "access_token" are unknown, and the request must not read as one
      // without a token.
      if (r.OverUnverifiedBudget()) {
        SetUnverifiedBusyResponse(w, Unverified::kBody);
        return;
      }
      if (clog::Enabled(clog::Level::Debug)) {
        kLog.Debugf("WithContext: r=%p ctxKey=%v ctx=%v\n", &r, kCtxStoreKey, cc.ctx.String());
      }
      StoreContext(r, cc.ctx);
      next(w, r);
    };
  };
}

void ResponseLogger::WriteHeader(int status) {
  kLog.Debugf("http status=%v(%s)\n", status, StatusText(status));
  w_.WriteHeader(status);
}

Adapter Logger() {
  return [](Handler next) -> Handler {
    // Every wrapped handler is served through the same call.
    const std::string label = "tef::rest::Handler::ServeHTTP:";
    return [next = std::move(next), label](ResponseWriter& w, Request& r) {
      // The texts of these lines are built only when they are written.
      if (clog::Enabled(clog::Level::Debug)) {
        kLog.Debugf("%s Start\n", label);
        kLog.Debugf("URL=%s URI=%s\n", r.Path(), r.LoggableRequestURI());
        kLog.Debugf("%v\n", DumpRequest(r));
      }
      auto start = Clock::now();
      ResponseLogger rl(w);
      next(rl, r);
      if (clog::Enabled(clog::Level::Debug)) {
        auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
        kLog.Debugf("%s\t%s\t%v\n", r.Method(), r.LoggableRequestURI(), FormatDuration(took));
        kLog.Debugf("%s End\n", label);
      }
    };
  };
}

void SetRestHandlerError(Request& r, error err) {
  Context c = GetContext(r);
  StoreContext(r, c.WithValue(kRestCtxKeyError, std::move(err)));
}

error GetResponseValue(const Context& ctx) {
  const std::any* v = ctx.RawValue(kRestCtxKeyError);
  if (v == nullptr) return nullptr;
  if (const error* e = std::any_cast<error>(v)) return *e;
  throw Fault("response value not available");
}

namespace {

// A request whose body was refused for the budget of unverified memory is
// answered busy, whatever error its handler made of the unread body.
void AnswerError(ResponseWriter& w, Request& r, const error& e) {
  if (r.OverUnverifiedBudget()) {
    SetUnverifiedBusyResponse(w, Unverified::kBody);
  } else {
    SetHTTPErrorResponse(w, e);
  }
}

}  // namespace

Adapter ContextErrorAdapter() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      // A fresh, empty slot: an error left from elsewhere is never answered twice.
      StoreContext(r, GetContext(r).WithValue(kRestCtxKeyError, error()));
      next(w, r);
      if (error e = GetResponseValue(GetContext(r))) AnswerError(w, r, e);
    };
  };
}

Handler ErrorHandler(std::shared_ptr<RestHandler> h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    if (error e = h->ServeHTTP(w, r)) AnswerError(w, r, e);
  };
}

Handler ErrorHandler(RestHandlerFunc h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    if (error e = h(w, r)) AnswerError(w, r, e);
  };
}

}  // namespace tef::rest
