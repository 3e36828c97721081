// The HTTP/1.1 server: one thread per connection, Beast's parser for the
// wire format, our own socket loop around it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/error.h"
#include "rest/rest/budget.h"
#include "rest/rest/http.h"

namespace tef::rest {

struct ServerOptions {
  // "host:port", ":port" (every interface) or "[v6]:port"; port 0 picks one.
  std::string address = ":8080";
  // Whole request, header and body, from its first byte (0: none).
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // From the end of the request header to the end of the answer (0: none).
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // Wait for the next request on a kept-alive connection; 0 means the read
  // time-out.
  std::chrono::milliseconds idle_timeout{0};
  // Request line and header fields together.
  std::uint32_t header_limit = 1u << 20;
  // Larger bodies are refused with 413 before a handler runs; nullopt: no
  // limit (handlers cap what they read themselves).
  std::optional<std::uint64_t> body_limit;
  // After a handler, a body it left unread is drained up to this many bytes
  // so the connection can be reused; beyond that it is closed.
  std::uint64_t max_drain = 256u << 10;
  // From the accept (or the end of the previous answer) to the end of the
  // next request header, whatever the read time-out (0: none). A peer that
  // sends nothing is not being served.
  std::chrono::milliseconds header_timeout{0};
  // Connections at once (0: no limit). At the limit a new connection takes
  // the place of the one that has waited longest for a request header; when
  // every connection has a request in progress it is answered 503 and
  // closed.
  std::size_t max_conns = 0;
  // After Shutdown, how long a request in progress may still wait for its
  // peer (a body still arriving, an answer not yet read). A connection
  // waiting for a request header is closed at once.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(5)};
  // Bytes that requests whose token is not yet verified may hold together
  // (0: no bound): their form bodies past kFormAllowance, and their headers
  // past the first 64 KiB of the connection's read buffer. A request that
  // needs more is answered 503 at once ("ErrServerBusy") and its connection
  // closed, unless its "Authorization" header passes `bearer_check`.
  // Verifying the token (Request::MarkTokenVerified) gives its share back;
  // so does the end of the request.
  std::size_t unverified_memory = 64u << 20;
  BearerCheck bearer_check;
};

// What Serve returns after Shutdown.
const error& ErrServerClosed();

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  ~Server();  // shuts down if still serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. An error when the address does not parse or the port
  // cannot be bound.
  error Listen();
  // The bound port while listening; 0 before Listen and after the stop.
  std::uint16_t Port() const;
  // Accepts until Shutdown, on the calling thread. Always ends with an
  // error: ErrServerClosed() after Shutdown, else what stopped it. Listens
  // first when Listen has not been called.
  error Serve();
  // Stops accepting, closes the connections that wait for a request header,
  // lets the requests in progress finish and answer (a peer that does not
  // send or read gets stop_grace, then its connection is closed), and
  // returns when every connection has ended. Safe to call from any thread
  // but a handler's, more than once, before or during Serve.
  void Shutdown();
  // Connections open now.
  std::size_t Connections() const;
  // Bytes that requests whose token is not yet verified have taken from
  // the budget now.
  std::size_t UnverifiedBytes() const;

  struct Impl;  // internal

 private:
  std::unique_ptr<Impl> impl_;
};

// The Date header's text for the second `t` ("Thu, 17 Dec 2026 20:15:00
// GMT"); valid on the calling thread until its next call.
std::string_view HttpDate(std::time_t t);

}  // namespace tef::rest
