// Discovery's policy on every system: which address, the refusal to share
// the port, the answering thread; the socket calls are discovery_socket.h's.
#include "discovery.h"

#include "discovery_socket.h"

#include <atomic>
#include <thread>

namespace corvane::alpaca {
namespace {

class Responder final : public DiscoveryResponder {
  public:
    Responder(udp::Handle socket, uint16_t httpPort)
        : socket_(socket), httpPort_(httpPort), thread_([this] { Loop(); }) {}
    ~Responder() override {
        stop_.store(true);
        thread_.join();
        udp::Close(socket_);
    }

  private:
    void Loop() {
        while (!stop_.load()) {
            // Woken a few times a second to see whether the server stops.
            if (!udp::WaitReadable(socket_, 200))
                continue;
            char datagram[1024];
            udp::Peer sender;
            const long length = udp::Receive(socket_, datagram, sizeof datagram, sender);
            if (length <= 0)
                continue;
            const std::optional<std::string> reply =
                DiscoveryReply(std::string_view(datagram, static_cast<std::size_t>(length)), httpPort_);
            if (reply)
                udp::Send(socket_, reply->data(), reply->size(), sender);
        }
    }

    const udp::Handle socket_;
    const uint16_t httpPort_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

std::unique_ptr<DiscoveryResponder> DiscoveryResponder::Start(const std::string &listenAddress, uint16_t port,
                                                              uint16_t httpPort, std::string &error) {
    const std::optional<uint32_t> listen = udp::ParseIpv4(listenAddress);
    if (!listen) {
        error = "discovery: " + listenAddress + " is not an IPv4 address";
        return nullptr;
    }
    // Broadcasts reach only a socket bound to every address; a server that
    // serves loopback alone answers loopback alone.
    const bool loopback = (*listen >> 24) == 127;
    std::string why;
    const std::optional<udp::Handle> socket = udp::OpenExclusive(loopback ? *listen : 0, port, why);
    if (!socket) {
        error = "discovery: cannot listen on UDP port " + std::to_string(port) + ": " + why;
        return nullptr;
    }
    return std::make_unique<Responder>(*socket, httpPort);
}

} // namespace corvane::alpaca
