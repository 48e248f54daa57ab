// The one translation unit with Beast in it (it compiles slowly).
//
// ServingThreads threads run one io_context; each connection is a Session on
// a strand of its own, so no connection waits on another's beyond the time a
// read's answer takes to make; requests that may wait on the camera are
// answered on WaitingThreads threads of their own. Every wait on a client has a deadline: the head, the
// body, each part of the answer, and the short read after a close.
#include "http_server.h"

#include "parameters.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#endif

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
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
constexpr int WaitingThreads = 8;
constexpr unsigned KeptRequests = 1000;
// How long, and how much, a closing connection still reads from its client.
constexpr auto LingerTime = std::chrono::milliseconds(500);
constexpr std::size_t LingerBytes = 1 << 20;

constexpr std::string_view HtmlPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'";

// Why a socket could not listen, in words of its own (wine's system messages
// lack them), with the system's number.
std::string ListenFailure(const error_code &error) {
    std::string words;
    if (error == asio::error::address_in_use)
        words = "the port is in use";
    else if (error == boost::system::errc::address_not_available)
        words = "this machine has no such address";
    else if (error == asio::error::access_denied)
        words = "access denied";
    else
        words = error.message();
    return words + " (system error " + std::to_string(error.value()) + ")";
}

class Session;

// What the sessions share with the server: the Responder, the limits and the
// live sessions.
struct Serving {
    Responder *responder = nullptr;
    asio::thread_pool *waiting = nullptr; // for the requests that may wait on the camera
    HttpLimits limits;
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

    // refuse: the server has too many connections and none idle; answered 503 at once.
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

    // Whether the connection waits for a request of which nothing has come,
    // or is closing; true once per wait, for the one that takes its slot.
    bool TakeIfIdle() { return idle_.exchange(false); }

    // From any thread, after TakeIfIdle answered true: the slot is another's.
    void Evict() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if ((self->reading_ && self->buffer_.size() == 0) || self->lingering_)
                self->stream_.cancel();
        });
    }

    // From any thread, once the server stops: a request still arriving is
    // dropped, one being answered is answered and the connection closed.
    void StopReading() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->reading_ || self->lingering_)
                self->stream_.cancel();
        });
    }

  private:
    // The head's deadline runs from here: waiting for the request's first
    // byte (idle, the slot another client's for the asking), then its rest.
    void ReadHead() {
        if (serving_.stopping.load() || served_ == KeptRequests)
            return Close();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(serving_.limits.headBytes));
        parser_->body_limit(LargestBodyBytes);
        StartDeadline(serving_.limits.headTime);
        if (buffer_.size() != 0)
            return ReadRestOfHead();
        reading_ = true;
        idle_.store(true);
        stream_.async_read_some(buffer_.prepare(4096),
                                beast::bind_front_handler(&Session::FirstBytesRead, shared_from_this()));
    }

    void FirstBytesRead(error_code error, std::size_t got) {
        reading_ = false;
        idle_.store(false);
        if (error || timedOut_)
            return Drop(); // gone, quiet past the deadline, stopped or evicted: nothing to answer
        buffer_.commit(got);
        ReadRestOfHead();
    }

    // The head and the body are each read a part at a time, with one read
    // operation for both: Beast's whole-head and whole-message reads are that
    // same loop, but each adds its own copy of the read to the program.
    void ReadRestOfHead() {
        reading_ = true;
        http::async_read_some(stream_, buffer_, *parser_,
                              beast::bind_front_handler(&Session::HeadRead, shared_from_this()));
    }

    void HeadRead(error_code error, std::size_t) {
        if (!error && !timedOut_ && !parser_->is_header_done())
            return ReadRestOfHead();
        reading_ = false;
        if (timedOut_)
            return Refuse(408); // some of the request came, not all of it
        StopDeadline();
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
        StartDeadline(serving_.limits.bodyTime);
        // The body as it comes, each part parsed whole.
        parser_->eager(true);
        if (beast::iequals(request[http::field::expect], "100-continue")) {
            // The interim answer goes the way of every answer, the body read once it is sent.
            response_ = {http::status::continue_, 11};
            serializer_.emplace(response_);
            return WriteSome();
        }
        ReadBody();
    }

    // Within the deadline the head's end set.
    void ReadBody() {
        reading_ = true;
        http::async_read_some(stream_, buffer_, *parser_,
                              beast::bind_front_handler(&Session::BodyRead, shared_from_this()));
    }

    void BodyRead(error_code error, std::size_t) {
        if (!error && !timedOut_ && !parser_->is_done())
            return ReadBody();
        reading_ = false;
        if (timedOut_)
            return Refuse(408);
        StopDeadline();
        if (error)
            return Refuse(error);
        Answer();
    }

    // A read is answered on the serving threads; anything else, which may
    // wait on the camera (Connected = true waits for its probe), on the
    // threads set apart for it, so that no number of such requests keeps a
    // read from its answer.
    void Answer() {
        const auto &request = parser_->get();
        const std::string_view target = request.target();
        const std::size_t mark = target.find('?');
        std::optional<std::string> path = DecodePercent(target.substr(0, mark), false);
        if (!path)
            return Refuse(400);
        ++served_;
        closing_ = !request.keep_alive() || served_ == KeptRequests || serving_.stopping.load();
        const bool read = request.method() == http::verb::get || request.method() == http::verb::head;
        if (read) {
            HttpReply reply = Compute(*path);
            return Reply(reply.status, reply.contentType, std::move(reply.body),
                         request.method() == http::verb::head);
        }
        // The connection does nothing until the answer comes back to its strand.
        asio::post(*serving_.waiting,
                   [self = shared_from_this(), guard = asio::make_work_guard(stream_.get_executor()),
                    path = std::move(*path)]() mutable {
                       HttpReply reply = self->Compute(path);
                       asio::post(guard.get_executor(), [self, reply = std::move(reply)]() mutable {
                           self->Reply(reply.status, reply.contentType, std::move(reply.body), false);
                       });
                   });
    }

    HttpReply Compute(const std::string &path) {
        const auto &request = parser_->get();
        const std::string_view target = request.target();
        const std::size_t mark = target.find('?');
        const std::string_view query =
            mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
        try {
            return serving_.responder->Answer(
                {request.method_string(), path, query, request[http::field::content_type],
                 request[http::field::accept], request.body(), request[http::field::host]});
        } catch (...) {
            return {500, std::string(TextType), "the server failed\n"};
        }
    }

    // What the parser refused; a connection that ended, went quiet or was
    // stopped before its request began is dropped without a word.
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

    // The wire's refusals end the connection: what follows on it cannot be
    // told apart from the rest of the broken request.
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
            response_.set("Content-Security-Policy", HtmlPolicy);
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
        stream_.expires_after(serving_.limits.sendTime);
        http::async_write_some(stream_, *serializer_,
                               beast::bind_front_handler(&Session::Written, shared_from_this()));
    }

    void Written(error_code error, std::size_t) {
        if (error)
            return Drop();
        if (!serializer_->is_done())
            return WriteSome();
        serializer_.reset();
        const bool interim = response_.result() == http::status::continue_;
        response_ = {};
        if (interim) {
            stream_.expires_never(); // the body's deadline is the request's, not a send's
            return ReadBody();
        }
        if (closing_)
            return Close();
        ReadHead();
    }

    // Ends the connection so that the last answer arrives: a close with
    // unread bytes from the client (a refused body, a request after the
    // last) would reset it and could lose the answer on the way. The end is
    // sent, and what still comes in is read and dropped for a short while.
    void Close() {
        lingering_ = true;
        idle_.store(true); // its slot is another's for the asking
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(LingerTime);
        Linger(error_code(), 0);
    }

    void Linger(error_code error, std::size_t got) {
        dropped_ += got;
        if (error || dropped_ >= LingerBytes || serving_.stopping.load())
            return Drop();
        stream_.async_read_some(asio::buffer(scratch_),
                                beast::bind_front_handler(&Session::Linger, shared_from_this()));
    }

    // Past it, whatever read is under way is cancelled. (The stream's own
    // timeout would close the socket, and leave no way to answer 408.)
    // A deadline that expired as its read ended, its handler queued, is
    // told from the one in force by its number.
    void StartDeadline(std::chrono::milliseconds time) {
        stream_.expires_never();
        timedOut_ = false;
        const unsigned id = ++deadlineId_;
        deadline_.expires_after(time);
        deadline_.async_wait([self = shared_from_this(), id](error_code error) {
            if (error || id != self->deadlineId_)
                return; // cancelled, or another's: the read ended in time
            self->timedOut_ = true;
            error_code ignored;
            self->stream_.socket().cancel(ignored);
        });
    }

    void StopDeadline() {
        ++deadlineId_;
        deadline_.cancel();
    }

    void Drop() {
        lingering_ = false;
        StopDeadline();
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    Serving &serving_;
    asio::steady_timer deadline_{stream_.get_executor()};
    unsigned deadlineId_ = 0;
    bool timedOut_ = false;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    std::optional<http::response_serializer<http::string_body>> serializer_;
    std::array<char, 4096> scratch_{};
    std::size_t dropped_ = 0;
    unsigned served_ = 0;
    std::atomic<bool> idle_{false};
    bool reading_ = false;
    bool lingering_ = false;
    bool closing_ = false;
};

} // namespace

class HttpServer::Impl {
  public:
    explicit Impl(HttpLimits limits) { serving_.limits = limits; }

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
#ifdef _WIN32
            // No other program may take the same port from under this one.
            const BOOL exclusive = TRUE;
            setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                       reinterpret_cast<const char *>(&exclusive), sizeof exclusive);
#else
            // A restart may take the port while the last run's connections
            // linger; a second server still cannot (no SO_REUSEPORT).
            acceptor_.set_option(tcp::acceptor::reuse_address(true), failure);
#endif
        }
        if (!failure)
            acceptor_.bind(endpoint, failure);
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
        serving_.waiting = &waiting_;
        Accept();
        std::vector<std::thread> threads;
        for (int i = 1; i < ServingThreads; ++i)
            threads.emplace_back([this] { Run(); });
        Run();
        for (std::thread &thread : threads)
            thread.join();
        waiting_.join();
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
                    error == asio::error::interrupted || error == asio::error::try_again ||
                    error == asio::error::no_descriptors || error == asio::error::no_buffer_space)
                    return Accept();
                failed_.store(true);
                serving_.stopping.store(true);
                return EndServing();
            }
            auto session = std::make_shared<Session>(std::move(socket), serving_);
            session->Start(!TakeSlot(session));
            Accept();
        });
    }

    // Whether the new connection has a slot: a free one, or an idle kept
    // connection's, which is closed for it.
    //
    // A session's last owner may be a local here: it is let go with the lock
    // released, for the session's destructor takes the lock itself.
    bool TakeSlot(const std::shared_ptr<Session> &session) {
        std::vector<std::shared_ptr<Session>> seen;
        std::shared_ptr<Session> evicted;
        bool room = true;
        {
            const std::lock_guard lock(serving_.mutex);
            if (serving_.sessions.size() >= serving_.limits.connections) {
                room = false;
                for (const auto &[key, weak] : serving_.sessions) {
                    std::shared_ptr<Session> other = weak.lock();
                    if (other && other->TakeIfIdle()) {
                        evicted = std::move(other);
                        room = true;
                        break;
                    }
                    seen.push_back(std::move(other));
                }
            }
            serving_.sessions.emplace(session.get(), session);
        }
        if (evicted)
            evicted->Evict();
        return room;
    }

    // On the acceptor's strand: no more connections, none waiting for a request.
    void EndServing() {
        error_code ignored;
        acceptor_.close(ignored);
        std::vector<std::shared_ptr<Session>> live;
        {
            const std::lock_guard lock(serving_.mutex);
            for (const auto &[key, weak] : serving_.sessions) {
                if (std::shared_ptr<Session> session = weak.lock())
                    live.push_back(std::move(session));
            }
        }
        for (const std::shared_ptr<Session> &session : live)
            session->StopReading();
    }

    // Destroyed in reverse: the acceptor and the handlers (which own the
    // sessions) go before what the sessions share.
    Serving serving_;
    std::atomic<bool> failed_{false};
    asio::io_context ioc_{ServingThreads};
    // Before the io_context goes: what it still runs holds work on it.
    asio::thread_pool waiting_{WaitingThreads};
    tcp::acceptor acceptor_{asio::make_strand(ioc_)};
};

HttpServer::HttpServer(HttpLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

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
