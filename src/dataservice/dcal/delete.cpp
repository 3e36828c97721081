#include <algorithm>

#include "dataservice/dcal/tasks.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"

namespace tef::dcal {
namespace {

constexpr std::string_view kName = "DeleteChunkObjectsTask.Execute()";

}  // namespace

void DeleteChunkObjectsTask::Run() {
  const clog::LogFields log{clog::mname::DCAL, clog::op::DELETE};
  log.Debugf("%s", kName);
  LogProvider(log, kName);
  calmsg::DeleteChunkObjectsOutput out;
  if (error err = cal_->store().DeletefromChunkJournal(arg->Chunks)) {
    out.Err = teferr::New(teferr::ErrDBUpdateFailed, "Error deleting in DB", err);
  }
  Answer(std::move(out));
}

calmsg::DeleteChunkObjectsOutput CAL::ProcessDeleteChunkObjectsImmediate(
    const calmsg::DeleteChunkObjectsInput& in, std::optional<std::chrono::steady_clock::time_point> until) {
  clog::LogFields{clog::mname::DCAL, clog::op::DELETE}.Debugf("CAL:ProcessDeleteChunkObjectsNow");
  // Each unknown chunk costs its lookups and their pauses: without a bound a
  // long list would hold the request, and a graceful stop, for hours.
  auto past = [&] { return until && deps_.now() >= *until; };
  calmsg::DeleteChunkObjectsOutput out;
  std::vector<std::string> failed;
  std::size_t next = 0;
  for (; next < in.Chunks.size() && !past(); ++next) {
    const auto& chunk = in.Chunks[next];
    Result<std::string> objectId{{}, Errorf("not looked up")};
    for (int i = 0; i < kChunkLookupTries && !(i > 0 && past()); ++i) {
      objectId = deps_.store->GetObjectIdForChunkId(chunk.ChunkID);
      if (!objectId.err) break;
      deps_.sleep(kChunkLookupPause);
    }
    if (objectId.err) {
      failed.push_back(chunk.ChunkID);
      continue;
    }
    if (error err = DeleteFromCloudAndDb(objectId.value, chunk.ChunkID, until)) {
      clog::LogFields{clog::mname::DATA, clog::op::DELETE, err}.Warnf(
          "Cannot delete object and chunk id(%v) , Err: %v\n", chunk.ChunkID, err);
      failed.push_back(chunk.ChunkID);
    }
  }
  if (next < in.Chunks.size()) {
    clog::LogFields{clog::mname::DATA, clog::op::DELETE}.Warnf(
        "Immediate delete out of time: %d of %d chunks not tried", in.Chunks.size() - next, in.Chunks.size());
    for (; next < in.Chunks.size(); ++next) failed.push_back(in.Chunks[next].ChunkID);
  }
  if (!failed.empty()) {
    clog::LogFields{clog::mname::DATA, clog::op::DELETE}.Errorf("Failed to delete chunks %v", failed);
    out.Err = teferr::New(teferr::ErrDBDeleteFailed, "", Errorf(text::Sprintf("failed to delete chunk(s) %v", failed)));
  }
  return out;
}

error CAL::DeleteFromCloudAndDb(std::string_view objectIdText, std::string_view chunkIdText,
                                std::optional<std::chrono::steady_clock::time_point> until) {
  // A text that is no UUID stands for the all-zero one, which has no row.
  const Uuid objectId = Uuid::Parse(objectIdText).value;
  const Uuid chunkId = Uuid::Parse(chunkIdText).value;

  ObjectTarget where = deps_.store->GetObjectfromJournal(objectId);
  if (where.err) {
    const std::string msg = text::Sprintf(
        "Getting object details(%s) for the chunk(%s) from object journal failed, Err: %v", objectIdText,
        chunkIdText, where.err);
    clog::LogFields{clog::mname::DATA, clog::op::READ, where.err}.Warnf("%s", msg);
    return where.err;
  }
  clog::LogFields{clog::mname::DATA, clog::op::READ}.Debugf("Deleting object(%s) from target id is %v, bucket %s",
                                                            objectIdText, where.Target, where.Bucket);

  // An immediate delete answers by `until`, and the rows are removed after
  // the bucket call: that call ends early enough to leave the row delete a
  // database call's own limit, but at most half of the time left, so that a
  // late chunk of a long list still gets its bucket call.
  std::optional<std::chrono::steady_clock::time_point> bucketUntil;
  if (until) {
    const auto left = std::max<std::chrono::steady_clock::duration>(*until - deps_.now(), {});
    bucketUntil = *until - std::min<std::chrono::steady_clock::duration>(deps_.storeCallLimit, left / 2);
  }
  auto bound = [&](s3mapper::Duration own) {
    if (!bucketUntil) return own;
    return std::clamp<s3mapper::Duration>(*bucketUntil - deps_.now(), s3mapper::Duration::zero(), own);
  };
  error err;
  if (auto sess = GetS3ObjectByID(where.Target, bound(deps_.pingDeadline))) {
    err = sess->DeleteObjectWithTimeOut(bound(s3mapper::kStandardDeadline), where.Target, where.Bucket,
                                        objectId.String());
  } else {
    // No account session: the same answer as an account without the bucket.
    err = s3mapper::MissingBucketSession();
  }
  if (err) {
    const std::string msg = text::Sprintf("Deleting object(%s) from cloud bucket(%s) failed, Err: %v", objectIdText,
                                          where.Bucket, err);
    clog::LogFields{clog::mname::DATA, clog::op::READ, err}.Warnf("%s", msg);
    return err;
  }

  if (error err2 = deps_.store->DeletefromObjectandChunkJournal(chunkId, objectId)) {
    clog::LogFields{clog::mname::DATA, clog::op::DELETE, err2}.Warnf(
        "Deleting an entry from chunk(%s) and object(%v) journal failed, Err: %v\n", chunkId.String(),
        objectId.String(), err2);
    return err2;
  }
  return nullptr;
}

}  // namespace tef::dcal
