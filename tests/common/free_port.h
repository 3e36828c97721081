// A loopback TCP port that nothing listened on a moment ago: for a service
// the test starts, or for an address whose connections must be refused.
#pragma once

namespace tef::testnet {

// 0 when no socket could be had.
int FreeLoopbackPort();

}  // namespace tef::testnet
