/*
 * Computes SHA-256 digests with OpenSSL, in one call or incrementally, and converts them to and
 * from "sha256:" text. It also validates store path hashes and base names. Malformed text is
 * returned as an error or as false, whereas a failing digest operation aborts the process. The
 * incremental path goes from construction through any number of updates to one finish.
 */
#include "kelvor/core/hash.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "kelvor/core/codec.h"

namespace kelvor {
namespace {

constexpr std::string_view kAlgorithm = "sha256";
constexpr std::size_t kBase16Len = 64;
constexpr std::size_t kBase32Len = 52;

// The SHA-256 implementation, fetched from the default provider once per process.
const EVP_MD* sha256_md() {
  // A function-local static is initialized once even when threads race here. If the fetch fails,
  // the built-in EVP_sha256 is used instead.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

[[noreturn]] void digest_failed() {
  // SHA-256 in the default provider cannot fail short of memory exhaustion.
  std::abort();
}

}  // namespace

Hash Hash::sha256_of(std::span<const std::uint8_t> data) {
  Digest digest;
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, sha256_md(), nullptr) != 1 ||
      length != kSize) {
    digest_failed();
  }
  return Hash(digest);
}

Hash Hash::sha256_of(std::string_view data) {
  return sha256_of(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<Hash, KelvorError> Hash::from_typed(std::string_view text) {
  // Splits at the first colon, so later ones stay in the digest part and fail there. The algorithm
  // must match in exact lower case and is checked before the digest.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return fail(KelvorError::hash_error(hash::Error::no_colon_separator()));
  }
  const std::string_view algorithm = text.substr(0, colon);
  const std::string_view digest_text = text.substr(colon + 1);
  if (algorithm != kAlgorithm) {
    return fail(
        KelvorError::hash_error(hash::Error::unsupported_hash_algorithm(std::string(algorithm))));
  }
  Digest digest;
  // The length alone picks the encoding: 52 characters are read as base32, 64 as hex. A 52-digit
  // hex string is therefore treated as base32.
  if (digest_text.size() == kBase32Len) {
    if (!nix_base32_decode(digest_text, digest)) {
      return fail(KelvorError::hash_error(hash::Error::invalid_base32_hash()));
    }
  } else if (digest_text.size() == kBase16Len) {
    auto decoded = hex_decode(digest_text, digest);
    if (!decoded) {
      return fail(KelvorError::hash_error(hash::Error::invalid_base16_hash(decoded.error())));
    }
  } else {
    return fail(KelvorError::hash_error(hash::Error::invalid_hash_string_length(
        "SHA-256", kBase16Len, kBase32Len, digest_text.size())));
  }
  return Hash(digest);
}

std::string Hash::to_typed_base32() const {
  return std::string(kAlgorithm) + ":" + nix_base32_encode(digest_);
}

std::string Hash::to_typed_base16() const {
  return std::string(kAlgorithm) + ":" + hex_encode(digest_);
}

// Owns the OpenSSL context. Freeing a null pointer does nothing, so a failed allocation needs no
// special case.
struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, sha256_md(), nullptr) != 1) {
    digest_failed();
  }
}

// Defined after Context because unique_ptr needs the complete type to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  // An empty span may have a null data pointer, and there is nothing to hash.
  if (data.empty()) return;
  if (EVP_DigestUpdate(context_->ctx, data.data(), data.size()) != 1) digest_failed();
}

void Sha256::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Call this once, after the last update: finalizing ends the OpenSSL operation, and nothing here
// starts it again.
Hash Sha256::finish() {
  Hash::Digest digest;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1 || length != Hash::kSize) {
    digest_failed();
  }
  return Hash(digest);
}

Result<StorePathHash, KelvorError> StorePathHash::create(std::string text) {
  if (text.size() != 32) {
    return fail(KelvorError::invalid_store_path_hash(std::move(text), "Hash is of invalid length"));
  }
  for (char c : text) {
    if (!is_nix_base32_char(c)) {
      // Moving text while the loop walks over it works only because the return ends the loop at
      // once.
      return fail(
          KelvorError::invalid_store_path_hash(std::move(text), "Hash is of invalid format"));
    }
  }
  return StorePathHash(std::move(text));
}

bool is_store_path_base_name(std::string_view base_name) {
  constexpr std::size_t kHashLength = 32;
  constexpr std::size_t kMaxNameLength = 211;
  // Allows 34 to 244 characters: 32 for the hash, one dash, and a name of 1 to 211. Checking this
  // first also keeps the index of the dash in range.
  if (base_name.size() < kHashLength + 2 || base_name.size() > kHashLength + 1 + kMaxNameLength) {
    return false;
  }
  for (char c : base_name.substr(0, kHashLength)) {
    if (!is_nix_base32_char(c)) return false;
  }
  if (base_name[kHashLength] != '-') return false;
  for (char c : base_name.substr(kHashLength + 1)) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                         (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.' || c == '_' ||
                         c == '?' || c == '=';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace kelvor
