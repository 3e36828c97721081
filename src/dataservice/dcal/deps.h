// What the cloud layer reaches outside itself, gathered so tests can swap
// any of it: the SQL store, the Kafka clients, the product-key decryption,
// the pauses between retries and the deadline of its own store calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dataservice/dcal/store.h"
#include "dataservice/s3mapper/s3mapper.h"
#include "foundation/base/error.h"
#include "foundation/base/secret.h"
#include "foundation/mq/mq.h"

namespace tef::dcal {

class MqConsumer {
 public:
  virtual ~MqConsumer() = default;
  // Starts the consumer thread, which runs the handler once per message.
  virtual error Handle(mq::MessageHandler handler) = 0;
  virtual error Close() = 0;
};

class MqProducer {
 public:
  virtual ~MqProducer() = default;
  virtual error Close() = 0;
};

struct Kafka {
  // Like mq::NewConsumer, a consumer may come back together with an error;
  // it can still be closed.
  std::function<Result<std::shared_ptr<MqConsumer>>(const std::string& topic)> NewConsumer;
  std::function<Result<std::shared_ptr<MqProducer>>()> NewProducer;
};

// The mq package's consumer and producer.
Kafka RealKafka();

class EncPolicy;

inline constexpr std::chrono::milliseconds kDefaultTaskWait{20000};
// The store's default limits of one call: 5 s to reach the server and log
// in, 10 s to wait for the answer.
inline constexpr std::chrono::milliseconds kDefaultStoreCallLimit{15000};

struct Deps {
  std::shared_ptr<Store> store;
  Kafka kafka = RealKafka();
  // Opens a cloud account's stored secret (crypt::DecryptWithKELEncKeyStr).
  std::function<Result<Secret>(std::string_view stored)> decrypt;
  std::function<void(std::chrono::milliseconds)> sleep;
  // How long a request waits for its task (0: no limit). Longer than the
  // store's own time limits, so a database that stops answering shows as
  // the task's database error; shorter than the REST answer deadline.
  std::chrono::milliseconds taskWait = kDefaultTaskWait;
  std::function<std::chrono::steady_clock::time_point()> now;
  // The deadline of the pings this layer makes itself.
  s3mapper::Duration pingDeadline = s3mapper::kStandardDeadline;
  // The longest one database call takes before it fails on the store's
  // limits (connect plus read). An immediate delete keeps this much of its
  // time after the bucket call for removing the rows.
  std::chrono::milliseconds storeCallLimit = kDefaultStoreCallLimit;
  s3mapper::SessionOptions sessionOptions;
  // The first pause before an upload whose take-back failed is tried again
  // (TakeBacks).
  std::chrono::milliseconds takeBackPause{1000};
  // The folder where pending take-backs are recorded, so that they outlive
  // the process (TakeBackRecords); empty: they live in memory only. The
  // process gives the fixed folder under TEF_FS_ROOT.
  std::string takeBackDir;
  // The data-key chooser; null: NewCAL makes one over the store and makes
  // it the process-wide one.
  std::shared_ptr<EncPolicy> keys;
};

// Fills what is left empty with the process's own: crypt's decryption and
// real sleeps and the steady clock. The store and the key chooser are not
// filled in.
Deps WithDefaults(Deps d);

}  // namespace tef::dcal
