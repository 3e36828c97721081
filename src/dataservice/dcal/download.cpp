#include <span>

#include "dataservice/cal/context.h"
#include "dataservice/dcal/tasks.h"
#include "dataservice/s3mapper/digest.h"
#include "foundation/crypt/crypt.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"

namespace tef::dcal {
namespace {

constexpr std::string_view kName = "DownloadObjectTask.Execute()";

clog::LogFields Log(error e = nullptr) { return {clog::mname::DCAL, clog::op::DOWNLOAD, std::move(e)}; }

error TransferError(const error& cause) {
  if (teferr::HasCode(cause, teferr::ErrInvalidBucketName)) {
    return teferr::New(teferr::ErrInvalidBucketName,
                       "Error downloading data from target because target bucket could not be found ", cause);
  }
  return teferr::New(teferr::ErrS3ConnectionFailed, "Error downloading data from target", cause);
}

}  // namespace

void DownloadObjectTask::Run() {
  Log().Debugf("%s", kName);
  calmsg::DownloadObjectOutput out;
  const std::string& chunkText = arg->Chunk.ChunkID;
  LogProvider(Log(), kName);
  Log().Debugf("%s ChunkID: %v\n", kName, chunkText);

  const auto sess = cal::GetS3ObjectFromContext(ctx);
  auto chunkId = Uuid::Parse(chunkText);
  if (chunkId.err) {
    out.Err = teferr::New(teferr::ErrInputError, "Error decoding chunkid", chunkId.err);
    Answer(std::move(out));
    return;
  }
  ObjectFromChunk row = cal_->store().RetrieveObjectfromChunk(chunkId.value);
  if (row.err) {
    out.Err = teferr::New(teferr::ErrDBAccessFailed, "Error obtaining chunk details", row.err);
    Answer(std::move(out));
    return;
  }
  Log().Debugf("%s object %v target %d bucket %s key id %d use count %d size %d\n", kName, row.ObjectID, row.Target,
               row.Bucket, row.EncKey, row.UseCount, row.Size);

  {
    // B1: the object as stored. Whatever this block does not hand to the
    // caller goes back to the pool when it ends, before the answer is sent.
    cpool::Buf b1;
    std::string stored;
    // The stored bytes' MD5 (and, for a plain object, the chunk's SHA-256)
    // are taken as the bytes land in B1, while they are still in cache.
    const bool plain = row.EncKey == 0;
    s3mapper::Md5Stream md5Stream;
    s3mapper::Sha256Stream shaStream;
    {
      auto got = sess->GetObject(row.Target, row.Bucket, row.Size, row.ObjectID.String(), chunkText,
                                 [&](std::span<const std::byte> piece) {
                                   md5Stream.Update(piece);
                                   if (plain) shaStream.Update(piece);
                                 });
      if (got.err) {
        out.Err = TransferError(got.err);
        Answer(std::move(out));
        return;
      }
      b1 = std::move(got.Out->BufPtr);
      stored = std::move(got.Out->Checksum);
    }

    const std::string md5 = md5Stream.Base64();
    if (md5 != stored) {
      const std::string msg = text::Sprintf(
          "Error checksum mismatches for chunk id %s with result checksum %s and buffer checksum %s with count %d\n",
          chunkText, stored, md5, b1.size());
      clog::LogFields{clog::mname::DATA, clog::op::S3OPERATION}.Errorf("%s", msg);
      out.Err = teferr::New(teferr::ErrObjectCorrupted, msg);
    } else if (plain) {
      // Served from the buffer it was read into.
      out.Checksum = shaStream.Hex();
      out.BufPtr = std::move(b1);
      out.Data = out.BufPtr.view();
    } else {
      auto key = cal_->keys().GetEncryptKey(row.EncKey);
      if (key.err) {
        out.Err = TransferError(key.err);
      } else {
        // Opened from B1 into B2 block by block, the chunk's SHA-256 taken
        // as each block is made (the stream the stored bytes did not feed);
        // a failure leaves no plaintext in B2.
        cpool::Buf b2 = cpool::GetBufFromPool();
        if (!b2) {
          out.Err = TransferError(cpool::NoFreeBuffer());
        } else if (error err = crypt::DecryptGCMInto(
                       b1.span(), b2, key.value.View(),
                       [&shaStream](std::span<const std::byte> b) { shaStream.Update(b); })) {
          out.Err = teferr::New(teferr::ErrObjectCorrupted,
                                text::Sprintf("Error while decoding the data with chunk id: %v", chunkText), err);
        } else if (b2.size() == 0) {
          out.Err =
              teferr::New(teferr::ErrS3ConnectionFailed, "Error reading the data from object store", Errorf("EOF"));
        } else {
          out.Checksum = shaStream.Hex();
          out.BufPtr = std::move(b2);
          out.Data = out.BufPtr.view();
        }
      }
    }
  }
  Answer(std::move(out));
}

}  // namespace tef::dcal
