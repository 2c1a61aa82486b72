// The narinfo record of one store path: built from its object and NAR rows, signed with the
// cache's key over the Nix fingerprint, and written in the manifest text format.
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/entity/nar.h"
#include "database/entity/object.h"
#include "error.h"
#include "kelvor/core/error.h"
#include "kelvor/core/hash.h"
#include "kelvor/core/result.h"
#include "kelvor/core/signing.h"
#include "narinfo/compression.h"
#include "nix_manifest/serializer.h"

namespace kelvor::server::narinfo {

// The content type of a served narinfo.
inline constexpr std::string_view kNarInfoContentType = "text/x-nix-narinfo";

// Fields in wire order; absent optional fields are left out of the document.
struct NarInfo {
  std::string store_path;  // StorePath
  std::string url;         // URL
  Compression compression = Compression::None;
  std::optional<Hash> file_hash;           // FileHash
  std::optional<std::uint64_t> file_size;  // FileSize
  Hash nar_hash;                           // NarHash (typed base-16 on the wire)
  std::uint64_t nar_size = 0;              // NarSize
  std::vector<std::string> references;     // References: base names, joined by one space
  std::optional<std::string> system;       // System
  std::optional<std::string> deriver;      // Deriver
  std::optional<std::string> signature;    // Sig
  std::optional<std::string> ca;           // CA

  // The bytes that the signature covers:
  // "1;" store path ";" NAR hash (typed base-32) ";" NAR size ";" references, each as the
  // store path's directory, "/" and its name, separated by ",", sorted by name and each
  // listed once (the order in which Nix checks them). Fails with InvalidStorePath
  // when the store path has no directory part (empty, or the root).
  Result<std::string, KelvorError> fingerprint() const;

  // Sets `signature` to keypair.sign(fingerprint()), replacing an earlier one. Fails (and
  // leaves the record unchanged) when the fingerprint cannot be made.
  Result<void, KelvorError> sign(const NixKeypair& keypair);

  // Writes the record's lines in wire order.
  Result<void, nix_manifest::Error> serialize(nix_manifest::serializer::Serializer& writer) const;
};

// The unsigned narinfo of an object and its NAR. Fails with DatabaseError for a negative
// stored NAR size, InvalidCompressionType for an unknown compression text and KelvorError
// (HashError) for a NAR hash text that does not parse.
ServerResult<NarInfo> to_nar_info(const database::entity::object::Model& object,
                                  const database::entity::nar::Model& nar);

}  // namespace kelvor::server::narinfo
