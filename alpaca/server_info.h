// What the server tells about itself (management API, setup pages) and what
// its setup page may offer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::alpaca {

struct ServerIdentity {
    std::string version;        // "0.1.0"
    std::string location;       // the machine's name
    std::string uniqueId;       // the camera's, kept across restarts
    std::string address;        // "http://127.0.0.1:11111"
    uint16_t discoveryPort = 0; // 0: discovery is off
    // Carried by the setup form and checked when it comes back, so that a page
    // of another site cannot make a browser post settings here.
    std::string setupToken;
    // What the setup pages answer to: a Host header naming this address (or
    // localhost, or, when it is an any-address, an IP literal or the
    // machine's own name) with this port. Other names are refused before the
    // form is read: a page of another site, rebound to this address under its
    // own name, must not read the form's token.
    std::string listenAddress; // "127.0.0.1", "0.0.0.0", "::1"
    uint16_t httpPort = 0;
};

struct SetupChoices {
    std::optional<std::string> commandLinePlugin; // the path given with --plugin
    std::vector<uint16_t> ports;                  // the parallel ports the form lists
};

} // namespace corvane::alpaca
