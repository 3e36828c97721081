/*
 * Stores, fetches and deletes single objects, keeping an MD5 beside each stored one as metadata.
 * The S3Object methods look up the bucket's session for an account and pass the work to that
 * S3Connecter. A download hangs a DownloadSink on its request; the sink checks the head, fills a
 * pooled buffer and records a stage, which is read once Send has succeeded to choose between an
 * error and the buffer. The stored checksum goes to the caller with the bytes and is not compared
 * with them here.
 */
#include <algorithm>
#include <cstring>

#include "dataservice/s3mapper/digest.h"
#include "dataservice/s3mapper/internal.h"
#include "dataservice/s3mapper/s3mapper.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"

namespace tef::s3mapper {
namespace {

using detail::Log;

constexpr std::string_view kMetaHeader = "X-Amz-Meta-Md5chksum";

// Takes the head of a successful GetObject, checks it before a buffer is
// taken, then reads the body straight into one pooled buffer. After a body
// cut short, the answer of the retry must be the same object; its bytes up
// to where the cut came are in the buffer already (and were handed on), so
// only the rest is taken from it.
class DownloadSink final : public BodySink {
 public:
  // Reading is the one stage that can end in a good download. TooShort, NoChecksum and NoBuffer
  // are reached before a buffer is held, while Changed is reached with one held, so its buffer has
  // to go back to the pool.
  enum class Stage { NoHead, TooShort, NoChecksum, NoBuffer, Reading, Changed };

  DownloadSink(uint64_t expected, const BlockSink& onBody) : expected_(expected), on_body_(onBody) {}

  bool OnHead(const Response& head) override {
    const uint64_t length = head.ContentLength.value_or(0);
    const std::string* sum = head.Header.Get(kMetaHeader);
    if (stage_ == Stage::Reading) {
      // Length and checksum together stand for the object's identity; joining bytes of two
      // different objects in one buffer would go unnoticed otherwise.
      if (length != length_ || sum == nullptr || *sum != checksum_) {
        stage_ = Stage::Changed;
        return false;
      }
      // Only the position restarts. count_ keeps the bytes already held, so OnBody can skip that
      // many of the new answer.
      pos_ = 0;
      return true;
    }
    length_ = length;
    // A missing Content-Length counts as 0. With 4096 expected, 4000 is refused and 5000 goes on,
    // but then all 5000 bytes must arrive.
    if (length_ < expected_) {
      stage_ = Stage::TooShort;
      return false;
    }
    if (sum == nullptr) {
      stage_ = Stage::NoChecksum;
      return false;
    }
    checksum_ = *sum;
    buf_ = cpool::GetBufFromPool();
    if (!buf_) {
      stage_ = Stage::NoBuffer;
      return false;
    }
    stage_ = Stage::Reading;
    return true;
  }

  std::size_t OnBody(const char* p, std::size_t n) override {
    // Bytes the buffer already has are skipped, so on_body_ never sees them twice. With 100 held
    // after a cut, a retry's first piece of 60 is skipped whole; of the next 60, 40 are skipped
    // and 20 are appended, which brings count_ and pos_ to 120.
    const std::size_t held = std::min(n, count_ - pos_);
    pos_ += held;
    // Never past the buffer: the rest of a longer body stays unread.
    std::size_t k = std::min(n - held, buf_.capacity() - count_);
    std::memcpy(buf_.chars() + count_, p + held, k);
    if (on_body_ && k > 0) on_body_({buf_.data() + count_, k});
    count_ += k;
    pos_ += k;
    // Skipped bytes count as taken. The result is below n only when the buffer has no room for the
    // rest.
    return held + k;
  }

  Stage stage() const { return stage_; }
  uint64_t length() const { return length_; }
  std::size_t count() const { return count_; }
  std::string& checksum() { return checksum_; }
  cpool::Buf& buf() { return buf_; }

 private:
  uint64_t expected_;
  // Held by reference, so the callable must outlive the sink; here the sink lives no longer than
  // one download call.
  const BlockSink& on_body_;
  Stage stage_ = Stage::NoHead;
  uint64_t length_ = 0;
  std::string checksum_;
  cpool::Buf buf_;
  std::size_t count_ = 0;  // bytes in the buffer
  std::size_t pos_ = 0;    // bytes of the current answer's body seen
};

}  // namespace

tef::error MissingBucketSession() {
  return teferr::New(teferr::ErrInvalidBucketName, "Error validating Bucket information with cloud account.");
}

tef::error S3Connecter::UploadObject(std::string_view bucket, std::string_view key, std::string_view bytes,
                                     std::string_view md5b64) {
  return UploadObjectWithTimeOut(kStandardDeadline, bucket, key, bytes, md5b64);
}

tef::error S3Connecter::UploadObjectWithTimeOut(Duration deadline, std::string_view bucket, std::string_view key,
                                                std::string_view bytes, std::string_view md5b64) {
  // Taken before the MD5 is computed, so hashing a large body uses up part of the deadline.
  const auto until = detail::DeadlineIn(deadline);
  std::string md5 = md5b64.empty() ? Md5Base64(bytes) : std::string(md5b64);

  Request req;
  req.Operation = "PutObject";
  req.Method = "PUT";
  req.Bucket = std::string(bucket);
  req.Key = std::string(key);
  req.NeedBucket = true;
  req.NeedKey = true;
  req.Body = bytes;
  req.UnsignedPayload = !S3->Options().SignPayload;
  // The header copies md5 before the next line moves it into the timing option; swapping the two
  // would store an empty checksum.
  req.SetHeader(std::string(kMetaHeader), md5);
  const Option opts[] = {detail::TimingOption("UploadObject", std::move(md5))};
  tef::error err = S3->Send(req, until, opts);
  if (err) {
    // Errors without a code are returned without a log line.
    if (std::string_view code = ErrCode(err); !code.empty()) Log(err).Errorf("S3 error while upload, %v", code);
  }
  return err;
}

DownloadResult S3Connecter::DownloadObject(std::string_view bucket, std::string_view key, std::string_view chunkId,
                                           uint64_t expectedSize, const BlockSink& onBody) {
  return DownloadObjectWithTimeOut(kStandardDeadline, bucket, key, chunkId, expectedSize, onBody);
}

DownloadResult S3Connecter::DownloadObjectWithTimeOut(Duration deadline, std::string_view bucket,
                                                      std::string_view key, std::string_view chunkId,
                                                      uint64_t expectedSize, const BlockSink& onBody) {
  const auto until = detail::DeadlineIn(deadline);
  DownloadSink sink(expectedSize, onBody);
  Request req;
  req.Operation = "GetObject";
  req.Bucket = std::string(bucket);
  req.Key = std::string(key);
  req.NeedBucket = true;
  req.NeedKey = true;
  req.Sink = &sink;
  const Option opts[] = {detail::TimingOption("DownloadObject")};
  tef::error err = S3->Send(req, until, opts);

  DownloadResult out;
  if (err) {
    if (std::string_view code = ErrCode(err); !code.empty()) Log(err).Errorf("DownloadObject request's failed, %v", code);
    out.err = err;
    return out;
  }

  // The stages that return from inside the switch hold no buffer. The others break out, because
  // the checks below may have to give one back.
  switch (sink.stage()) {
    case DownloadSink::Stage::TooShort: {
      std::string msg = text::Sprintf(
          "Size of Object in cloud store does not match for chunkid %s, key %s with requested %v and received %v",
          chunkId, key, expectedSize, sink.length());
      Log().Errorf("%s", msg);
      out.err = tef::Errorf(std::move(msg));
      return out;
    }
    case DownloadSink::Stage::NoChecksum:
      out.err = tef::Errorf(text::Sprintf("Error fetching the object with key [ %s ] from cloud store", key));
      return out;
    case DownloadSink::Stage::NoBuffer:
      out.err = cpool::NoFreeBuffer();
      return out;
    case DownloadSink::Stage::NoHead:
    case DownloadSink::Stage::Reading:
    case DownloadSink::Stage::Changed:
      break;
  }

  const std::size_t count = sink.count();
  // Compares with the length the store announced, not with expectedSize: 150 bytes of an announced
  // 200 fail here even if 100 were expected. Changed is left to the next check, since its count
  // belongs to the earlier answer.
  if (sink.stage() == DownloadSink::Stage::Reading && count != sink.length()) {
    cpool::PutBufBackInPool(std::move(sink.buf()));
    std::string msg = text::Sprintf("Size does not match for chunkid %s with requested %v and received %v", chunkId,
                                    expectedSize, count);
    Log().Errorf("%s", msg);
    out.err = tef::Errorf(std::move(msg));
    return out;
  }
  const bool full = count == cpool::kBufSize;
  // A body failure is let pass when the buffer is full, because the count already matches the
  // announced length and nothing is lacking. A count of 0 is a failure even when the store
  // announced 0, so an empty object cannot be downloaded this way.
  if (sink.stage() != DownloadSink::Stage::Reading || (req.BodyFailed && !full) || count == 0) {
    cpool::PutBufBackInPool(std::move(sink.buf()));
    std::string msg = text::Sprintf(
        "Error fetching the object with key [ %s ] from cloud store. Read response from cloud store failed.", key);
    Log().Errorf("%s", msg);
    out.err = tef::Errorf(std::move(msg));
    return out;
  }

  // Cuts the buffer to the bytes received before ownership moves to the result.
  sink.buf().resize(count);
  Log().Debugf("Chunk downloaded with count %d and hash %s and key %s and chunk id %s\n", count, sink.checksum(), key,
               chunkId);
  out.Buf = std::move(sink.buf());
  out.Checksum = std::move(sink.checksum());
  return out;
}

tef::error S3Object::PutObject(calmsg::CloudAccountIDT clAcId, std::string_view bucket, std::string_view key,
                               std::string_view bytes, std::string_view md5b64) {
  Log().Debugf("%s Bucket=%v\n", "PutObject", bucket);
  Log().Debugf("%s Key=%v\n", "PutObject", key);
  // The lookup comes before the upload sets its deadline, so time spent rebuilding a session is
  // not counted against it.
  auto conn = InitializeAndGetS3Connector(clAcId, bucket);
  if (!conn) return MissingBucketSession();
  return conn->UploadObjectWithTimeOut(kStandardDeadline, bucket, key, bytes, md5b64);
}

GetObjectResult S3Object::GetObject(calmsg::CloudAccountIDT clAcId, std::string_view bucket, uint64_t expectedSize,
                                    std::string_view key, std::string_view chunkId, const BlockSink& onBody) {
  Log().Debugf("%s Bucket= %v\n", "GetObject", bucket);
  Log().Debugf("%s ObjectID= %v\n", "GetObject", key);
  GetObjectResult res;
  auto conn = InitializeAndGetS3Connector(clAcId, bucket);
  if (!conn) {
    res.Out = std::make_unique<calmsg::DownloadObjectOutput>();
    res.err = MissingBucketSession();
    return res;
  }
  DownloadResult d = conn->DownloadObjectWithTimeOut(kStandardDeadline, bucket, key, chunkId, expectedSize, onBody);
  // Out stays null here, which lets a caller tell a failed download from a missing session.
  if (d.err) {
    res.err = std::move(d.err);
    return res;
  }
  res.Out = std::make_unique<calmsg::DownloadObjectOutput>();
  res.Out->Checksum = std::move(d.Checksum);
  res.Out->BufPtr = std::move(d.Buf);
  return res;
}

tef::error S3Object::DeleteObject(calmsg::CloudAccountIDT clAcId, std::string_view bucket, std::string_view key) {
  return DeleteObjectWithTimeOut(kStandardDeadline, clAcId, bucket, key);
}

tef::error S3Object::DeleteObjectWithTimeOut(Duration deadline, calmsg::CloudAccountIDT clAcId,
                                             std::string_view bucket, std::string_view key) {
  Log().Debugf("%s Bucket= %v\n", "DeleteObject", bucket);
  Log().Debugf("%s ObjectID= %v\n", "DeleteObject", key);
  auto conn = InitializeAndGetS3Connector(clAcId, bucket);
  if (!conn) return MissingBucketSession();
  // The caller's deadline starts inside this call, after the session has been found.
  return conn->DeleteObjectWithTimeOut(deadline, bucket, key);
}

}  // namespace tef::s3mapper
