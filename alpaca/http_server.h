// The HTTP side: Boost.Beast on Boost.Asio (header-only) carries each request
// to the Responder and its answer back, the same code on Linux and Windows.
// Nothing here decides an answer to a well-formed request; the wire's own
// refusals (a malformed request, a head, a target or a body over its bound, a
// client too slow with its request) are decided here, once for both systems.
//
// The server is asynchronous: a few threads run every connection, and a
// connection holds a thread only while its answer is made. A connection is
// kept for further requests (HTTP/1.1's default) until the client closes it,
// asks for close, stays quiet too long, or its slot is needed by a new client
// while it is idle.
#pragma once

#include "responder.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace corvane::alpaca {

struct HttpLimits {
    // Connections at once; a new one beyond this takes the slot of an idle
    // kept connection, or is answered 503 and closed when none is idle.
    std::size_t connections = 256;
    // From the connection's first byte awaited (or the last answer sent) to
    // the end of the request's head; a client that trickles its head is
    // answered 408 and dropped past it.
    std::chrono::milliseconds headTime = std::chrono::seconds(5);
    // From the end of the head to the end of the body.
    std::chrono::milliseconds bodyTime = std::chrono::seconds(5);
    // A client that takes no part of an answer for this long is dropped.
    std::chrono::milliseconds sendTime = std::chrono::seconds(10);
    // The request line and headers together; over it, 431 (414 when the
    // request line alone is over it).
    std::size_t headBytes = 16384;
};

class HttpServer {
  public:
    explicit HttpServer(HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds address:port (port 0: a free one), the port this server's alone.
    // Answers the port bound, or 0 with error set.
    int Bind(const std::string &address, int port, std::string &error);
    // Serves until Stop; false when it could not.
    bool Serve(Responder &responder);
    // From any thread: no more connections; idle ones and requests still
    // arriving are dropped at once, an answer under way is sent and its
    // connection closed. Serve returns once every connection has ended.
    void Stop();

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace corvane::alpaca
