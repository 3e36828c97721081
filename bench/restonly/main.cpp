// The REST layer alone, for memory runs that need no stack: the service's
// external-route chain (request context, request log, error answers, token
// check under a product key read from a file) around a handler that answers
// 200, on the server with the service's limits (500 connections, 64 MiB held
// by requests whose token is not yet verified, a request with a good bearer
// header let past that). Prints "listening on PORT" once it serves; SIGINT
// or SIGTERM stops it.
//
//   bench-restonly --key-file KEY [--port P] [--max-conns N] [--unverified-memory BYTES]
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "foundation/clog/clog.h"
#include "rest/cjwt/auth_adapter.h"
#include "rest/cjwt/token.h"
#include "rest/rest/adapters.h"
#include "rest/rest/router.h"
#include "rest/rest/server.h"

namespace {

using namespace tef;

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: bench-restonly --key-file KEY [--port P] [--max-conns N] [--unverified-memory BYTES]\n");
  std::exit(2);
}

std::size_t Number(const char* v) {
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (end == v || *end != '\0') Usage();
  return static_cast<std::size_t>(n);
}

}  // namespace

int main(int argc, char** argv) {
  std::string key_file;
  std::string port = "0";
  std::size_t max_conns = 500;  // the service's default
  std::size_t unverified = rest::ServerOptions{}.unverified_memory;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    if (a == "--key-file") {
      key_file = argv[++i];
    } else if (a == "--port") {
      port = argv[++i];
    } else if (a == "--max-conns") {
      max_conns = Number(argv[++i]);
    } else if (a == "--unverified-memory") {
      unverified = Number(argv[++i]);
    } else {
      Usage();
    }
  }
  if (key_file.empty()) Usage();
  std::ifstream in(key_file, std::ios::binary);
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "bench-restonly: cannot read %s\n", key_file.c_str());
    return 1;
  }
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    std::fprintf(stderr, "bench-restonly: the key must be 16, 24 or 32 bytes\n");
    return 1;
  }
  cjwt::cjwtclient::SetKeySource([key] { return Secret(key); });
  if (error e = clog::ClogInit(clog::Logger{stderr, "error", ""})) {
    std::fprintf(stderr, "bench-restonly: log: %s\n", ErrText(e).c_str());
    return 1;
  }

  // The stop signals are taken by this thread alone.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  rest::Handler ok = rest::ErrorHandler([](rest::ResponseWriter& w, rest::Request&) -> error {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(std::string_view("{\"ok\":true}\n"));
    return nullptr;
  });
  // Innermost first, as the service's external routes.
  rest::Handler chain = rest::Adapt(ok, {rest::ValidateAuthToken(), rest::ContextErrorAdapter(), rest::Logger(),
                                         rest::WithContext()});
  auto router = rest::NewRouter({{"DownloadObject", "POST", "/api/v1/objects/download_chunk", chain}}, false, "");

  rest::ServerOptions opts;
  opts.address = "127.0.0.1:" + port;
  opts.read_timeout = std::chrono::seconds(30);
  opts.write_timeout = std::chrono::seconds(60);
  opts.max_conns = max_conns;
  opts.unverified_memory = unverified;
  opts.bearer_check = cjwt::cjwtclient::BearerHeaderVerifies;
  rest::Server server(opts, router->AsHandler());
  if (error e = server.Listen()) {
    std::fprintf(stderr, "bench-restonly: %s\n", ErrText(e).c_str());
    return 1;
  }
  std::printf("listening on %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  std::thread serving([&] { server.Serve(); });
  int sig = 0;
  sigwait(&stop, &sig);
  server.Shutdown();
  serving.join();
  return 0;
}
