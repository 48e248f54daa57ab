// The HTTP side: cpp-httplib carries each request to the Responder and its
// answer back. Nothing here decides an answer.
#pragma once

#include "responder.h"

#include <memory>
#include <string>

namespace corvane::alpaca {

class HttpServer {
  public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds address:port (port 0: a free one). Answers the port bound, or 0
    // with error set.
    int Bind(const std::string &address, int port, std::string &error);
    // Serves until Stop; false when it could not.
    bool Serve(Responder &responder);
    // From any thread; Serve returns once the requests under way are answered.
    void Stop();

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace corvane::alpaca
