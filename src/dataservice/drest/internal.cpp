// Handlers of the internal management routes.
#include "dataservice/drest/args.h"
#include "dataservice/drest/drest.h"
#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"

namespace tef::drest {
namespace {

const clog::LogFields kLog{clog::mname::DREST, clog::op::READ};

// The error is itself one of the log fields, so a fresh set is built for each failure; kLog
// carries none.
clog::LogFields DecodeLog(const error& err) { return {clog::mname::PREST, clog::op::READ, err}; }

// ArgHeader gives nullopt for a missing and for an empty header, so both end here with the same
// answer.
error NoArgument(std::string_view op) {
  kLog.Debugf("%s No argument header in the request", op);
  return teferr::New(teferr::ErrInputError, "No argument header in the request");
}

// The argument as it arrives, kept apart from calmsg::ValidateCloudAccountInput; the handler
// copies it over field by field. The key is held as a Secret, not as a plain string.
struct ValidateCloudAccountRequest {
  std::string Name;
  std::string Type;
  std::string URI;
  std::string Region;
  std::string SecKeyID;
  Secret SecKey;

  // The table ties each member to its names for the text library; a new member needs an entry of
  // its own here.
  static constexpr auto Fields() {
    return std::make_tuple(text::Member("Name", &ValidateCloudAccountRequest::Name, "name"),
                           text::Member("Type", &ValidateCloudAccountRequest::Type, "type"),
                           text::Member("URI", &ValidateCloudAccountRequest::URI, "uri"),
                           text::Member("Region", &ValidateCloudAccountRequest::Region, "region"),
                           text::Member("SecKeyID", &ValidateCloudAccountRequest::SecKeyID, "secKeyId"),
                           text::Member("SecKey", &ValidateCloudAccountRequest::SecKey, "secKey"));
  }
};

// ClAcID stays 0 unless the argument sets it, and the handler passes that 0 on to the cloud layer
// unchecked.
struct ValidateBucketNameRequest {
  std::string ClAcName;
  uint32_t ClAcID = 0;
  std::string BucketName;
  std::string Region;

  // The second names differ from the members in more than letter case here: ClAcID goes with
  // "cloudAccountId".
  static constexpr auto Fields() {
    return std::make_tuple(text::Member("ClAcName", &ValidateBucketNameRequest::ClAcName, "cloudAccountName"),
                           text::Member("ClAcID", &ValidateBucketNameRequest::ClAcID, "cloudAccountId"),
                           text::Member("BucketName", &ValidateBucketNameRequest::BucketName, "bucketName"),
                           text::Member("Region", &ValidateBucketNameRequest::Region, "region"));
  }
};

}  // namespace

// Takes the argument from the header, decodes it, copies it into the layer's input and lets the
// cloud layer do the actual validation. Any error is recorded once, after run() has returned.
void ValidateCloudAccountHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  constexpr std::string_view op = "ValidateCloudAccountHandler";
  auto run = [&]() -> error {
    kLog.Debug(op);
    auto arg = detail::ArgHeader(r);
    if (!arg) return NoArgument(op);
    // The argument carries the secret key: it is never logged.
    ValidateCloudAccountRequest req;
    if (error err = text::DecodeWhole(*arg, req)) {
      // The message is fixed text: unlike the bucket name handler's, it does not print the
      // argument.
      DecodeLog(err).Errorf("Error decoding(JSON) validate cloud account request");
      return teferr::New(teferr::ErrInvalidInputFormat, "Error decoding(JSON) validate cloud account request", err);
    }
    const rest::Context ctx = rest::GetContext(r);
    kLog.Infof("Validating the CloudAccount %v", req.URI);

    calmsg::ValidateCloudAccountInput in;
    in.Name = req.Name;
    in.Type = req.Type;
    in.URI = req.URI;
    in.Region = req.Region;
    in.SecKeyID = req.SecKeyID;
    // The key is handed over rather than copied, so req.SecKey must not be read after this line.
    // The other fields are copied, and req.URI is still needed by the log line at the end.
    in.SecKey = std::move(req.SecKey);
    auto out = CALSession->ProcessValidateCloudAccount(ctx, in);
    if (out.Err) {
      kLog.Debugf("Resp.Err: %v", out.Err);
      return out.Err;
    }
    w.WriteHeader(200);
    kLog.Infof("Successfully validated CloudAccount %v", req.URI);
    return nullptr;
  };
  if (error err = run()) rest::SetRestHandlerError(r, err);
}

// Follows the same steps as ValidateCloudAccountHandler, but for a bucket under an account that is
// named by both name and ID.
void ValidateBucketNameHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  constexpr std::string_view op = "ValidateBucketNameHandler";
  auto run = [&]() -> error {
    kLog.Debug(op);
    auto arg = detail::ArgHeader(r);
    if (!arg) return NoArgument(op);
    // This request type has no key field, and its argument is logged in full both here and when
    // decoding fails. A secret added to the type would show up in both lines.
    kLog.Debugf("%s TEF-Arg: %v", op, *arg);
    ValidateBucketNameRequest req;
    if (error err = text::DecodeWhole(*arg, req)) {
      DecodeLog(err).Errorf("Error decoding(JSON) validate bucket name request, data: %s", *arg);
      return teferr::New(teferr::ErrInvalidInputFormat, "Error decoding(JSON) validate bucket name request", err);
    }
    const rest::Context ctx = rest::GetContext(r);
    kLog.Infof("Validating the CloudAccount %v's BucketName %v", req.ClAcID, req.BucketName);

    calmsg::ValidateBucketNameInput in;
    in.ClAcName = req.ClAcName;
    in.ClAcID = req.ClAcID;
    in.BucketName = req.BucketName;
    in.Region = req.Region;
    auto out = CALSession->ProcessValidateBucketName(ctx, in);
    // The layer's error is passed on as it is, so the caller sees its kind and not a general one.
    if (out.Err) {
      kLog.Debugf("Resp.Err: %v", out.Err);
      return out.Err;
    }
    w.WriteHeader(200);
    kLog.Infof("Successfully validated the CloudAccount %v's BucketName %v", req.ClAcID, req.BucketName);
    return nullptr;
  };
  if (error err = run()) rest::SetRestHandlerError(r, err);
}

void AddModifyCloudAccountHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  constexpr std::string_view op = "AddModifyCloudAccountHandler";
  auto run = [&]() -> error {
    kLog.Debug(op);
    auto arg = detail::ArgHeader(r);
    if (!arg) return NoArgument(op);
    calmsg::AddModifyCloudAccountRequest req;
    if (error err = text::DecodeWhole(*arg, req)) {
      DecodeLog(err).Errorf("Error decoding(JSON) add/modify cloud account request");
      return teferr::New(teferr::ErrInvalidInputFormat, "Error decoding(JSON) add/modify cloud account request",
                         err);
    }
    kLog.Infof("Including the CloudAccount %v, for Data services.", req.ClAcID);
    // The account is reloaded whatever IsAdd says; the tier is not.
    CALSession->AddUpdateCloudAccount(req.ClAcID);
    // AddUpdateCloudAccount returns nothing, so 200 means that the call was made, not that the
    // account was found or loaded.
    w.WriteHeader(200);
    return nullptr;
  };
  if (error err = run()) rest::SetRestHandlerError(r, err);
}

// The argument comes from the body here, not from the header. The route has no token check, so the
// body counts against the memory held by unverified requests while it is read.
void UpdateDataServerGatewayHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  auto run = [&]() -> error {
    calmsg::UpdateDataServerGatewayRequest req;
    // Two kinds of failure part here: a body refused for memory goes back unwrapped, all others
    // become an input format error with the cause attached.
    if (error err = detail::DecodeBody(r, req)) {
      // Refused for want of memory: the server logs those, at most once a
      // minute, and answers busy.
      if (r.OverUnverifiedBudget()) return err;
      // The body is consumed by now; the decoding error says what was wrong
      // without echoing it.
      DecodeLog(err).Errorf("Error decoding(JSON) UpdateDataServerGatewayRequest: %s", ErrText(err));
      return teferr::New(teferr::ErrInvalidInputFormat, "Error decoding(JSON) UpdateDataServerGatewayRequest", err);
    }
    // process_ is dcal::ProcessGatewayInfo unless the Services given to HTTPRest named another
    // function. Its failure is reported as a failed configuration write, with the cause kept.
    if (error err = process_(req.GatewayUri)) {
      clog::LogFields{clog::mname::PREST, clog::op::READ, err}.Errorf("Error processing gateway info: %s",
                                                                      req.GatewayUri);
      return teferr::New(teferr::ErrConfigWriteFailed, "Error processing gateway info", err);
    }
    w.WriteHeader(200);
    return nullptr;
  };
  if (error err = run()) rest::SetRestHandlerError(r, err);
}

// Touches neither the cloud layer nor the store, so a 200 shows only that the listener takes and
// answers requests.
void DataHealthHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& /*r*/) { w.WriteHeader(200); }

void InitializeDBConnectionHandler::ServeHTTP(rest::ResponseWriter& w, rest::Request& r) {
  // The store is closed before it is opened again, so other requests find it closed in between.
  // The handler takes no argument; each call repeats the whole cycle.
  fini_();
  if (error err = init_()) {
    clog::LogFields{clog::mname::DATA, clog::op::INIT, err}.Errorf(
        "Error initializing DB before beginning Data migration, exiting, err: %v\n", err);
    // Answered, not swallowed: the caller must learn that the store is
    // closed now.
    rest::SetRestHandlerError(r, err);
    // Leaving here keeps the 200 below from being written for a failed start. The process itself
    // goes on running.
    return;
  }
  w.WriteHeader(200);
}

}  // namespace tef::drest
