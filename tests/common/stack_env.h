// Where the tests find the local services: the env file that `scripts/stack up`
// writes, with the process environment taking precedence over it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tef::testenv {

// $TEF_STACK_ENV, else ${TEF_STACK_DIR:-/tmp/tef-stack}/env.
std::string EnvFilePath();

// The variable from the process environment if set there, else from the env
// file; nullopt when neither has it.
std::optional<std::string> Var(std::string_view name);

// Empty when the service ("db", "zk", "kafka", "s3", or the TLS listeners
// "db-tls", "kafka-tls") has all its variables;
// otherwise why not (the missing names, or an unknown service).
std::string MissingService(std::string_view service);

// CI set to anything but empty, "0" or "false" (any letter case): a missing
// service is a failure, not a skip.
bool InCI();

}  // namespace tef::testenv

// At the top of a test (or SetUp): skips when the service is not configured,
// fails instead when running in CI.
#define TEF_REQUIRE_SERVICE(service)                                                    \
  do {                                                                                  \
    const std::string tef_missing_ = ::tef::testenv::MissingService(service);          \
    if (!tef_missing_.empty()) {                                                        \
      if (::tef::testenv::InCI()) {                                                     \
        FAIL() << "service " << (service) << " is required in CI: " << tef_missing_;   \
      }                                                                                 \
      GTEST_SKIP() << "service " << (service) << " not available: " << tef_missing_    \
                   << " (start it with scripts/stack up)";                             \
    }                                                                                   \
  } while (0)
