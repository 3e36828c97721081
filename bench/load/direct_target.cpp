// The object store straight, through the service's own S3 client, so that
// the direct numbers differ from the service's only by the service.
#include <string>
#include <vector>

#include "dataservice/s3mapper/s3mapper.h"
#include "targets.h"

namespace tef::bench {
namespace {

class DirectClient final : public Client {
 public:
  // Keeps references to the options and the payload, so both must outlive the client. NewClient
  // passes the target's own o_, which ties each client to the life of its DirectTarget. scratch_
  // is sized for one chunk here and reused for each upload.
  DirectClient(std::shared_ptr<s3mapper::S3Connecter> conn, const DirectTargetOptions& o, const Payload& p)
      : conn_(std::move(conn)), o_(o), p_(p), scratch_(p.size(), '\0') {}

  // Fills scratch_, which Upload then sends as it stands: call Prepare(i) before Upload(i) on the
  // same client, or the body will not fit the MD5 given for chunk i.
  void Prepare(std::size_t i) override { p_.CopyTo(i, scratch_.data()); }

  tef::Result<std::string> Upload(std::size_t i) override {
    std::string key = o_.keyPrefix + std::to_string(i);
    if (tef::error err = conn_->UploadObject(o_.bucket, key, scratch_, p_.Md5(i))) {
      return {{}, tef::Errorf("upload " + key + ": " + tef::ErrText(err))};
    }
    // The key doubles as the chunk's id, which the caller hands back to Download and Delete.
    return {std::move(key), nullptr};
  }

  tef::error Download(std::size_t i, const std::string& key) override {
    s3mapper::DownloadResult got = conn_->DownloadObject(o_.bucket, key, key, p_.size());
    if (got.err) return tef::Errorf("download " + key + ": " + tef::ErrText(got.err));
    if (!p_.Matches(i, got.Buf.view())) {
      return tef::Errorf("download " + key + ": " + std::to_string(got.Buf.size()) + " bytes, not the " +
                         std::to_string(p_.size()) + " uploaded");
    }
    // Checked apart from the content: the checksum that came with the download must equal the MD5
    // handed over at upload.
    if (got.Checksum != p_.Md5(i)) return tef::Errorf("download " + key + ": stored MD5 " + got.Checksum + " differs");
    return nullptr;
  }

  // Deletes one key per call and stops at the first failure, leaving the later keys of the span in
  // the store.
  tef::error Delete(std::span<const std::string> keys) override {
    for (const auto& key : keys) {
      if (tef::error err = conn_->DeleteObject(o_.bucket, key)) {
        return tef::Errorf("delete " + key + ": " + tef::ErrText(err));
      }
    }
    return nullptr;
  }

 private:
  std::shared_ptr<s3mapper::S3Connecter> conn_;
  const DirectTargetOptions& o_;
  const Payload& p_;
  std::string scratch_;
};

class DirectTarget final : public Target {
 public:
  DirectTarget(std::shared_ptr<s3mapper::S3Connecter> conn, DirectTargetOptions o, const Payload& p)
      : conn_(std::move(conn)), o_(std::move(o)), p_(p) {}

  tef::Result<std::unique_ptr<Client>> NewClient() override {
    // The clients share one connecter; each has its own scratch buffer.
    return {std::make_unique<DirectClient>(conn_, o_, p_), nullptr};
  }

 private:
  std::shared_ptr<s3mapper::S3Connecter> conn_;
  DirectTargetOptions o_;
  const Payload& p_;
};

}  // namespace

tef::Result<std::unique_ptr<Target>> NewDirectTarget(DirectTargetOptions opts, const Payload& payload) {
  s3mapper::Credentials creds{opts.accessKey, opts.secretKey, ""};
  auto conn = s3mapper::InitializeS3Connector(opts.endpoint, opts.region, opts.bucket, &creds);
  if (conn.err) return {nullptr, conn.err};
  // opts is moved from last, after the connector has read its endpoint, region and bucket.
  return {std::make_unique<DirectTarget>(std::move(conn.value), std::move(opts), payload), nullptr};
}

}  // namespace tef::bench
