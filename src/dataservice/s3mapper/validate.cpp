/*
 * Decides whether a bucket is usable: it must be in the account's bucket list and its location
 * must fit the region asked for. CheckBucket does this with two requests, ListBuckets and then
 * GetBucketLocation, and the S3Object and S3Connecter methods are thin entries to it.
 * ValidateBucketName starts further back, from an account id: it reads the account, decrypts its
 * key, opens a session and then runs the same check.
 */
#include <pugixml.hpp>

#include "dataservice/s3mapper/internal.h"
#include "dataservice/s3mapper/s3mapper.h"
#include "foundation/teferr/teferr.h"

namespace tef::s3mapper {
namespace {

using detail::Log;

tef::error InvalidBucket(const tef::error& cause) {
  return teferr::New(teferr::ErrInvalidBucketName, "Error validating Bucket information with cloud account.", cause);
}

}  // namespace

// The result has three outcomes, so callers must look at both members: an error, {true, null} for
// a match, and {false, null} for a bucket that exists in another region. A location of eu-west-1
// with us-east-1 asked for gives the last.
tef::Result<bool> S3Session::CheckBucket(Duration deadline, std::string_view bucket, std::string_view region,
                                         std::string_view locationLine) {
  // One deadline for both calls.
  const auto until = detail::DeadlineIn(deadline);

  Request list;
  list.Operation = "ListBuckets";
  const Option opts[] = {detail::TimingOption("ValidateBucket")};
  tef::error err = S3->Send(list, until, opts);
  std::vector<std::string> names;
  if (!err) {
    // An empty body is no decoding error; it leaves names empty and ends in the empty bucket list
    // answer below.
    if (!list.Resp.Body.empty()) {
      pugi::xml_document doc;
      // Well-formed XML with a different root element is treated as undecodable too.
      if (doc.load_buffer(list.Resp.Body.data(), list.Resp.Body.size()) && doc.child("ListAllMyBucketsResult")) {
        for (pugi::xml_node b : doc.child("ListAllMyBucketsResult").child("Buckets").children("Bucket")) {
          names.emplace_back(b.child_value("Name"));
        }
      } else {
        err = NewS3Error(std::string(kSerializationError), "failed to decode REST XML response: ListBuckets");
      }
    }
  }
  if (err) {
    if (detail::IsCanceled(err)) Log(err).Errorf("ValidateBucket request's context canceled, %v", err);
    return {false, teferr::New(teferr::ErrCloudServerNotReachable,
                               "Unable to contact Cloud server configured with the account", err)};
  }
  if (names.empty()) {
    return {false, teferr::New(teferr::ErrInternalError, "Cloud server returned empty bucket list",
                               tef::Errorf("Cloud server returned empty bucket list"))};
  }
  // The match is exact and case-sensitive.
  if (std::find(names.begin(), names.end(), bucket) == names.end()) {
    return {false, teferr::New(teferr::ErrInvalidBucketName, "Bucket is not found", tef::Errorf("Bucket is not found"))};
  }

  Request loc;
  loc.Operation = "GetBucketLocation";
  loc.Bucket = std::string(bucket);
  loc.NeedBucket = true;
  loc.Query = {{"location", ""}};
  // Uses the same end time as the list call, so whatever that call consumed is no longer available
  // to this one.
  err = S3->Send(loc, until);
  std::string location;
  if (!err && !loc.Resp.Body.empty()) {
    pugi::xml_document doc;
    if (doc.load_buffer(loc.Resp.Body.data(), loc.Resp.Body.size()) && doc.child("LocationConstraint")) {
      // An element without text gives an empty string, which has the same effect as an empty body:
      // any region is accepted.
      location = doc.child("LocationConstraint").child_value();
    } else {
      err = NewS3Error(std::string(kSerializationError), "failed to decode REST XML response: GetBucketLocation");
    }
  }
  // The cause goes to the log alone; the caller gets a fixed text. A canceled request writes both
  // log lines.
  if (err) {
    if (detail::IsCanceled(err)) Log(err).Errorf("ValidateBucket request's context canceled, %v", err);
    Log(err).Errorf("ValidateBucket request failed, %v", err);
    return {false, teferr::New(teferr::ErrInvalidBucketName, "Bucket Validation failed",
                               tef::Errorf("Bucket Validation failed"))};
  }
  // The label becomes part of the format string, "Location" giving "Location, %v", so it must not
  // contain a percent sign of its own.
  const std::string fmt = std::string(locationLine) + ", %v";
  Log().Debugf(fmt, location);
  // No location: the store's default region, accepted for any region asked.
  return {location.empty() || location == region, nullptr};
}

tef::Result<bool> S3Object::ValidateBucket(std::string_view bucket, std::string_view region) {
  return ValidateBucketWithTimeOut(kStandardDeadline, bucket, region);
}

tef::Result<bool> S3Object::ValidateBucketWithTimeOut(Duration deadline, std::string_view bucket,
                                                      std::string_view region) {
  return CheckBucket(deadline, bucket, region, "Location");
}

bool S3Connecter::ValidateBucket(std::string_view bucket, std::string_view region) {
  return ValidateBucketWithTimeOut(kStandardDeadline, bucket, region);
}

// Drops the error, so false may mean an unreachable server as well as a wrong region.
bool S3Connecter::ValidateBucketWithTimeOut(Duration deadline, std::string_view bucket, std::string_view region) {
  return CheckBucket(deadline, bucket, region, "Location received").value;
}

tef::error ValidateBucketName(const calmsg::ValidateBucketNameInput& in) {
  auto src = GetAccountSource();
  if (!src) {
    tef::error e = tef::Errorf("no account source");
    Log(e).Errorf("Failed to fetch Cloud Account information. Err:%v", e);
    return InvalidBucket(e);
  }
  auto acct = src->FindByIDInCloudAccountJournal(in.ClAcID);
  if (acct.err) {
    Log(acct.err).Errorf("Failed to fetch Cloud Account information. Err:%v", acct.err);
    return InvalidBucket(acct.err);
  }
  auto plain = src->DecryptWithKELEncKeyStr(acct.value.SecKey);
  if (plain.err) {
    Log(plain.err).Errorf("Failed to Decrypt SecKey information. Err:%v", plain.err);
    return InvalidBucket(plain.err);
  }
  Credentials creds{acct.value.SecKeyID, std::move(plain.value), {}};
  // The session is opened with the account's region, while the bucket's location is later compared
  // with in.Region.
  auto sess = Initialize(acct.value.URI, acct.value.Region, &creds);
  if (sess.err) {
    Log(sess.err).Errorf("Failed to Initialize Cloud Account Session. Err:%v", sess.err);
    return InvalidBucket(sess.err);
  }
  auto valid = sess.value->ValidateBucketWithTimeOut(kStandardDeadline, in.BucketName, in.Region);
  // Errors from the check already carry their own code and are returned without the InvalidBucket
  // wrapping used for the steps before it.
  if (valid.err) return valid.err;
  if (!valid.value) return InvalidBucket(nullptr);
  Log().Debugf("Valid bucketname %s.", in.BucketName);
  return nullptr;
}

}  // namespace tef::s3mapper
