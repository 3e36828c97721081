/*
 * Checks a cloud account or a bucket name by queueing a task on the CloudBrokers pool and waiting
 * for its one answer. Both Process methods give the task its own copy of the input, since a caller
 * whose wait runs out returns while the task may still be running. Such a wait, bounded by
 * deps_.taskWait, ends in ErrS3ConnectionFailed. Both Run methods finish with Answer, which
 * releases the input, so arg must not be used after it.
 */
#include "dataservice/dcal/tasks.h"
#include "foundation/teferr/teferr.h"
#include "foundation/text/format.h"

namespace tef::dcal {
namespace {

clog::LogFields Log(error e = nullptr) { return {clog::mname::DCAL, clog::op::READ, std::move(e)}; }

// A bad type, a failed session and a failed ping share this code and message; only the cause
// differs, and it is null for a bad type.
error WrongAccount(error cause) {
  return teferr::New(teferr::ErrUnknownClAccount, "S3 target or credentials are incorrect", std::move(cause));
}

}  // namespace

calmsg::ValidateCloudAccountOutput CAL::ProcessValidateCloudAccount(const rest::Context& ctx,
                                                                    const calmsg::ValidateCloudAccountInput& in) {
  Log().Debugf("CAL: ProcessValidateCloudAccount");
  // Refused before a task is made, so a wrong type takes no place in the queue.
  if (in.Type != "AWSS3" && in.Type != "S3OTH") {
    Log().Debugf("%s Invalid cloud account type: \"%s\"", "CAL: ProcessValidateCloudAccount", in.Type);
    calmsg::ValidateCloudAccountOutput out;
    out.Err = WrongAccount(nullptr);
    return out;
  }
  // The request's secret never goes into the description.
  auto t = std::make_shared<ValidateCloudAccountTask>(
      this, ctx, std::make_shared<const calmsg::ValidateCloudAccountInput>(in),
      text::Sprintf("ValidateCloudAccountTask{provider:%d type:%s uri:%s region:%s}", kProviderS3, in.Type, in.URI,
                    in.Region));
  return Dispatch(*CloudBrokers, std::move(t), deps_.taskWait, teferr::ErrS3ConnectionFailed, [] {});
}

void ValidateCloudAccountTask::Run() {
  constexpr std::string_view kName = "ValidateCloudAccountTask.Execute()";
  Log().Debugf("%s - start", kName);
  LogProvider(Log(), kName);
  calmsg::ValidateCloudAccountOutput out;
  s3mapper::Credentials creds{arg->SecKeyID, arg->SecKey, {}};
  auto sess = s3mapper::Initialize(arg->URI, arg->Region, &creds, cal_->deps().sessionOptions);
  if (sess.err) {
    Log(sess.err).Errorf("S3 target or credentials are incorrect %v", sess.err);
    out.Err = WrongAccount(sess.err);
  } else {
    // A session alone does not pass the account: the ping must succeed too, within pingDeadline.
    // Err stays unset only when both do.
    auto ping = sess.value->PingWithTimeOut(cal_->deps().pingDeadline);
    if (ping.err) {
      Log(ping.err).Errorf("S3 target or credentials are incorrect %v", ping.err);
      out.Err = WrongAccount(ping.err);
    }
  }
  Log().Debugf("%s - End", kName);
  Answer(std::move(out));
}

calmsg::ValidateBucketNameOutput CAL::ProcessValidateBucketName(const rest::Context& ctx,
                                                                const calmsg::ValidateBucketNameInput& in) {
  Log().Debugf("CAL: ProcessValidateBucketName");
  auto t = std::make_shared<ValidateBucketNameTask>(
      this, ctx, std::make_shared<const calmsg::ValidateBucketNameInput>(in),
      text::Sprintf("ValidateBucketNameTask{provider:%d arg:%+v}", kProviderS3, in));
  return Dispatch(*CloudBrokers, std::move(t), deps_.taskWait, teferr::ErrS3ConnectionFailed, [] {});
}

void ValidateBucketNameTask::Run() {
  constexpr std::string_view kName = "ValidateBucketNameTask.Execute()";
  Log().Debugf("%s - start", kName);
  LogProvider(Log(), kName);
  calmsg::ValidateBucketNameOutput out;
  out.Err = s3mapper::ValidateBucketName(*arg);
  Answer(std::move(out));
}

}  // namespace tef::dcal
