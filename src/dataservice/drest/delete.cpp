// The three handlers that release chunks: two lower use counts and leave the
// deletion to the hourly sweep, one deletes at once.
#include <chrono>
#include <optional>

#include "dataservice/drest/args.h"
#include "dataservice/drest/drest.h"
#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"

namespace tef::drest {
namespace {

constexpr std::string_view opDeleteChunkObjects = "DeleteChunkObjects";
constexpr std::string_view opDeleteImmediate = "DeleteChunkObjectsImmediateHandler";
constexpr std::string_view opDeleteMOM = "DeleteChunkObjectsMOM";

const clog::LogFields kLog{clog::mname::DREST, clog::op::DELETE};

// Room left before the answer's deadline for the answer itself.
constexpr std::chrono::seconds kAnswerMargin{1};

// The list checks shared by the two releasing routes; null when they pass.
error CheckChunkList(std::string_view op, const std::vector<calmsg::Chunk>& chunks) {
  // An empty list counts as a malformed request, while an empty ID further down counts as a bad
  // value, so the two answer with different error kinds.
  if (chunks.empty()) {
    kLog.Debugf("%s No chunk details in the request\n", op);
    return teferr::New(teferr::ErrInvalidInputFormat, "No chunk details in the request");
  }
  // One empty ID refuses the whole request before the cloud layer is called: with "a", "" and "b"
  // nothing is released, not even "a".
  for (const auto& c : chunks) {
    kLog.Debugf("%s ChunkID: %v\n", op, c.ChunkID);
    if (c.ChunkID.empty()) {
      kLog.Debugf("%s Invalid chunk details in the request\n", op);
      return teferr::New(teferr::ErrInputError, "Invalid chunk details in the request");
    }
  }
  return nullptr;
}

}  // namespace

// Decodes the body, checks the list and only then lowers the use counts. Each failure is returned
// before a status is written, which leaves the answer to rest::ErrorHandler.
error DeleteChunkObjectsHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  kLog.Debug(opDeleteChunkObjects);
  calmsg::DeleteChunk req;
  if (error err = detail::DecodeBody(r, req)) {
    kLog.Errorf("%s Error decoding the input json\n", opDeleteChunkObjects);
    return teferr::New(teferr::ErrInvalidInputFormat, "Error decoding the input json", err);
  }
  kLog.Infof("Received delete chunk request for %v chunks. %v", req.ChunkIDs.size(), req.ChunkIDs);
  kLog.Debugf("%s Len: %v ", opDeleteChunkObjects, req.ChunkIDs.size());
  if (error err = CheckChunkList(opDeleteChunkObjects, req.ChunkIDs)) return err;

  const rest::Context ctx = rest::GetContext(r);
  calmsg::DeleteChunkObjectsInput in;
  in.Chunks = req.ChunkIDs;
  in.RunID = req.RunID;
  auto out = CALSession->ProcessDeleteChunkObjects(ctx, in);
  // The layer's error goes back unchanged, so its own kind reaches the client; the MOM handler
  // below replaces it instead.
  if (out.Err) {
    kLog.Debugf("Resp.Err: %v\n", out.Err);
    return out.Err;
  }
  w.WriteHeader(200);
  kLog.Infof("Delete chunk request succeeded for %v chunks. %v", req.ChunkIDs.size(), req.ChunkIDs);
  return nullptr;
}

// The decoded list goes to the cloud layer without CheckChunkList, so the layer's result alone
// decides the answer.
error DeleteChunkObjectsImmediate::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  calmsg::DeleteChunk req;
  if (error err = detail::DecodeBody(r, req)) {
    kLog.Errorf("%s Error decoding the input json\n", opDeleteImmediate);
    return teferr::New(teferr::ErrInvalidInputFormat, "Error decoding the input json", err);
  }
  kLog.Debugf("%s chunks %v", opDeleteImmediate, req.ChunkIDs);

  calmsg::DeleteChunkObjectsInput in;
  in.Chunks = req.ChunkIDs;
  in.RunID = req.RunID;
  // The deletions run on this thread; they stop where the answer could no
  // longer be sent, so the client learns which chunks are still there.
  std::optional<rest::Clock::time_point> until;
  // With the answer due in 60 s, no chunk is begun from 59 s on, and the last second is left for
  // sending the result. Without a deadline `until` stays empty and the deletions have no time
  // limit from here.
  if (auto d = r.AnswerDeadline()) until = rest::AddSat(*d, -kAnswerMargin);
  auto out = CALSession->ProcessDeleteChunkObjectsImmediate(in, until);
  if (out.Err) {
    kLog.Debugf("Resp.Err: %v\n", out.Err);
    return out.Err;
  }
  w.WriteHeader(200);
  kLog.Infof("Delete chunk now request succeeded for %v chunks. %v", req.ChunkIDs.size(), req.ChunkIDs);
  return nullptr;
}

// The work sits in a lambda so that every early return ends in the one place that records the
// error.
void DeleteChunkObjectsMOMHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  auto run = [&]() -> error {
    kLog.Debug(opDeleteMOM);
    auto arg = detail::ArgHeader(r);
    if (!arg) {
      kLog.Debugf("%s No argument header in the request", opDeleteMOM);
      return teferr::New(teferr::ErrInputError, "No argument header in the request");
    }
    calmsg::DeleteChunkObjectsInput in;
    // The header text decodes straight into the layer's input type, so no fields are copied over
    // as in the two body routes.
    if (error err = text::DecodeWhole(*arg, in)) {
      clog::LogFields{clog::mname::DREST, clog::op::DELETE, err}.Errorf("Error decoding(JSON) delete chunk request");
      return teferr::New(teferr::ErrInvalidInputFormat, "Error decoding(JSON) delete chunk request", err);
    }
    kLog.Infof("Received delete chunk request for %v chunks. %v", in.Chunks.size(), in.Chunks);
    if (error err = CheckChunkList(opDeleteMOM, in.Chunks)) return err;

    const rest::Context ctx = rest::GetContext(r);
    auto out = CALSession->ProcessDeleteChunkObjects(ctx, in);
    if (out.Err) {
      kLog.Debugf("Resp.Err: %v\n", out.Err);
      // The layer's own error is only logged; the caller gets a fixed internal error without the
      // cause.
      return teferr::New(teferr::ErrInternalError, "Error deleting chunks");
    }
    w.WriteHeader(200);
    kLog.Infof("Delete chunk request succeeded for %v chunks. %v", in.Chunks.size(), in.Chunks);
    return nullptr;
  };
  // ServeHTTP returns nothing here, so the error travels in the request context. No status may
  // have been written to `w` by then, and run() writes one only on success.
  if (error err = run()) rest::SetRestHandlerError(r, err);
}

}  // namespace tef::drest
