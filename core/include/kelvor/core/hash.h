// Content names: the SHA-256 `Hash` with its typed text forms, the incremental `Sha256`
// digest, the store-path hash part `StorePathHash` and `StorePath`.
// Thread-safety: immutable values; a `Sha256` state is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kelvor/core/error.h"
#include "kelvor/core/result.h"

namespace kelvor {

// A SHA-256 digest. Equal when the digests are equal.
class Hash {
 public:
  static constexpr std::size_t kSize = 32;
  using Digest = std::array<std::uint8_t, kSize>;

  Hash() = default;  // the all-zero digest
  explicit Hash(const Digest& digest) : digest_(digest) {}

  // SHA-256 of `data`.
  static Hash sha256_of(std::span<const std::uint8_t> data);
  static Hash sha256_of(std::string_view data);

  // Parses "sha256:" followed by 52 Nix base-32 characters or 64 hexadecimal digits (either
  // case). Fails with the HashError variant: no colon, an algorithm other than exactly
  // "sha256", a digest part of another length, or a digest part that does not decode.
  static Result<Hash, KelvorError> from_typed(std::string_view text);

  // "sha256:" and 52 Nix base-32 characters (the narinfo fingerprint form).
  std::string to_typed_base32() const;
  // "sha256:" and 64 lowercase hexadecimal digits (the stored and NarHash form).
  std::string to_typed_base16() const;

  const Digest& digest() const { return digest_; }
  bool operator==(const Hash&) const = default;

 private:
  Digest digest_{};
};

// An incremental SHA-256 computation (OpenSSL EVP). Movable, not copyable.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // The digest of everything fed so far; the state is spent afterwards.
  Hash finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The 32-character Nix base-32 hash part of a store path.
class StorePathHash {
 public:
  // Accepts exactly 32 bytes, each a Nix base-32 digit. Fails with InvalidStorePathHash
  // carrying the text and "Hash is of invalid length" or "Hash is of invalid format".
  static Result<StorePathHash, KelvorError> create(std::string text);
  // Wraps text that was validated before it was stored (read back from the database).
  static StorePathHash new_unchecked(std::string text) { return StorePathHash(std::move(text)); }

  const std::string& as_str() const { return text_; }
  std::string to_string() const { return text_; }
  bool operator==(const StorePathHash&) const = default;
  auto operator<=>(const StorePathHash&) const = default;

 private:
  explicit StorePathHash(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Whether `base_name` is a store path's last component as Nix accepts it: 32 Nix base-32
// characters, "-", then a name of 1 to 211 characters, each a letter, a digit or one of
// "+-._?=".
bool is_store_path_base_name(std::string_view base_name);

// A Nix store path kept by its base name (hash part, "-", name).
class StorePath {
 public:
  explicit StorePath(std::filesystem::path base_name) : base_name_(std::move(base_name)) {}

  const std::filesystem::path& base_name() const { return base_name_; }
  std::string_view as_base_name_bytes() const { return base_name_.native(); }
  bool operator==(const StorePath&) const = default;

 private:
  std::filesystem::path base_name_;
};

}  // namespace kelvor

template <>
struct std::hash<kelvor::StorePathHash> {
  std::size_t operator()(const kelvor::StorePathHash& value) const noexcept {
    return std::hash<std::string>()(value.as_str());
  }
};
