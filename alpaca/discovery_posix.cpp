// The discovery socket on POSIX systems.
#include "discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace corvane::alpaca {
namespace {

class PosixDiscovery final : public DiscoveryResponder {
  public:
    PosixDiscovery(int socket, uint16_t httpPort)
        : socket_(socket), httpPort_(httpPort), thread_([this] { Loop(); }) {}
    ~PosixDiscovery() override {
        stop_.store(true);
        thread_.join();
        close(socket_);
    }

  private:
    void Loop() {
        while (!stop_.load()) {
            pollfd wait{socket_, POLLIN, 0};
            // Woken a few times a second to see whether the server stops.
            if (poll(&wait, 1, 200) <= 0)
                continue;
            char datagram[1024];
            sockaddr_in sender{};
            socklen_t senderSize = sizeof sender;
            const ssize_t length = recvfrom(socket_, datagram, sizeof datagram, 0,
                                            reinterpret_cast<sockaddr *>(&sender), &senderSize);
            if (length <= 0)
                continue;
            const std::optional<std::string> reply =
                DiscoveryReply(std::string_view(datagram, static_cast<std::size_t>(length)), httpPort_);
            if (reply) {
                sendto(socket_, reply->data(), reply->size(), 0, reinterpret_cast<const sockaddr *>(&sender),
                       senderSize);
            }
        }
    }

    const int socket_;
    const uint16_t httpPort_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

std::unique_ptr<DiscoveryResponder> DiscoveryResponder::Start(const std::string &listenAddress, uint16_t port,
                                                              uint16_t httpPort, std::string &error) {
    in_addr listen{};
    if (inet_pton(AF_INET, listenAddress.c_str(), &listen) != 1) {
        error = "discovery: " + listenAddress + " is not an IPv4 address";
        return nullptr;
    }
    // Broadcasts reach only a socket bound to every address; a server that
    // serves loopback alone answers loopback alone.
    const bool loopback = (ntohl(listen.s_addr) >> 24) == 127;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = loopback ? listen.s_addr : htonl(INADDR_ANY);

    const int descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        error = std::string("discovery: no UDP socket: ") + std::strerror(errno);
        return nullptr;
    }
    // Other Alpaca servers on this machine listen on the same port.
    const int on = 1;
    setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#ifdef SO_REUSEPORT
    setsockopt(descriptor, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
#endif
    if (bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        error = "discovery: cannot listen on UDP port " + std::to_string(port) + ": " + std::strerror(errno);
        close(descriptor);
        return nullptr;
    }
    return std::make_unique<PosixDiscovery>(descriptor, httpPort);
}

} // namespace corvane::alpaca
