// Discovery's socket calls on POSIX systems.
#include "discovery_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::alpaca::udp {

std::optional<uint32_t> ParseIpv4(const std::string &text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

std::optional<Handle> OpenExclusive(uint32_t address, uint16_t port, std::string &why) {
    // SOCK_CLOEXEC keeps a program started by this process from inheriting the descriptor and
    // holding the port after Close.
    const int descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        why = std::string("no UDP socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Neither SO_REUSEADDR nor SO_REUSEPORT: with them another program could
    // bind the port beside this one and answer discovery in its place.
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    bound.sin_addr.s_addr = htonl(address);
    if (bind(descriptor, reinterpret_cast<const sockaddr *>(&bound), sizeof bound) != 0) {
        // Taken before close, which may overwrite errno.
        why = std::strerror(errno);
        close(descriptor);
        return std::nullopt;
    }
    return descriptor;
}

// A poll that fails or is interrupted gives false, as a timeout does, so the caller goes round
// again; an error pending on the socket gives true, and Receive then returns it as -1.
bool WaitReadable(Handle socket, int milliseconds) {
    pollfd wait{static_cast<int>(socket), POLLIN, 0};
    return poll(&wait, 1, milliseconds) > 0;
}

// A datagram longer than size is cut to size and the rest is lost. When recvfrom fails, from is
// still zeroed, so sender means nothing unless the length is 0 or more.
long Receive(Handle socket, char *data, std::size_t size, Peer &sender) {
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t length =
        recvfrom(static_cast<int>(socket), data, size, 0, reinterpret_cast<sockaddr *>(&from), &fromSize);
    sender = {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    return static_cast<long>(length);
}

void Send(Handle socket, const char *data, std::size_t size, const Peer &to) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to.port);
    address.sin_addr.s_addr = htonl(to.address);
    sendto(static_cast<int>(socket), data, size, 0, reinterpret_cast<const sockaddr *>(&address),
           sizeof address);
}

void Close(Handle socket) {
    close(static_cast<int>(socket));
}

} // namespace corvane::alpaca::udp
