// The tests' view of the local stack: env file, environment overrides, and
// the CI rule that a missing service fails instead of skipping.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/stack_env.h"

namespace {

// Sets or unsets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  void Set(const std::string& k, const std::optional<std::string>& v) {
    const char* old = std::getenv(k.c_str());
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class StackEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "stack_env_test." + std::to_string(getpid());
    env_.Set("TEF_STACK_ENV", path_);
    env_.Set("CI", std::nullopt);
    for (const char* k : {"TEF_DB_HOST", "TEF_DB_PORT", "TEF_DB_USER", "TEF_DB_PASS", "TEF_KAFKA_URI",
                          "TEF_S3_ENDPOINT", "TEF_S3_ACCESS_KEY", "TEF_S3_SECRET_KEY", "TEF_S3_REGION"}) {
      env_.Set(k, std::nullopt);
    }
  }
  void TearDown() override { std::remove(path_.c_str()); }

  void WriteFile(const std::string& text) { std::ofstream(path_) << text; }

  std::string path_;
  ScopedEnv env_;
};

TEST_F(StackEnvTest, FileValuesWithEnvironmentOverrides) {
  WriteFile(
      "# written by scripts/stack\r\n"
      "TEF_DB_HOST=127.0.0.1\r\n"
      "TEF_DB_PASS=a=b==\n"
      "TEF_KAFKA_URI=old:1\n"
      "TEF_KAFKA_URI=127.0.0.1:9092\n"
      "TEF_S3_REGION=\n"
      "not a line\n");
  env_.Set("TEF_DB_PORT", "3307");
  env_.Set("TEF_DB_HOST", "db.example");

  using tef::testenv::Var;
  EXPECT_EQ(Var("TEF_DB_HOST"), "db.example");  // environment first
  EXPECT_EQ(Var("TEF_DB_PORT"), "3307");
  EXPECT_EQ(Var("TEF_DB_PASS"), "a=b==");  // only the first "=" splits
  EXPECT_EQ(Var("TEF_KAFKA_URI"), "127.0.0.1:9092");
  EXPECT_EQ(Var("TEF_S3_REGION"), "");
  EXPECT_EQ(Var("TEF_DB_USER"), std::nullopt);
  EXPECT_EQ(Var("not a line"), std::nullopt);

  std::remove(path_.c_str());
  EXPECT_EQ(Var("TEF_KAFKA_URI"), std::nullopt);
  EXPECT_EQ(Var("TEF_DB_PORT"), "3307");
}

TEST_F(StackEnvTest, ServiceNeedsAllItsVariables) {
  WriteFile(
      "TEF_DB_HOST=127.0.0.1\nTEF_DB_PORT=3306\nTEF_DB_USER=root\nTEF_DB_PASS=\n"
      "TEF_S3_ENDPOINT=http://127.0.0.1:1\nTEF_S3_ACCESS_KEY=a\nTEF_S3_SECRET_KEY=\n");
  using tef::testenv::MissingService;
  EXPECT_EQ(MissingService("db"), "");  // an empty password is a password
  const std::string s3 = MissingService("s3");
  EXPECT_NE(s3.find("TEF_S3_SECRET_KEY"), std::string::npos) << s3;
  EXPECT_NE(s3.find("TEF_S3_REGION"), std::string::npos) << s3;
  EXPECT_EQ(s3.find("TEF_S3_ACCESS_KEY"), std::string::npos) << s3;
  EXPECT_NE(MissingService("kafka"), "");
  EXPECT_NE(MissingService("database").find("unknown service"), std::string::npos);

  // An empty value in the environment switches a service off.
  env_.Set("TEF_DB_HOST", "");
  EXPECT_NE(MissingService("db"), "");
}

void RequireKafka() { TEF_REQUIRE_SERVICE("kafka"); }

TEST_F(StackEnvTest, MissingServiceFailsInCI) {
  WriteFile("");
  env_.Set("CI", "true");
  EXPECT_FATAL_FAILURE(RequireKafka(), "service kafka is required in CI");
}

// Runners export CI in several spellings; only unset, empty, "0" and
// "false" in any letter case mean a developer's run, where a missing
// service skips.
TEST_F(StackEnvTest, WhatCountsAsCI) {
  const struct {
    std::optional<std::string> value;
    bool ci;
  } cases[] = {
      {std::nullopt, false}, {"", false},     {"0", false},   {"false", false}, {"False", false},
      {"FALSE", false},      {"true", true},  {"True", true}, {"TRUE", true},   {"1", true},
      {"yes", true},         {"woodpecker", true},
  };
  for (const auto& c : cases) {
    env_.Set("CI", c.value);
    SCOPED_TRACE("CI=" + c.value.value_or("(unset)"));
    EXPECT_EQ(tef::testenv::InCI(), c.ci);
  }
}

}  // namespace
