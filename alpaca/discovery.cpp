/*
 * Matches a datagram by its prefix alone, case-sensitively, and builds the JSON reply without
 * touching a socket.
 */
#include "discovery.h"

namespace corvane::alpaca {

std::optional<std::string> DiscoveryReply(std::string_view datagram, uint16_t httpPort) {
    if (!datagram.starts_with("alpacadiscovery1"))
        return std::nullopt;
    return "{\"AlpacaPort\":" + std::to_string(httpPort) + "}";
}

} // namespace corvane::alpaca
