// The connection to the configuration tree and the operations on it.
#include "foundation/czk/czk.h"

#include <pthread.h>
#include <zookeeper/zookeeper.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/czk/internal.h"
#include "foundation/czk/relay.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"

namespace tef::czk {

namespace {

using Clock = std::chrono::steady_clock;
using internal::DialStats;
using internal::Relay;
using internal::ServerAddr;
using internal::Timing;

// An error the tree client reported, unwrapped as the callers see it.
class ClientError final : public tef::IError {
 public:
  explicit ClientError(int rc) : rc_(rc) {}
  std::string Error() const override {
    const char* t = zerror(rc_);
    return std::string("zk: ") + (t != nullptr ? t : "unknown error");
  }
  int Code() const { return rc_; }

 private:
  int rc_;
};

tef::error ClientErr(int rc) { return std::make_shared<ClientError>(rc); }

// The session cannot be used any more: set up again.
bool SessionGone(int rc) { return rc == ZSESSIONEXPIRED || rc == ZINVALIDSTATE || rc == ZAUTHFAILED; }

// The client's own log carries nothing we need and must not reach stderr.
void DropClientLog(const char*) {}

struct Conn {
  zhandle_t* zh = nullptr;
  std::vector<std::unique_ptr<Relay>> relays;
  std::shared_ptr<DialStats> stats = std::make_shared<DialStats>();
  std::string hosts;  // what the client was given, chroot included
  // Last session state and whether the session is over; guarded by stats->mu.
  int state = 0;
  bool dead = false;
  // Contexts the client may still hand to callbacks; freed only after close.
  std::mutex keepMu;
  std::vector<std::shared_ptr<void>> keep;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    // Close first: it ends the session through the relays and joins the
    // client's threads, so no callback runs after this.
    if (zh != nullptr) zookeeper_close(zh);
    relays.clear();
    keep.clear();
  }

  bool Dead() {
    std::lock_guard lk(stats->mu);
    return dead;
  }
  void MarkDead() {
    {
      std::lock_guard lk(stats->mu);
      dead = true;
    }
    stats->cv.notify_all();
  }
  // False when it was kept already.
  bool Keep(std::shared_ptr<void> p) {
    std::lock_guard lk(keepMu);
    for (const auto& k : keep) {
      if (k == p) return false;  // a follower re-arms with the same context
    }
    keep.push_back(std::move(p));
    return true;
  }
  void Forget(const std::shared_ptr<void>& p) {
    std::lock_guard lk(keepMu);
    std::erase(keep, p);
  }
  std::size_t Kept() {
    std::lock_guard lk(keepMu);
    return keep.size();
  }
};

void SessionWatcher(zhandle_t*, int type, int state, const char*, void* ctx) {
  if (type != ZOO_SESSION_EVENT || ctx == nullptr) return;
  auto* c = static_cast<Conn*>(ctx);
  {
    std::lock_guard lk(c->stats->mu);
    c->state = state;
    if (state == ZOO_EXPIRED_SESSION_STATE || state == ZOO_AUTH_FAILED_STATE) c->dead = true;
  }
  c->stats->cv.notify_all();
}

struct Global {
  std::mutex setupMu;
  std::atomic<std::uint64_t> generation{0};
  std::shared_ptr<Conn> conn;  // guarded by setupMu
  tef::error lastErr;          // outcome of the last set-up
  std::atomic<int> setUps{0};

  std::atomic<bool> readOnly{false};

  std::mutex cfgMu;
  Timing timing;
  std::string chroot;
  std::function<void()> beforeWrite;
};

// Never destroyed: other threads may use the tree while the process exits.
Global& G() {
  static Global* g = new Global;
  return *g;
}

Timing CurrentTiming() {
  std::lock_guard lk(G().cfgMu);
  return G().timing;
}

std::string CurrentChroot() {
  std::lock_guard lk(G().cfgMu);
  return G().chroot;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The digest id of keluser; set by the set-up (the password never leaves it).
std::mutex g_aclMu;
std::string g_aclId;

std::string AclId() {
  std::lock_guard lk(g_aclMu);
  return g_aclId;
}

tef::error CreateNode(zhandle_t* zh, const std::string& path, std::string_view data) {
  // One rule: keluser's digest id with every permission.
  std::string id = AclId();
  char scheme[] = "digest";
  ACL acl{ZOO_PERM_ALL, {scheme, id.data()}};
  ACL_vector acls{1, &acl};
  int rc = zoo_create(zh, path.c_str(), data.data(), static_cast<int>(data.size()), &acls, ZOO_PERSISTENT, nullptr, 0);
  // Another creator got there first: the node is there, which is all we need.
  if (rc == ZOK || rc == ZNODEEXISTS) return nullptr;
  return ClientErr(rc);
}

// Creates the node with the data when it does not exist.
tef::error InitzNode(zhandle_t* zh, const std::string& path, std::string_view data) {
  Stat st{};
  int rc = zoo_exists(zh, path.c_str(), 0, &st);
  if (rc == ZOK) return nullptr;
  if (rc != ZNONODE) return ClientErr(rc);
  return CreateNode(zh, path, data);
}

NodeStat FromStat(const Stat& s) {
  NodeStat n;
  n.czxid = s.czxid;
  n.mzxid = s.mzxid;
  n.ctime = s.ctime;
  n.mtime = s.mtime;
  n.version = s.version;
  n.cversion = s.cversion;
  n.aversion = s.aversion;
  n.ephemeralOwner = s.ephemeralOwner;
  n.dataLength = s.dataLength;
  n.numChildren = s.numChildren;
  n.pzxid = s.pzxid;
  return n;
}

// Reads a node's data whatever its size, optionally arming a watch.
tef::Result<tef::Bytes> GetData(zhandle_t* zh, const std::string& path, watcher_fn w, void* wctx, Stat* st) {
  std::string buf(4096, '\0');
  for (;;) {
    int len = static_cast<int>(buf.size());
    Stat local{};
    int rc = w != nullptr ? zoo_wget(zh, path.c_str(), w, wctx, buf.data(), &len, &local)
                          : zoo_get(zh, path.c_str(), 0, buf.data(), &len, &local);
    if (rc != ZOK) return {{}, ClientErr(rc)};
    if (local.dataLength > static_cast<int>(buf.size())) {
      buf.assign(static_cast<std::size_t>(local.dataLength), '\0');
      continue;
    }
    if (st != nullptr) *st = local;
    buf.resize(len < 0 ? 0 : static_cast<std::size_t>(len));
    return {std::move(buf), nullptr};
  }
}

struct AuthWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
};

void AuthDone(int rc, const void* data) {
  auto* w = static_cast<AuthWait*>(const_cast<void*>(data));
  {
    std::lock_guard lk(w->mu);
    w->done = true;
    w->rc = rc;
  }
  w->cv.notify_all();
}

// Relays, the client handle and an established session: one attempt of
// opening, plus the wait for a server.
tef::Result<std::shared_ptr<Conn>> Open(const std::vector<std::string>& servers, const Timing& t) {
  auto conn = std::make_shared<Conn>();
  std::string hosts;
  for (const auto& s : servers) {
    auto a = internal::ParseServer(s);
    if (a.err) return {nullptr, a.err};
    auto r = Relay::Start(a.value, t.dialTimeout, conn->stats);
    if (r.err) return {nullptr, r.err};
    if (!hosts.empty()) hosts += ',';
    hosts += "127.0.0.1:" + std::to_string(r.value->Port());
    conn->relays.push_back(std::move(r.value));
  }
  if (conn->relays.empty()) return {nullptr, tef::Errorf("Invalid ZK details")};
  hosts += CurrentChroot();
  conn->hosts = hosts;
  errno = 0;
  conn->zh = zookeeper_init2(hosts.c_str(), SessionWatcher, 1000, nullptr, conn.get(), 0, DropClientLog);
  if (conn->zh == nullptr) {
    return {nullptr, tef::Errorf(std::string("zk: cannot create the client: ") + std::strerror(errno ? errno : EINVAL))};
  }
  return {conn, nullptr};
}

// Waits until the session is up, every server refused the dial, or time ran out.
tef::error AwaitSession(Conn& c, std::size_t servers, const Timing& t) {
  auto deadline = Clock::now() + t.connectWait;
  std::unique_lock lk(c.stats->mu);
  for (;;) {
    if (c.state == ZOO_CONNECTED_STATE) return nullptr;
    if (c.dead) return tef::Errorf("zk: session refused by the server");
    if (c.stats->failures >= static_cast<int>(servers)) {
      return tef::Errorf("zk: could not connect to a server: " + c.stats->lastError);
    }
    if (c.stats->cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      if (c.state == ZOO_CONNECTED_STATE) return nullptr;
      std::string why = c.stats->lastError.empty() ? "" : ": " + c.stats->lastError;
      return tef::Errorf("zk: no session established within " + std::to_string(t.connectWait.count()) + "ms" + why);
    }
  }
}

tef::error Login(Conn& c, const tef::Secret& cred, const Timing& t) {
  auto w = std::make_shared<AuthWait>();
  c.Keep(w);  // the completion may come after we stop waiting
  int rc = zoo_add_auth(c.zh, "digest", cred.data(), static_cast<int>(cred.size()), AuthDone, w.get());
  if (rc != ZOK) return ClientErr(rc);
  std::unique_lock lk(w->mu);
  if (!w->cv.wait_for(lk, t.requestWait, [&] { return w->done; })) return ClientErr(ZOPERATIONTIMEOUT);
  return w->rc == ZOK ? nullptr : ClientErr(w->rc);
}

tef::Result<std::shared_ptr<Conn>> SetUp() {
  const std::string uri = Getenv("ZK_URI");
  if (uri.empty()) return {nullptr, teferr::New(teferr::ErrConfigReadFailed, "Invalid ZK details")};
  tef::Secret password(Getenv("ZK_PASS"));
  if (password.empty()) {
    return {nullptr, teferr::New(teferr::ErrConfigReadFailed, "ZK_PASS (password of the tree user) is not set")};
  }
  const auto servers = internal::SplitServers(uri);
  const Timing t = CurrentTiming();

  std::shared_ptr<Conn> conn;
  tef::error err;
  for (int attempt = 0; attempt < t.attempts; attempt++) {
    auto r = Open(servers, t);
    if (!r.err) {
      conn = std::move(r.value);
      break;
    }
    err = r.err;
    std::this_thread::sleep_for(t.attemptPause);
  }
  if (!conn) return {nullptr, err};

  if (auto e = AwaitSession(*conn, servers.size(), t)) return {nullptr, e};

  {
    std::lock_guard lk(g_aclMu);
    g_aclId = internal::DigestId(kServiceUser, password);
  }
  tef::Secret cred(std::string(kServiceUser) + ":" + password.Reveal());
  if (auto e = Login(*conn, cred, t)) return {nullptr, e};

  const std::pair<std::string_view, std::string_view> base[] = {
      {kRootNode, ""},        {kKelNode, ""},          {kConfigNode, ""},       {kLogLevelNode, "error"},
      {kRecoveryNode, ""},    {kMediaVolumeNode, ""},  {kMediaVolPathNode, ""}, {kServerNameNode, ""},
  };
  for (const auto& [path, data] : base) {
    if (G().readOnly) break;
    if (auto e = InitzNode(conn->zh, std::string(path), data)) return {nullptr, e};
  }
  G().setUps++;
  return {conn, nullptr};
}

// The live connection, setting one up when there is none. Callers that
// waited while another thread set up take that set-up's outcome.
tef::Result<std::shared_ptr<Conn>> EnsureConn() {
  Global& g = G();
  const std::uint64_t seen = g.generation.load(std::memory_order_acquire);
  std::lock_guard lk(g.setupMu);
  if (g.conn && !g.conn->Dead()) return {g.conn, nullptr};
  if (g.generation.load(std::memory_order_acquire) != seen && g.lastErr) return {nullptr, g.lastErr};
  std::shared_ptr<Conn> old = std::move(g.conn);
  old.reset();
  auto r = SetUp();
  g.conn = r.value;
  g.lastErr = r.err;
  g.generation.fetch_add(1, std::memory_order_acq_rel);
  return r;
}

// Runs op on the live connection; a session found over is set up again and
// op runs once more.
template <class R, class F>
R WithConn(F op) {
  for (int round = 0;; round++) {
    auto c = EnsureConn();
    if (c.err) {
      R r{};
      r.err = c.err;
      return r;
    }
    R r = op(*c.value);
    int rc = ClientErrorCode(r.err);
    if (rc == 0 || !SessionGone(rc) || round == 1) return r;
    c.value->MarkDead();
  }
}

struct ErrOnly {
  tef::error err;
};

// Creates config/<name> with its default when absent, then reads it.
// Read-only: an absent node reads as the default, and stays absent.
tef::Result<std::string> ReadParam(Conn& c, const ParamLookup& p) {
  const std::string path = ConfigParamPath(p.name);
  if (G().readOnly) {
    Stat st{};
    int rc = zoo_exists(c.zh, path.c_str(), 0, &st);
    if (rc == ZNONODE) return {p.defVal, nullptr};
    if (rc != ZOK) return {{}, ClientErr(rc)};
  } else if (auto e = InitzNode(c.zh, path, p.defVal)) {
    return {{}, e};
  }
  return GetData(c.zh, path, nullptr, nullptr, nullptr);
}

tef::error DatascaleInitCheck(Conn& c) {
  // Read-only: a missing node leaves the entry below it absent, as it is.
  if (G().readOnly) return nullptr;
  for (std::string_view node : {kDatascaleNode, kDataServersNode, kDataGatewaysNode, kServerKeyNode}) {
    const std::string path(node);
    Stat st{};
    int rc = zoo_exists(c.zh, path.c_str(), 0, &st);
    if (rc == ZNONODE) {
      if (auto e = CreateNode(c.zh, path, "")) {
        auto wrapped = teferr::New(teferr::ErrConfigWriteFailed, text::Sprintf("Error while creating object %s", path), e);
        return teferr::New(teferr::ErrCreateFailed, "Error while creating root datascale node", wrapped);
      }
    } else if (rc != ZOK) {
      return teferr::New(teferr::ErrCreateFailed, "Error while creating root datascale node", ClientErr(rc));
    }
  }
  return nullptr;
}

// ---- level follower -------------------------------------------------------

struct WatchEvent {
  int type;
  int state;
};

// Where the client drops notifications for one follower; the follower waits
// on it. Events of a handle other than the one last armed are stale.
struct WatchBox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<WatchEvent> events;
  zhandle_t* armed = nullptr;
  bool stop = false;
};

void LevelWatcher(zhandle_t* zh, int type, int state, const char*, void* ctx) {
  auto* b = static_cast<WatchBox*>(ctx);
  {
    std::lock_guard lk(b->mu);
    if (zh != b->armed) return;
    b->events.push_back({type, state});
  }
  b->cv.notify_all();
}

// Reads config/loglevel and arms the box's watch on the live connection.
tef::Result<std::string> ReadLevelArmed(const std::shared_ptr<WatchBox>& box) {
  return WithConn<tef::Result<std::string>>([&](Conn& c) -> tef::Result<std::string> {
    const bool added = c.Keep(box);
    {
      std::lock_guard lk(box->mu);
      box->armed = c.zh;
    }
    auto r = GetData(c.zh, std::string(kLogLevelNode), LevelWatcher, box.get(), nullptr);
    // A failed read arms no watch, so the client never calls back with the
    // box: what this read added goes (a failing level node would otherwise
    // grow the list on every retry).
    if (r.err && added) c.Forget(box);
    return r;
  });
}

struct Followers {
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<WatchBox>, std::thread>> list;
};

Followers& F() {
  static Followers* f = new Followers;
  return *f;
}

void Follow(const std::shared_ptr<WatchBox>& box, const std::shared_ptr<clog::LevelStream>& stream) {
  for (;;) {
    WatchEvent ev{};
    {
      std::unique_lock lk(box->mu);
      box->cv.wait(lk, [&] { return box->stop || !box->events.empty(); });
      if (box->stop) return;
      ev = box->events.front();
      box->events.pop_front();
    }
    // A link that drops and comes back keeps its watch; only a lost session
    // loses it.
    if (ev.type == ZOO_SESSION_EVENT && ev.state != ZOO_EXPIRED_SESSION_STATE && ev.state != ZOO_AUTH_FAILED_STATE) {
      continue;
    }
    const Timing t = CurrentTiming();
    auto backoff = t.rereadBackoffMin;
    for (;;) {
      auto r = ReadLevelArmed(box);
      if (!r.err) {
        if (!stream->Push(std::move(r.value))) return;  // nobody listens any more
        break;
      }
      // Without a watch the level would no longer follow the tree: retry.
      std::unique_lock lk(box->mu);
      if (box->cv.wait_for(lk, backoff, [&] { return box->stop; })) return;
      backoff = std::min(backoff * 2, t.rereadBackoffMax);
    }
  }
}

}  // namespace

int ClientErrorCode(const tef::error& err) {
  if (!err) return 0;
  if (auto* c = dynamic_cast<const ClientError*>(err.get())) return c->Code();
  return 0;
}

void SetReadOnly() { G().readOnly = true; }

tef::error InitCZK() { return EnsureConn().err; }

tef::Result<std::string> GetConfigParam(std::string_view name) {
  auto c = EnsureConn();
  if (c.err) return {{}, c.err};
  ParamLookup p = IsValidParamName(name);
  if (!p.found) return {{}, tef::Errorf("Invalid config parameter")};
  return WithConn<tef::Result<std::string>>([&](Conn& conn) { return ReadParam(conn, p); });
}

tef::error SetConfigParam(std::string_view name, std::string_view value) {
  if (G().readOnly) return tef::Errorf("the configuration tree is open for reading only");
  auto c = EnsureConn();
  if (c.err) return c.err;
  ParamLookup p = IsValidParamName(name);
  if (!p.found) return tef::Errorf("Invalid config parameter");
  return WithConn<ErrOnly>([&](Conn& conn) -> ErrOnly {
           const std::string path = ConfigParamPath(p.name);
           if (auto e = InitzNode(conn.zh, path, p.defVal)) return {e};
           Stat st{};
           int rc = zoo_exists(conn.zh, path.c_str(), 0, &st);
           if (rc != ZOK) return {ClientErr(rc)};
           std::function<void()> hook;
           {
             std::lock_guard lk(G().cfgMu);
             hook = G().beforeWrite;
           }
           if (hook) hook();
           rc = zoo_set(conn.zh, path.c_str(), value.data(), static_cast<int>(value.size()), st.version);
           return {rc == ZOK ? nullptr : ClientErr(rc)};
         })
      .err;
}

ServerKeyConfigResult GetServerKeyConfig(std::string_view id) {
  return WithConn<ServerKeyConfigResult>([&](Conn& c) -> ServerKeyConfigResult {
    ServerKeyConfigResult out;
    if (auto e = DatascaleInitCheck(c)) {
      out.err = e;
      return out;
    }
    const std::string path = std::string(kServerKeyNode) + "/" + std::string(id);
    Stat st{};
    int rc = zoo_exists(c.zh, path.c_str(), 0, &st);
    if (rc == ZNONODE) return out;
    if (rc != ZOK) {
      out.err = teferr::New(teferr::ErrConfigWriteFailed, text::Sprintf("Error while checking object %s", id),
                            ClientErr(rc));
      return out;
    }
    out.exists = true;
    Stat rst{};
    auto r = GetData(c.zh, path, nullptr, nullptr, &rst);
    out.data = std::move(r.value);
    out.stat = FromStat(rst);
    out.err = r.err;
    return out;
  });
}

tef::Result<clog::LevelWatch> GetLogLevelW() {
  auto c = EnsureConn();
  if (c.err) return {{}, c.err};
  auto box = std::make_shared<WatchBox>();
  auto r = ReadLevelArmed(box);
  if (r.err) return {{}, r.err};
  auto stream = std::make_shared<clog::LevelStream>();
  Followers& f = F();
  std::lock_guard lk(f.mu);
  try {
    f.list.emplace_back(box, std::thread([box, stream] {
                          pthread_setname_np(pthread_self(), "czk-loglevel");
                          for (;;) {
                            try {
                              Follow(box, stream);
                              return;
                            } catch (...) {
                              // Out of memory mid-read: keep following.
                            }
                          }
                        }));
  } catch (const std::exception& e) {
    return {{}, tef::Errorf(std::string("cannot start the level follower: ") + e.what())};
  }
  return {{std::move(r.value), std::move(stream)}, nullptr};
}

namespace internal {

void SetTiming(const Timing& t) {
  std::lock_guard lk(G().cfgMu);
  G().timing = t;
}

Timing GetTiming() { return CurrentTiming(); }

void SetChroot(std::string chroot) {
  std::lock_guard lk(G().cfgMu);
  G().chroot = std::move(chroot);
}

void Reset() {
  std::vector<std::pair<std::shared_ptr<WatchBox>, std::thread>> list;
  {
    std::lock_guard lk(F().mu);
    list.swap(F().list);
  }
  for (auto& [box, th] : list) {
    {
      std::lock_guard lk(box->mu);
      box->stop = true;
    }
    box->cv.notify_all();
    if (th.joinable()) th.join();
  }
  std::shared_ptr<Conn> old;
  {
    std::lock_guard lk(G().setupMu);
    old = std::move(G().conn);
    G().lastErr = nullptr;
    G().generation.fetch_add(1);
    G().readOnly = false;
  }
}

void SetBeforeWriteHook(std::function<void()> hook) {
  std::lock_guard lk(G().cfgMu);
  G().beforeWrite = std::move(hook);
}

int SetUps() { return G().setUps.load(); }

int KeptContexts() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(G().setupMu);
    c = G().conn;
  }
  return c ? static_cast<int>(c->Kept()) : 0;
}

tef::error ExpireSession() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(G().setupMu);
    c = G().conn;
  }
  if (!c) return tef::Errorf("no connection");
  const clientid_t* id = zoo_client_id(c->zh);
  if (id == nullptr || id->client_id == 0) return tef::Errorf("no session");
  const clientid_t copy = *id;

  // A second handle takes the session over and closes it. The server moves
  // the session to whichever handle connected last, so the held one can win
  // it back before the close; the close then ends nothing and is repeated.
  for (int attempt = 0; attempt < 5; attempt++) {
    struct Probe {
      std::mutex mu;
      std::condition_variable cv;
      int state = 0;
    } probe;
    auto watcher = [](zhandle_t*, int type, int state, const char*, void* ctx) {
      if (type != ZOO_SESSION_EVENT) return;
      auto* p = static_cast<Probe*>(ctx);
      {
        std::lock_guard lk(p->mu);
        p->state = state;
      }
      p->cv.notify_all();
    };
    clientid_t theirs = copy;
    zhandle_t* other = zookeeper_init2(c->hosts.c_str(), watcher, 1000, &theirs, &probe, 0, DropClientLog);
    if (other == nullptr) return tef::Errorf("cannot open a second handle");
    bool up;
    {
      std::unique_lock lk(probe.mu);
      up = probe.cv.wait_for(lk, CurrentTiming().connectWait, [&] { return probe.state == ZOO_CONNECTED_STATE; });
    }
    // Closing a connected handle of the session ends the session for every holder.
    zookeeper_close(other);
    if (!up) return tef::Errorf("second handle did not connect");
    std::unique_lock lk(c->stats->mu);
    if (c->stats->cv.wait_for(lk, std::chrono::seconds(5), [&] { return c->dead; })) return nullptr;
  }
  return tef::Errorf("the session outlived every close");
}

}  // namespace internal

}  // namespace tef::czk
