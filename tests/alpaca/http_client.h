// A small HTTP/1.1 client for the tests and the benchmark: one kept
// connection to the server on loopback, a request at a time, answers read by
// their Content-Length (the server always sends one).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::alpaca::test {

struct HttpAnswer {
    int status = 0;                             // 0: no answer (the connection failed or closed)
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    // The header's value, or "".
    std::string Header(const std::string &lowerCaseName) const;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpConnection {
  public:
    // host: the Host header sent, "127.0.0.1:<port>" when not given, none when empty.
    explicit HttpConnection(int port, std::optional<std::string> host = std::nullopt);
    ~HttpConnection();
    HttpConnection(const HttpConnection &) = delete;
    HttpConnection &operator=(const HttpConnection &) = delete;

    // Sends the request on the kept connection, opened again first when the
    // server had closed it; a body gets a Content-Length.
    HttpAnswer Request(const std::string &method, const std::string &target, const std::string &body = {},
                       const HttpHeaders &headers = {});
    bool Open() const { return socket_ >= 0; }
    void Close();

  private:
    bool Connect();
    bool ReadAnswer(bool headOnly, HttpAnswer &answer);
    bool Fill();

    int port_;
    std::string host_;
    int socket_ = -1;
    std::string buffer_;
};

} // namespace corvane::alpaca::test
