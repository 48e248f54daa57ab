// The few socket calls discovery needs, one file a system
// (discovery_posix.cpp, discovery_windows.cpp); the policy is discovery.cpp's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::alpaca::udp {

using Handle = std::intptr_t;

// An IPv4 address and port, in host order.
struct Peer {
    uint32_t address = 0;
    uint16_t port = 0;
};

std::optional<uint32_t> ParseIpv4(const std::string &text);

// A UDP socket bound to address:port for this program alone: no other
// socket, of this user or another, may bind the port beside it. None with
// why set (the system's words and number) when it cannot.
std::optional<Handle> OpenExclusive(uint32_t address, uint16_t port, std::string &why);
// Whether a datagram waits, after up to milliseconds.
bool WaitReadable(Handle socket, int milliseconds);
// The datagram's length, or -1; sender set.
long Receive(Handle socket, char *data, std::size_t size, Peer &sender);
void Send(Handle socket, const char *data, std::size_t size, const Peer &to);
void Close(Handle socket);

} // namespace corvane::alpaca::udp
