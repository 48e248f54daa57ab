/*
 * Sends HTTP requests over a blocking loopback socket and parses the answers out of a byte buffer.
 * Request builds the text, connects if no socket is open and hands over to ReadAnswer, which calls
 * Fill for more bytes until the head and then the body are complete. The socket and the buffer
 * belong together: bytes past one answer stay for the next, and closing drops both. Failures come
 * back as an answer with status 0.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sys/time.h>

namespace corvane::alpaca::test {
namespace {

std::string Lower(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trimmed(const std::string &text) {
    const std::size_t first = text.find_first_not_of(" \t");
    // Text of blanks alone ends here, so the search for the last character below must succeed.
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

std::string HttpAnswer::Header(const std::string &lowerCaseName) const {
    const auto found = headers.find(lowerCaseName);
    return found == headers.end() ? std::string() : found->second;
}

HttpConnection::HttpConnection(int port, std::optional<std::string> host)
    : port_(port), host_(host ? std::move(*host) : "127.0.0.1:" + std::to_string(port)) {}

HttpConnection::~HttpConnection() {
    Close();
}

// Can be called repeatedly, since -1 marks no socket. The buffer goes too, or leftover bytes of
// the old connection would be read as the start of the next answer.
void HttpConnection::Close() {
    if (socket_ >= 0)
        close(socket_);
    socket_ = -1;
    buffer_.clear();
}

bool HttpConnection::Connect() {
    Close();
    socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0)
        return false;
    // A server that never answers fails the request rather than hanging the test.
    const timeval patience{120, 0};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const int on = 1;
    // Small requests go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        Close();
        return false;
    }
    return true;
}

// Appends whatever one recv delivers, up to 64 KiB. A closed connection, an error and the receive
// timeout all give false.
bool HttpConnection::Fill() {
    char chunk[65536];
    const ssize_t got = recv(socket_, chunk, sizeof chunk, 0);
    if (got <= 0)
        return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

bool HttpConnection::ReadAnswer(bool headOnly, HttpAnswer &answer) {
    std::size_t end;
    // The whole buffer is searched again after each read, so a blank line split between two reads
    // is still found.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill())
            return false;
    }
    const std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    // Twelve characters are the least that hold a status: in "HTTP/1.1 200" the code starts at
    // offset 9.
    if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12)
        return false;
    answer.status = std::atoi(statusLine.c_str() + 9);
    // lineEnd is the break before the next header and becomes npos on the last one. If a name
    // repeats, its last value stays.
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos)
            answer.headers[Lower(line.substr(0, colon))] = Trimmed(line.substr(colon + 1));
    }
    if (answer.status == 100) { // the final answer follows
        // Clears the interim headers so that they don't mix with the final ones.
        answer = {};
        return ReadAnswer(headOnly, answer);
    }
    // An answer to HEAD may state a length but carries no body, so waiting for one would block
    // until the timeout. Without the header the length is 0.
    const std::size_t length =
        headOnly ? 0 : std::strtoul(answer.Header("content-length").c_str(), nullptr, 10);
    while (buffer_.size() < length) {
        if (!Fill())
            return false;
    }
    answer.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    if (Lower(answer.Header("connection")) == "close")
        Close();
    return true;
}

HttpAnswer HttpConnection::Request(const std::string &method, const std::string &target,
                                   const std::string &body, const HttpHeaders &headers) {
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    if (!host_.empty())
        request += "Host: " + host_ + "\r\n";
    for (const auto &[name, value] : headers)
        request += name + ": " + value + "\r\n";
    // An empty PUT or POST still states a length of 0, so the server knows that no body follows.
    if (!body.empty() || method == "PUT" || method == "POST")
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    // Once on the kept connection, and once more on a new one when the server had closed it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Noted before connecting, because only a failure on a kept connection earns the second
        // attempt.
        const bool reused = socket_ >= 0;
        if (!reused && !Connect())
            return {};
        HttpAnswer answer;
        // A partial send counts as failure. MSG_NOSIGNAL turns a write to a closed connection into
        // an error instead of a SIGPIPE that would end the process.
        if (send(socket_, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size()) &&
            ReadAnswer(method == "HEAD", answer))
            return answer;
        Close();
        if (!reused)
            break;
    }
    return {};
}

} // namespace corvane::alpaca::test
