// Discovery's socket calls on Windows (Winsock).
#include "discovery_socket.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>

namespace corvane::alpaca::udp {
namespace {

// Reads the thread's last Winsock error, so it has to run right after the call that failed, before
// another call changes it.
std::string Failure(const char *what) {
    return std::string(what) + " (Winsock error " + std::to_string(WSAGetLastError()) + ")";
}

} // namespace

std::optional<uint32_t> ParseIpv4(const std::string &text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

// A success leaves one WSAStartup outstanding for Close to end; the failure paths after it undo
// their own, so the caller closes only a handle it was given.
std::optional<Handle> OpenExclusive(uint32_t address, uint16_t port, std::string &why) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        // WSAStartup returns its error directly, and WSAGetLastError cannot be relied on until it
        // succeeds, so Failure is not used here.
        why = "Winsock does not start";
        return std::nullopt;
    }
    const SOCKET descriptor = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (descriptor == INVALID_SOCKET) {
        why = Failure("no UDP socket");
        WSACleanup();
        return std::nullopt;
    }
    // Without it another program could bind the port beside this one (even
    // with SO_REUSEADDR) and answer discovery in its place.
    const BOOL exclusive = TRUE;
    setsockopt(descriptor, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&exclusive),
               sizeof exclusive);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    bound.sin_addr.s_addr = htonl(address);
    if (bind(descriptor, reinterpret_cast<const sockaddr *>(&bound), sizeof bound) != 0) {
        // WSAEACCES counts as in use too: bind gives it when another socket holds the port
        // exclusively. The text is made before closesocket, which may replace the error number.
        why = Failure(WSAGetLastError() == WSAEADDRINUSE || WSAGetLastError() == WSAEACCES
                          ? "the port is in use"
                          : "bind failed");
        closesocket(descriptor);
        WSACleanup();
        return std::nullopt;
    }
    return static_cast<Handle>(descriptor);
}

bool WaitReadable(Handle socket, int milliseconds) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(static_cast<SOCKET>(socket), &set);
    // Split into seconds and microseconds: 200 ms becomes {0, 200000}, 1500 ms {1, 500000}.
    timeval tick{milliseconds / 1000, (milliseconds % 1000) * 1000};
    // Winsock ignores the first argument; a timeout (0) and an error (-1) both give false.
    return select(0, &set, nullptr, nullptr, &tick) > 0;
}

// Unlike on POSIX, a datagram longer than size is an error here (WSAEMSGSIZE): the result is -1,
// although data has been filled.
long Receive(Handle socket, char *data, std::size_t size, Peer &sender) {
    sockaddr_in from{};
    int fromSize = sizeof from;
    const int length = recvfrom(static_cast<SOCKET>(socket), data, static_cast<int>(size), 0,
                                reinterpret_cast<sockaddr *>(&from), &fromSize);
    sender = {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    return length;
}

void Send(Handle socket, const char *data, std::size_t size, const Peer &to) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to.port);
    address.sin_addr.s_addr = htonl(to.address);
    sendto(static_cast<SOCKET>(socket), data, static_cast<int>(size), 0,
           reinterpret_cast<const sockaddr *>(&address), sizeof address);
}

// The socket is closed while Winsock is still started; WSACleanup then balances the WSAStartup in
// OpenExclusive, so this runs once for each handle opened.
void Close(Handle socket) {
    closesocket(static_cast<SOCKET>(socket));
    WSACleanup();
}

} // namespace corvane::alpaca::udp
