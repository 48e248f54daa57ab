// Alpaca discovery: a client broadcasts "alpacadiscovery1" on UDP (port 32227
// unless configured otherwise) and every server answers the sender with
// {"AlpacaPort":<its HTTP port>}.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::alpaca {

inline constexpr uint16_t DefaultDiscoveryPort = 32227;

// The answer to one datagram: for one that starts with "alpacadiscovery1"
// (the rest of the 64 bytes is reserved), {"AlpacaPort":httpPort}; nothing otherwise.
std::optional<std::string> DiscoveryReply(std::string_view datagram, uint16_t httpPort);

// Answers discovery datagrams on its own thread until destroyed.
class DiscoveryResponder {
  public:
    virtual ~DiscoveryResponder() = default;
    // Listens on UDP port, which nobody else may bind while this has it (so
    // no other program answers in this server's name). Bound to the loopback
    // address when the server serves only loopback, to every IPv4 address
    // otherwise. Null with error set ("discovery: cannot listen on UDP port
    // N: ...") when it cannot.
    static std::unique_ptr<DiscoveryResponder> Start(const std::string &listenAddress, uint16_t port,
                                                     uint16_t httpPort, std::string &error);
};

} // namespace corvane::alpaca
