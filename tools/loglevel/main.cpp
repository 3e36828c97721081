// tef-loglevel: prints the service's log level from the configuration tree,
// or writes a new one, which a running service follows at once.
//
//   tef-loglevel            print the level node's text
//   tef-loglevel LEVEL      write LEVEL (panic fatal error warning warn info
//                           debug trace, any letter case)
//
// Connects as the service does: ZK_URI and ZK_PASS from the environment (the
// password never on the command line), the client certificate and roots from
// certs/ under the working directory. A missing level node is made first
// with its default, as the service makes it.
#include <cstdio>
#include <string>
#include <string_view>

#include "foundation/base/error.h"
#include "foundation/clog/clog.h"
#include "foundation/czk/czk.h"

namespace {

int Fail(const char* what, const tef::error& err) {
  std::fprintf(stderr, "tef-loglevel: %s: %s\n", what, tef::ErrText(err).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help"))) {
    std::fputs("usage: tef-loglevel [panic|fatal|error|warning|info|debug|trace]\n", argc > 2 ? stderr : stdout);
    return argc > 2 ? 2 : 0;
  }
  if (argc == 2 && !tef::clog::ParseLevel(argv[1])) {
    std::fprintf(stderr, "tef-loglevel: not a log level: \"%s\" (panic fatal error warning info debug trace)\n",
                 argv[1]);
    return 2;
  }
  if (auto err = tef::czk::InitCZK()) return Fail("cannot reach the configuration tree", err);
  if (argc == 2) {
    if (auto err = tef::czk::SetConfigParam("loglevel", argv[1])) return Fail("cannot write the level", err);
  }
  auto now = tef::czk::GetConfigParam("loglevel");
  if (now.err) return Fail("cannot read the level", now.err);
  std::printf("%s\n", now.value.c_str());
  return 0;
}
