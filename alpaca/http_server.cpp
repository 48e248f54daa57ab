#include "http_server.h"

#include <httplib.h>

#include <cerrno>
#include <cstring>

namespace corvane::alpaca {
namespace {

// Requests are answered on this many threads; a client keeping its
// connection open holds one of them until it goes quiet.
constexpr std::size_t ServingThreads = 64;

// The listening socket is this server's alone: a second server on the same
// port must fail to bind, not share the connections (the library's default
// would let it, with SO_REUSEPORT).
void OwnThePort(socket_t socket) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&yes), sizeof yes);
#else
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
}

// The library listens with a backlog of 5: a few clients connecting at once
// would have their connections dropped and retried a second later. A second
// listen() on the bound socket lengthens the queue (Linux, BSD).
class Listener : public httplib::Server {
  public:
    void LengthenBacklog() {
#ifndef _WIN32
        ::listen(svr_sock_, SOMAXCONN);
#endif
    }
};

std::string_view QueryOf(const std::string &target) {
    const std::size_t mark = target.find('?');
    return mark == std::string::npos ? std::string_view() : std::string_view(target).substr(mark + 1);
}

} // namespace

class HttpServer::Impl {
  public:
    Impl() {
        server_.new_task_queue = [] { return new httplib::ThreadPool(ServingThreads); };
        server_.set_payload_max_length(LargestBodyBytes);
        server_.set_keep_alive_max_count(1000);
        server_.set_keep_alive_timeout(5);
        server_.set_read_timeout(5);
        server_.set_write_timeout(10);
        server_.set_tcp_nodelay(true);
        server_.set_socket_options(OwnThePort);
        const httplib::Server::Handler handle = [this](const httplib::Request &request,
                                                       httplib::Response &response) {
            Handle(request, response);
        };
        server_.Get(".*", handle);
        server_.Put(".*", handle);
        server_.Post(".*", handle);
        server_.Patch(".*", handle);
        server_.Delete(".*", handle);
        server_.Options(".*", handle);
        // What the library refuses by itself (a bad request line, a body or a
        // target too long) is answered in plain text too.
        server_.set_error_handler(
            httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &response) {
                if (!response.body.empty())
                    return httplib::Server::HandlerResponse::Unhandled;
                response.set_content("HTTP " + std::to_string(response.status) + "\n", std::string(TextType));
                return httplib::Server::HandlerResponse::Handled;
            }));
        server_.set_exception_handler(
            [](const httplib::Request &, httplib::Response &response, std::exception_ptr) {
                response.status = 500;
                response.set_content("the server failed\n", std::string(TextType));
            });
    }

    void Handle(const httplib::Request &request, httplib::Response &response) {
        const std::string contentType = request.get_header_value("Content-Type");
        const std::string accept = request.get_header_value("Accept");
        HttpReply reply = responder_->Answer(
            {request.method, request.path, QueryOf(request.target), contentType, accept, request.body});
        response.status = reply.status;
        response.body = std::move(reply.body);
        response.set_header("Content-Type", reply.contentType);
        if (reply.contentType == HtmlType) {
            response.set_header("Content-Security-Policy",
                                "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                                "frame-ancestors 'none'");
            response.set_header("X-Content-Type-Options", "nosniff");
        }
    }

    Responder *responder_ = nullptr; // set before the server serves
    Listener server_;
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() = default;

int HttpServer::Bind(const std::string &address, int port, std::string &error) {
    errno = 0;
    const int bound = port == 0 ? impl_->server_.bind_to_any_port(address)
                                : (impl_->server_.bind_to_port(address, port) ? port : -1);
    if (bound <= 0) {
        error = "cannot listen on " + address + " port " + std::to_string(port) +
                (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
        return 0;
    }
    impl_->server_.LengthenBacklog();
    return bound;
}

bool HttpServer::Serve(Responder &responder) {
    impl_->responder_ = &responder;
    return impl_->server_.listen_after_bind();
}

void HttpServer::Stop() {
    impl_->server_.stop();
}

} // namespace corvane::alpaca
