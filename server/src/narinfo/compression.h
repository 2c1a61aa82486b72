// The compression of a stored NAR or chunk, with its only text form, used on the wire and
// in the database columns nar.compression, chunk.compression and chunkref.compression.
// Thread-safety: plain values.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace kelvor::server::narinfo {

enum class Compression { None, Xz, Bzip2, Brotli, Zstd };

inline constexpr std::array<Compression, 5> kAllCompressions = {
    Compression::None, Compression::Xz, Compression::Bzip2, Compression::Brotli, Compression::Zstd};

// "none", "xz", "bzip2", "br", "zstd".
constexpr std::string_view compression_name(Compression compression) {
  switch (compression) {
    case Compression::None:
      return "none";
    case Compression::Xz:
      return "xz";
    case Compression::Bzip2:
      return "bzip2";
    case Compression::Brotli:
      return "br";
    case Compression::Zstd:
      return "zstd";
  }
  return "none";
}

// Exact, case-sensitive match of one of the five texts, without trimming.
constexpr std::optional<Compression> parse_compression(std::string_view text) {
  for (Compression compression : kAllCompressions) {
    if (compression_name(compression) == text) return compression;
  }
  return std::nullopt;
}

// As parse_compression; any other text fails with InvalidCompressionType carrying it.
inline ServerResult<Compression> compression_from_str(std::string_view text) {
  if (auto compression = parse_compression(text)) return *compression;
  return unexpected(ServerError(ErrorKind::invalid_compression_type(std::string(text))));
}

}  // namespace kelvor::server::narinfo

namespace kelvor::server {
using narinfo::Compression;
}  // namespace kelvor::server
