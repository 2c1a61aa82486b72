// Manifest documents as text: nix_manifest::to_string writes one record (a type with
// `Result<void, Error> serialize(serializer::Serializer&) const`) in the manifest format.
// Thread-safety: pure functions.
#pragma once

#include <concepts>
#include <string>
#include <utility>

#include "error.h"
#include "nix_manifest/serializer.h"

namespace kelvor::server::nix_manifest {

// A manifest record: writes its present fields, in order, after begin_record().
template <class T>
concept Record = requires(const T& record, serializer::Serializer& writer) {
  { record.serialize(writer) } -> std::same_as<Result<void, Error>>;
};

// The ServerError of a writer failure: kind ManifestSerializationError carrying `error`.
ServerError to_server_error(const Error& error);

// The document of `record`, or ManifestSerializationError; nothing of a partly written
// document is returned.
template <Record T>
ServerResult<std::string> to_string(const T& record) {
  serializer::Serializer writer;
  Result<void, Error> written = record.serialize(writer);
  if (!written) return fail(to_server_error(written.error()));
  return std::move(writer).into_string();
}

}  // namespace kelvor::server::nix_manifest
