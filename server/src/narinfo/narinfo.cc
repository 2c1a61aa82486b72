/*
 * Builds narinfo records from database rows, signs them and writes them out. to_nar_info checks
 * and converts the stored columns into an unsigned NarInfo; sign then stores a signature over the
 * text from fingerprint, and serialize hands the fields to a manifest writer. The signature covers
 * the store path, NAR hash, NAR size and references, so a change to one of those calls for signing
 * again before serialize.
 */
#include "narinfo/narinfo.h"

#include <fmt/format.h>

#include <algorithm>

namespace kelvor::server::narinfo {
namespace {

// The store path without its last component and the separators before it: "/nix/store" for
// "/nix/store/abcd-hello", "" for a bare name, "/" for "/abcd-hello"; nothing for "" or "/".
std::optional<std::string_view> directory_part(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path of slashes alone, such as "///", has been trimmed to "/" by now and is refused like it.
  if (path.empty() || path == "/") return std::nullopt;
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string_view();
  // For "/nix//abcd" the last slash is at index 5, which leaves "/nix/"; the loop below then trims
  // that to "/nix".
  std::string_view directory = path.substr(0, slash);
  while (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
  if (directory.empty()) return path.substr(0, 1);  // the root
  return directory;
}

std::string join_references(const std::vector<std::string>& references) {
  std::string joined;
  for (std::size_t i = 0; i < references.size(); ++i) {
    if (i != 0) joined.push_back(' ');
    joined.append(references[i]);
  }
  return joined;
}

}  // namespace

Result<std::string, KelvorError> NarInfo::fingerprint() const {
  std::optional<std::string_view> directory = directory_part(store_path);
  if (!directory) {
    return fail(KelvorError::invalid_store_path(store_path, "Store path has no directory part"));
  }
  std::string out = "1;";
  out.append(store_path);
  out.push_back(';');
  // Base-32 here, while serialize writes the same hash in base-16.
  out.append(nar_hash.to_typed_base32());
  out.push_back(';');
  out.append(fmt::format("{}", nar_size));
  out.push_back(';');
  // Nix reads the references as a set of store paths and signs them in that set's order
  // (sorted by base name, each once), whatever order they were uploaded in.
  std::vector<std::string_view> sorted(references.begin(), references.end());
  // Sorting must come first because std::unique drops only adjacent repeats. The views leave
  // `references` itself untouched, so serialize still writes the stored order.
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.append(*directory);
    out.push_back('/');
    out.append(sorted[i]);
  }
  return out;
}

Result<void, KelvorError> NarInfo::sign(const NixKeypair& keypair) {
  KELVOR_ASSIGN_OR_RETURN(std::string message, fingerprint());
  signature = keypair.sign(message);
  return {};
}

Result<void, nix_manifest::Error> NarInfo::serialize(
    nix_manifest::serializer::Serializer& writer) const {
  KELVOR_TRY(writer.begin_record());
  KELVOR_TRY(writer.write_path("StorePath", store_path));
  KELVOR_TRY(writer.write_text("URL", url));
  KELVOR_TRY(writer.write_compression("Compression", compression));
  if (file_hash) KELVOR_TRY(writer.write_hash("FileHash", *file_hash));
  if (file_size) KELVOR_TRY(writer.write_u64("FileSize", *file_size));
  KELVOR_TRY(writer.write_hash("NarHash", nar_hash));
  KELVOR_TRY(writer.write_u64("NarSize", nar_size));
  // Written even when there are no references, as a line with an empty value.
  KELVOR_TRY(writer.write_display("References", join_references(references)));
  if (system) KELVOR_TRY(writer.write_text("System", *system));
  if (deriver) KELVOR_TRY(writer.write_text("Deriver", *deriver));
  if (signature) KELVOR_TRY(writer.write_text("Sig", *signature));
  if (ca) KELVOR_TRY(writer.write_text("CA", *ca));
  return {};
}

ServerResult<NarInfo> to_nar_info(const database::entity::object::Model& object,
                                  const database::entity::nar::Model& nar) {
  // Checked before the cast below, which would turn -1 into 18446744073709551615.
  if (nar.nar_size < 0) {
    return fail(ServerError::database_error(
        fmt::format("Stored NAR size {} is not a valid size", nar.nar_size)));
  }
  // file_hash, file_size and signature stay unset, so serialize leaves their lines out until a
  // caller fills them.
  NarInfo info;
  info.store_path = object.store_path;
  info.url = "nar/" + object.store_path_hash + ".nar";
  KELVOR_ASSIGN_OR_RETURN(info.compression, compression_from_str(nar.compression));
  Result<Hash, KelvorError> nar_hash = Hash::from_typed(nar.nar_hash);
  if (!nar_hash) return fail(ServerError(nar_hash.error()));
  info.nar_hash = *nar_hash;
  info.nar_size = static_cast<std::uint64_t>(nar.nar_size);
  info.references = object.references.value;
  info.system = object.system;
  info.deriver = object.deriver;
  info.ca = object.ca;
  return info;
}

}  // namespace kelvor::server::narinfo
