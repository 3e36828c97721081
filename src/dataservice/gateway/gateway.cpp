/*
 * Checks a gateway URI, puts it into the configuration text, and runs the restart script before
 * storing that text. ProcessGatewayInfo checks the URI before taking the lock, then holds
 * g_update_mu from reading the file through the script to the write. RewriteLines yields in one go
 * both the new text and the data address for the script's last argument. Each failure returns at
 * once, so a failed write comes after the script has already acted.
 */
#include "dataservice/gateway/gateway.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dataservice/gateway/command.h"
#include "dataservice/gateway/replace_file.h"
#include "foundation/base/paths.h"
#include "foundation/clog/clog.h"
#include "foundation/teferr/teferr.h"

namespace tef::dcal {
namespace {

constexpr std::string_view kGatewayKey = "SCALE_GATEWAY_SERVER=";
constexpr std::string_view kLocalAddrKey = "LOCAL_ADDR=";

// Characters that let a shell run, redirect, split, join or expand when the
// script uses its argument unquoted. Brackets stay allowed (an IPv6 host is
// written "[fd00::1]:443") and so does '~' (an unreserved URI character).
constexpr std::string_view kShellActive = " `$&;|<>()\\\"'*?{}!#";

Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Errorf("open " + path + ": " + std::strerror(errno))};
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Saved first, because close may change errno before the message is built.
    int e = errno;
    ::close(fd);
    return {{}, Errorf("read " + path + ": " + std::strerror(e))};
  }
  ::close(fd);
  return {std::move(out), nullptr};
}

// Keeps empty parts, so joining them with sep gives the input back: "a\n" splits into "a" and "",
// which preserves a final newline in RewriteLines. An empty input yields one empty part.
std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

struct Rewritten {
  std::string text;
  std::string data_addr;
};

Rewritten RewriteLines(std::string_view config, std::string_view uri) {
  std::vector<std::string> lines = SplitAll(config, '\n');
  Rewritten r;
  for (auto& line : lines) {
    // Tested before the line may be replaced, since the replacement would erase this key from a
    // line that holds both.
    const bool has_addr = line.find(kLocalAddrKey) != std::string::npos;
    // The key may stand anywhere in the line and the whole line is replaced, so text in front of
    // it goes too. When no line holds the key, none is added.
    if (line.find(kGatewayKey) != std::string::npos) line = std::string(kGatewayKey) + std::string(uri);
    if (has_addr) {
      // The second "="-field of the line as it now stands; the last such
      // line wins.
      auto fields = SplitAll(line, '=');
      r.data_addr = fields.size() > 1 ? fields[1] : std::string();
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) r.text.push_back('\n');
    r.text += lines[i];
  }
  return r;
}

// One update at a time: otherwise the last script to run and the last file
// written could name different gateways.
std::mutex g_update_mu;

}  // namespace

error CheckGatewayUri(std::string_view uri) {
  // As unsigned char, bytes from 0x80 up do not turn negative and so are not taken for control
  // characters. A newline is refused and reported as 0x0a.
  for (unsigned char c : uri) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%02x", c);
      return teferr::New(teferr::ErrInvalidInput,
                         std::string("Gateway URI holds the control character ") + buf);
    }
    if (kShellActive.find(static_cast<char>(c)) != std::string_view::npos) {
      return teferr::New(teferr::ErrInvalidInput,
                         std::string("Gateway URI holds the character '") + static_cast<char>(c) +
                             "', which is not allowed");
    }
  }
  return nullptr;
}

error ProcessGatewayInfo(std::string_view gatewayUri, const GatewayOptions& opts) {
  if (error e = CheckGatewayUri(gatewayUri)) return e;

  // Taken before the read, so each update starts from the text the previous one stored. It stays
  // held while the script runs, so a waiting caller can be delayed by up to script_timeout for
  // each update ahead of it.
  std::lock_guard<std::mutex> lk(g_update_mu);
  const std::string path = FsPath(kGatewayConfigFile);
  Result<std::string> read = ReadWhole(path);
  if (read.err) {
    clog::LogFields{clog::mname::DCAL, clog::op::READ, read.err}.Errorf("Error reading the file %v %v", path,
                                                                       read.err);
    return read.err;
  }

  Rewritten updated = RewriteLines(read.value, gatewayUri);

  CommandOptions copts;
  copts.timeout = opts.script_timeout;
  // Each entry reaches sh as one argument, with no splitting on the way. Without a local address
  // line the last one is "data-" alone.
  CommandResult run = RunCommand(
      {"sh", FsPath(kGatewayRestartScript), std::string(gatewayUri), "data-" + updated.data_addr}, copts);
  if (run.err) {
    error err = teferr::New(teferr::ErrInternalError, run.stderr_text, run.err);
    clog::LogFields{clog::mname::DCAL, clog::op::INIT, err}.Errorf("Failed to restart consul agent: %v", err);
    return err;
  }

  if (error e = ReplaceFile(path, updated.text, 0644)) {
    clog::LogFields{clog::mname::DCAL, clog::op::EXECUTE, e}.Errorf("Error writing gateway info in file %v %v",
                                                                   path, e);
    return e;
  }
  return nullptr;
}

}  // namespace tef::dcal
