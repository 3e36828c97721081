// The cloud layer's view of the SQL store, over the process-wide store.
#pragma once

#include <memory>

#include "dataservice/dcal/store.h"

namespace tef::dataservice {

std::shared_ptr<dcal::Store> JournalStore();

}  // namespace tef::dataservice
