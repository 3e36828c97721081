/*
 * Runs the bucket calls, listings and deletes of an S3 store, and defines the helpers that give a
 * request its deadline, timing line and escaped XML. The plain forms pass kStandardDeadline to
 * their WithTimeOut forms. Those fill a Request and send it through Call, which leaves the answer
 * in the same Request. Listings are then parsed from its body with pugixml, and text that cannot
 * be read becomes a serialization error although the call itself succeeded.
 */
#include <pugixml.hpp>

#include <set>

#include "dataservice/s3mapper/digest.h"
#include "dataservice/s3mapper/internal.h"
#include "dataservice/s3mapper/s3mapper.h"
#include "foundation/pool/durtext.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"

namespace tef::s3mapper {

namespace detail {

// A zero or negative duration gives a deadline that has already come, not an unlimited call.
Clock::time_point DeadlineIn(Duration d) {
  auto now = Clock::now();
  if (d <= Duration::zero()) return now;
  // Far enough for any caller, and clear of overflow.
  constexpr Duration kMax = std::chrono::hours(24 * 365);
  // The cap is applied before the addition: Duration::max() becomes 8760 hours, where adding it to
  // now as it stands would overflow the clock.
  return now + std::chrono::duration_cast<Clock::duration>(d < kMax ? d : kMax);
}

// The clock is read when the option is applied to a request, not when it is built. The handler
// keeps its own copies of the name and start time, so it does not depend on the option still
// existing when the request completes.
Option TimingOption(std::string member, std::string md5) {
  return [member = std::move(member), md5 = std::move(md5)](Request& r) {
    const auto start = Clock::now();
    if (!md5.empty()) r.SetHeader("Content-MD5", md5);
    r.Handlers.Complete.PushBack([member, start](Request& req) {
      // The line's texts are made only when the level writes it.
      if (!clog::Enabled(clog::Level::Debug)) return;
      // The member name becomes part of the format itself, so it must contain no percent sign.
      const std::string fmt = member + " request %s took %s to complete";
      Log().Debugf(fmt, req.RequestID, pool::DurationText(Clock::now() - start));
    });
  };
}

bool IsCanceled(const tef::error& e) { return ErrCode(e) == kRequestCanceled; }

// Works character by character in one pass, so the ampersands it writes are not escaped again.
// Line breaks and tabs become character references because XML parsers normalise raw ones: a key
// with a carriage return would be read with a line feed, and a batch delete would name another
// key.
std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#xD;"; break;
      case '\n': out += "&#xA;"; break;
      case '\t': out += "&#x9;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace detail

namespace {

using detail::Log;

constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// One call of the family: its own deadline, the timing line, and the error
// line when the deadline cut it short.
tef::error Call(S3Client& c, Duration d, Request& req, const std::string& member, std::string_view canceledLine) {
  const auto deadline = detail::DeadlineIn(d);
  const Option opts[] = {detail::TimingOption(member)};
  tef::error err = c.Send(req, deadline, opts);
  // Other errors are returned without a log line. The line passed in must have one placeholder,
  // for the error.
  if (err && detail::IsCanceled(err)) Log(err).Errorf(canceledLine, err);
  return err;
}

// Gives unreadable answers the serialization code, so callers can tell them from a refusal by the
// store through ErrCode.
tef::error DecodeError(std::string_view what) {
  return NewS3Error(std::string(kSerializationError), "failed to decode REST XML response: " + std::string(what));
}

// An empty body means no buckets and is no error. A document with another root is refused, while a
// missing Buckets element yields an empty list, since pugixml iterates an absent node as having no
// children.
tef::Result<std::vector<std::string>> ParseBucketNames(const std::string& body) {
  std::vector<std::string> names;
  if (body.empty()) return {std::move(names), nullptr};
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return {{}, DecodeError("ListBuckets")};
  pugi::xml_node root = doc.child("ListAllMyBucketsResult");
  if (!root) return {{}, DecodeError("ListBuckets")};
  for (pugi::xml_node b : root.child("Buckets").children("Bucket")) names.emplace_back(b.child_value("Name"));
  return {std::move(names), nullptr};
}

}  // namespace

tef::Result<bool> S3Session::Ping() { return PingWithTimeOut(kStandardDeadline); }

tef::Result<bool> S3Session::PingWithTimeOut(Duration deadline) {
  Request req;
  req.Operation = "ListBuckets";
  // The body is not parsed, so an answer that ListBuckets would reject as unreadable still counts
  // as reachable.
  tef::error err = Call(*S3, deadline, req, "Ping", "Ping request's context canceled, %v");
  if (err) return {false, err};
  return {true, nullptr};
}

tef::Result<std::vector<std::string>> S3Session::ListBuckets() { return ListBucketsWithTimeOut(kStandardDeadline); }

tef::Result<std::vector<std::string>> S3Session::ListBucketsWithTimeOut(Duration deadline) {
  Request req;
  req.Operation = "ListBuckets";
  tef::error err = Call(*S3, deadline, req, "ListBuckets", "ListBuckets request's context canceled, %v");
  if (err) return {{}, err};
  return ParseBucketNames(req.Resp.Body);
}

tef::error S3Session::CreateBucket(std::string_view bucket, std::string_view region) {
  return CreateBucketWithTimeOut(kStandardDeadline, bucket, region);
}

tef::error S3Session::CreateBucketWithTimeOut(Duration deadline, std::string_view bucket, std::string_view region) {
  // Sent also for an empty region, with an empty LocationConstraint.
  const std::string body = "<CreateBucketConfiguration xmlns=\"" + std::string(kS3Namespace) +
                           "\"><LocationConstraint>" + detail::XmlEscape(region) +
                           "</LocationConstraint></CreateBucketConfiguration>";
  Request req;
  req.Operation = "CreateBucket";
  req.Method = "PUT";
  req.Bucket = std::string(bucket);
  req.NeedBucket = true;
  req.Body = body;
  req.SetHeader("Content-Type", "application/xml");
  // The log lines carry the name CreateBuckets, while the request's operation is CreateBucket. The
  // body string must live until this call returns.
  return Call(*S3, deadline, req, "CreateBuckets", "CreateBuckets request's context canceled, %v");
}

tef::error S3Session::DeleteBuckets(std::string_view bucket) { return DeleteBucketsWithTimeOut(kStandardDeadline, bucket); }

// Deletes one bucket despite the plural, and does not empty it first.
tef::error S3Session::DeleteBucketsWithTimeOut(Duration deadline, std::string_view bucket) {
  Request req;
  req.Operation = "DeleteBucket";
  req.Method = "DELETE";
  req.Bucket = std::string(bucket);
  req.NeedBucket = true;
  return Call(*S3, deadline, req, "DeleteBuckets", "DeleteBuckets request's context canceled, %v");
}

tef::Result<std::vector<ObjectInfo>> S3Connecter::ListObjects(std::string_view bucket) {
  return ListObjectsWithTimeOut(kStandardDeadline, bucket);
}

namespace {

// One page of a bucket listing.
struct ListPage {
  std::vector<ObjectInfo> objects;
  bool truncated = false;
  std::string nextMarker;  // empty: continue after the last key
};

// One listing call: from the first key after `marker` (empty: the start), at
// most `maxKeys` keys (0: the store's own page size).
tef::Result<ListPage> ListPageWithTimeOut(S3Client& s3, Duration deadline, std::string_view bucket,
                                          const std::string& marker, int maxKeys) {
  Request req;
  req.Operation = "ListObjects";
  req.Bucket = std::string(bucket);
  req.NeedBucket = true;
  if (!marker.empty()) req.Query.emplace_back("marker", marker);
  if (maxKeys > 0) req.Query.emplace_back("max-keys", std::to_string(maxKeys));
  tef::error err = Call(s3, deadline, req, "ListObjects", "ListObjects request's context canceled, %v");
  if (err) return {{}, err};

  ListPage page;
  std::vector<ObjectInfo>& out = page.objects;
  const std::string& body = req.Resp.Body;
  // An empty body is an empty, untruncated page, which also ends the loop in ListAllObjects.
  if (body.empty()) return {std::move(page), nullptr};
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return {{}, DecodeError("ListObjects")};
  pugi::xml_node root = doc.child("ListBucketResult");
  if (!root) return {{}, DecodeError("ListObjects")};
  // Only the exact text "true" asks for another page; a missing element reads as the end of the
  // listing.
  page.truncated = std::string_view(root.child_value("IsTruncated")) == "true";
  page.nextMarker = root.child_value("NextMarker");
  for (pugi::xml_node c : root.children("Contents")) {
    ObjectInfo info;
    info.Key = c.child_value("Key");
    // A missing date leaves the zero time, but one that is present and unreadable fails the whole
    // page.
    if (pugi::xml_node lm = c.child("LastModified")) {
      auto t = tef::Time::ParseRFC3339(lm.child_value());
      if (t.err) return {{}, DecodeError("ListObjects LastModified")};
      info.LastModified = t.value;
    }
    if (pugi::xml_node sz = c.child("Size")) {
      std::string_view v = sz.child_value();
      int64_t n = 0;
      bool ok = !v.empty();
      for (char ch : v) {
        // The bound is tested before multiplying, so n * 10 + 9 always fits: n may be at most
        // 922337203685477579. Signs and spaces are refused too. For "42", n goes from 0 to 4 to
        // 42.
        if (ch < '0' || ch > '9' || n > (INT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + (ch - '0');
      }
      if (!ok) return {{}, DecodeError("ListObjects Size")};
      info.Size = n;
    }
    out.push_back(std::move(info));
  }
  return {std::move(page), nullptr};
}

}  // namespace

// Drops the truncated flag, so the caller cannot tell from the result whether more keys exist.
tef::Result<std::vector<ObjectInfo>> S3Connecter::ListObjectsWithTimeOut(Duration deadline, std::string_view bucket) {
  auto page = ListPageWithTimeOut(*S3, deadline, bucket, "", 0);
  if (page.err) return {{}, page.err};
  return {std::move(page.value.objects), nullptr};
}

// The deadline bounds one page, not the whole listing: five pages at 180 seconds may take 900. A
// failure on a later page discards the keys gathered so far.
tef::Result<std::vector<ObjectInfo>> S3Connecter::ListAllObjects(std::string_view bucket, Duration pageDeadline,
                                                                 int pageSize) {
  std::vector<ObjectInfo> all;
  std::string marker;
  // A store that says "more" and sends the listing back to where it has been
  // (the same marker, or a cycle of them) would have it loop and grow for ever.
  std::set<std::string, std::less<>> seen{""};
  for (;;) {
    auto page = ListPageWithTimeOut(*S3, pageDeadline, bucket, marker, pageSize);
    if (page.err) return {{}, page.err};
    for (auto& o : page.value.objects) all.push_back(std::move(o));
    if (!page.value.truncated) break;
    // Without a NextMarker the last key gathered serves. With pages of two over keys a, b, c, the
    // markers are empty and then b. A truncated page that adds no key and gives no marker repeats
    // the previous one and is refused below.
    std::string next = !page.value.nextMarker.empty() ? page.value.nextMarker : all.empty() ? "" : all.back().Key;
    if (!seen.insert(next).second) return {{}, DecodeError("ListObjects marker")};
    marker = std::move(next);
  }
  return {std::move(all), nullptr};
}

tef::error S3Connecter::DeleteObject(std::string_view bucket, std::string_view key) {
  return DeleteObjectWithTimeOut(kStandardDeadline, bucket, key);
}

tef::error S3Connecter::DeleteObjectWithTimeOut(Duration deadline, std::string_view bucket, std::string_view key) {
  Request req;
  req.Operation = "DeleteObject";
  req.Method = "DELETE";
  req.Bucket = std::string(bucket);
  req.Key = std::string(key);
  req.NeedBucket = true;
  req.NeedKey = true;
  return Call(*S3, deadline, req, "DeleteObject", "DeleteObject request's context canceled, %v");
}

tef::error S3Connecter::DeleteObjects(std::string_view bucket, const std::vector<std::string>& keys) {
  return DeleteObjectsWithTimeOut(kStandardDeadline, bucket, keys);
}

// All keys go into one request however many there are, so the caller has to keep within the
// store's batch limit.
tef::error S3Connecter::DeleteObjectsWithTimeOut(Duration deadline, std::string_view bucket,
                                                 const std::vector<std::string>& keys) {
  if (keys.empty()) return nullptr;
  std::string body = "<Delete xmlns=\"" + std::string(kS3Namespace) + "\">";
  for (const auto& k : keys) body += "<Object><Key>" + detail::XmlEscape(k) + "</Key></Object>";
  // Asks the store to report on each key. A null return means the batch was accepted, not that
  // every key is gone.
  body += "<Quiet>false</Quiet></Delete>";

  Request req;
  req.Operation = "DeleteObjects";
  req.Method = "POST";
  req.Bucket = std::string(bucket);
  req.NeedBucket = true;
  req.Query = {{"delete", ""}};
  // The body must be complete here: the MD5 below is taken over the same string, and a later
  // change would make the two disagree.
  req.Body = body;
  req.SetHeader("Content-Type", "application/xml");
  // The batch delete is refused without it.
  req.SetHeader("Content-MD5", Md5Base64(body));
  return Call(*S3, deadline, req, "DeleteObjects", "DeleteObjects request's context canceled, %v");
}

}  // namespace tef::s3mapper
