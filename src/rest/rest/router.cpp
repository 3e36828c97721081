/*
 * Answers each request from a fixed route list, with an optional directory of static files behind
 * it. ServeHTTP first redirects a path that is not clean, then walks the routes in order, and only
 * when none answers does it turn to static files, a 405 or a 404. CleanPath serves both sides: it
 * gives the redirect target and confines file names to the served directory. Serving changes no
 * router state; what is found out about a request lives in locals.
 */
#include "rest/rest/router.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tef::rest {

// Segments are kept as a stack that ".." pops, so "/a/./b/../c/" leaves a and c and gives "/a/c/";
// ".." on an empty stack is dropped, so "/../x" gives "/x".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // The segments below are views into this string, so it must stay alive and unchanged until the
  // output is built.
  std::string in = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  bool trailing = in.size() > 1 && in.back() == '/';
  std::vector<std::string_view> segs;
  std::string_view rest = in;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  for (auto s : segs) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) return "/";
  if (trailing) out.push_back('/');
  return out;
}

namespace {

// True when CleanPath(p) == p, found without building the cleaned path:
// "/", or "/" and segments that are neither empty nor "." nor "..", with
// at most a trailing "/" after the last.
bool IsClean(std::string_view p) {
  if (p == "/") return true;
  if (p.empty() || p[0] != '/') return false;
  std::string_view rest = p.substr(1);
  bool any = false;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // An empty segment is allowed only as the end of a trailing slash: "/a/" passes, while "//a"
    // and "/a//b" still have a slash ahead and fail.
    if (seg.empty()) return slash == std::string_view::npos && any;
    if (seg == "." || seg == "..") return false;
    any = true;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Whether a Content-Type was already set is read before this function sets its own; a handler that
// chose one gets neither the HTML type nor the link body.
void Redirect(ResponseWriter& w, Request& r, const std::string& location, int code) {
  bool has_ct = w.Header().Has("Content-Type");
  w.Header().Set("Location", location);
  if (!has_ct && (r.Method() == "GET" || r.Method() == "HEAD")) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!has_ct && r.Method() == "GET") {
    std::string body = "<a href=\"" + HtmlEscape(location) + "\">" + std::string(StatusText(code)) + "</a>.\n\n";
    w.Write(body);
  }
}

// Only the path is escaped; the query is still in its raw form and is appended unchanged, so its
// escapes are not doubled.
std::string WithQuery(std::string path, const Request& r) {
  std::string out = EscapePath(path);
  if (!r.RawQuery().empty()) out += "?" + r.RawQuery();
  return out;
}

void NotFound(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write(std::string_view("404 page not found\n"));
}

std::string ContentTypeFor(const std::string& name) {
  std::size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  if (ext == ".wasm") return "application/wasm";
  return "application/octet-stream";
}

// The bytes of a regular file; ENOENT-like failures are told apart so the
// caller can fall back.
struct FileRead {
  std::string data;
  int err = 0;  // errno, 0 on success
};

// On a failed read `data` may hold the part read so far, so callers must check `err` first. The
// errno is saved before close, which could overwrite it.
FileRead ReadFile(const std::string& path) {
  FileRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.err = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    out.err = EISDIR;
  } else {
    char buf[64 * 1024];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        out.err = errno;
        break;
      }
      if (n == 0) break;
      out.data.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Opens `name` under `root`, falling back to the root's index.html;
// `served` receives the name of the file read.
Result<std::string> OpenUnder(const std::string& root_in, const std::string& name, std::string* served) {
  // An empty root becomes "."; otherwise root + rel would start with "/" and name a file at the
  // top of the filesystem.
  std::string root = root_in.empty() ? std::string(".") : root_in;
  // Cleaning against "/" keeps ".." from climbing out of the directory.
  std::string rel = CleanPath("/" + name);
  FileRead f = ReadFile(root + rel);
  if (f.err == 0) {
    if (served) *served = rel;
    return {std::move(f.data), nullptr};
  }
  // ENOTDIR counts as missing too: it arises when a path goes on below a regular file, such as
  // "/app.js/x". Other failures, such as EACCES, are reported without trying the index.
  if (f.err == ENOENT || f.err == ENOTDIR) {
    FileRead idx = ReadFile(root + "/index.html");
    if (idx.err == 0) {
      if (served) *served = "/index.html";
      return {std::move(idx.data), nullptr};
    }
    return {{}, Errorf("open " + root + "/index.html: " + std::strerror(idx.err))};
  }
  return {{}, Errorf("open " + root + rel + ": " + std::strerror(f.err))};
}

}  // namespace

Result<std::string> Dir::Open(const std::string& name) const { return OpenUnder(root_, name, nullptr); }

// `serve_static_` is declared before `dir_`, so `dir` is tested before it is moved from; swapping
// the two members would test a moved-from string. An empty directory turns static serving off.
Router::Router(Routes routes, bool serve_static, std::string dir)
    : routes_(std::move(routes)), serve_static_(serve_static && !dir.empty()), dir_(std::move(dir)) {}

std::shared_ptr<Router> NewRouter(Routes routes, bool serve_static, std::string dir) {
  return std::make_shared<Router>(std::move(routes), serve_static, std::move(dir));
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  const std::string& path = r.Path();
  if (!IsClean(path)) {
    std::string clean = CleanPath(path);
    if (clean != path) {
      Redirect(w, r, WithQuery(clean, r), 301);
      return;
    }
  }
  // A wrong method is only remembered, since a later route may have the same path with the right
  // method.
  bool method_mismatch = false;
  for (const auto& route : routes_) {
    const std::string& pat = route.Pattern;
    bool exact = path == pat;
    // Strict slash: "/a/" reaches the route "/a" through a redirect, and
    // the other way round.
    bool slash_only = !exact && ((path.size() == pat.size() + 1 && path.back() == '/' &&
                                  path.compare(0, pat.size(), pat) == 0) ||
                                 (pat.size() == path.size() + 1 && pat.back() == '/' &&
                                  pat.compare(0, path.size(), path) == 0));
    // With pattern "/a" (2 characters), the path "/a/" (3) counts as slash-only, but "/ab" does
    // not. The first route that fits path and method wins, even a slash-only one ahead of a later
    // exact one.
    if (!exact && !slash_only) continue;
    if (route.Method != r.Method()) {
      method_mismatch = true;
      continue;
    }
    if (slash_only) {
      Redirect(w, r, WithQuery(pat, r), 301);
      return;
    }
    route.handler(w, r);
    return;
  }
  // Static serving comes before the 405, so when it is on, a method mismatch ends in a file or a
  // 404.
  if (serve_static_) {
    ServeStatic(w, r);
    return;
  }
  if (method_mismatch) {
    w.WriteHeader(405);
    return;
  }
  NotFound(w);
}

void Router::ServeStatic(ResponseWriter& w, Request& r) const {
  std::string served;
  // ServeHTTP lets only clean paths through, which start with "/", so substr(1) stays in range.
  auto f = OpenUnder(dir_, r.Path().substr(1), &served);
  if (f.err) {
    NotFound(w);
    return;
  }
  // The type follows the file actually read: "/app/view" answered by the fallback index.html is
  // sent as text/html.
  w.Header().Set("Content-Type", ContentTypeFor(served));
  w.WriteBody(std::as_bytes(std::span<const char>(f.value.data(), f.value.size())));
}

}  // namespace tef::rest
