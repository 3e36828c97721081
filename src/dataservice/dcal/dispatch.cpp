/*
 * Turns a request into a pool task and blocks until Dispatch returns its answer. Downloads and
 * uploads first find their account session on the caller's thread, so a bad chunk id, tier or
 * account is answered without occupying a worker. The session, and for uploads the tier's
 * settings, then reach the task through its context. Downloads run on their own pool, while
 * uploads and chunk deletes share CloudBrokers.
 */
#include "dataservice/cal/context.h"
#include "dataservice/dcal/tasks.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"

namespace tef::dcal {
namespace {

clog::LogFields Log(std::string_view op, error e = nullptr) { return {clog::mname::DCAL, op, std::move(e)}; }

}  // namespace

calmsg::DownloadObjectOutput CAL::ProcessDownloadObject(const rest::Context& ctx,
                                                        const calmsg::DownloadObjectInput& in) {
  Log(clog::op::DOWNLOAD).Debugf("%s Chunk %s", "CAL:ProcessDownloadObject", in.Chunk.ChunkID);
  calmsg::DownloadObjectOutput out;
  auto chunkId = Uuid::Parse(in.Chunk.ChunkID);
  if (chunkId.err) {
    out.Err = teferr::New(teferr::ErrInputError, "Error decoding chunkid", chunkId.err);
    return out;
  }
  // Only the target is used here, to pick the session; the task reads the row again for the
  // bucket, size and key id.
  auto row = deps_.store->RetrieveObjectfromChunk(chunkId.value);
  if (row.err) {
    out.Err = teferr::New(teferr::ErrDBAccessFailed, "Error obtaining target details", row.err);
    return out;
  }
  auto sess = GetS3ObjectByID(row.Target);
  if (!sess) {
    out.Err = s3mapper::MissingBucketSession();
    return out;
  }
  // The task gets its own copy of the input, since it may still be running after the wait ends and
  // the caller's object is gone.
  auto t = std::make_shared<DownloadObjectTask>(
      this, cal::WithValue(ctx, cal::ctxKeyS3Object, sess), std::make_shared<const calmsg::DownloadObjectInput>(in),
      text::Sprintf("DownloadObjectTask{provider:%d arg:%+v}", kProviderS3, in));
  return Dispatch(*DownloadBrokers, std::move(t), deps_.taskWait,
                  teferr::ErrS3ConnectionFailed, [] {});
}

calmsg::UploadStartObjectOutput CAL::ProcessUploadStartObject(const rest::Context& ctx,
                                                              calmsg::UploadStartObjectInput& in, TierIDT tierId,
                                                              RunIDT runId) {
  Log(clog::op::UPLOAD).Debugf("CAL:ProcessUploadStartObject");
  calmsg::UploadStartObjectOutput out;
  auto tier = GetTierInfoById(tierId);
  if (!tier) {
    const std::string msg = text::Sprintf("tierid: %u seem to be invalid", tierId);
    Log(clog::op::UPLOAD).Errorf("%s", msg);
    out.Err = teferr::New(teferr::ErrInputError, msg);
    return out;
  }
  // The tier names the account, and the account gives the session, so a known tier can still fail
  // here. Up to this point `in` is untouched and the caller keeps its buffer on an early return.
  auto sess = GetS3ObjectByID(tier->CloudAccId);
  if (!sess) {
    out.Err = s3mapper::MissingBucketSession();
    return out;
  }
  rest::Context c = cal::WithValue(ctx, cal::ctxKeyS3Object, sess);
  c = cal::WithValue(c, cal::ctxKeyBucket, tier->BucketName);
  c = cal::WithValue(c, cal::ctxKeyTierID, static_cast<uint32_t>(tierId));
  c = cal::WithValue(c, cal::ctxKeyCloudAccountID, static_cast<uint32_t>(tier->CloudAccId));
  // Reduced to a flag: 0 gives false, 1 or any higher value gives true.
  c = cal::WithValue(c, cal::ctxKeyEncrypt, tier->Encryption != 0);
  c = cal::WithValue(c, cal::ctxKeyRunID, static_cast<uint64_t>(runId));
  // Formatted before the input is moved from below, which would leave its fields emptied; the log
  // callback uses the same text.
  const std::string desc = text::Sprintf("UploadStartObjectTask{provider:%d arg:%+v}", kProviderS3, in);
  // The task shares the input and its buffer, since it may outlive this
  // call when the wait runs out; otherwise the caller gets them back.
  auto input = std::make_shared<calmsg::UploadStartObjectInput>(std::move(in));
  auto t = std::make_shared<UploadStartObjectTask>(this, std::move(c), input, desc);
  out = Dispatch(*CloudBrokers, std::move(t), deps_.taskWait, teferr::ErrS3ConnectionFailed,
                 [&] { Log(clog::op::UPLOAD).Debugf("%s", desc); });
  // The task holds the other reference, so a count of 1 means it has let go and the buffer can be
  // moved back. With a count of 2 the task may still be using it, and `in` stays moved-from.
  if (input.use_count() == 1) in = std::move(*input);
  return out;
}

calmsg::DeleteChunkObjectsOutput CAL::ProcessDeleteChunkObjects(const rest::Context& ctx,
                                                                const calmsg::DeleteChunkObjectsInput& in) {
  Log(clog::op::DELETE).Debugf("CAL:ProcessDeleteChunkObjects");
  // No session is looked up because this task only removes chunk journal rows and never calls the
  // bucket. The description gives the number of chunks, not their ids: three chunks of run 7 show
  // as chunks:3 runid:7.
  auto t = std::make_shared<DeleteChunkObjectsTask>(
      this, ctx, std::make_shared<const calmsg::DeleteChunkObjectsInput>(in),
      text::Sprintf("DeleteChunkObjectsTask{provider:%d chunks:%d runid:%d}", kProviderS3, in.Chunks.size(), in.RunID));
  return Dispatch(*CloudBrokers, std::move(t), deps_.taskWait,
                  teferr::ErrDBAccessFailed, [] {});
}

}  // namespace tef::dcal
