/*
 * Converts API enums to and from JSON, where a variant is either a bare string or a one-key object
 * holding its data. Reading gets a variant's table index from begin_enum, then returns the plain
 * variant or decodes the payload, pops the path and closes the object. Writing mirrors this with a
 * plain string or write_enum_with_data.
 */
#include "kelvor/core/api.h"

#include <array>

namespace kelvor::json {

namespace {

// An entry's position is the index that read() branches on, so the variant without data must stay
// first; the flag marks a variant that carries data.
constexpr std::array<EnumVariant, 2> kKeypairVariants{{{"Generate", false}, {"Keypair", true}}};
constexpr std::array<EnumVariant, 2> kRetentionVariants{{{"Global", false}, {"Period", true}}};

// Type errors of the tag describe what was expected where the variant name belongs.
constexpr std::string_view kVariantIdentifier = "variant identifier";

}  // namespace

Result<KeypairConfig, Error> Codec<KeypairConfig>::read(Reader& r) {
  KELVOR_ASSIGN_OR_RETURN(std::size_t index, begin_enum(r, kVariantIdentifier, kKeypairVariants));
  if (index == 0) return KeypairConfig::generate();
  KELVOR_ASSIGN_OR_RETURN(NixKeypair keypair, Codec<NixKeypair>::read(r));
  // A payload that fails returns before this pop, so its error still carries the variant name, as
  // in `keypair.Keypair`.
  r.pop_path();
  KELVOR_TRY(end_enum(r, "enum KeypairConfig"));
  return KeypairConfig::from_keypair(std::move(keypair));
}

void Codec<KeypairConfig>::write(Writer& w, const KeypairConfig& v) {
  // A Keypair kind with no stored key also takes this branch, so the dereference below never meets
  // an empty optional.
  if (v.kind == KeypairConfig::Kind::Generate || !v.keypair) {
    w.string("Generate");
    return;
  }
  write_enum_with_data(w, "Keypair",
                       [&](Writer& inner) { Codec<NixKeypair>::write(inner, *v.keypair); });
}

Result<RetentionPeriodConfig, Error> Codec<RetentionPeriodConfig>::read(Reader& r) {
  KELVOR_ASSIGN_OR_RETURN(std::size_t index, begin_enum(r, kVariantIdentifier, kRetentionVariants));
  if (index == 0) return RetentionPeriodConfig::global();
  KELVOR_ASSIGN_OR_RETURN(std::uint32_t seconds, Codec<std::uint32_t>::read(r));
  r.pop_path();
  KELVOR_TRY(end_enum(r, "enum RetentionPeriodConfig"));
  return RetentionPeriodConfig::period_of(seconds);
}

void Codec<RetentionPeriodConfig>::write(Writer& w, const RetentionPeriodConfig& v) {
  if (v.kind == RetentionPeriodConfig::Kind::Global) {
    w.string("Global");
    return;
  }
  write_enum_with_data(w, "Period", [&](Writer& inner) { inner.uint64(v.period); });
}

void Codec<UploadResultKind>::write(Writer& w, UploadResultKind v) {
  w.string(v == UploadResultKind::Uploaded ? "Uploaded" : "Deduplicated");
}

}  // namespace kelvor::json
