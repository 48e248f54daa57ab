// The HTTP side on Windows: Boost.Beast on Boost.Asio (header-only, Debian's
// Boost headers) carries each request to the Responder and its answer back,
// as http_server.cpp does with cpp-httplib on Linux, whose Debian build ships
// a library compiled for the build machine only. Nothing here decides an
// answer: the wire's refusals (a malformed request, a body or a head over its
// bound) are the statuses the Linux server gives them.
//
// ServingThreads threads run one io_context; each connection is a Session on
// a strand of its own, so no connection waits on another's answer beyond the
// threads' number. A connection is kept for further requests (HTTP/1.1's
// default) until the client closes it, asks for close, stays quiet for
// IdleTime, or has made KeptRequests.
#include "http_server.h"

#include "host/base/text.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::alpaca {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

constexpr int ServingThreads = 8;
// Connections beyond this many are answered 503 and closed.
constexpr std::size_t MostConnections = 256;
constexpr unsigned KeptRequests = 1000;
constexpr auto IdleTime = std::chrono::seconds(5);
// A client that takes no part of an answer for this long is dropped.
constexpr auto SendTime = std::chrono::seconds(10);
// The request line and headers; an Alpaca request needs a few hundred bytes.
constexpr std::uint32_t LargestHeadBytes = 16384;
// How long, and how much, a closing connection still reads from its client.
constexpr auto LingerTime = std::chrono::milliseconds(500);
constexpr std::size_t LingerBytes = 1 << 20;

// The path's %XX escapes decoded, as the Linux server gives it.
std::string DecodePath(std::string_view path) {
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && host::HexDigit(path[i + 1]) >= 0 &&
            host::HexDigit(path[i + 2]) >= 0) {
            decoded.push_back(
                static_cast<char>(host::HexDigit(path[i + 1]) * 16 + host::HexDigit(path[i + 2])));
            i += 2;
        } else {
            decoded.push_back(path[i]);
        }
    }
    return decoded;
}

// Why a socket could not listen, in words wine's system messages lack, with
// Winsock's number.
std::string ListenFailure(const error_code &error) {
    std::string words;
    if (error == asio::error::address_in_use)
        words = "the port is in use";
    else if (error == error_code(WSAEADDRNOTAVAIL, boost::system::system_category()))
        words = "this machine has no such address";
    else if (error == asio::error::access_denied)
        words = "access denied";
    else
        words = error.message();
    return words + " (Winsock error " + std::to_string(error.value()) + ")";
}

class Session;

// What the sessions share with the server: the Responder and the live sessions.
struct Serving {
    Responder *responder = nullptr;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::map<const Session *, std::weak_ptr<Session>> sessions;
};

// One connection, from its first request to its close; every step runs on
// the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, Serving &serving) : stream_(std::move(socket)), serving_(serving) {}

    ~Session() {
        const std::lock_guard lock(serving_.mutex);
        serving_.sessions.erase(this);
    }

    // refuse: the server has too many connections; answered 503 at once.
    void Start(bool refuse) {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this(), refuse] {
            error_code ignored;
            self->stream_.socket().set_option(tcp::no_delay(true), ignored);
            if (refuse)
                self->Refuse(503);
            else
                self->ReadHead();
        });
    }

    // From any thread, once the server stops: a request still arriving is
    // dropped, one being answered is answered and the connection closed.
    void StopReading() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->reading_)
                self->stream_.cancel();
        });
    }

  private:
    void ReadHead() {
        if (serving_.stopping.load() || served_ == KeptRequests)
            return Close();
        parser_.emplace();
        parser_->header_limit(LargestHeadBytes);
        parser_->body_limit(LargestBodyBytes);
        reading_ = true;
        stream_.expires_after(IdleTime);
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&Session::HeadRead, shared_from_this()));
    }

    void HeadRead(error_code error, std::size_t) {
        reading_ = false;
        if (error)
            return Refuse(error);
        const auto &request = parser_->get();
        if (request.version() != 10 && request.version() != 11)
            return Refuse(505);
        // A body in a coding other than chunked has no length to read it by.
        if (request.count(http::field::transfer_encoding) != 0 && !parser_->chunked())
            return Refuse(400);
        if (parser_->is_done())
            return Answer();
        if (serving_.stopping.load())
            return Drop();
        if (beast::iequals(request[http::field::expect], "100-continue")) {
            interim_ = {http::status::continue_, 11};
            stream_.expires_after(SendTime);
            return http::async_write(stream_, interim_,
                                     beast::bind_front_handler(&Session::ContinueSent, shared_from_this()));
        }
        ReadBody();
    }

    void ContinueSent(error_code error, std::size_t) {
        if (error)
            return Drop();
        ReadBody();
    }

    void ReadBody() {
        reading_ = true;
        stream_.expires_after(IdleTime);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&Session::BodyRead, shared_from_this()));
    }

    void BodyRead(error_code error, std::size_t) {
        reading_ = false;
        if (error)
            return Refuse(error);
        Answer();
    }

    void Answer() {
        const auto &request = parser_->get();
        const std::string_view target = request.target();
        const std::size_t mark = target.find('?');
        const std::string path = DecodePath(target.substr(0, mark));
        const std::string_view query =
            mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
        ++served_;
        closing_ = !request.keep_alive() || served_ == KeptRequests || serving_.stopping.load();
        HttpReply reply;
        try {
            reply = serving_.responder->Answer({request.method_string(), path, query,
                                                request[http::field::content_type],
                                                request[http::field::accept], request.body()});
        } catch (...) {
            reply = {500, std::string(TextType), "the server failed\n"};
        }
        Reply(reply.status, reply.contentType, std::move(reply.body), request.method() == http::verb::head);
    }

    // What the parser refused, answered as the Linux server answers it; a
    // connection that ended, timed out or was stopped is dropped.
    void Refuse(error_code error) {
        if (error.category() != http::make_error_code(http::error::bad_target).category() ||
            error == http::error::end_of_stream || error == http::error::partial_message)
            return Drop();
        if (error == http::error::body_limit)
            return Refuse(413);
        if (error == http::error::header_limit) {
            // The request line alone over the bound is a target too long.
            return Refuse(parser_->get().target().empty() ? 414 : 431);
        }
        Refuse(400);
    }

    void Refuse(int status) {
        closing_ = true;
        Reply(status, TextType, "HTTP " + std::to_string(status) + "\n", false);
    }

    void Reply(int status, std::string_view contentType, std::string body, bool headOnly) {
        response_ = {};
        response_.version(11);
        response_.result(static_cast<unsigned>(status));
        response_.set(http::field::content_type, contentType);
        if (contentType == HtmlType) {
            response_.set("Content-Security-Policy",
                          "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                          "frame-ancestors 'none'");
            response_.set("X-Content-Type-Options", "nosniff");
        }
        // Content-Length is the body's, a HEAD request's too, which gets none.
        response_.content_length(body.size());
        response_.set(http::field::connection, closing_ ? "close" : "keep-alive");
        if (!headOnly)
            response_.body() = std::move(body);
        serializer_.emplace(response_);
        WriteSome();
    }

    void WriteSome() {
        stream_.expires_after(SendTime);
        http::async_write_some(stream_, *serializer_,
                               beast::bind_front_handler(&Session::Written, shared_from_this()));
    }

    void Written(error_code error, std::size_t) {
        if (error)
            return Drop();
        if (!serializer_->is_done())
            return WriteSome();
        serializer_.reset();
        if (closing_)
            return Close();
        ReadHead();
    }

    // Ends the connection so that the last answer arrives: a close with
    // unread bytes from the client (a refused body, a request after the
    // last) would reset it and could lose the answer on the way. The end is
    // sent, and what still comes in is read and dropped for a short while.
    void Close() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(LingerTime);
        Linger(error_code(), 0);
    }

    void Linger(error_code error, std::size_t got) {
        dropped_ += got;
        if (error || dropped_ >= LingerBytes)
            return Drop();
        stream_.async_read_some(asio::buffer(scratch_),
                                beast::bind_front_handler(&Session::Linger, shared_from_this()));
    }

    void Drop() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    Serving &serving_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::empty_body> interim_;
    http::response<http::string_body> response_;
    std::optional<http::response_serializer<http::string_body>> serializer_;
    std::array<char, 4096> scratch_{};
    std::size_t dropped_ = 0;
    unsigned served_ = 0;
    bool reading_ = false;
    bool closing_ = false;
};

} // namespace

class HttpServer::Impl {
  public:
    int Bind(const std::string &address, int port, std::string &error) {
        const std::string where = "cannot listen on " + address + " port " + std::to_string(port) + ": ";
        error_code failure;
        const asio::ip::address ip = asio::ip::make_address(address, failure);
        if (failure || port < 0 || port > 65535) {
            error = where + "not an IP address and port";
            return 0;
        }
        const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
        acceptor_.open(endpoint.protocol(), failure);
        if (!failure) {
            // No other program may take the same port from under this one.
            const BOOL exclusive = TRUE;
            setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                       reinterpret_cast<const char *>(&exclusive), sizeof exclusive);
            acceptor_.bind(endpoint, failure);
        }
        if (!failure)
            acceptor_.listen(asio::socket_base::max_listen_connections, failure);
        tcp::endpoint bound;
        if (!failure)
            bound = acceptor_.local_endpoint(failure);
        if (failure) {
            error = where + ListenFailure(failure);
            error_code ignored;
            acceptor_.close(ignored);
            return 0;
        }
        return bound.port();
    }

    bool Serve(Responder &responder) {
        if (!acceptor_.is_open())
            return false;
        serving_.responder = &responder;
        Accept();
        std::vector<std::thread> threads;
        for (int i = 1; i < ServingThreads; ++i)
            threads.emplace_back([this] { Run(); });
        Run();
        for (std::thread &thread : threads)
            thread.join();
        return !failed_.load();
    }

    void Stop() {
        serving_.stopping.store(true);
        asio::post(acceptor_.get_executor(), [this] { EndServing(); });
    }

  private:
    // Until every connection has ended; a handler's failure ends its own connection alone.
    void Run() {
        for (;;) {
            try {
                ioc_.run();
                return;
            } catch (...) {
            }
        }
    }

    void Accept() {
        acceptor_.async_accept(asio::make_strand(ioc_), [this](error_code error, tcp::socket socket) {
            if (!acceptor_.is_open())
                return;
            if (error) {
                if (error == asio::error::connection_aborted || error == asio::error::connection_reset ||
                    error == asio::error::interrupted || error == asio::error::try_again)
                    return Accept();
                failed_.store(true);
                serving_.stopping.store(true);
                return EndServing();
            }
            auto session = std::make_shared<Session>(std::move(socket), serving_);
            bool refuse = false;
            {
                const std::lock_guard lock(serving_.mutex);
                refuse = serving_.sessions.size() >= MostConnections;
                serving_.sessions.emplace(session.get(), session);
            }
            session->Start(refuse);
            Accept();
        });
    }

    // On the acceptor's strand: no more connections, none waiting for a request.
    void EndServing() {
        error_code ignored;
        acceptor_.close(ignored);
        const std::lock_guard lock(serving_.mutex);
        for (const auto &[key, weak] : serving_.sessions) {
            if (const std::shared_ptr<Session> session = weak.lock())
                session->StopReading();
        }
    }

    // Destroyed in reverse: the acceptor and the handlers (which own the
    // sessions) go before what the sessions share.
    Serving serving_;
    std::atomic<bool> failed_{false};
    asio::io_context ioc_{ServingThreads};
    tcp::acceptor acceptor_{asio::make_strand(ioc_)};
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
