// The working bounds of the chunker's three sizes, both ends included. Shared by the chunker and
// the configuration reader, which refuses sizes outside them. Thread-safety: constants only.
#pragma once

#include <cstdint>

namespace kelvor::server::chunking {

inline constexpr std::uint64_t kMinSizeLowest = 64;
inline constexpr std::uint64_t kMinSizeHighest = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kAvgSizeLowest = 256;
inline constexpr std::uint64_t kAvgSizeHighest = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxSizeLowest = 1024;
inline constexpr std::uint64_t kMaxSizeHighest = 1024ull * 1024 * 1024;

}  // namespace kelvor::server::chunking
