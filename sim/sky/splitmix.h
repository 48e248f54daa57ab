// splitmix64's finaliser: the sky's draws, hashes and seeds all come from it.
#pragma once

#include <cstdint>

namespace corvane::sim {

inline uint64_t Mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace corvane::sim
