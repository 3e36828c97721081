// What handlers see of an HTTP exchange: the request (headers, arguments,
// a body that can be streamed into the caller's buffer) and the response
// writer (which can send a body straight from the caller's buffer).
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/base/blocks.h"
#include "foundation/base/error.h"
#include "rest/rest/budget.h"
#include "rest/rest/strutil.h"

namespace tef::rest {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  // The first value, or nullopt when absent.
  std::optional<std::string> Find(std::string_view name) const;
  // The first value in place, or null when absent; valid until the fields change.
  const std::string* FindPtr(std::string_view name) const;
  // How many fields have that name.
  std::size_t Count(std::string_view name) const;
  // Calls `f` with each value of a field of that name, in order, in place.
  template <class F>
  void ForEach(std::string_view name, F&& f) const {
    for (const auto& fd : fields_) {
      if (EqualFold(fd.name, name)) f(fd.value);
    }
  }
  void Reserve(std::size_t n) { fields_.reserve(n); }
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// Request arguments: name -> values in arrival order.
class Values {
 public:
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  std::optional<std::string> Find(std::string_view name) const;
  const std::vector<std::string>* All(std::string_view name) const;
  void Add(std::string name, std::string value);
  bool Has(std::string_view name) const;
  // Names in first-arrival order.
  const std::vector<std::string>& Names() const { return order_; }
  bool empty() const { return order_.empty(); }

  // Parses "a=1&b=x%20y"; '+' is a blank. Pairs that do not decode are
  // skipped and reported by the error (the rest is still kept). A text of
  // more than kMaxFormPairs pairs gives no arguments at all, and the error.
  static Result<Values> ParseQuery(std::string_view query);

 private:
  std::unordered_map<std::string, std::vector<std::string>> map_;
  std::vector<std::string> order_;
};

// The end-of-body error: the body ended before a read took any byte.
const error& ErrEOF();
// A body that exceeds the cap its reader set.
const error& ErrBodyTooLarge();

// A request body as a stream. Reads fail with the read time-out, a broken
// connection or malformed chunked framing; never with an exception.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to buf.size() bytes. At the end of the body: 0 bytes and ErrEOF().
  virtual Result<std::size_t> Read(std::span<std::byte> buf) = 0;
  // True once the end of the body has been reached.
  virtual bool AtEnd() const = 0;

  // Reads until `buf` is full or the body ends. The count is what was read;
  // err is ErrEOF() when the body was empty (and `buf` non-empty), or the
  // read error. A body that ends part-way is not an error.
  Result<std::size_t> ReadFull(std::span<std::byte> buf);
  // The same, handing each stretch of bytes to `onRead` as soon as it is
  // read, in order (a digest taken while they are still in cache).
  Result<std::size_t> ReadFull(std::span<std::byte> buf, const BlockSink& onRead);
  // Reads the whole body, at most `max` bytes; a longer body fails with
  // ErrBodyTooLarge() (what was read is dropped). An empty body gives "".
  Result<std::string> ReadAll(std::size_t max);
};

// A body held in memory (tests and internal callers).
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string s) : data_(std::move(s)) {}
  Result<std::size_t> Read(std::span<std::byte> buf) override;
  bool AtEnd() const override { return pos_ >= data_.size(); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Values kept for one request while it runs, by integer key. Cleared when
// the request ends (see Adapt). Guarded by its own lock, since work the
// handler hands on may read it.
class RequestStore {
 public:
  void Set(int key, std::any value);
  std::optional<std::any> Get(int key) const;
  // The value under `key` when it holds a T, else nullopt. Copies the T
  // alone, not the std::any around it (which would allocate).
  template <class T>
  std::optional<T> GetAs(int key) const {
    std::lock_guard<std::mutex> lk(mu_);
    const T* v = std::any_cast<T>(SlotLocked(key));
    return v ? std::optional<T>(*v) : std::nullopt;
  }
  // Set(), assigning in place when the slot holds a T already.
  template <class T>
  void SetAs(int key, T value) {
    std::lock_guard<std::mutex> lk(mu_);
    std::any* slot = SlotLocked(key);
    if (slot == nullptr) {
      values_.emplace_back(key, std::move(value));
    } else if (T* v = std::any_cast<T>(slot)) {
      *v = std::move(value);
    } else {
      *slot = std::move(value);
    }
  }
  void Clear();
  std::size_t Size() const;

 private:
  // The value under `key`, or null; mu_ held.
  std::any* SlotLocked(int key) {
    for (auto& kv : values_) {
      if (kv.first == key) return &kv.second;
    }
    return nullptr;
  }
  const std::any* SlotLocked(int key) const { return const_cast<RequestStore*>(this)->SlotLocked(key); }

  mutable std::mutex mu_;
  std::vector<std::pair<int, std::any>> values_;
};

// A form body is read, and so consumed, up to this size; a larger one
// yields no form arguments (the query's still count).
inline constexpr std::size_t kMaxFormBody = 10u << 20;
// The budget of argument decoding, far above what any route reads (the
// "timeout" and "access_token" arguments), so that arguments cost a request
// a small, fixed amount before its token is checked: a query or a form body
// of more pairs than this gives no arguments...
inline constexpr std::size_t kMaxFormPairs = 1000;
// ...and neither does a form body of more bytes than this (no more than the
// header limit lets a query carry). Only this much of a body is held.
inline constexpr std::size_t kMaxFormBytes = 1u << 20;
// Form text (and body text a handler holds) a request holds before its
// token is verified without taking from the server's budget of unverified
// memory: the small forms and bodies real clients send never meet a spent
// budget.
inline constexpr std::size_t kFormAllowance = 16u << 10;
// Cap on JSON request bodies.
inline constexpr std::size_t kMaxJSONBody = 64u << 20;

class Request {
 public:
  // `target` is the request target as sent ("/a/b?x=1" or an absolute URL).
  // A target that does not parse leaves Path() empty; the server refuses
  // such requests before a handler sees them.
  Request(std::string method, std::string target, Headers headers,
          std::unique_ptr<BodyReader> body = nullptr);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& Method() const { return method_; }
  // The target as received (path and query).
  const std::string& RequestURI() const { return target_; }
  // The decoded path ("/a b" for "/a%20b").
  const std::string& Path() const { return path_; }
  // The path as sent (still escaped).
  const std::string& RawPath() const { return raw_path_; }
  const std::string& RawQuery() const { return raw_query_; }
  // "HTTP/1.1" or "HTTP/1.0".
  const std::string& Proto() const { return proto_; }
  const Headers& Header() const { return headers_; }
  // The Host header (or the authority of an absolute target).
  const std::string& Host() const { return host_; }
  const std::string& RemoteAddr() const { return remote_addr_; }
  // Declared length; nullopt when unknown (chunked) ; 0 when no body.
  std::optional<std::uint64_t> ContentLength() const { return content_length_; }
  const std::vector<std::string>& TransferEncoding() const { return transfer_encoding_; }

  // Arguments of the URL query.
  const Values& Query() const { return query_; }
  // Form body arguments (POST, PUT, PATCH with a url-encoded or multipart
  // body; reading it consumes the body) followed by the query's. Built on
  // first use; a body that cannot be parsed, or goes over the budget
  // (kMaxFormPairs, kMaxFormBytes), counts as no form arguments.
  const Values& Form();
  // The first value of an argument from Form(), or "". Finds it in the form
  // body as read, without building Form().
  std::string FormValue(std::string_view name);

  // The path escaped, then "?" and the query when there is one.
  std::string URLText() const;
  // URLText() with the value of every "access_token" argument left out, for
  // logs.
  std::string LoggableURL() const;
  // RequestURI() with "access_token" values left out, for logs.
  std::string LoggableRequestURI() const;

  BodyReader& Body() { return *body_; }
  RequestStore& Store() { return store_; }

  // What the request holds before its token is verified (the form text, and
  // the header past the connection's allowance) is taken from this hold's
  // budget; the server sets it before any handler runs.
  // `bearer_ok`: the server found already that the header carries a token
  // that verifies.
  void SetUnverifiedHold(BudgetHold h, bool bearer_ok) {
    unverified_ = std::move(h);
    bearer_ok_ = bearer_ok;
  }
  // The request's token has been verified: what it holds no longer counts
  // against the budget.
  void MarkTokenVerified() { unverified_.Settle(); }
  // Bytes the request has taken from the budget now.
  std::size_t UnverifiedHeld() const { return unverified_.held(); }
  // The form body was refused because the budget was spent (and the header
  // carried no token that verifies): no arguments were read from it, and the
  // body was left part-read. Such a request must be answered busy, never as
  // one without a token.
  bool OverUnverifiedBudget() const { return over_budget_; }
  // Room in `out` for `need` bytes of a body's text that a handler holds (a
  // JSON body), grown as a string grows and taken from the budget past the
  // allowance while the token is not verified, until the request ends:
  // routes without a token hold their bodies so too. False when the budget
  // is spent and the header carries no token that verifies; the request
  // then reads as over the budget.
  bool GrowBodyText(std::string& out, std::size_t need);

  // Form() when the arguments have been read already (by Form() or
  // FormValue()), else null: reading them must not consume a body that a
  // handler still wants.
  const Values* ParsedForm() { return form_kind_ == FormKind::kUnread ? nullptr : &Form(); }

  // When the server gives up sending the answer (its write time-out from
  // the end of the header); nullopt without one. Work that runs on the
  // request's thread can stop in time to still answer.
  std::optional<std::chrono::steady_clock::time_point> AnswerDeadline() const { return answer_deadline_; }

  // Set by the server.
  void SetAnswerDeadline(std::optional<std::chrono::steady_clock::time_point> d) { answer_deadline_ = d; }
  void SetRemoteAddr(std::string a) { remote_addr_ = std::move(a); }
  void SetProto(std::string p) { proto_ = std::move(p); }
  void SetContentLength(std::optional<std::uint64_t> n) { content_length_ = n; }

 private:
  std::string method_, target_, path_, raw_path_, raw_query_;
  std::string proto_ = "HTTP/1.1";
  std::string host_, remote_addr_;
  Headers headers_;
  std::optional<std::uint64_t> content_length_;
  std::optional<std::chrono::steady_clock::time_point> answer_deadline_;
  std::vector<std::string> transfer_encoding_;
  // What the body holds of arguments, once read.
  enum class FormKind : unsigned char { kUnread, kNone, kURLEncoded, kMultipart };
  // Reads the body's arguments once (no-op afterwards): keeps the body when
  // it is a form within the budget, else notes that there are none.
  void ReadFormBody();
  bool ReadFormText(std::string& out);
  // Room for `need` bytes of form text in `out`, taken from the budget past
  // the allowance; false when the budget is spent and the request's header
  // does not carry a token that verifies.
  bool GrowForm(std::string& out, std::size_t need);
  // Takes what text of that capacity owes the budget, counted in `taken`.
  bool TakeRoom(std::size_t& taken, std::size_t capacity);
  // Reserves `capacity` in `out`, its room taken as above first.
  bool Reserve(std::string& out, std::size_t capacity, std::size_t& taken);
  // Empties `out` and gives back what the form text took.
  void DropForm(std::string& out);

  Values query_;
  FormKind form_kind_ = FormKind::kUnread;
  std::string form_body_;      // the form as read, until Form() is built
  std::string form_boundary_;  // of a multipart form
  std::optional<Values> form_;
  std::unique_ptr<BodyReader> body_;
  RequestStore store_;
  BudgetHold unverified_;
  std::size_t form_taken_ = 0;  // of unverified_, for the form text
  std::size_t body_taken_ = 0;  // of unverified_, for a body held by a handler
  bool over_budget_ = false;
  bool bearer_ok_ = false;  // the header's token verified on a spent budget
};

// Escapes a decoded path for a URL (and a Location header): every byte but
// unreserved characters, sub-delimiters, ':', '@' and '/' becomes %XX.
std::string EscapePath(std::string_view path);
// A query text with the value of each `name` argument left out
// ("a=1&access_token=&b=2"), byte for byte otherwise.
std::string RedactQuery(std::string_view query, std::string_view name);

// The response side. Header() may be changed until the status is written;
// the status goes out with the first body bytes or at the end of the
// handler. A body whose Content-Length the handler set goes out straight
// from the caller's bytes; a short body without one is sent with its
// length; a longer one is sent chunked.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sets the status (once; later calls are ignored). Writing without a
  // status sends 200.
  virtual void WriteHeader(int status) = 0;
  // Sends body bytes; the count sent and the error (write time-out, peer
  // gone, more than the declared Content-Length, a status without a body).
  virtual Result<std::size_t> Write(std::span<const std::byte> data) = 0;
  // True once a status has been set or a body byte written: an error answer
  // can no longer be given then.
  virtual bool Started() const = 0;
  // Ends the exchange without a proper answer: nothing more is sent and the
  // connection is closed after the handler, so a client never takes a cut
  // body for a whole one.
  virtual void Abort() = 0;

  Result<std::size_t> Write(std::string_view s) {
    return Write(std::as_bytes(std::span<const char>(s.data(), s.size())));
  }
  // Sets Content-Length to data.size() (unless set already) and writes it.
  Result<std::size_t> WriteBody(std::span<const std::byte> data);
};

// An HTTP handler.
using Handler = std::function<void(ResponseWriter&, Request&)>;

// The standard reason phrase ("Unauthorized" for 401), or "".
std::string_view StatusText(int status);

}  // namespace tef::rest
