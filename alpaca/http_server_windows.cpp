// The HTTP side on Windows: a small HTTP/1.1 server on Winsock that carries
// each request to the Responder and its answer back, as http_server.cpp does
// with cpp-httplib on Linux (whose Debian build ships no source to cross-build).
// Nothing here decides an answer.
//
// One thread per connection, at most ServingThreads at once; a connection is
// kept for further requests (HTTP/1.1's default) until the client closes it,
// asks for close, stays quiet for IdleSeconds, or has made KeptRequests.
// A body comes with Content-Length or chunked, as HTTP/1.1 has it.
#include "http_server.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::alpaca {
namespace {

constexpr int ServingThreads = 64;
constexpr int KeptRequests = 1000;
constexpr int IdleSeconds = 5;
constexpr int SendSeconds = 10;
// The request line and headers; an Alpaca request needs a few hundred bytes.
constexpr std::size_t LargestHeadBytes = 16384;
// How long, and how much, a closing connection still reads from its client.
constexpr int LingerMilliseconds = 500;
constexpr std::size_t LingerBytes = 1 << 20;
// How often a waiting socket looks whether the server stops.
constexpr long TickMicroseconds = 200000;

std::string WinsockError(const char *what) {
    return std::string(what) + " (Winsock error " + std::to_string(WSAGetLastError()) + ")";
}

// Winsock is started once for the process, on first use.
bool StartWinsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

std::string_view ReasonOf(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 303:
        return "See Other";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return status < 300   ? "OK"
               : status < 400 ? "Redirect"
               : status < 500 ? "Client Error"
                              : "Server Error";
    }
}

bool SameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The path's %XX escapes decoded, as the Linux server gives it.
std::string DecodePath(std::string_view path) {
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && HexDigit(path[i + 1]) >= 0 &&
            HexDigit(path[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(HexDigit(path[i + 1]) * 16 + HexDigit(path[i + 2])));
            i += 2;
        } else {
            decoded.push_back(path[i]);
        }
    }
    return decoded;
}

struct Head {
    std::string method, target, version;
    std::string contentType, accept, connection, transferEncoding, expect;
    bool hasLength = false;
    std::size_t contentLength = 0;
    bool lengthInvalid = false;
};

bool ParseHead(std::string_view text, Head &head) {
    const std::size_t lineEnd = text.find("\r\n");
    const std::string_view line = text.substr(0, lineEnd);
    const std::size_t first = line.find(' ');
    const std::size_t last = line.rfind(' ');
    if (first == std::string_view::npos || last == first)
        return false;
    head.method = std::string(line.substr(0, first));
    head.target = std::string(line.substr(first + 1, last - first - 1));
    head.version = std::string(line.substr(last + 1));
    if (head.method.empty() || head.target.empty() || head.version.rfind("HTTP/", 0) != 0)
        return false;
    std::size_t at = lineEnd == std::string_view::npos ? text.size() : lineEnd + 2;
    while (at < text.size()) {
        std::size_t end = text.find("\r\n", at);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view field = text.substr(at, end - at);
        at = end + 2;
        if (field.empty())
            break;
        const std::size_t colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return false;
        const std::string_view name = field.substr(0, colon);
        const std::string_view value = Trim(field.substr(colon + 1));
        if (SameLetters(name, "Content-Type"))
            head.contentType = std::string(value);
        else if (SameLetters(name, "Accept"))
            head.accept = std::string(value);
        else if (SameLetters(name, "Connection"))
            head.connection = std::string(value);
        else if (SameLetters(name, "Transfer-Encoding"))
            head.transferEncoding = std::string(value);
        else if (SameLetters(name, "Expect"))
            head.expect = std::string(value);
        else if (SameLetters(name, "Content-Length")) {
            std::size_t length = 0;
            bool digits = !value.empty() && value.size() <= 9;
            for (const char c : value) {
                if (c < '0' || c > '9')
                    digits = false;
                else
                    length = length * 10 + static_cast<std::size_t>(c - '0');
            }
            if (!digits || (head.hasLength && head.contentLength != length))
                head.lengthInvalid = true;
            head.hasLength = true;
            head.contentLength = length;
        }
    }
    return true;
}

} // namespace

class HttpServer::Impl {
  public:
    ~Impl() {
        if (listener_ != INVALID_SOCKET)
            closesocket(listener_);
    }

    int Bind(const std::string &address, int port, std::string &error) {
        if (!StartWinsock()) {
            error = "cannot start Winsock";
            return 0;
        }
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(static_cast<u_short>(port));
        if (port < 0 || port > 65535 || inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
            error = "cannot listen on " + address + " port " + std::to_string(port) +
                    ": not an IPv4 address and port";
            return 0;
        }
        const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (listener == INVALID_SOCKET) {
            error = WinsockError("no TCP socket");
            return 0;
        }
        // No other program may take the same port from under this one.
        const BOOL exclusive = TRUE;
        setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&exclusive),
                   sizeof exclusive);
        if (bind(listener, reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0 ||
            listen(listener, SOMAXCONN) != 0) {
            error =
                "cannot listen on " + address + " port " + std::to_string(port) + ": " + WinsockError("bind");
            closesocket(listener);
            return 0;
        }
        sockaddr_in bound{};
        int length = sizeof bound;
        getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &length);
        listener_ = listener;
        return ntohs(bound.sin_port);
    }

    bool Serve(Responder &responder) {
        if (listener_ == INVALID_SOCKET)
            return false;
        responder_ = &responder;
        bool listening = true;
        while (!stopping_.load()) {
            if (!Readable(listener_)) {
                continue;
            }
            const SOCKET client = accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET) {
                if (WSAGetLastError() == WSAEINTR || WSAGetLastError() == WSAECONNRESET)
                    continue;
                listening = false;
                break;
            }
            std::unique_lock lock(mutex_);
            if (active_ >= ServingThreads) {
                lock.unlock();
                Refuse(client);
                continue;
            }
            ++active_;
            lock.unlock();
            std::thread([this, client] {
                Converse(client);
                CloseGracefully(client);
                const std::lock_guard done(mutex_);
                --active_;
                finished_.notify_all();
            }).detach();
        }
        closesocket(listener_);
        listener_ = INVALID_SOCKET;
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [this] { return active_ == 0; });
        return listening;
    }

    void Stop() { stopping_.store(true); }

  private:
    // Waits one tick for data (or a connection); false when none came.
    static bool Readable(SOCKET socket) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(socket, &set);
        timeval tick{0, TickMicroseconds};
        return select(0, &set, nullptr, nullptr, &tick) > 0;
    }

    static void Send(SOCKET socket, std::string_view bytes) {
        while (!bytes.empty()) {
            const int sent =
                send(socket, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)), 0);
            if (sent <= 0)
                return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    static void Reply(SOCKET socket, int status, std::string_view contentType, std::string_view body,
                      bool close, bool headOnly) {
        std::string head =
            "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonOf(status)) + "\r\n";
        head += "Content-Type: " + std::string(contentType) + "\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        if (contentType == HtmlType) {
            head +=
                "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                "frame-ancestors 'none'\r\n";
            head += "X-Content-Type-Options: nosniff\r\n";
        }
        head += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
        Send(socket, head);
        if (!headOnly)
            Send(socket, body);
    }

    static void Refuse(SOCKET socket, int status = 503) {
        Reply(socket, status, TextType, "HTTP " + std::to_string(status) + "\n", true, false);
        CloseGracefully(socket);
    }

    // Ends the connection so that the last answer arrives: a close with
    // unread bytes from the client (a refused body, a request after the
    // last) would reset it and could lose the answer on the way. The end is
    // sent, and what still comes in is read and dropped for a short while.
    static void CloseGracefully(SOCKET socket) {
        shutdown(socket, SD_SEND);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(LingerMilliseconds);
        std::size_t dropped = 0;
        while (dropped < LingerBytes && std::chrono::steady_clock::now() < until) {
            if (!Readable(socket))
                continue;
            char bytes[4096];
            const int got = recv(socket, bytes, sizeof bytes, 0);
            if (got <= 0)
                break;
            dropped += static_cast<std::size_t>(got);
        }
        closesocket(socket);
    }

    // Reads more bytes into buffer; false when the client closed, went quiet
    // for IdleSeconds or the server stops.
    bool Receive(SOCKET socket, std::string &buffer) {
        const auto quietUntil = std::chrono::steady_clock::now() + std::chrono::seconds(IdleSeconds);
        while (!stopping_.load()) {
            if (Readable(socket)) {
                char bytes[8192];
                const int got = recv(socket, bytes, sizeof bytes, 0);
                if (got <= 0)
                    return false;
                buffer.append(bytes, static_cast<std::size_t>(got));
                return true;
            }
            if (std::chrono::steady_clock::now() >= quietUntil)
                return false;
        }
        return false;
    }

    // Waits until buffer holds a whole line; false when the connection ends first.
    bool ReceiveLine(SOCKET socket, std::string &buffer, std::size_t &lineEnd) {
        while ((lineEnd = buffer.find("\r\n")) == std::string::npos) {
            if (buffer.size() > LargestHeadBytes || !Receive(socket, buffer))
                return false;
        }
        return true;
    }

    // A chunked body: a hexadecimal size line before each chunk, CR LF after
    // it, a chunk of size 0 and the trailer lines up to an empty one. 0 when
    // body holds it all, else the HTTP status to refuse it with, or -1 when the
    // connection ended.
    int ReadChunked(SOCKET socket, std::string &buffer, std::string &body) {
        for (;;) {
            std::size_t lineEnd = 0;
            if (!ReceiveLine(socket, buffer, lineEnd))
                return buffer.size() > LargestHeadBytes ? 400 : -1;
            std::size_t size = 0;
            std::size_t digits = 0;
            bool tooLarge = false;
            for (; digits < lineEnd && HexDigit(buffer[digits]) >= 0; ++digits) {
                size = size * 16 + static_cast<std::size_t>(HexDigit(buffer[digits]));
                tooLarge = tooLarge || size > LargestBodyBytes;
                if (tooLarge)
                    size = LargestBodyBytes + 1;
            }
            const char after = digits < lineEnd ? buffer[digits] : ';';
            if (digits == 0 || (after != ';' && after != ' ' && after != '\t'))
                return 400;
            if (tooLarge || body.size() + size > LargestBodyBytes)
                return 413;
            buffer.erase(0, lineEnd + 2);
            if (size == 0) {
                for (;;) {
                    if (!ReceiveLine(socket, buffer, lineEnd))
                        return buffer.size() > LargestHeadBytes ? 431 : -1;
                    buffer.erase(0, lineEnd + 2);
                    if (lineEnd == 0)
                        return 0;
                }
            }
            while (buffer.size() < size + 2) {
                if (!Receive(socket, buffer))
                    return -1;
            }
            if (buffer.compare(size, 2, "\r\n") != 0)
                return 400;
            body.append(buffer, 0, size);
            buffer.erase(0, size + 2);
        }
    }

    void Converse(SOCKET socket) {
        const DWORD sendMs = SendSeconds * 1000;
        setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&sendMs), sizeof sendMs);
        const BOOL noDelay = TRUE;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&noDelay),
                   sizeof noDelay);
        std::string buffer;
        for (int served = 0; served < KeptRequests; ++served) {
            std::size_t headEnd;
            while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (buffer.size() > LargestHeadBytes) {
                    Reply(socket, 431, TextType, "HTTP 431\n", true, false);
                    return;
                }
                if (!Receive(socket, buffer))
                    return;
            }
            if (headEnd > LargestHeadBytes) {
                Reply(socket, 431, TextType, "HTTP 431\n", true, false);
                return;
            }
            Head head;
            if (!ParseHead(std::string_view(buffer).substr(0, headEnd + 2), head)) {
                Reply(socket, 400, TextType, "HTTP 400\n", true, false);
                return;
            }
            if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0") {
                Reply(socket, 505, TextType, "HTTP 505\n", true, false);
                return;
            }
            const bool chunked = SameLetters(head.transferEncoding, "chunked");
            if (!head.transferEncoding.empty() && !chunked) {
                Reply(socket, 501, TextType, "HTTP 501\n", true, false);
                return;
            }
            if (head.lengthInvalid && !chunked) {
                Reply(socket, 400, TextType, "HTTP 400\n", true, false);
                return;
            }
            if (head.contentLength > LargestBodyBytes) {
                Reply(socket, 413, TextType, "HTTP 413\n", true, false);
                return;
            }
            buffer.erase(0, headEnd + 4);
            if (SameLetters(head.expect, "100-continue") && (chunked || buffer.size() < head.contentLength))
                Send(socket, "HTTP/1.1 100 Continue\r\n\r\n");
            std::string body;
            if (chunked) {
                const int refusal = ReadChunked(socket, buffer, body);
                if (refusal != 0) {
                    if (refusal > 0)
                        Reply(socket, refusal, TextType, "HTTP " + std::to_string(refusal) + "\n", true,
                              false);
                    return;
                }
            } else {
                while (buffer.size() < head.contentLength) {
                    if (!Receive(socket, buffer))
                        return;
                }
                body = buffer.substr(0, head.contentLength);
                buffer.erase(0, head.contentLength);
            }

            const std::size_t mark = head.target.find('?');
            const std::string path = DecodePath(std::string_view(head.target).substr(0, mark));
            const std::string_view query = mark == std::string::npos
                                               ? std::string_view()
                                               : std::string_view(head.target).substr(mark + 1);
            const bool headOnly = head.method == "HEAD";
            const bool close = SameLetters(head.connection, "close") ||
                               (head.version == "HTTP/1.0" && !SameLetters(head.connection, "keep-alive")) ||
                               served + 1 == KeptRequests || stopping_.load();
            HttpReply reply;
            try {
                reply = responder_->Answer({head.method, path, query, head.contentType, head.accept, body});
            } catch (...) {
                reply = {500, std::string(TextType), "the server failed\n"};
            }
            Reply(socket, reply.status, reply.contentType, reply.body, close, headOnly);
            if (close)
                return;
        }
    }

    SOCKET listener_ = INVALID_SOCKET;
    Responder *responder_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable finished_;
    int active_ = 0;
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() = default;

int HttpServer::Bind(const std::string &address, int port, std::string &error) {
    return impl_->Bind(address, port, error);
}

bool HttpServer::Serve(Responder &responder) {
    return impl_->Serve(responder);
}

void HttpServer::Stop() {
    impl_->Stop();
}

} // namespace corvane::alpaca
