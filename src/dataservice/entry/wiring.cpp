// The process's own steps: the real key files, store, cloud layer, Kafka
// clients, profiling listener and signals.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "dataservice/dcal/keys.h"
#include "dataservice/dcal/takeback.h"
#include "dataservice/entry/entry.h"
#include "dataservice/entry/journal_store.h"
#include "dataservice/entry/settings.h"
#include "dataservice/profiling/profiling.h"
#include "dataservice/s3mapper/s3mapper.h"
#include "foundation/base/paths.h"
#include "foundation/crypt/crypt.h"
#include "rest/cjwt/token.h"
#include "sqlstore/tefsql/sqldb.h"

namespace tef::dataservice {

EntryDeps ProcessDeps() {
  EntryDeps d;
  d.signals = ProcessSignals();
  d.startProfiling = [] { profiling::StartProfilingListener(); };
  d.stopProfiling = [] { profiling::StopProfilingListener(); };
  d.initPublicKey = [] { return cjwt::cjwtclient::InitPublicKey(); };
  d.initKELKeys = [] { return crypt::InitKELKeys(); };
  // Read by the store's start-up (which logs an unusable value there), then
  // by the cloud layer, which start-up builds after it.
  auto poolOptions = std::make_shared<tefsql::PoolOptions>();
  d.storeInit = [poolOptions] {
    *poolOptions = StorePoolOptions();
    tefsql::Instance().SetSettingsProvider(ConfigSettings());
    tefsql::Instance().SetPoolOptions(*poolOptions);
    return tefsql::Instance().Init();
  };
  d.storeFini = [] { tefsql::Instance().Fini(); };
  d.newCAL = [poolOptions]() -> Result<std::shared_ptr<drest::CloudLayer>> {
    dcal::Deps deps;
    deps.store = JournalStore();
    deps.taskWait = TaskWait();
    deps.storeCallLimit = poolOptions->connect_timeout + poolOptions->read_timeout;
    deps.sessionOptions.SignPayload = SignPayload();
    deps.takeBackDir = FsPath(dcal::kTakeBackRecordDir);
    auto made = dcal::NewCAL(std::move(deps));
    return {made.cal ? drest::WrapCAL(made.cal) : nullptr, made.err};
  };
  d.initEncPolicyNotify = [] { dcal::InitEncPolicyNotify(); };
  d.unInitEncPolicyNotify = [] { dcal::UnInitEncPolicyNotify(); };
  d.listUnused = []() -> Result<std::unique_ptr<UnusedChunkRows>> {
    auto rows = tefsql::Instance().GetUnUsedChunksfromJournal();
    if (rows.err) return {nullptr, rows.err};
    return {RowsOf(std::move(rows.value)), nullptr};
  };
  d.sweepInterval = SweepInterval();
  d.cancelStoreCalls = [] { s3mapper::CancelTransfers(); };
  return d;
}

void Main() {
  // Blocked before anything else: putting the parts together may already
  // log (an unusable setting), and the first log call connects to the
  // configuration tree and starts its threads, which must not take a stop
  // signal. Every thread started from here on inherits the mask.
  std::shared_ptr<SignalSource> signals = ProcessSignals();
  signals->Register();
  EntryDeps deps = ProcessDeps();
  deps.signals = std::move(signals);
  const int status = Run(std::move(deps));
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tef::dataservice
