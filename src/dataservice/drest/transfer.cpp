// The two handlers that move chunk bytes. The chunk is never copied on its
// way through: an upload body is read straight into a pooled buffer, and a
// download body is written straight from the buffer the task filled.
#include <chrono>
#include <span>

#include "dataservice/drest/args.h"
#include "dataservice/drest/drest.h"
#include "dataservice/s3mapper/digest.h"
#include "foundation/clog/clog.h"
#include "foundation/cpool/cpool.h"
#include "foundation/teferr/teferr.h"
#include "rest/rest/duration.h"

namespace tef::drest {
namespace {

constexpr std::string_view opDownloadObject = "opDownloadObject";
constexpr std::string_view opUploadObjectStart = "opUploadObjectStart";

const clog::LogFields kDownLog{clog::mname::DREST, clog::op::DOWNLOAD};
const clog::LogFields kUpLog{clog::mname::DREST, clog::op::UPLOAD};

// The upload's argument.
struct job {
  uint64_t Runid = 0;
  uint32_t Tierid = 0;
  std::string CheckSum;  // base64 MD5 of the chunk

  static constexpr auto Fields() {
    return std::make_tuple(text::Member("Runid", &job::Runid, "runid"),
                           text::Member("Tierid", &job::Tierid, "tierid"),
                           text::Member("CheckSum", &job::CheckSum, "checksum"));
  }
};

}  // namespace

error DownloadObjectHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  auto arg = detail::ArgHeader(r);
  if (clog::Enabled(clog::Level::Debug)) kDownLog.Debugf("%s TEF-Arg: %v\n", opDownloadObject, arg.value_or(""));
  if (!arg) {
    kDownLog.Debug(opDownloadObject, "No argument header in the request");
    return teferr::New(teferr::ErrInvalidInputFormat, "No argument header in the request");
  }

  calmsg::Chunk chunk;
  if (error err = detail::DecodeFirst(*arg, chunk)) {
    kDownLog.Errorf("%s Error decoding the input json\n", opDownloadObject);
    return teferr::New(teferr::ErrInvalidInputFormat, "Error decoding the input json", err);
  }
  kDownLog.Debugf("%s Chunk ID: %v\n", opDownloadObject, chunk.ChunkID);
  if (chunk.ChunkID.empty()) {
    kDownLog.Debugf("%s No chunkid in the request\n", opDownloadObject);
    return teferr::New(teferr::ErrInvalidInputFormat, "No chunkid in the request");
  }

  const rest::Context ctx = rest::GetContext(r);
  kDownLog.Infof("Received Download Object request for Chunk ID: %v\n", chunk.ChunkID);

  calmsg::DownloadObjectInput in;
  in.Chunk = chunk;
  // Holds the buffer until the body has been written or has failed; the
  // buffer goes back to the pool when `out` is dropped.
  calmsg::DownloadObjectOutput out = CALSession->ProcessDownloadObject(ctx, in);
  if (out.Err) {
    kDownLog.Errorf("Resp.Err: for chunk id %v %v\n", chunk.ChunkID, out.Err);
    return out.Err;
  }

  w.Header().Set(kArgHeader, "{\"checksum\":\"" + out.Checksum + "\"}");
  w.Header().Set("Content-Type", "binary/octet-stream");
  auto wrote = w.WriteBody(std::as_bytes(std::span<const char>(out.Data.data(), out.Data.size())));
  if (wrote.err) {
    // Part of a 200 may be out already: the connection is closed so the
    // client cannot take a cut body, or an error body after it, for a chunk.
    if (w.Started()) w.Abort();
    return teferr::New(teferr::ErrMarshallingFailed, "Error copying the buffer to response", wrote.err);
  }
  kDownLog.Infof("Served Download Object request for Chunk ID: %v Successfully. Response %v\n", chunk.ChunkID,
                 out);
  return nullptr;
}

error UploadObjectStartHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  kUpLog.Debug(opUploadObjectStart);
  const auto start = std::chrono::steady_clock::now();

  auto arg = detail::ArgHeader(r);
  if (clog::Enabled(clog::Level::Debug)) kUpLog.Debugf("%s TEF-Arg: %v\n", opUploadObjectStart, arg.value_or(""));
  if (!arg) return teferr::New(teferr::ErrInvalidInputFormat, "No Run id in the request");

  job args;
  if (error err = detail::DecodeFirst(*arg, args)) {
    kUpLog.Debugf("%s Error decoding the input json, err: %v\n", opUploadObjectStart, err);
    return teferr::New(teferr::ErrInvalidInputFormat, "Error decoding the input json", err);
  }
  kUpLog.Debugf("%s Run ID: %v\n", opUploadObjectStart, args.Runid);
  if (args.Runid == 0) {
    kUpLog.Debugf("%s Invalid run id in the request\n", opUploadObjectStart);
    return teferr::New(teferr::ErrInputError, "Invalid run id in the request");
  }
  if (args.CheckSum.empty()) {
    kUpLog.Debugf("%s Invalid checksum in the request\n", opUploadObjectStart);
    return teferr::New(teferr::ErrInputError, "Invalid checksum in the request");
  }

  const rest::Context ctx = rest::GetContext(r);
  calmsg::UploadStartObjectInput in;
  in.CheckSum = args.CheckSum;
  // The lease goes back to the pool on every way out, when `in` is dropped.
  in.BufPtr = cpool::GetBufFromPool();
  if (!in.BufPtr) {
    // Every buffer is taken: the answer of a busy store, "try again later".
    return teferr::New(teferr::ErrS3ConnectionFailed, "No chunk buffer free", cpool::NoFreeBuffer());
  }

  // The body's MD5 is taken as it arrives, while each piece is in cache,
  // instead of in a pass of its own after the whole body.
  s3mapper::Md5Stream md5;
  auto got = r.Body().ReadFull(std::span<std::byte>(in.BufPtr.data(), in.BufPtr.capacity()),
                               [&md5](std::span<const std::byte> piece) { md5.Update(piece); });
  if (got.err) return teferr::New(teferr::ErrUnmarshallingFailed, "Error reading the data", got.err);
  in.BufPtr.resize(got.value);
  in.BodyMd5 = md5.Base64();

  calmsg::UploadStartObjectOutput out = CALSession->ProcessUploadStartObject(ctx, in, args.Tierid, args.Runid);
  if (out.Err) {
    kUpLog.Errorf("%s Resp.Err: %v\n", opUploadObjectStart, out.Err);
    return out.Err;
  }

  auto body = text::EncodeJSON(out.Chunk);
  if (body.err) return teferr::New(teferr::ErrMarshallingFailed, "Error in responding back", body.err);
  body.value.push_back('\n');
  w.Header().Set("Content-Type", "application/json; charset=UTF-8");
  if (auto wrote = w.WriteBody(std::as_bytes(std::span<const char>(body.value.data(), body.value.size())));
      wrote.err) {
    return teferr::New(teferr::ErrMarshallingFailed, "Error in responding back", wrote.err);
  }
  if (clog::Enabled(clog::Level::Debug)) {
    kUpLog.Debugf("Uploaded Chunk %v, in %v\n", out.Chunk.ChunkID,
                  rest::FormatDuration(std::chrono::steady_clock::now() - start));
  }
  return nullptr;
}

}  // namespace tef::drest
