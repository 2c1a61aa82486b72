// The shared library's errors: `KelvorError` and the two errors it can carry, `hash::Error`
// (a refused typed hash text) and `signing::Error` (a refused key, key name or signature).
// Each has fixed variant names and display texts that reach clients. Thread-safety: values.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "kelvor/core/codec.h"
#include "kelvor/core/stream.h"

namespace kelvor {

namespace hash {

// Why a typed hash text ("sha256:" and a digest) was refused. Plain fields rather than a
// variant: only the fields of `kind` are meaningful.
struct Error {
  enum class Kind {
    kNoColonSeparator,
    kUnsupportedHashAlgorithm,  // algorithm
    kInvalidBase16Hash,         // hex
    kInvalidBase32Hash,
    kInvalidHashStringLength,  // typ, base16_len, base32_len, actual
  };
  Kind kind = Kind::kNoColonSeparator;
  std::string algorithm;
  HexError hex;
  std::string_view typ;
  std::size_t base16_len = 0;
  std::size_t base32_len = 0;
  std::size_t actual = 0;

  static Error of(Kind kind) {
    Error e;
    e.kind = kind;
    return e;
  }
  static Error no_colon_separator() { return of(Kind::kNoColonSeparator); }
  static Error unsupported_hash_algorithm(std::string algorithm) {
    Error e = of(Kind::kUnsupportedHashAlgorithm);
    e.algorithm = std::move(algorithm);
    return e;
  }
  static Error invalid_base16_hash(HexError hex) {
    Error e = of(Kind::kInvalidBase16Hash);
    e.hex = hex;
    return e;
  }
  static Error invalid_base32_hash() { return of(Kind::kInvalidBase32Hash); }
  static Error invalid_hash_string_length(std::string_view typ, std::size_t base16_len,
                                          std::size_t base32_len, std::size_t actual) {
    Error e = of(Kind::kInvalidHashStringLength);
    e.typ = typ;
    e.base16_len = base16_len;
    e.base32_len = base32_len;
    e.actual = actual;
    return e;
  }

  // The display text, e.g. "The string lacks a colon separator."
  std::string to_string() const;
  // The structural form, e.g. UnsupportedHashAlgorithm("md5").
  std::string debug_string() const;
  bool operator==(const Error&) const = default;
};

}  // namespace hash

namespace signing {

// Why a key pair, key name, public key or signature text was refused. Only the fields of
// `kind` are meaningful.
struct Error {
  enum class Kind {
    kSignatureError,  // message (the Ed25519 layer's reason)
    kWrongKeyName,    // our_name, string_name
    kNoColonSeparator,
    kBlankKeyName,
    kBlankPayload,
    kBase64DecodeError,      // base64
    kInvalidPayloadLength,   // expected, actual, usage
    kInvalidSigningKeyName,  // name
  };
  Kind kind = Kind::kNoColonSeparator;
  std::string message;
  std::string our_name;
  std::string string_name;
  Base64Error base64;
  std::size_t expected = 0;
  std::size_t actual = 0;
  std::string_view usage;
  std::string name;

  static Error of(Kind kind) {
    Error e;
    e.kind = kind;
    return e;
  }
  static Error signature_error(std::string message) {
    Error e = of(Kind::kSignatureError);
    e.message = std::move(message);
    return e;
  }
  static Error wrong_key_name(std::string our_name, std::string string_name) {
    Error e = of(Kind::kWrongKeyName);
    e.our_name = std::move(our_name);
    e.string_name = std::move(string_name);
    return e;
  }
  static Error no_colon_separator() { return of(Kind::kNoColonSeparator); }
  static Error blank_key_name() { return of(Kind::kBlankKeyName); }
  static Error blank_payload() { return of(Kind::kBlankPayload); }
  static Error base64_decode_error(Base64Error base64) {
    Error e = of(Kind::kBase64DecodeError);
    e.base64 = base64;
    return e;
  }
  static Error invalid_payload_length(std::size_t expected, std::size_t actual,
                                      std::string_view usage) {
    Error e = of(Kind::kInvalidPayloadLength);
    e.expected = expected;
    e.actual = actual;
    e.usage = usage;
    return e;
  }
  static Error invalid_signing_key_name(std::string name) {
    Error e = of(Kind::kInvalidSigningKeyName);
    e.name = std::move(name);
    return e;
  }

  // The display text, e.g. "Invalid base64 payload length: Expected 64 (keypair), got 32".
  std::string to_string() const;
  std::string debug_string() const;
  bool operator==(const Error&) const = default;
};

}  // namespace signing

// The shared library's error. Variants in order, each named by `name()`:
// InvalidStorePath (path, reason), InvalidStorePathName (path = the base name, reason),
// InvalidStorePathHash (text = the hash, reason), InvalidCacheName (text = the name),
// SigningError (signing), HashError (hash), IoError (io), CxxError (text = the exception).
// Only the fields of `kind` are meaningful.
struct KelvorError {
  enum class Kind {
    kInvalidStorePath,
    kInvalidStorePathName,
    kInvalidStorePathHash,
    kInvalidCacheName,
    kSigningError,
    kHashError,
    kIoError,
    kCxxError,
  };
  Kind kind = Kind::kCxxError;
  std::filesystem::path path;
  std::string text;
  std::string_view reason;
  signing::Error signing;
  hash::Error hash;
  IoError io;

  static KelvorError of(Kind kind) {
    KelvorError e;
    e.kind = kind;
    return e;
  }
  static KelvorError invalid_store_path(std::filesystem::path path, std::string_view reason) {
    KelvorError e = of(Kind::kInvalidStorePath);
    e.path = std::move(path);
    e.reason = reason;
    return e;
  }
  static KelvorError invalid_store_path_name(std::filesystem::path base_name,
                                             std::string_view reason) {
    KelvorError e = of(Kind::kInvalidStorePathName);
    e.path = std::move(base_name);
    e.reason = reason;
    return e;
  }
  static KelvorError invalid_store_path_hash(std::string hash, std::string_view reason) {
    KelvorError e = of(Kind::kInvalidStorePathHash);
    e.text = std::move(hash);
    e.reason = reason;
    return e;
  }
  static KelvorError invalid_cache_name(std::string name) {
    KelvorError e = of(Kind::kInvalidCacheName);
    e.text = std::move(name);
    return e;
  }
  static KelvorError signing_error(signing::Error error) {
    KelvorError e = of(Kind::kSigningError);
    e.signing = std::move(error);
    return e;
  }
  static KelvorError hash_error(hash::Error error) {
    KelvorError e = of(Kind::kHashError);
    e.hash = std::move(error);
    return e;
  }
  static KelvorError io_error(IoError error) {
    KelvorError e = of(Kind::kIoError);
    e.io = std::move(error);
    return e;
  }
  static KelvorError cxx_error(std::string exception) {
    KelvorError e = of(Kind::kCxxError);
    e.text = std::move(exception);
    return e;
  }

  // The variant's name, e.g. "InvalidCacheName" (shown in the `error` field of error bodies).
  std::string_view name() const;
  // The display text, e.g. "Invalid cache name \"a b\"".
  std::string to_string() const;
  // The structural form, e.g. InvalidCacheName { name: "a b" }.
  std::string debug_string() const;
  bool operator==(const KelvorError& other) const;
};

}  // namespace kelvor
