// Pieces of the tree client that its own tests reach; not for other callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/base/secret.h"

namespace tef::czk::internal {

// Waits of the set-up and of the level follower. Tests shorten them.
struct Timing {
  int attempts = 3;                                 // connection attempts
  std::chrono::milliseconds attemptPause{3000};     // after each failed attempt
  std::chrono::milliseconds connectWait{15000};     // for a session to be established
  std::chrono::milliseconds dialTimeout{5000};      // TCP connect plus TLS handshake
  std::chrono::milliseconds requestWait{10000};     // for the login's answer
  std::chrono::milliseconds rereadBackoffMin{250};  // level re-read retries
  std::chrono::milliseconds rereadBackoffMax{30000};
};
void SetTiming(const Timing& t);
Timing GetTiming();

// A server of ZK_URI.
struct ServerAddr {
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 0;
};

// ZK_URI split on ","; empty elements are skipped.
std::vector<std::string> SplitServers(std::string_view uri);

// "host:port", "[v6]:port" or "host" (default port 2181).
tef::Result<ServerAddr> ParseServer(std::string_view s);

// The digest id of user and password: user ":" base64(sha1(user ":" password)).
std::string DigestId(std::string_view user, const tef::Secret& password);

// The TLS files chosen for a connection.
struct TlsFiles {
  std::string roots, cert, key;
};
TlsFiles ChooseTlsFiles();

// Whether a path counts as existing: only "does not exist" counts as absent.
bool DoesFileExist(const std::string& path);

// A chroot appended to every server list the set-up hands to the client, so
// each test gets a tree of its own; "" for none.
void SetChroot(std::string chroot);

// Closes the connection and stops the level followers (their streams stay
// open); the next operation sets up again.
void Reset();

// Runs between reading a parameter's version and writing it, so a test can
// change the node in that window; empty for none.
void SetBeforeWriteHook(std::function<void()> hook);

// Successful set-ups since the process started.
int SetUps();

// Callback contexts the live connection holds until it closes (0 without a
// connection).
int KeptContexts();

// Ends the current session from the server's side, as an expiry would, and
// returns once the connection has been told its session expired.
tef::error ExpireSession();

}  // namespace tef::czk::internal
