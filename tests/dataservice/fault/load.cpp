/*
 * Sends a random mix of uploads, downloads and deletes over HTTP from several threads and judges
 * the answers while a dependency may be failing. Start gives every client a thread in Run, which
 * picks an operation, makes the request, files what was wrong in that client's own lists and hands
 * the Op to Record, where it wakes Await. Only ops_ is locked by mu_; the client lists are not, so
 * Violations, Live and Settle belong after Stop has joined the threads. Settle then repeats the
 * deletes not answered 200 and downloads what should still be there.
 */
#include "load.h"

#include <pthread.h>

#include <random>

#include <nlohmann/json.hpp>

namespace tef::fault {
namespace {

constexpr std::string_view kUpload = "/api/v1/objects/upload_chunk";
constexpr std::string_view kDownload = "/api/v1/objects/download_chunk";
constexpr std::string_view kRelease = "/api/v1/objects/delete_chunk";
constexpr std::string_view kDeleteNow = "/api/v1/objects/delete_chunk_immediate";

// Advances s and returns a mix of the new state, so the same starting value gives the same words
// again, which ChunkBytes relies on.
uint64_t SplitMix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Parsing runs with exceptions off: a body that is not JSON comes back as a discarded value, fails
// is_object and yields "", a code AllowedError accepts for no route.
std::string CodeOf(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return "";
  const auto& e = j["error"];
  return e.contains("code") && e["code"].is_string() ? e["code"].get<std::string>() : "";
}

std::string Excerpt(const std::string& s) { return s.size() > 300 ? s.substr(0, 300) + "..." : s; }

}  // namespace

std::string_view RouteName(Route r) {
  switch (r) {
    case Route::Upload: return "upload";
    case Route::Download: return "download";
    case Route::Release: return "release";
    case Route::DeleteNow: return "immediate delete";
  }
  return "?";
}

// Takes the status and the code together: a download's 429 with ErrDBUpdateFailed is refused,
// although an upload may give it.
bool AllowedError(Route r, long status, const std::string& code) {
  switch (r) {
    case Route::Upload:
      return status == 429 && (code == "ErrDBUpdateFailed" || code == "ErrS3ConnectionFailed");
    case Route::Download:
      return status == 429 && (code == "ErrDBAccessFailed" || code == "ErrS3ConnectionFailed");
    case Route::Release:
      // The store failed, or the task's answer did not come in time.
      return status == 429 && (code == "ErrDBUpdateFailed" || code == "ErrDBAccessFailed");
    case Route::DeleteNow:
      return status == 500 && code == "ErrDBDeleteFailed";
  }
  return false;
}

std::string ChunkBytes(uint64_t seed, std::size_t size) {
  std::string out(size, '\0');
  uint64_t s = seed;
  // Fills eight bytes a turn and cuts the last word: for size 13 the second turn copies min(8, 13
  // - 8) = 5 bytes.
  for (std::size_t i = 0; i < size; i += 8) {
    const uint64_t v = SplitMix(s);
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, size - i));
  }
  return out;
}

Load::Load(const e2e::Service& svc, LoadOptions o)
    : svc_(svc), o_(o), bearer_("Authorization: Bearer " + e2e::Token("server")) {
  clients_.resize(static_cast<std::size_t>(o_.clients));
}

Load::~Load() { Stop(); }

void Load::Start() {
  stop_ = false;
  for (std::size_t i = 0; i < clients_.size(); ++i) threads_.emplace_back([this, i] { Run(i); });
}

void Load::Stop() {
  stop_ = true;
  for (auto& t : threads_) t.join();
  // Lets Stop be called again, as the destructor does: a joined thread left here would make the
  // second join throw.
  threads_.clear();
  answered_.notify_all();
}

void Load::Record(const Op& op) {
  {
    std::lock_guard lk(mu_);
    ops_.push_back(op);
  }
  answered_.notify_all();
}

// Keeps its place in ops_ between wake-ups, so pred sees an Op once per call of Await. pred runs
// with mu_ held and must not call anything that takes it, or it would deadlock. The result is
// below `want` when the deadline or a stop came first.
std::size_t Load::Await(std::size_t want, Clock::time_point until, const std::function<bool(const Op&)>& pred) const {
  std::unique_lock lk(mu_);
  std::size_t seen = 0, at = 0;
  for (;;) {
    for (; at < ops_.size(); ++at) seen += pred(ops_[at]) ? 1 : 0;
    if (seen >= want || stop_ || Clock::now() >= until) return seen;
    answered_.wait_until(lk, until);
  }
}

std::vector<std::string> Load::Violations() const {
  std::vector<std::string> all;
  for (const auto& c : clients_) all.insert(all.end(), c.violations.begin(), c.violations.end());
  all.insert(all.end(), settled_.begin(), settled_.end());
  return all;
}

std::size_t Load::Live() const {
  std::size_t n = 0;
  for (const auto& c : clients_) n += c.live.size();
  return n;
}

// Covers the status only; what a 200 carries is checked by Upload and Download. A missing answer
// counts as a violation even during a fault.
void Load::Judge(Client& c, const Op& op, const std::string& body) {
  if (!op.transport.empty()) {
    c.violations.push_back(std::string(RouteName(op.route)) + ": no answer: " + op.transport);
  } else if (op.status != 200 && !AllowedError(op.route, op.status, op.code)) {
    c.violations.push_back(std::string(RouteName(op.route)) + " answered " + std::to_string(op.status) +
                           ", which no failing dependency explains: " + Excerpt(body));
  }
}

Op Load::Upload(Client& c, uint64_t seed, std::size_t size, uint32_t tier) {
  const std::string data = ChunkBytes(seed, size);
  nlohmann::json arg = {{"runid", 7}, {"tierid", tier}, {"checksum", e2e::Md5Base64(data)}};
  Op op{Route::Upload, Clock::now(), {}, 0, {}, {}};
  e2e::Reply r = e2e::Post(svc_.Url(std::string(kUpload)), {bearer_, "TEF-Arg: " + arg.dump()}, data);
  op.end = Clock::now();
  op.status = r.status;
  op.transport = r.err;
  if (r.err.empty() && r.status == 200) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    const bool hasId = j.is_object() && j.contains("chunkid") && j["chunkid"].is_string() &&
                       j["chunkid"].get<std::string>().size() == 36;
    if (hasId) {
      c.live.push_back({j["chunkid"].get<std::string>(), seed, size});
      ++uploaded_;
    } else {
      c.violations.push_back("upload answered 200 without a chunk id: " + Excerpt(r.body));
    }
  } else if (r.err.empty()) {
    op.code = CodeOf(r.body);
  }
  Judge(c, op, r.body);
  return op;
}

Op Load::Download(Client& c, const Chunk& chunk) {
  nlohmann::json arg = {{"chunkid", chunk.id}};
  Op op{Route::Download, Clock::now(), {}, 0, {}, {}};
  e2e::Reply r = e2e::Post(svc_.Url(std::string(kDownload)), {bearer_, "TEF-Arg: " + arg.dump()}, "");
  op.end = Clock::now();
  op.status = r.status;
  op.transport = r.err;
  if (r.err.empty() && r.status == 200) {
    const std::string want = ChunkBytes(chunk.seed, chunk.size);
    if (r.body != want) {
      c.violations.push_back("download of chunk " + chunk.id + " answered 200 with " + std::to_string(r.body.size()) +
                             " bytes that are not the " + std::to_string(chunk.size) + " uploaded");
    } else if (r.headers["tef-arg"] != "{\"checksum\":\"" + e2e::Sha256Hex(want) + "\"}") {
      c.violations.push_back("download of chunk " + chunk.id + " answered 200 with the checksum header " +
                             r.headers["tef-arg"]);
    }
  } else if (r.err.empty()) {
    op.code = CodeOf(r.body);
  }
  Judge(c, op, r.body);
  return op;
}

Op Load::Delete(Client& c, const Chunk& chunk, Route kind) {
  nlohmann::json body = {{"runid", 7}, {"chunkids", {{{"chunkid", chunk.id}}}}};
  Op op{kind, Clock::now(), {}, 0, {}, {}};
  const std::string_view path = kind == Route::Release ? kRelease : kDeleteNow;
  e2e::Reply r = e2e::Post(svc_.Url(std::string(path)), {bearer_}, body.dump());
  op.end = Clock::now();
  op.status = r.status;
  op.transport = r.err;
  if (r.err.empty() && r.status != 200) op.code = CodeOf(r.body);
  // Not answered 200: the client does not know whether it happened, and
  // asks again later.
  if (r.status != 200 || !r.err.empty()) c.pending.emplace_back(chunk, kind);
  Judge(c, op, r.body);
  return op;
}

void Load::Run(std::size_t idx) {
  // Linux limits thread names to 16 bytes with the ending zero; "fault-load-" takes 11, which
  // leaves room for a four-digit index, and snprintf cuts a longer one.
  char name[16];
  std::snprintf(name, sizeof name, "fault-load-%zu", idx);
  pthread_setname_np(pthread_self(), name);
  Client& c = clients_[idx];
  std::mt19937_64 rng(std::random_device{}() ^ (uint64_t{idx} << 40));
  const e2e::World& w = e2e::TheWorld();
  while (!stop_) {
    const unsigned roll = static_cast<unsigned>(rng() % 100);
    Op op;
    // Below three live chunks it always uploads, so the modulo by live.size() further down never
    // divides by zero. From 3 to 39 chunks the roll gives 40% uploads, 35% downloads, 13% releases
    // and 12% immediate deletes; at 40 uploads stop and rolls under 75 all download.
    if (c.live.size() < 3 || (roll < 40 && c.live.size() < 40)) {
      // Gives 1 to maxChunk bytes, so maxChunk must be at least 1.
      const std::size_t size = 1 + static_cast<std::size_t>(rng() % o_.maxChunk);
      op = Upload(c, rng(), size, (rng() & 1) != 0 ? w.encTier : w.plainTier);
    } else if (roll < 75) {
      op = Download(c, c.live[rng() % c.live.size()]);
    } else {
      const std::size_t at = rng() % c.live.size();
      Chunk chunk = c.live[at];
      // Removed before the request is made: once a delete is asked for, a failed answer leaves the
      // chunk's state unknown, and a later download could not be judged. Delete puts such a chunk
      // in pending.
      c.live.erase(c.live.begin() + static_cast<std::ptrdiff_t>(at));
      op = Delete(c, chunk, roll < 88 ? Route::Release : Route::DeleteNow);
    }
    Record(op);
  }
}

// An immediate delete whose commit took effect but whose answer was lost
// fails from then on, as it would for any unknown chunk: the chunk journal
// no longer knows the chunk, which a download's answer says.
bool Load::Gone(const Chunk& chunk) {
  nlohmann::json arg = {{"chunkid", chunk.id}};
  e2e::Reply r = e2e::Post(svc_.Url(std::string(kDownload)), {bearer_, "TEF-Arg: " + arg.dump()}, "");
  // Other store failures may answer 429 as well, so the text decides. Download does not hand back
  // the body, so the request is made here.
  return r.err.empty() && r.status == 429 && r.body.find("sql: no rows in result set") != std::string::npos;
}

void Load::Settle(std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  std::vector<std::thread> threads;
  std::mutex mu;
  for (auto& client : clients_) {
    threads.emplace_back([&, cl = &client] {
      // Takes what Delete and Download file, so a failed retry does not append to cl->pending
      // while the loop walks through it.
      Client scratch;
      for (auto& [chunk, kind] : cl->pending) {
        bool done = false;
        Op last;
        // Each is asked at least once, however long the ones before took;
        // only the retries are bounded.
        for (bool first = true; !done && (first || Clock::now() < until); first = false) {
          scratch.pending.clear();
          last = Delete(scratch, chunk, kind);
          done = (last.status == 200 && last.transport.empty()) || (kind == Route::DeleteNow && Gone(chunk));
          if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (!done) {
          std::lock_guard lk(mu);
          settled_.push_back(std::string(RouteName(kind)) + " of chunk " + chunk.id +
                             " still not answered 200 after the fault (last: " + std::to_string(last.status) + " " +
                             last.code + last.transport + ")");
        }
      }
      cl->pending.clear();
      for (const Chunk& chunk : cl->live) {
        Op op = Download(scratch, chunk);
        // Download has already filed wrong bytes and unexpected errors; this also catches the
        // errors Judge allows, such as a 429 with ErrDBAccessFailed, which are no longer excused
        // once the fault is over.
        if (op.status != 200 || !op.transport.empty()) {
          scratch.violations.push_back("chunk " + chunk.id + " answered 200 at its upload does not download after the fault (status " +
                                       std::to_string(op.status) + " " + op.code + op.transport + ")");
        }
      }
      std::lock_guard lk(mu);
      settled_.insert(settled_.end(), scratch.violations.begin(), scratch.violations.end());
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace tef::fault
