/*
 * Sends and receives Kafka messages through librdkafka, working on partition 0 except where
 * SendMessage leaves the choice to the client. GetConfig finds the brokers, MakeConf turns them
 * into client settings, and Connect proves that a broker answers before NewConsumer or NewProducer
 * reports success. A consumer runs ConsumeLoop on its own thread and shares its State with it, so
 * the thread can outlive the Consumer object. A producer's send is synchronous: it queues the
 * message and polls until the delivery report arrives. Both Close methods first stop new work,
 * then wait for running work, and only then release the client.
 */
#include "foundation/mq/mq.h"

#include <librdkafka/rdkafkacpp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <utility>

#include "foundation/base/paths.h"
#include "foundation/clog/clog.h"
#include "foundation/crypt/crypt.h"
#include "foundation/czk/czk.h"
#include "foundation/teferr/teferr.h"

namespace tef::mq {

namespace {

clog::LogFields Log(tef::error e = nullptr) { return {clog::mname::MESSAGE_QUEUE, clog::op::INIT, std::move(e)}; }

// Guards the two values below. They are copied out under the lock and used after it is released,
// so a reader or sleep function may itself call the setters without a deadlock.
std::mutex g_mu;
Timing g_timing;
ParamReader g_reader;

ParamReader Reader() {
  std::lock_guard lk(g_mu);
  // Setting an empty reader brings back the default, which reads the tree.
  if (g_reader) return g_reader;
  return [](std::string_view name) { return czk::GetConfigParam(name); };
}

// An unset variable and an empty one look the same here, and GetConfig treats both as missing.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string Lower(std::string s) {
  // The cast to unsigned char is required: tolower is undefined for negative values other than
  // EOF, and char may be signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

tef::error KafkaError(RdKafka::ErrorCode ec) { return tef::Errorf("kafka: " + RdKafka::err2str(ec)); }

int Ms(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

// Only "does not exist" counts as absent; a refused status still exists.
bool DoesFileExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Decided per file, so the three TLS files may come from different folders. When neither exists
// the relative path is returned and shows up in the later error.
std::string PickFile(const std::string& rel) {
  if (DoesFileExist(rel)) return rel;
  std::string alt = FsPath("/etc/opt/zorvex/kel/" + rel);
  if (DoesFileExist(alt)) return alt;
  return rel;
}

// Everything shared by the producer's and the consumers' client settings.
tef::error Set(RdKafka::Conf& conf, const std::string& name, const std::string& value) {
  std::string errstr;
  if (conf.set(name, value, errstr) != RdKafka::Conf::CONF_OK) {
    return tef::Errorf("kafka: setting " + name + ": " + errstr);
  }
  return nullptr;
}

// conf is set even when err is, so test err before using it.
struct BaseConf {
  std::unique_ptr<RdKafka::Conf> conf;
  tef::error err;
};

BaseConf MakeConf(const KafkaConfig& kc, const std::string& clientId, detail::Bridge* bridge);

// One connection attempt is one metadata request: creating a client contacts
// no broker.
tef::error Connect(RdKafka::Handle& h, const Timing& t) {
  // Takes at most attempts * (attemptTimeout + attemptPause). The attempts must be 1 or more: with
  // 0 no request is made and the null result reads as success.
  tef::error last;
  for (int i = 0; i < t.attempts; ++i) {
    RdKafka::Metadata* md = nullptr;
    RdKafka::ErrorCode ec = h.metadata(false, nullptr, &md, Ms(t.attemptTimeout));
    // The caller owns the metadata; deleting the null of a failed call does nothing.
    delete md;
    if (ec == RdKafka::ERR_NO_ERROR) return nullptr;
    last = KafkaError(ec);
    t.sleep(t.attemptPause);
  }
  return last;
}

}  // namespace

namespace detail {

// librdkafka calls event_cb for its log lines from its own threads (they
// would go to stderr otherwise) and for errors from poll; dr_cb from poll.
class Bridge final : public RdKafka::EventCb, public RdKafka::DeliveryReportCb {
 public:
  explicit Bridge(std::string topic) : topic_(std::move(topic)) {}

  void event_cb(RdKafka::Event& ev) override {
    switch (ev.type()) {
      case RdKafka::Event::EVENT_LOG: {
        int sev = static_cast<int>(ev.severity());
        std::string line = "kafka " + ev.fac() + ": " + ev.str();
        // A lower number is more severe: 0 to 3 go out as errors, 4 as a warning, 5 and 6 as info,
        // and 7 as debug.
        if (sev <= RdKafka::Event::EVENT_SEVERITY_ERROR) {
          Log().Errorf("%s", line);
        } else if (sev == RdKafka::Event::EVENT_SEVERITY_WARNING) {
          Log().Warnf("%s", line);
        } else if (sev <= RdKafka::Event::EVENT_SEVERITY_INFO) {
          Log().Infof("%s", line);
        } else {
          Log().Debugf("%s", line);
        }
        break;
      }
      case RdKafka::Event::EVENT_ERROR: {
        auto err = tef::Errorf("kafka: " + RdKafka::err2str(ev.err()) + ": " + ev.str());
        if (topic_.empty()) {
          Log(err).Errorf("Kafka producer error, %v\n", err);
        } else {
          Log(err).Errorf("Partition consumer error in topic %v, %v\n", topic_, err);
        }
        break;
      }
      default:
        break;
    }
  }

  // Lives on the stack of Produce, and the message carries a pointer to it. That is why Produce
  // must not return after a successful queueing until done is set.
  struct Delivery {
    RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
    std::int32_t partition = -1;
    std::int64_t offset = -1;
    std::atomic<bool> done{false};
  };

  void dr_cb(RdKafka::Message& m) override {
    auto* d = static_cast<Delivery*>(m.msg_opaque());
    if (d == nullptr) return;
    d->err = m.err();
    d->partition = m.partition();
    d->offset = m.offset();
    // Set last, with release order: when Produce sees done with its acquire load, it also sees the
    // three fields above. The two may be on different threads, since any sender's poll can serve
    // another sender's report.
    d->done.store(true, std::memory_order_release);
  }

 private:
  std::string topic_;  // empty for the producer
};

}  // namespace detail

namespace {

// The settings keep a plain pointer to the bridge, and so does the client made from them, so the
// bridge must live longer than both.
BaseConf MakeConf(const KafkaConfig& kc, const std::string& clientId, detail::Bridge* bridge) {
  BaseConf out;
  out.conf.reset(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string errstr;
  if (out.conf->set("event_cb", static_cast<RdKafka::EventCb*>(bridge), errstr) != RdKafka::Conf::CONF_OK) {
    out.err = tef::Errorf("kafka: setting event_cb: " + errstr);
    return out;
  }
  if ((out.err = Set(*out.conf, "metadata.broker.list", kc.Brokers))) return out;
  if ((out.err = Set(*out.conf, "client.id", clientId))) return out;
  if (kc.Secure) {
    // This only finds and checks the files. librdkafka gets their paths and loads them itself.
    TlsFiles tls = InitTLS();
    if (tls.err) {
      Log(tls.err).Errorf("Error while initializing TLS, %v\n", tls.err);
      out.err = tls.err;
      return out;
    }
    // Only these roots are trusted (not the system's); the broker's name is
    // verified (the client's default).
    const std::pair<const char*, std::string> settings[] = {{"security.protocol", "ssl"},
                                                            {"ssl.ca.location", tls.CA},
                                                            {"ssl.certificate.location", tls.Cert},
                                                            {"ssl.key.location", tls.Key}};
    for (const auto& [k, v] : settings) {
      if ((out.err = Set(*out.conf, k, v))) return out;
    }
  }
  return out;
}

}  // namespace

tef::error ErrEmptyMessageHandler() {
  // Made once, so every call returns the same error object and callers can compare pointers.
  static const tef::error e = std::make_shared<ConstError>("Empty Message Handler");
  return e;
}

tef::error ErrEmptyMessage() {
  static const tef::error e = std::make_shared<ConstError>("Empty Message");
  return e;
}

void SetTiming(Timing t) {
  std::lock_guard lk(g_mu);
  g_timing = std::move(t);
}

Timing GetTiming() {
  std::lock_guard lk(g_mu);
  Timing t = g_timing;
  // Fills in the real sleep when none was set, so users of the result can call sleep without
  // testing it.
  if (!t.sleep) t.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return t;
}

void SetParamReader(ParamReader reader) {
  std::lock_guard lk(g_mu);
  g_reader = std::move(reader);
}

// The environment is asked only when "kafkauri" fails or is empty, so address and mode come from
// the same source. If the address is read but the mode fails, mode stays empty and the result is
// "Invalid Kafka details" around that error.
KafkaConfig GetConfig() {
  ParamReader read = Reader();
  tef::error readErr;
  std::string uri, mode;
  auto r = read("kafkauri");
  if (!r.err && !r.value.empty()) {
    uri = std::move(r.value);
    auto m = read("kafkasecuremode");
    if (m.err) {
      readErr = m.err;
    } else {
      mode = std::move(m.value);
    }
  } else {
    // A failed read stays the result even when the environment serves.
    readErr = r.err;
    uri = Env("KAFKA_URI");
    mode = Env("KAFKA_SECURE_MODE");
  }
  Log().Debugf("Configured Kafka URI: %v, Secure mode: %v\n", uri, mode);

  KafkaConfig out;
  if (!uri.empty() && !mode.empty()) {
    out.Brokers = std::move(uri);
    // Only "no", in any letter case, turns TLS off. Any other text, even "false", keeps it on.
    out.Secure = Lower(mode) != "no";
    // Brokers can be filled in while err is set, so callers must look at err first, as NewConsumer
    // and NewProducer do.
    out.err = readErr;
    return out;
  }
  Log(readErr).Errorf("Invalid Kafka details: %v\n", readErr);
  out.err = teferr::New(teferr::ErrInvalidInput, "Invalid Kafka details", readErr);
  return out;
}

TlsFiles InitTLS() {
  TlsFiles out;
  out.CA = PickFile("certs/rootCAs/SSCert.pem");
  out.Cert = PickFile("certs/servercert.pem");
  out.Key = PickFile("certs/serverkey.pem");

  // Only opened to see that it can be read; its content is not parsed here.
  std::ifstream ca(out.CA, std::ios::binary);
  if (!ca) {
    out.err = tef::Errorf("open " + out.CA + ": " + std::strerror(errno));
    Log(out.err).Errorf("Error while reading CA cert file, %v\n", out.err);
    return out;
  }

  // The pair is checked here so a bad one fails the set-up with a clear text
  // instead of every later connection.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  // The order matters: the key check compares what the two loads before it put into ctx. The
  // context is dropped at return, as only the verdict and the paths are needed.
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), out.Cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), out.Key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    out.err = tef::Errorf("tls: " + crypt::OpenSSLErrors("cannot load the certificate and key pair"));
    Log(out.err).Errorf("Error while loading certificate and key pair, %v\n", out.err);
    return out;
  }
  return out;
}

// ---- Consumer ------------------------------------------------------------------

struct Consumer::State {
  // Held by the Consumer and by its thread through shared_ptr. Whichever lets go last runs the
  // destructor below.
  explicit State(std::string t) : topic(std::move(t)) {}
  ~State() {
    // Also runs on the consumer thread, when the consumer was dropped by its
    // own handler: the partition is stopped and the client closed there.
    if (client != nullptr && consuming) (void)client->stop(topicHandle.get(), 0);
    Release();
  }
  void Release() {
    // The topic handle belongs to the client, so it must go first.
    topicHandle.reset();
    client.reset();
  }

  const std::string topic;
  std::unique_ptr<detail::Bridge> bridge;  // outlives the client
  std::unique_ptr<RdKafka::Consumer> client;
  std::unique_ptr<RdKafka::Topic> topicHandle;
  bool consuming = false;  // partition 0 started
  std::atomic<bool> manualCommit{false};
  // A plain bool is enough, as the consumer thread does not read it; manualCommit and offset are
  // atomic because that thread does.
  bool fromBeginning = false;
  // Before Handle it is the start position: -1 for the newest, -2 for the oldest, otherwise a
  // message offset. Afterwards it follows the handled or committed messages.
  std::atomic<std::int64_t> offset{-1};
  std::atomic<bool> kill{false};
};

Consumer::Consumer(std::string topic) : st_(std::make_shared<State>(std::move(topic))) {}

Consumer::~Consumer() {
  if (st_->client == nullptr) return;  // never usable, or closed
  if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id()) {
    // Dropped by its own handler: the thread cannot wait for itself. It
    // ends after this message and closes the client as it lets go of the
    // state.
    st_->kill = true;
    thread_.detach();
    return;
  }
  (void)Close();
}

const std::string& Consumer::Topic() const { return st_->topic; }
std::int64_t Consumer::Offset() const { return st_->offset.load(); }
// False after a failed set-up and after Close, because both release the client.
bool Consumer::Usable() const { return st_->client != nullptr; }
void Consumer::SetManualCommit(bool on) { st_->manualCommit = on; }
void Consumer::SetFromBeginning(bool on) { st_->fromBeginning = on; }

// Gives back a Consumer object even on failure. Its client is then released, so Usable is false
// and Handle returns an error.
tef::Result<std::shared_ptr<Consumer>> NewConsumer(std::string topic, std::vector<ConsumerOption> options) {
  std::shared_ptr<Consumer> c(new Consumer(std::move(topic)));
  Consumer::State& st = *c->st_;
  auto fail = [&](tef::error err) -> tef::Result<std::shared_ptr<Consumer>> {
    st.Release();
    return {c, std::move(err)};
  };

  KafkaConfig kc = GetConfig();
  if (kc.err) {
    Log(kc.err).Errorf("Error while getting configured Kafka details, %v\n", kc.err);
    return fail(kc.err);
  }

  // Made before the settings that point to it, and kept in the state so that it outlives the
  // client.
  st.bridge = std::make_unique<detail::Bridge>(st.topic);
  BaseConf bc = MakeConf(kc, c->ClientId(), st.bridge.get());
  if (bc.err) return fail(bc.err);

  Timing t = GetTiming();
  std::string errstr;
  st.client.reset(RdKafka::Consumer::create(bc.conf.get(), errstr));
  tef::error err = st.client ? Connect(*st.client, t) : tef::Errorf("kafka: " + errstr);
  if (err) {
    Log(err).Errorf("Error while initializing new Kafka client, %v\n", err);
    return fail(err);
  }

  st.topicHandle.reset(RdKafka::Topic::create(st.client.get(), st.topic, nullptr, errstr));
  if (!st.topicHandle) {
    err = tef::Errorf("kafka: " + errstr);
    Log(err).Errorf("Error while initializing new Kafka consumer, %v\n", err);
    return fail(err);
  }

  st.offset = -1;
  // Options run last, on a connected consumer, and may replace the -1 just set. Empty ones are
  // skipped, and the first error ends the set-up.
  for (auto& opt : options) {
    if (!opt) continue;
    if ((err = opt(*c))) {
      Log(err).Errorf("Error while initializing new Kafka consumer with custom options, %v\n", err);
      return fail(err);
    }
  }
  return {c, nullptr};
}

// Works once per consumer, since started_ is not reset. The start position is settled here, before
// the thread exists, so a failure reaches the caller instead of the log alone.
tef::error Consumer::Handle(MessageHandler handler) {
  if (!handler) return ErrEmptyMessageHandler();
  std::lock_guard lk(mu_);
  State& st = *st_;
  if (st.client == nullptr || closed_) {
    return teferr::New(teferr::ErrInternalError, "Kafka consumer of topic " + st.topic + " is not usable");
  }
  if (started_) {
    return teferr::New(teferr::ErrInternalError, "Kafka consumer of topic " + st.topic + " is already running");
  }

  std::int64_t off = st.offset.load();
  if (st.fromBeginning && off == -1) {
    Log().Errorf("oldest setting enabled: setting offset to %d", -2);
    off = -2;
    st.offset = off;
  }

  // Any other stored offset is used as it is: 41 starts with message 41 itself.
  std::int64_t start = off;
  if (off == -1) {
    // The newest offset is fixed now, so every message sent after Handle
    // returns is seen (the client would otherwise look it up later).
    std::int64_t low = 0, high = 0;
    RdKafka::ErrorCode ec =
        st.client->query_watermark_offsets(st.topic, 0, &low, &high, Ms(GetTiming().attemptTimeout));
    if (ec != RdKafka::ERR_NO_ERROR) {
      auto err = KafkaError(ec);
      Log(err).Errorf("Error while consuming partition 0 of topic %v, %v\n", st.topic, err);
      return err;
    }
    // The high mark is the offset the next message will get: with messages 0 to 9 stored it is 10,
    // so reading starts with the first new one.
    start = high;
  } else if (off == -2) {
    start = RdKafka::Topic::OFFSET_BEGINNING;
  }

  RdKafka::ErrorCode ec = st.client->start(st.topicHandle.get(), 0, start);
  if (ec != RdKafka::ERR_NO_ERROR) {
    auto err = KafkaError(ec);
    Log(err).Errorf("Error while consuming partition 0 of topic %v, %v\n", st.topic, err);
    return err;
  }
  // consuming says that partition 0 must be stopped before the client goes; started_ only bars a
  // second Handle.
  st.consuming = true;
  started_ = true;
  // The thread takes a copy of the shared state and not of this, because a handler may drop the
  // last reference to the Consumer while the thread still runs.
  thread_ = std::thread([st = st_, h = std::move(handler)] { ConsumeLoop(*st, h); });
  return nullptr;
}

void Consumer::ConsumeLoop(State& st, const MessageHandler& handler) {
  std::string name = "mq-" + st.topic;
  // Linux refuses thread names over 15 characters instead of cutting them: "mq-notifications" has
  // 16 and becomes "mq-notification".
  if (name.size() > 15) name.resize(15);
  pthread_setname_np(pthread_self(), name.c_str());

  // Read once at thread start. It limits how long Close waits for an idle thread; a running
  // handler is waited for in full.
  const int pollMs = Ms(GetTiming().pollInterval);
  while (!st.kill.load()) {
    st.client->poll(0);  // client errors
    std::unique_ptr<RdKafka::Message> m(st.client->consume(st.topicHandle.get(), 0, pollMs));
    // Looked at again because Close may have come during the wait. Such a message is not handed
    // out, and the offset stays as it was.
    if (st.kill.load()) break;
    if (!m) continue;
    switch (m->err()) {
      case RdKafka::ERR_NO_ERROR: {
        Message msg;
        // A null key or value leaves the optional unset, while an empty one sets it to an empty
        // string, so the handler can tell them apart.
        if (m->key_pointer() != nullptr) msg.Key.emplace(static_cast<const char*>(m->key_pointer()), m->key_len());
        if (m->payload() != nullptr) msg.Value.emplace(static_cast<const char*>(m->payload()), m->len());
        msg.Topic = st.topic;
        msg.Offset = m->offset();
        // Copied now because msg is moved into the handler.
        const std::int64_t offset = msg.Offset;

        // Neither an error nor an exception of the handler ends the thread.
        tef::error herr;
        try {
          herr = handler(std::move(msg));
        } catch (const std::exception& e) {
          herr = tef::Errorf(std::string("handler threw: ") + e.what());
        } catch (...) {
          herr = tef::Errorf("handler threw");
        }
        // A failed message is logged and not tried again. If 5 succeeds, 6 fails and 7 succeeds,
        // the offset goes from 5 to 7. With manual commit only CommitOffset moves it.
        if (herr) {
          Log(herr).Errorf("error in topic %v handler\n", st.topic);
        } else if (!st.manualCommit) {
          st.offset = offset;
        }
        break;
      }
      // Both are normal on a quiet topic, so they are not logged.
      case RdKafka::ERR__TIMED_OUT:
      case RdKafka::ERR__PARTITION_EOF:
        break;
      default: {
        auto err = tef::Errorf("kafka: " + m->errstr());
        Log(err).Errorf("Partition consumer error in topic %v, %v\n", st.topic, err);
        break;
      }
    }
  }
}

// Changes only the number kept in memory; nothing is sent to the broker.
void Consumer::CommitOffset(std::int64_t offset) { st_->offset = offset; }

tef::error Consumer::Close() {
  std::lock_guard lk(mu_);
  State& st = *st_;
  // A thread that joined itself would never return, so a handler gets an error instead. Before
  // Handle, thread_ has the empty id, which equals that of no running thread.
  if (std::this_thread::get_id() == thread_.get_id()) {
    return teferr::New(teferr::ErrInternalError, "Kafka consumer of topic " + st.topic + " closed from its own handler");
  }
  if (closed_) return nullptr;
  if (st.client == nullptr) {
    return teferr::New(teferr::ErrInternalError, "Kafka consumer of topic " + st.topic + " is not usable");
  }
  closed_ = true;
  st.kill = true;
  // The loop uses the client without a lock, so it must have ended before the stop and the release
  // below.
  if (thread_.joinable()) thread_.join();

  tef::error err;
  if (st.consuming) {
    RdKafka::ErrorCode ec = st.client->stop(st.topicHandle.get(), 0);
    // A failed stop is reported, but the client is still released and the consumer counts as
    // closed.
    if (ec != RdKafka::ERR_NO_ERROR) err = KafkaError(ec);
    st.consuming = false;
  }
  st.Release();
  return err;
}

// ---- Producer ------------------------------------------------------------------

Producer::Producer() = default;

Producer::~Producer() {
  if (client_ != nullptr) (void)Close();
}

// Like NewConsumer it returns an object even on failure; its client_ is then null, and sending
// reports "Kafka producer is nil".
tef::Result<std::shared_ptr<Producer>> NewProducer() {
  std::shared_ptr<Producer> p(new Producer());
  KafkaConfig kc = GetConfig();
  if (kc.err) {
    Log(kc.err).Errorf("Error while getting configured Kafka details, %v\n", kc.err);
    return {p, kc.err};
  }

  p->bridge_ = std::make_unique<detail::Bridge>(std::string());
  BaseConf bc = MakeConf(kc, "KELSyncProducer", p->bridge_.get());
  tef::error err = bc.err;
  std::string errstr;
  if (!err) err = Set(*bc.conf, "message.max.bytes", "32000012");
  // The callback has to be in the settings before the client is created from them. Without it no
  // report would reach Produce, which would wait without end.
  if (!err && bc.conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(p->bridge_.get()), errstr) !=
                  RdKafka::Conf::CONF_OK) {
    err = tef::Errorf("kafka: setting dr_cb: " + errstr);
  }
  if (err) return {p, err};

  p->client_.reset(RdKafka::Producer::create(bc.conf.get(), errstr));
  err = p->client_ ? Connect(*p->client_, GetTiming()) : tef::Errorf("kafka: " + errstr);
  if (err) {
    Log(err).Errorf("Error while initializing kafka sync producer, %v\n", err);
    // Without this reset a producer that reached no broker would still count as usable.
    p->client_.reset();
  }
  return {p, err};
}

// One use of the producer's client. Counted before closed_ is read, and
// Close sets closed_ before it counts: either Close waits for this use, or
// this use sees the producer closed and never reads client_, which Close
// resets once the count is 0.
class Producer::Use {
 public:
  // Both atomics use the default sequential order. With a weaker one, this use and Close could
  // each miss the other's write.
  explicit Use(const Producer& p) : p_(p) { p_.sending_.fetch_add(1); }
  ~Use() {
    // Only the last use after closing needs to wake Close. Taking idleMu_ keeps the notify from
    // falling between Close's test of the count and its wait.
    if (p_.sending_.fetch_sub(1) == 1 && p_.closed_.load()) {
      std::lock_guard lk(p_.idleMu_);
      p_.idle_.notify_all();
    }
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  // Null once the producer is closed, or when it was never made.
  RdKafka::Producer* Client() const { return p_.closed_.load() ? nullptr : p_.client_.get(); }

 private:
  const Producer& p_;
};

// The temporary Use lives to the end of the expression, so Close cannot reset client_ while it is
// being compared.
bool Producer::Usable() const { return Use(*this).Client() != nullptr; }

// Blocks until the message is delivered or given up. nil, when passed, tells a closed or never
// made producer from other errors, which Send logs differently.
SendResult Producer::Produce(const Message& msg, std::int32_t partition, bool* nil) {
  SendResult out;
  const Use use(*this);
  RdKafka::Producer* client = use.Client();
  if (client == nullptr) {
    if (nil != nullptr) *nil = true;
    out.err = tef::Errorf("Kafka producer is nil");
    return out;
  }
  // A present but empty key or value goes out empty, an absent one as null.
  static char kEmpty = 0;
  auto ptr = [](const std::optional<tef::Bytes>& b) -> char* {
    if (!b) return nullptr;
    return b->empty() ? &kEmpty : const_cast<char*>(b->data());
  };
  detail::Bridge::Delivery d;
  // RK_MSG_COPY makes the client copy key and value, so it does not write through the cast
  // pointers or keep them.
  RdKafka::ErrorCode ec = client->produce(msg.Topic, partition, RdKafka::Producer::RK_MSG_COPY, ptr(msg.Value),
                                           msg.Value ? msg.Value->size() : 0, ptr(msg.Key),
                                           msg.Key ? msg.Key->size() : 0, 0, &d);
  // A message that was not queued gets no report, so the wait below would not end.
  if (ec != RdKafka::ERR_NO_ERROR) {
    out.err = KafkaError(ec);
    return out;
  }
  // The delivery report comes within the client's message time-out, or at
  // once when Close gives the message up.
  while (!d.done.load(std::memory_order_acquire)) client->poll(50);
  if (d.err != RdKafka::ERR_NO_ERROR) {
    out.err = KafkaError(d.err);
    return out;
  }
  out.Partition = d.partition;
  out.Offset = d.offset;
  return out;
}

tef::error Producer::Send(const Message& msg) {
  if (msg.Topic.empty()) {
    auto err = teferr::New(teferr::ErrInvalidInput, "Invalid topic details");
    Log(err).Errorf("Invalid topic details\n");
    return err;
  }
  bool nil = false;
  // Partition 0 is fixed here, the one that Consumer reads; SendMessage lets the client's
  // partitioner choose.
  SendResult r = Produce(msg, 0, &nil);
  if (nil) {
    Log(r.err).Errorf("Error while sending the message to topic since producer is nil %v\n", msg.Topic);
    return r.err;
  }
  if (r.err) {
    Log(r.err).Errorf("Error while sending the message to topic %v, %v\n", msg.Topic, r.err);
    return r.err;
  }
  Log().Debugf("Successfully sent message in topic %v, partition %v, offset: %v\n", msg.Topic, r.Partition, r.Offset);
  return nullptr;
}

SendResult Producer::SendMessage(const Message& msg) { return Produce(msg, RdKafka::Topic::PARTITION_UA); }

// Sends one at a time and stops at the first error: if the second of three fails, the first is
// already delivered and the third is not tried. An empty list succeeds.
tef::error Producer::SendMessages(const std::vector<Message>& msgs) {
  for (const auto& m : msgs) {
    if (tef::error err = SendMessage(m).err) return err;
  }
  return nullptr;
}

tef::error Producer::Close() {
  std::lock_guard lk(mu_);
  if (closed_.load()) return nullptr;
  if (client_ == nullptr) return tef::Errorf("Kafka producer is nil");
  closed_.store(true);  // no send starts from here on
  tef::error err;
  // Gives queued messages the normal time-out to get out. Running out of time becomes the result,
  // but closing goes on.
  RdKafka::ErrorCode ec = client_->flush(Ms(GetTiming().attemptTimeout));
  if (ec != RdKafka::ERR_NO_ERROR) err = KafkaError(ec);
  // A broker that still has not answered keeps its senders waiting: give
  // their messages up, so each gets its report and lets go of the client.
  std::unique_lock il(idleMu_);
  // Purged again in each round, since a sender that got the client before closed_ was set may
  // queue its message after an earlier purge. The senders' own polls deliver the reports.
  while (sending_.load() != 0) {
    (void)client_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    idle_.wait_for(il, std::chrono::milliseconds(50), [&] { return sending_.load() == 0; });
  }
  il.unlock();
  client_.reset();
  return err;
}

}  // namespace tef::mq
