#include "common/stack_env.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace tef::testenv {
namespace {

struct ServiceVars {
  std::string_view service;
  std::vector<std::string_view> required;
};

// The password may be empty on a developer's own server; the rest may not.
const std::vector<ServiceVars>& Services() {
  static const std::vector<ServiceVars> kServices = {
      {"db", {"TEF_DB_HOST", "TEF_DB_PORT", "TEF_DB_USER"}},
      {"zk", {"TEF_ZK_URI", "TEF_ZK_CA", "TEF_ZK_CERT", "TEF_ZK_KEY"}},
      {"kafka", {"TEF_KAFKA_URI"}},
      // The same services' TLS listeners, with the stack's CA and a client
      // certificate from it.
      {"db-tls", {"TEF_DB_HOST", "TEF_DB_PORT", "TEF_DB_USER", "TEF_DB_TLS_CA", "TEF_DB_TLS_CERT", "TEF_DB_TLS_KEY"}},
      {"kafka-tls", {"TEF_KAFKA_TLS_URI", "TEF_KAFKA_TLS_CA", "TEF_KAFKA_TLS_CERT", "TEF_KAFKA_TLS_KEY"}},
      {"s3", {"TEF_S3_ENDPOINT", "TEF_S3_ACCESS_KEY", "TEF_S3_SECRET_KEY", "TEF_S3_REGION"}},
  };
  return kServices;
}

std::optional<std::string> FromFile(std::string_view name) {
  std::ifstream in(EnvFilePath());
  if (!in) return std::nullopt;
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The last assignment wins, as when the file is sourced by a shell.
    if (std::string_view(line).substr(0, eq) == name) found = line.substr(eq + 1);
  }
  return found;
}

}  // namespace

std::string EnvFilePath() {
  if (const char* p = std::getenv("TEF_STACK_ENV"); p != nullptr && *p != '\0') return p;
  const char* dir = std::getenv("TEF_STACK_DIR");
  std::string d = (dir != nullptr && *dir != '\0') ? dir : "/tmp/tef-stack";
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d + "/env";
}

std::optional<std::string> Var(std::string_view name) {
  const std::string key(name);
  if (const char* v = std::getenv(key.c_str()); v != nullptr) return std::string(v);
  return FromFile(name);
}

std::string MissingService(std::string_view service) {
  for (const auto& s : Services()) {
    if (s.service != service) continue;
    std::string missing;
    for (const auto name : s.required) {
      const auto v = Var(name);
      if (!v || v->empty()) {
        if (!missing.empty()) missing += ", ";
        missing += name;
      }
    }
    if (!missing.empty()) missing = "missing " + missing + " (env file " + EnvFilePath() + ")";
    return missing;
  }
  return "unknown service \"" + std::string(service) + "\"";
}

bool InCI() {
  // Runners differ in what they export ("true", "1", "True"); only an
  // explicit no counts as a developer's run.
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  std::string v(ci);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !v.empty() && v != "0" && v != "false";
}

}  // namespace tef::testenv
