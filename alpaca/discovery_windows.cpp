// The discovery socket on Windows (Winsock), as discovery_posix.cpp on Linux.
#include "discovery.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <thread>

namespace corvane::alpaca {
namespace {

class WindowsDiscovery final : public DiscoveryResponder {
  public:
    WindowsDiscovery(SOCKET socket, uint16_t httpPort)
        : socket_(socket), httpPort_(httpPort), thread_([this] { Loop(); }) {}
    ~WindowsDiscovery() override {
        stop_.store(true);
        thread_.join();
        closesocket(socket_);
    }

  private:
    void Loop() {
        while (!stop_.load()) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(socket_, &set);
            // Woken a few times a second to see whether the server stops.
            timeval tick{0, 200000};
            if (select(0, &set, nullptr, nullptr, &tick) <= 0)
                continue;
            char datagram[1024];
            sockaddr_in sender{};
            int senderSize = sizeof sender;
            const int length = recvfrom(socket_, datagram, sizeof datagram, 0,
                                        reinterpret_cast<sockaddr *>(&sender), &senderSize);
            if (length <= 0)
                continue;
            const std::optional<std::string> reply =
                DiscoveryReply(std::string_view(datagram, static_cast<std::size_t>(length)), httpPort_);
            if (reply) {
                sendto(socket_, reply->data(), static_cast<int>(reply->size()), 0,
                       reinterpret_cast<const sockaddr *>(&sender), senderSize);
            }
        }
    }

    const SOCKET socket_;
    const uint16_t httpPort_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

std::unique_ptr<DiscoveryResponder> DiscoveryResponder::Start(const std::string &listenAddress, uint16_t port,
                                                              uint16_t httpPort, std::string &error) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        error = "discovery: cannot start Winsock";
        return nullptr;
    }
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

    const SOCKET descriptor = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (descriptor == INVALID_SOCKET) {
        error = "discovery: no UDP socket (Winsock error " + std::to_string(WSAGetLastError()) + ")";
        return nullptr;
    }
    // Other Alpaca servers on this machine listen on the same port.
    const BOOL on = TRUE;
    setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on), sizeof on);
    if (bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        error = "discovery: cannot listen on UDP port " + std::to_string(port) + " (Winsock error " +
                std::to_string(WSAGetLastError()) + ")";
        closesocket(descriptor);
        return nullptr;
    }
    return std::make_unique<WindowsDiscovery>(descriptor, httpPort);
}

} // namespace corvane::alpaca
