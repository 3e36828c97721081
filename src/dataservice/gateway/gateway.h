// The gateway update: point this data server's sidecar at a new gateway.
// The gateway line of the configuration file is rewritten in memory, the
// restart script runs with the new URI and this server's data address, and
// the file is written back only when the script has succeeded.
#pragma once

#include <chrono>
#include <string_view>

#include "foundation/base/error.h"

namespace tef::dcal {

// Both go through tef::FsPath.
inline constexpr std::string_view kGatewayConfigFile = "/configuration/config";
inline constexpr std::string_view kGatewayRestartScript = "/envoy/restart_sidecar_envoy.sh";

struct GatewayOptions {
  // The restart script is killed after this long and the update fails.
  std::chrono::milliseconds script_timeout{std::chrono::minutes(2)};
};

// Runs on the caller's thread; concurrent updates run one after the other,
// so the file and the sidecar end with the same gateway. Errors: a refused
// URI (ErrInvalidInput; nothing read or run), the read failure of the file,
// ErrInternalError with the script's standard error as message (file left
// as it was), or the write failure (the script has run).
error ProcessGatewayInfo(std::string_view gatewayUri, const GatewayOptions& opts);
inline error ProcessGatewayInfo(std::string_view gatewayUri) { return ProcessGatewayInfo(gatewayUri, {}); }

// Null when the URI may be handed to the script: no control character and
// none that a shell acts on when the script uses it unquoted.
error CheckGatewayUri(std::string_view uri);

}  // namespace tef::dcal
