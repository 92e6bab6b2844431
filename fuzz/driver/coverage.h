#pragma once
// What the instrumented code leaves behind while an input runs: hit counts of the edges it took, and
// the constants and byte strings it compared, which the driver tries in later inputs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzcov {

inline constexpr std::size_t kMapSize = std::size_t{1} << 16;

// Hit counts per edge (a hash of the previous and the current block), wrapping at 256.
std::uint8_t* Map();

// Tokens moves the compared values seen since the last call into out, at most a few hundred.
void Tokens(std::vector<std::string>& out);

}  // namespace fuzzcov
