/*
 * Turns what a client sent into path, host and arguments, and supplies the parts of the exchange
 * that need no socket. The Request constructor splits the target and parses the query at once,
 * while a form body is read only on the first call for arguments and kept as raw text. FormValue()
 * scans that text for one name; Form() decodes it into a merged set and releases it, after which
 * both answer from the set. Buffers for body text are charged to the budget of unverified requests
 * as they grow. The url-encoded and multipart scanners hand out views into the text, which must
 * outlive them.
 */
#include "rest/rest/http.h"

#include <algorithm>
#include <cstring>

#include "rest/rest/strutil.h"

namespace tef::rest {

// ---- Headers

std::string Headers::Get(std::string_view name) const {
  const std::string* v = FindPtr(name);
  return v ? *v : std::string();
}

std::optional<std::string> Headers::Find(std::string_view name) const {
  const std::string* v = FindPtr(name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// A linear scan that Get(), Find() and Has() share: the earliest field wins when a header is
// repeated.
const std::string* Headers::FindPtr(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return &f.value;
  }
  return nullptr;
}

std::size_t Headers::Count(std::string_view name) const {
  std::size_t n = 0;
  ForEach(name, [&](const std::string&) { ++n; });
  return n;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  ForEach(name, [&](const std::string& v) { out.push_back(v); });
  return out;
}

bool Headers::Has(std::string_view name) const { return FindPtr(name) != nullptr; }

// Del() runs before the new text is copied, so neither argument may view a field that this call
// removes. The field goes to the end of the order, not to its old place.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

// ---- Values

std::string Values::Get(std::string_view name) const {
  auto v = All(name);
  return v && !v->empty() ? v->front() : std::string();
}

std::optional<std::string> Values::Find(std::string_view name) const {
  auto v = All(name);
  if (v && !v->empty()) return v->front();
  return std::nullopt;
}

const std::vector<std::string>* Values::All(std::string_view name) const {
  auto it = map_.find(std::string(name));
  return it == map_.end() ? nullptr : &it->second;
}

// try_emplace copies the name into the map, which leaves `name` intact for order_. A repeated name
// only extends its list, so order_ holds each name once and a listed name has at least one value.
void Values::Add(std::string name, std::string value) {
  auto [it, inserted] = map_.try_emplace(name);
  if (inserted) order_.push_back(std::move(name));
  it->second.push_back(std::move(value));
}

bool Values::Has(std::string_view name) const { return All(name) != nullptr; }

namespace {

// How many pairs a url-encoded text names (its non-empty pieces), counted
// without decoding anything.
std::size_t CountPairs(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    // An '&' at the very front marks an empty piece: "a=1&&b=2" counts 2, and a trailing '&' adds
    // nothing.
    std::size_t amp = text.find('&');
    if (amp != 0) ++n;
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return n;
}

// Calls f(pair, key, value) with the raw text of each pair of a url-encoded
// text, in order, until f returns false. Empty pieces are no pairs.
template <class F>
void ForEachRawPair(std::string_view text, F&& f) {
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    // The first '=' splits the pair: "a=b=c" is key "a" with value "b=c". A piece without '=' is a
    // key with an empty value.
    std::size_t eq = pair.find('=');
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!f(pair, pair.substr(0, eq), v)) return;
  }
}

// True when `raw` percent-decodes (with '+' a blank) to exactly `want`;
// false for a broken escape. Compares as it decodes, building nothing.
bool UnescapesTo(std::string_view raw, std::string_view want) {
  // `i` walks the raw text and `j` the decoded bytes, so one escape moves `i` by three and `j` by
  // one: "%61b" matches "ab" with j ending at 2.
  std::size_t j = 0;
  for (std::size_t i = 0; i < raw.size(); ++i, ++j) {
    char c = raw[i];
    if (c == '%') {
      // Both hex digits must lie inside the text: for "%4" i + 2 is 2, the size, so the escape is
      // broken.
      if (i + 2 >= raw.size()) return false;
      int hi = HexVal(raw[i + 1]);
      int lo = HexVal(raw[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    if (j >= want.size() || want[j] != c) return false;
  }
  // Rejects a raw name that decodes to a mere beginning of `want`.
  return j == want.size();
}

// The value of the first pair named `name` that decodes, as ParseQuery
// would give it first, without building the others.
std::optional<std::string> FirstValue(std::string_view text, std::string_view name) {
  std::optional<std::string> out;
  ForEachRawPair(text, [&](std::string_view pair, std::string_view k, std::string_view v) {
    // Skips the pairs that AddPairs() would skip, so FormValue() and Form() agree on which value
    // comes first.
    if (pair.find(';') != std::string_view::npos || !UnescapesTo(k, name)) return true;
    out = Unescape(v, true);
    // A value that does not decode leaves `out` empty and the search goes on: "a=%zz&a=2" gives
    // "2" for "a".
    return !out.has_value();
  });
  return out;
}

// Adds the pairs of a url-encoded text to `out`; the first fault, if any.
error AddPairs(std::string_view text, Values& out) {
  error first;
  ForEachRawPair(text, [&](std::string_view pair, std::string_view k, std::string_view v) {
    // Tested on the raw text, so an escaped %3B is still allowed in a value. The whole pair is
    // dropped: "a=1;b=2&c=3" keeps only "c".
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Errorf("invalid semicolon separator in query");
      return true;
    }
    auto key = Unescape(k, true);
    auto val = Unescape(v, true);
    // Key and value must both decode, or neither is kept. Only the first fault is reported, but
    // the later pairs are still added.
    if (!key || !val) {
      if (!first) first = Errorf("invalid URL escape in query");
      return true;
    }
    out.Add(std::move(*key), std::move(*val));
    return true;
  });
  return first;
}

}  // namespace

Result<Values> Values::ParseQuery(std::string_view query) {
  Values out;
  // Counting allocates nothing, so a query of 1001 pairs is turned away before any of them is
  // decoded or stored.
  if (CountPairs(query) > kMaxFormPairs) return {std::move(out), Errorf("too many arguments in query")};
  error first = AddPairs(query, out);
  return {std::move(out), first};
}

// ---- Bodies

const error& ErrEOF() {
  // One shared object made on first use. The read loops compare a reader's error with it to tell
  // the end of the body from a failure.
  static const error e = Errorf("EOF");
  return e;
}

const error& ErrBodyTooLarge() {
  static const error e = Errorf("http: request body too large");
  return e;
}

Result<std::size_t> BodyReader::ReadFull(std::span<std::byte> buf) {
  static const BlockSink kNone;
  return ReadFull(buf, kNone);
}

Result<std::size_t> BodyReader::ReadFull(std::span<std::byte> buf, const BlockSink& onRead) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = Read(buf.subspan(got));
    // Handed on before the error is looked at, since a read may bring bytes and an error together.
    if (onRead && r.value > 0) onRead(buf.subspan(got, r.value));
    got += r.value;
    if (r.err) {
      // An end after some bytes counts as success: a 4-byte body read into 10 bytes gives 4 and no
      // error, and the caller must check the count. An empty `buf` never gets here and gives 0
      // without touching the body.
      if (r.err == ErrEOF()) return {got, got == 0 ? ErrEOF() : nullptr};
      return {got, r.err};
    }
  }
  return {got, nullptr};
}

Result<std::string> BodyReader::ReadAll(std::size_t max) {
  std::string out;
  // Spares a request without a body the first buffer.
  if (AtEnd()) return {std::move(out), nullptr};
  // Small first: each step is zero-filled before the read overwrites it,
  // and most bodies read whole are a few hundred bytes.
  std::size_t step = 4 * 1024;
  while (true) {
    // At most max + 1 bytes are held. With max 100 the first read asks for 101: a body of exactly
    // 100 leaves room for one more byte, meets the end and passes, while a longer one fills all
    // 101 and is refused.
    if (out.size() > max) return {{}, ErrBodyTooLarge()};
    std::size_t old = out.size();
    // One byte past the cap tells a body of exactly `max` from a longer one.
    std::size_t want = std::min(step, max + 1 - old);
    out.resize(old + want);
    auto r = Read(std::as_writable_bytes(std::span<char>(out.data() + old, want)));
    // Cuts off the zero-filled tail that the read did not reach. This comes before the error check
    // so that bytes arriving with the end of the body are kept.
    out.resize(old + r.value);
    if (r.err) {
      if (r.err == ErrEOF()) break;
      return {{}, r.err};
    }
    // 4 KiB, 8 KiB and so on up to 4 MiB, so a large body needs few rounds while the zero-filling
    // of one round stays bounded.
    step = std::min<std::size_t>(step * 2, 4u << 20);
  }
  // Needed besides the check in the loop: the read that reports the end may also have brought the
  // byte past the cap.
  if (out.size() > max) return {{}, ErrBodyTooLarge()};
  return {std::move(out), nullptr};
}

Result<std::size_t> StringBody::Read(std::span<std::byte> buf) {
  // Comes first, so an empty string reports the end on its first read, and an exhausted one does
  // so however often it is asked.
  if (pos_ >= data_.size()) return {0, ErrEOF()};
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, nullptr};
}

// ---- RequestStore

void RequestStore::Set(int key, std::any value) {
  std::lock_guard<std::mutex> lk(mu_);
  // Replacing a value destroys the old one while mu_ is held, so its destructor must not call back
  // into this store: the mutex is not recursive.
  if (std::any* slot = SlotLocked(key)) {
    *slot = std::move(value);
  } else {
    values_.emplace_back(key, std::move(value));
  }
}

// Hands out a copy made under the lock, so the result stays good when another thread sets or
// clears the slot.
std::optional<std::any> RequestStore::Get(int key) const {
  std::lock_guard<std::mutex> lk(mu_);
  const std::any* slot = SlotLocked(key);
  return slot ? std::optional<std::any>(*slot) : std::nullopt;
}

void RequestStore::Clear() {
  // Takes the values over under the lock and lets them go after it, so a destructor that reaches
  // for this store finds mu_ free.
  std::vector<std::pair<int, std::any>> old;
  {
    std::lock_guard<std::mutex> lk(mu_);
    old.swap(values_);
  }
  // Values are destroyed outside the lock.
}

std::size_t RequestStore::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return values_.size();
}

// ---- Request

Request::Request(std::string method, std::string target, Headers headers,
                 std::unique_ptr<BodyReader> body)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)),
      body_(body ? std::move(body) : std::make_unique<StringBody>(std::string())) {
  // Views the member, not the parameter, which has been moved from. Later steps only narrow this
  // view.
  std::string_view t = target_;
  std::string_view authority;
  if (t.size() > 7 && (EqualFold(t.substr(0, 7), "http://") ||
                       (t.size() > 8 && EqualFold(t.substr(0, 8), "https://")))) {
    std::size_t start = t.find("://") + 3;
    std::size_t slash = t.find_first_of("/?", start);
    authority = t.substr(start, slash == std::string_view::npos ? t.npos : slash - start);
    t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
  }
  std::size_t q = t.find('?');
  raw_path_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) raw_query_ = std::string(t.substr(q + 1));
  if (!authority.empty() || !raw_path_.empty()) {
    if (auto p = Unescape(raw_path_, false)) path_ = std::move(*p);
  }
  if (path_.empty() && !authority.empty()) path_ = "/";
  // The authority of an absolute target takes precedence over the Host header, as HTTP requires.
  if (!authority.empty()) {
    host_ = std::string(authority);
  } else if (const std::string* h = headers_.FindPtr("Host")) {
    host_ = *h;
  }
  // The error is dropped on purpose of the lookup: a query with a bad pair still gives its other
  // arguments, and one over the pair limit gives none.
  query_ = Values::ParseQuery(raw_query_).value;

  bool chunked = false;
  headers_.ForEach("Transfer-Encoding", [&](const std::string& v) {
    for (auto& tok : SplitList(v)) {
      if (EqualFold(tok, "chunked")) chunked = true;
      transfer_encoding_.push_back(std::move(tok));
    }
  });
  // HTTP gives Transfer-Encoding precedence, so a chunked body has no declared length even when a
  // Content-Length came with it. "chunked" is found in any element of a comma list and in repeated
  // headers.
  if (chunked) {
    content_length_ = std::nullopt;
  } else if (const std::string* cl = headers_.FindPtr("Content-Length")) {
    content_length_ = ParseUint(Trim(*cl));
  } else {
    content_length_ = 0;
  }
}

namespace {

// A header value of the form "type; name=value", used for both Content-Type and
// Content-Disposition. Repeated parameters are kept in order; Param() returns the first and
// expects its name in lower case.
struct MediaType {
  std::string type;  // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names lower case
  std::string Param(std::string_view n) const {
    for (const auto& p : params) {
      if (p.first == n) return p.second;
    }
    return {};
  }
};

MediaType ParseMediaType(std::string_view v) {
  MediaType mt;
  std::size_t semi = v.find(';');
  mt.type = ToLower(Trim(v.substr(0, semi)));
  while (semi != std::string_view::npos) {
    // `semi` is an index into the current `v`, so it is found anew each time `v` has been cut. A
    // value such as "multipart/form-data; boundary=B" takes one round and ends with `semi` at
    // npos.
    v = v.substr(semi + 1);
    std::size_t eq = v.find('=');
    if (eq == std::string_view::npos) break;
    std::string name = ToLower(Trim(v.substr(0, eq)));
    v = v.substr(eq + 1);
    std::size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::string value;
    // Inside quotes a ';' belongs to the value: boundary="a;b" gives a;b, where an unquoted one
    // would end at a.
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        // A backslash takes the next character literally, so an escaped quote does not end the
        // value.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i++]);
      }
      // Steps over the closing quote; a value whose quote never closes has taken the rest of the
      // text.
      if (i < v.size()) ++i;
      semi = v.find(';', i);
    } else {
      semi = v.find(';', i);
      value = std::string(Trim(v.substr(i, semi == std::string_view::npos ? v.npos : semi - i)));
    }
    mt.params.emplace_back(std::move(name), std::move(value));
  }
  return mt;
}

// Calls f(name, value) with each form field (not file) of a multipart
// body, in order, until f returns false; false when the body is not one
// (fields already given to f count for nothing then).
template <class F>
bool WalkMultipart(std::string_view body, std::string_view boundary, F&& f) {
  if (boundary.empty()) return false;
  const std::string delim = "--" + std::string(boundary);
  // The line break before a delimiter belongs to the delimiter, not to the content. A field sent
  // as "1", a line break and the next delimiter therefore has the value "1".
  const std::string next = "\r\n" + delim;
  std::size_t pos;
  if (body.substr(0, delim.size()) == delim) {
    pos = 0;
  } else {
    // The body opens with other text, which is skipped up to the first delimiter that starts a
    // line. Adding 2 steps over the line break.
    pos = body.find(next);
    if (pos == std::string_view::npos) return false;
    pos += 2;
  }
  while (true) {
    // At the top of each round `pos` stands on the dashes of a delimiter, both on entry and after
    // a part.
    pos += delim.size();
    // Two dashes after the delimiter close the body; whatever follows them is ignored.
    if (body.substr(pos, 2) == "--") return true;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    std::size_t hdr_end;
    // A part without header lines has its blank line right here. Both branches leave hdr_end on
    // the start of that blank line, so the content begins 2 bytes later in either case.
    if (body.substr(pos, 2) == "\r\n") {
      hdr_end = pos;
    } else {
      hdr_end = body.find("\r\n\r\n", pos);
      if (hdr_end == std::string_view::npos) return false;
      hdr_end += 2;
    }
    std::string_view hdrs = body.substr(pos, hdr_end - pos);
    std::size_t content_start = hdr_end + 2;
    std::size_t content_end = body.find(next, content_start);
    // Without a further delimiter the part was cut short, and the whole body is refused rather
    // than the part taken as complete.
    if (content_end == std::string_view::npos) return false;
    std::string name;
    bool is_file = false;
    while (!hdrs.empty()) {
      std::size_t eol = hdrs.find("\r\n");
      std::string_view line = hdrs.substr(0, eol);
      hdrs = eol == std::string_view::npos ? std::string_view() : hdrs.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (!EqualFold(Trim(line.substr(0, colon)), "Content-Disposition")) continue;
      MediaType cd = ParseMediaType(line.substr(colon + 1));
      if (cd.type != "form-data") continue;
      for (const auto& p : cd.params) {
        if (p.first == "name") name = p.second;
        // The presence of the parameter makes the part a file, even with an empty file name.
        if (p.first == "filename") is_file = true;
      }
    }
    if (!name.empty() && !is_file) {
      // Stopping at the caller's wish is not a fault of the body, hence true. Callers that stop
      // early must remember why themselves.
      if (!f(std::string_view(name), body.substr(content_start, content_end - content_start))) return true;
    }
    pos = content_end + 2;
  }
}

}  // namespace

bool Request::TakeRoom(std::size_t& taken, std::size_t capacity) {
  // Only room past the allowance of 16 KiB is owed, and only what `taken` does not cover yet is
  // asked for. A capacity of 40 KiB owes 24 KiB; with 8 KiB taken before, the budget is asked for
  // 16 KiB more.
  const std::size_t due = capacity > kFormAllowance ? capacity - kFormAllowance : 0;
  if (due <= taken) return true;
  if (unverified_.Take(due - taken)) {
    taken = due;
    return true;
  }
  // A spent budget holds back only requests that cannot show a token: the
  // HMAC is computed here for those that meet it, not on the usual path.
  if (!bearer_ok_ && unverified_.budget() != nullptr) {
    const std::string* auth = headers_.FindPtr("Authorization");
    bearer_ok_ = auth != nullptr && unverified_.budget()->BearerVerifies(*auth);
  }
  // The text may grow without being charged. `taken` stays as it was, so giving it back later
  // returns no more than was really taken.
  if (bearer_ok_) return true;
  // Stays set for the rest of the request, so the answer can be busy even though the form reads as
  // empty.
  over_budget_ = true;
  return false;
}

bool Request::GrowForm(std::string& out, std::size_t need) {
  if (need <= out.capacity()) return true;
  // Doubling, but never past what the body can still bring: the budget is
  // taken for room the bytes need, not for a length the client claims.
  const std::size_t most =
      content_length_ ? static_cast<std::size_t>(std::min<std::uint64_t>(*content_length_, kMaxFormBytes))
                      : kMaxFormBytes;
  // The first step is up to 16 KiB, which the allowance covers. With a declared length of 100000
  // and full 16 KiB pieces the capacities asked for are 16384, 32768, 65536 and then 100000
  // instead of 131072. `need` still wins when more is required.
  return Reserve(out, std::max({need, std::min(2 * out.capacity(), most), std::min(most, kFormAllowance)}),
                 form_taken_);
}

bool Request::GrowBodyText(std::string& out, std::size_t need) {
  if (need <= out.capacity()) return true;
  // Counted apart from the form text, so dropping a form does not give back what a handler's body
  // took.
  return Reserve(out, std::max(need, 2 * out.capacity()), body_taken_);
}

bool Request::Reserve(std::string& out, std::size_t capacity, std::size_t& taken) {
  // Taken before the memory is reserved, so a refused request does not allocate it first.
  if (!TakeRoom(taken, capacity)) return false;
  out.reserve(capacity);
  // The library may round the room up.
  return TakeRoom(taken, out.capacity());
}

void Request::DropForm(std::string& out) {
  // Swapping releases the memory; clear() would usually keep the capacity, and the budget would be
  // given back for room still held.
  std::string().swap(out);
  unverified_.Give(form_taken_);
  form_taken_ = 0;
}

// Reads a form body as a handler after us expects it read: all of it, up to
// kMaxFormBody (one byte more tells a longer body), but holds no more than
// kMaxFormBytes of it. True when the whole body is in `out`. Over the
// budget it stops at once, leaving the body part-read.
bool Request::ReadFormText(std::string& out) {
  BodyReader& body = *body_;
  if (body.AtEnd()) return true;
  // Bytes land here first, so `out` grows only for bytes that have arrived.
  char piece[16 * 1024];
  std::size_t total = 0;
  bool held = true;
  while (total <= kMaxFormBody) {
    std::size_t want = std::min(sizeof piece, kMaxFormBody + 1 - total);
    auto r = body.Read(std::as_writable_bytes(std::span<char>(piece, want)));
    total += r.value;
    // Too long to hold, but still read on so that the body is consumed. A 3 MiB form is read to
    // its end, keeps nothing and yields false.
    if (held && out.size() + r.value > kMaxFormBytes) {
      held = false;
      DropForm(out);
    }
    if (held && r.value > 0) {
      if (!GrowForm(out, out.size() + r.value)) {
        DropForm(out);
        return false;
      }
      out.append(piece, r.value);
    }
    // A broken read is refused as well, so a form cut off by a time-out does not pass for a
    // complete one.
    if (r.err) return held && r.err == ErrEOF() && total <= kMaxFormBody;
  }
  return false;
}

void Request::ReadFormBody() {
  if (form_kind_ != FormKind::kUnread) return;
  // Set before the first early return, so a refused or unsuitable body is final: the stream cannot
  // be read a second time.
  form_kind_ = FormKind::kNone;
  if (method_ != "POST" && method_ != "PUT" && method_ != "PATCH") return;
  const std::string* ct_field = headers_.FindPtr("Content-Type");
  std::string_view ct = ct_field ? std::string_view(*ct_field) : std::string_view();
  // The type alone decides whether the body holds arguments at all; the
  // rest is parsed only when it does.
  std::string_view type = Trim(ct.substr(0, ct.find(';')));
  FormKind kind;
  if (EqualFold(type, "application/x-www-form-urlencoded")) {
    kind = FormKind::kURLEncoded;
  } else if (EqualFold(type, "multipart/form-data")) {
    kind = FormKind::kMultipart;
    form_boundary_ = ParseMediaType(ct).Param("boundary");
  } else {
    return;
  }
  std::string text;
  if (!ReadFormText(text)) {
    DropForm(text);
    return;
  }
  // Over the pair budget the body gives nothing, as when it does not parse.
  bool ok;
  if (kind == FormKind::kURLEncoded) {
    ok = CountPairs(text) <= kMaxFormPairs;
  } else {
    std::size_t fields = 0;
    // Walks the whole body once without storing fields, so one that breaks off after some good
    // fields gives none. Stopping at field 1001 makes the walk return true, hence the second test
    // of the count.
    ok = WalkMultipart(text, form_boundary_, [&](std::string_view, std::string_view) {
      return ++fields <= kMaxFormPairs;
    }) && fields <= kMaxFormPairs;
  }
  if (!ok) {
    DropForm(text);
    return;
  }
  form_body_ = std::move(text);
  form_kind_ = kind;
}

const Values& Request::Form() {
  // Built once and not replaced afterwards, so the returned reference lasts as long as the
  // request.
  if (form_) return *form_;
  ReadFormBody();
  // Body arguments come before the query's, but multipart ones after.
  Values merged;
  auto add_query = [&] {
    for (const auto& n : query_.Names())
      for (const auto& v : *query_.All(n)) merged.Add(n, v);
  };
  if (form_kind_ == FormKind::kMultipart) {
    add_query();
    // The result needs no check, since ReadFormBody() keeps only text that this walk has accepted
    // in full.
    WalkMultipart(form_body_, form_boundary_, [&](std::string_view n, std::string_view v) {
      merged.Add(std::string(n), std::string(v));
      return true;
    });
  } else {
    if (form_kind_ == FormKind::kURLEncoded) AddPairs(form_body_, merged);
    add_query();
  }
  // The values hold what the body did.
  std::string().swap(form_body_);
  form_ = std::move(merged);
  return *form_;
}

std::string Request::FormValue(std::string_view name) {
  // Form() releases the raw text, so once it has run the built set is the only source.
  if (form_) return form_->Get(name);
  ReadFormBody();
  if (form_kind_ == FormKind::kMultipart) {
    // Keeps the precedence of Form(). With "a=2" in the query and "a" sent as 1 in the body, a
    // multipart form gives "2" and a url-encoded one "1".
    if (const auto* q = query_.All(name); q && !q->empty()) return q->front();
    std::string out;
    WalkMultipart(form_body_, form_boundary_, [&](std::string_view n, std::string_view v) {
      if (n != name) return true;
      out = std::string(v);
      return false;
    });
    return out;
  }
  if (form_kind_ == FormKind::kURLEncoded) {
    // A name present with an empty value ends the search here with "", and the query is not
    // consulted.
    if (auto v = FirstValue(form_body_, name)) return std::move(*v);
  }
  return query_.Get(name);
}

namespace {

// '/' passes, so a path keeps its segments, while '?', '#' and '%' are escaped because they would
// change how the URL is read.
bool ShouldEscapeInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return false;
    default:
      return true;
  }
}

// The raw path as sent is kept when it is a proper escaped form.
bool ValidEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      // These pass as sent, including some that EscapePath() would escape, such as '(' and '!'.
      // '%' passes unchecked, so callers also compare the decoded text with path_.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscapeInPath(c)) return false;
    }
  }
  return true;
}

}  // namespace

std::string EscapePath(std::string_view path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (ShouldEscapeInPath(c)) {
      out.push_back('%');
      // The high four bits, then the low four: a blank, 0x20, becomes %20. The unsigned type keeps
      // bytes above 0x7F from giving a negative index.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string RedactQuery(std::string_view query, std::string_view name) {
  std::string out;
  out.reserve(query.size());
  bool first = true;
  while (true) {
    // Pieces are cut at '&' alone and empty ones are copied too, so the separators come out just
    // as they went in.
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    std::size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // Decoded for the comparison only: "access%5Ftoken=x" is recognised as "access_token" and
    // comes out as "access%5Ftoken=". A key without '=' gains one.
    auto key = Unescape(k, true);
    // A key that does not decode is compared as sent, so a token never
    // slips through under a broken escape next to it.
    bool hit = key ? *key == name : EqualFold(k, name);
    if (hit) {
      out.append(k);
      out.push_back('=');
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

std::string Request::URLText() const {
  std::string out = ValidEncodedPath(raw_path_) && Unescape(raw_path_, false) == path_
                        ? raw_path_
                        : EscapePath(path_);
  if (!raw_query_.empty()) out += "?" + raw_query_;
  return out;
}

std::string Request::LoggableURL() const {
  // The same choice of path as in URLText(), so a logged URL differs from it only in the query.
  std::string out = ValidEncodedPath(raw_path_) && Unescape(raw_path_, false) == path_
                        ? raw_path_
                        : EscapePath(path_);
  if (!raw_query_.empty()) out += "?" + RedactQuery(raw_query_, "access_token");
  return out;
}

std::string Request::LoggableRequestURI() const {
  std::size_t q = target_.find('?');
  if (q == std::string::npos) return target_;
  // Works on the target as received, so an absolute one keeps its scheme and authority. The '?' is
  // copied with the first part.
  return target_.substr(0, q + 1) + RedactQuery(std::string_view(target_).substr(q + 1), "access_token");
}

// ---- ResponseWriter

Result<std::size_t> ResponseWriter::WriteBody(std::span<const std::byte> data) {
  // The length must be in place before Write(), which may send the header. A length set by the
  // handler is kept, since it may cover more than this one piece.
  if (!Started() && !Header().Has("Content-Length")) {
    Header().Set("Content-Length", std::to_string(data.size()));
  }
  return Write(data);
}

// The views point to string literals and stay valid for the whole run. A number without an entry,
// such as 306, gives "", so callers must cope with an empty phrase.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace tef::rest
