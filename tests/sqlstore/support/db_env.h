// The stack's MariaDB for the store's database tests, and a private database
// per test so tests may run in parallel.
#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/stack_env.h"
#include "foundation/base/secret.h"
#include "sqlstore/db/odbc.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::sqltest {

// Turns the environment's database address and credentials into what the tests need: a settings
// provider for the store, or connection settings and pools for direct SQL. PrivateDatabase builds
// on it, using a pool with no database selected to create a database and a second pool to work
// inside it. The destructor closes the second pool and then drops the database through the first.
struct StackDB {
  std::string host;
  std::string port;
  std::string user;
  std::string pass;

  static StackDB FromEnv() {
    StackDB d;
    d.host = testenv::Var("TEF_DB_HOST").value_or("127.0.0.1");
    d.port = testenv::Var("TEF_DB_PORT").value_or("3306");
    d.user = testenv::Var("TEF_DB_USER").value_or("root");
    d.pass = testenv::Var("TEF_DB_PASS").value_or("");
    return d;
  }

  std::string Address() const { return host + ":" + port; }

  // The store's settings seam, pointed at the stack.
  tefsql::SettingsProvider Provider(std::string user_override = {}, std::string pass_override = {},
                                    bool use_overrides = false) const {
    tefsql::SettingsProvider p;
    std::string addr = Address();
    // The flag decides, not whether the strings are empty, so a test can pass an empty user or
    // password on purpose. Without the flag both overrides are ignored.
    std::string u = use_overrides ? user_override : user;
    std::string pw = use_overrides ? pass_override : pass;
    // Captures copies, so the provider may outlive this object.
    p.GetDBCreds = [addr, u, pw] { return Result<tefsql::DBCreds>{tefsql::DBCreds{addr, u, Secret(pw)}, nullptr}; };
    return p;
  }

  db::ConnSettings Settings(const std::string& database = {}) const {
    db::ConnSettings s;
    s.driver = "MariaDB Unicode";
    s.Set("SERVER", host);
    s.Set("PORT", port);
    // Without a name no database is selected, which is what creating a new one needs.
    if (!database.empty()) s.Set("DATABASE", database);
    s.Set("CHARSET", "utf8mb4");
    s.user = user;
    s.password = Secret(pass);
    return s;
  }

  std::shared_ptr<db::DB> Pool(const std::string& database = {}) const {
    return db::DB::Open("mysql", Settings(database)).value;
  }
};

// A database of this test alone, dropped at the end.
class PrivateDatabase {
 public:
  PrivateDatabase() : env_(StackDB::FromEnv()) {
    // The process id separates parallel test processes and the counter separates objects within
    // one: process 4242 gets sqlcore_t4242_0, then sqlcore_t4242_1.
    static std::atomic<int> n{0};
    name_ = "sqlcore_t" + std::to_string(::getpid()) + "_" + std::to_string(n.fetch_add(1));
    admin_ = env_.Pool();
    // A constructor cannot return the error, so it is kept for the test to check through
    // SetUpError.
    if (auto r = admin_->Exec("CREATE DATABASE " + name_); r.err) error_ = r.err;
    pool_ = env_.Pool(name_);
  }
  ~PrivateDatabase() {
    pool_->Close();
    (void)admin_->Exec("DROP DATABASE IF EXISTS " + name_);
  }

  const std::string& Name() const { return name_; }
  db::DB& Pool() { return *pool_; }
  // Sharing keeps the pool object alive, but the destructor above still closes it, so it is of use
  // only during this object's life.
  std::shared_ptr<db::DB> SharedPool() { return pool_; }
  db::DB& Admin() { return *admin_; }
  const StackDB& Env() const { return env_; }
  const error& SetUpError() const { return error_; }

 private:
  StackDB env_;
  std::string name_;
  std::shared_ptr<db::DB> admin_;
  std::shared_ptr<db::DB> pool_;
  error error_;
};

}  // namespace tef::sqltest
