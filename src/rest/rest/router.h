// Routes by method and exact path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/base/error.h"
#include "rest/rest/http.h"

namespace tef::rest {

struct Route {
  std::string Name;
  std::string Method;   // the one method it answers, e.g. "POST"
  std::string Pattern;  // the exact path
  Handler handler;      // already wrapped in its adapters
};

using Routes = std::vector<Route>;

// A directory that serves static files.
class Dir {
 public:
  explicit Dir(std::string root) : root_(std::move(root)) {}
  // Opens `name` under the directory (".." cannot leave it); when it does
  // not exist, "/index.html" under the directory instead. The file's bytes.
  Result<std::string> Open(const std::string& name) const;

 private:
  std::string root_;
};

// Matching of one request:
// - a path not in clean form (doubled "/", "." or ".." segments) is
//   redirected with 301 to its clean form;
// - routes are tried in order; a path equal to a pattern but for a trailing
//   "/" is redirected with 301 to the pattern;
// - a path that matches a pattern but not its method gets 405;
// - anything else 404.
class Router {
 public:
  Router(Routes routes, bool serve_static, std::string dir);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The router as a server handler; the router must outlive it.
  Handler AsHandler() const;
  const Routes& routes() const { return routes_; }

 private:
  void ServeStatic(ResponseWriter& w, Request& r) const;
  Routes routes_;
  bool serve_static_;
  std::string dir_;
};

std::shared_ptr<Router> NewRouter(Routes routes, bool serve_static, std::string dir);

// The clean form of a path: one "/" between segments, no "." segments,
// ".." resolved (never above the root), a trailing "/" kept.
std::string CleanPath(std::string_view path);

}  // namespace tef::rest
