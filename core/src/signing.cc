/*
 * Keeps Ed25519 key pairs in a text form made of a name, a colon and a base64 payload, and signs
 * and checks messages with them. Incoming text, be it a key pair or a signature, goes through
 * decode_string, which settles name, encoding and length before libsodium sees the bytes;
 * with_name builds outgoing text. generate and from_str both end in the constructor that expands a
 * 32-byte seed, so the public half is derived, not taken from input. libsodium has to be
 * initialised first, hence the ensure_sodium calls.
 */
#include "kelvor/core/signing.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <cstdlib>

namespace kelvor {
namespace {

constexpr std::string_view kKeypairUsage = "keypair";
constexpr std::string_view kSignatureUsage = "signature";

// The C calls take bare pointers without lengths, so a size that differed from libsodium's would
// make them run past these arrays.
static_assert(crypto_sign_SECRETKEYBYTES == NixKeypair::kSecretKeySize);
static_assert(crypto_sign_PUBLICKEYBYTES == NixKeypair::kPublicKeySize);
static_assert(crypto_sign_BYTES == NixKeypair::kSignatureSize);
static_assert(crypto_sign_SEEDBYTES == NixKeypair::kSeedSize);

// libsodium picks its implementations on first initialisation; once per process.
void ensure_sodium() {
  // The initialiser of a function-local static runs once even when threads race here; later calls
  // just pass the check.
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no usable CPU code path: nothing can be signed
    return true;
  }();
  (void)ready;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Names from generate and from_str hold no colon, so the first colon in the result ends the name,
// which is where decode_string splits.
std::string with_name(const std::string& name, std::span<const std::uint8_t> payload) {
  return name + ":" + base64_encode(payload);
}

}  // namespace

namespace signing {

// The returned name is a view into `text`, which must outlive it; the bytes are owned. With an
// expected length of 4, "key-1:YWJjZA==" gives "key-1" and the bytes of "abcd".
Result<std::pair<std::string_view, std::vector<std::uint8_t>>, Error> decode_string(
    std::string_view text, std::string_view usage, std::size_t expected_len,
    std::optional<std::string_view> expected_name) {
  // A second colon falls into the payload, where base64 decoding rejects it.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return fail(Error::no_colon_separator());
  const std::string_view name = text.substr(0, colon);
  const std::string_view payload = text.substr(colon + 1);
  if (name.empty()) return fail(Error::invalid_signing_key_name(std::string(name)));
  if (expected_name && *expected_name != name) {
    return fail(Error::wrong_key_name(std::string(*expected_name), std::string(name)));
  }
  auto bytes = base64_decode(payload);
  if (!bytes) return fail(Error::base64_decode_error(bytes.error()));
  if (bytes->size() != expected_len) {
    const std::size_t actual = bytes->size();
    // The rejected payload may hold key material, so it is cleared before the vector releases its
    // memory.
    sodium_memzero(bytes->data(), bytes->size());
    return fail(Error::invalid_payload_length(expected_len, actual, usage));
  }
  return std::pair{name, std::move(*bytes)};
}

}  // namespace signing

NixKeypair::NixKeypair(std::string name, const std::array<std::uint8_t, kSeedSize>& seed)
    : name_(std::move(name)) {
  ensure_sodium();
  std::array<std::uint8_t, kPublicKeySize> public_key;
  // libsodium writes the seed and then the public key into secret_key_, so the separate public_key
  // output can be dropped.
  crypto_sign_seed_keypair(public_key.data(), secret_key_.data(), seed.data());
}

NixKeypair::~NixKeypair() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

Result<NixKeypair, KelvorError> NixKeypair::generate(std::string_view name) {
  ensure_sodium();
  // With the name "a:b", the exported text would be read back as name "a" and a payload starting
  // with "b:".
  if (name.empty() || name.find(':') != std::string_view::npos) {
    return fail(
        KelvorError::signing_error(signing::Error::invalid_signing_key_name(std::string(name))));
  }
  std::array<std::uint8_t, kSeedSize> seed;
  // Any return value but 1 means the seed was not filled, so no key is made from it.
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return fail(KelvorError::io_error(
        IoError::other("The operating system's random source could not provide a key")));
  }
  NixKeypair keypair(std::string(name), seed);
  sodium_memzero(seed.data(), seed.size());
  return keypair;
}

Result<NixKeypair, KelvorError> NixKeypair::from_str(std::string_view text) {
  ensure_sodium();
  auto decoded = signing::decode_string(text, kKeypairUsage, kSecretKeySize, std::nullopt);
  if (!decoded) return fail(KelvorError::signing_error(std::move(decoded).error()));
  auto& [name, bytes] = *decoded;
  std::array<std::uint8_t, kSeedSize> seed;
  // decode_string has already insisted on 64 bytes: the first 32 are the seed, the last 32 the
  // claimed public key.
  std::copy(bytes.begin(), bytes.begin() + kSeedSize, seed.begin());
  NixKeypair keypair(std::string(name), seed);
  sodium_memzero(seed.data(), seed.size());
  // Ed25519 hashes the public key into every signature. Signing one message under the same
  // seed with two different public keys reveals the secret scalar, so a pair whose public
  // half is not the seed's own is refused.
  const bool matches =
      sodium_memcmp(keypair.public_key().data(), bytes.data() + kSeedSize, kPublicKeySize) == 0;
  // Cleared after the comparison that reads it and before the branch, so both outcomes leave no
  // copy in this vector.
  sodium_memzero(bytes.data(), bytes.size());
  if (!matches) {
    return fail(KelvorError::signing_error(signing::Error::signature_error(
        "The public key of the key pair does not belong to its secret key")));
  }
  return keypair;
}

std::string NixKeypair::export_keypair() const { return with_name(name_, secret_key_); }

std::string NixKeypair::export_public_key() const { return with_name(name_, public_key()); }

std::string NixKeypair::sign(std::span<const std::uint8_t> message) const {
  ensure_sodium();
  std::array<std::uint8_t, kSignatureSize> signature;
  // The secret key holds the seed and the public key, as libsodium expects; signing is pure
  // Ed25519 (RFC 8032) and deterministic.
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       secret_key_.data());
  return with_name(name_, signature);
}

std::string NixKeypair::sign(std::string_view message) const { return sign(bytes_of(message)); }

Result<void, KelvorError> NixKeypair::verify(std::span<const std::uint8_t> message,
                                             std::string_view signature) const {
  ensure_sodium();
  // Passing name_ makes a signature under another key name fail here, before any curve arithmetic.
  auto decoded = signing::decode_string(signature, kSignatureUsage, kSignatureSize, name_);
  if (!decoded) return fail(KelvorError::signing_error(std::move(decoded).error()));
  const std::vector<std::uint8_t>& bytes = decoded->second;
  if (crypto_sign_verify_detached(bytes.data(), message.data(), message.size(),
                                  public_key().data()) != 0) {
    return fail(KelvorError::signing_error(
        signing::Error::signature_error("Verification equation was not satisfied")));
  }
  return {};
}

Result<void, KelvorError> NixKeypair::verify(std::string_view message,
                                             std::string_view signature) const {
  return verify(bytes_of(message), signature);
}

}  // namespace kelvor
