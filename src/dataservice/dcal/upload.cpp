#include "dataservice/cal/context.h"
#include "dataservice/dcal/tasks.h"
#include "dataservice/s3mapper/digest.h"
#include "foundation/crypt/crypt.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"

namespace tef::dcal {
namespace {

constexpr std::string_view kName = "UploadStartObjectTask.Execute()";

clog::LogFields Log(error e = nullptr) { return {clog::mname::DCAL, clog::op::UPLOAD, std::move(e)}; }

}  // namespace

void UploadStartObjectTask::Run() {
  Log().Debugf("%s", kName);
  LogProvider(Log(), kName);
  calmsg::UploadStartObjectOutput out;

  cpool::Buf& buf = arg->BufPtr;
  const std::size_t n = buf.size();
  if (n > kMaxChunkSize) {
    out.Err = teferr::New(teferr::ErrInputError, "Chunk Size is bigger than the size supported by server",
                          Errorf(text::Sprintf("MaxChunkSize %v byteCnt %v", kMaxChunkSize, n)));
    Answer(std::move(out));
    return;
  }
  // One digest of the received bytes (taken as they arrived when the
  // reader did); it goes into the journal and, for a plain object, along
  // with the put.
  const std::string md5 = arg->BodyMd5.empty() ? s3mapper::Md5Base64(buf.view()) : arg->BodyMd5;
  if (md5 != arg->CheckSum) {
    out.Err = teferr::New(teferr::ErrInputError, "Chunk checksum mismatch at server upload",
                          Errorf(text::Sprintf("CheckSum %s HashStr %s ", arg->CheckSum, md5)));
    Log(out.Err).Errorf("Chunk checksum mismatch at server upload %v t.arg.CheckSum %s \n hashstr %s \n", out.Err,
                        arg->CheckSum, md5);
    Answer(std::move(out));
    return;
  }

  const std::string bucket = cal::GetS3BucketFromContext(ctx);
  const uint32_t clAcId = cal::GetUInt32FromContext(cal::ctxKeyCloudAccountID, ctx);
  const uint32_t tierId = cal::GetUInt32FromContext(cal::ctxKeyTierID, ctx);
  const auto sess = cal::GetS3ObjectFromContext(ctx);
  const bool encrypt = cal::GetEncryptFromContext(ctx);

  auto objectId = NewUuid();
  if (objectId.err) {
    out.Err = teferr::New(teferr::ErrInternalError, "Failed to make an object id", objectId.err);
    Answer(std::move(out));
    return;
  }

  int64_t encId = 0;
  error sendErr;
  std::string storedMd5 = md5;
  if (encrypt) {
    EncryptInfo info = cal_->keys().GetEncryptInfo(objectId.value);
    sendErr = info.err;
    if (!sendErr) {
      encId = info.EncID;
      // Sealed in place (ciphertext over the plaintext, tag and nonce
      // after), the stored bytes' MD5 taken block by block as they are made.
      s3mapper::Md5Stream sealedMd5;
      sendErr = crypt::EncryptGCM(buf, info.Key.View(),
                                  [&sealedMd5](std::span<const std::byte> b) { sealedMd5.Update(b); });
      // Empty when the library failed: the put then takes it itself.
      storedMd5 = sealedMd5.Base64();
    }
  }
  if (!sendErr) sendErr = sess->PutObject(clAcId, bucket, objectId.value.String(), buf.view(), storedMd5);
  if (sendErr) {
    Log(sendErr).Errorf("%s Error sending data to target %v \n", kName, sendErr);
    if (teferr::HasCode(sendErr, teferr::ErrInvalidBucketName)) {
      out.Err = teferr::New(teferr::ErrInvalidBucketName,
                            "Error sending data to target because target bucket could not be found ", sendErr);
    } else {
      out.Err = teferr::New(teferr::ErrS3ConnectionFailed, "Error sending data to target", sendErr);
    }
    Answer(std::move(out));
    return;
  }

  auto chunkId = NewUuid();
  // Set once the commit goes out: from then on a failure may hide rows that
  // did get committed.
  bool commitSent = false;
  const auto mayCommit = MayCommit();
  if (chunkId.err) {
    out.Err = teferr::New(teferr::ErrInternalError, "Failed to make a chunk id", chunkId.err);
  } else if (error err = cal_->store().AddtoObjectandChunkJournal(
                 chunkId.value, objectId.value, tierId, clAcId, bucket, static_cast<int64_t>(n), md5, encId,
                 [&] { return commitSent = mayCommit(); })) {
    out.Err = teferr::New(teferr::ErrDBUpdateFailed, "Error updating DB with chunk details", err);
    if (commitSent) {
      // The commit's answer was lost, not necessarily the commit: the client
      // gets the error, so the rows and the object are taken back, lest a
      // chunk stay in use that no client knows. In the background: the
      // answer must not wait for a database that is failing.
      Log(err).Warnf("%s The commit for chunk id %s may have taken effect; taking it back\n", kName,
                     chunkId.value.String());
      cal_->TakeBackUpload({chunkId.value, objectId.value, clAcId, bucket, sess});
    }
  } else {
    out.Chunk.ChunkID = chunkId.value.String();
  }
  Log().Debugf("%s Uploaded %d bytes, hash %s, chunk id %s\n", kName, n, md5, out.Chunk.ChunkID);
  Answer(std::move(out));
}

}  // namespace tef::dcal
