/*
 * Renders errors as text in two forms and compares them. to_string gives a sentence for people,
 * while debug_string gives the variant name with its fields, strings quoted and escaped. The kind
 * field selects the branch, and only fields that belong to that kind are read. Wrapped errors are
 * rendered by calling the same method on the inner error, so a bad hex digit travels through the
 * hash error into the KelvorError text.
 */
#include "kelvor/core/error.h"

#include <fmt/format.h>

namespace kelvor {
namespace {

// Quotes and escapes the path, so control characters or quotes in it cannot blur where the path
// ends. Both renderings of KelvorError use it.
std::string path_debug(const std::filesystem::path& path) { return debug_quote(path.native()); }

}  // namespace

namespace hash {

std::string Error::to_string() const {
  switch (kind) {
    case Kind::kNoColonSeparator:
      return "The string lacks a colon separator.";
    case Kind::kUnsupportedHashAlgorithm:
      return "Hash algorithm " + algorithm + " is not supported.";
    case Kind::kInvalidBase16Hash:
      return "Invalid base16 hash: " + hex.to_string();
    case Kind::kInvalidBase32Hash:
      return "Invalid base32 hash.";
    case Kind::kInvalidHashStringLength:
      // The arguments fill the braces by position. With the lengths Hash::from_typed passes, a
      // digest of 10 characters reads "Must be either 64 (hexadecimal) or 52 (base32), got 10."
      return fmt::format(
          "Invalid length for {} string: Must be either {} (hexadecimal) or {} (base32), got {}.",
          typ, base16_len, base32_len, actual);
  }
  // Reached only if kind holds a value that no case lists. As the switch has no default label, a
  // compiler with switch warnings enabled can point out a newly added kind that lacks a case.
  return {};
}

std::string Error::debug_string() const {
  switch (kind) {
    case Kind::kNoColonSeparator:
      return "NoColonSeparator";
    case Kind::kUnsupportedHashAlgorithm:
      return "UnsupportedHashAlgorithm(" + debug_quote(algorithm) + ")";
    case Kind::kInvalidBase16Hash:
      return "InvalidBase16Hash(" + hex.debug_string() + ")";
    case Kind::kInvalidBase32Hash:
      return "InvalidBase32Hash";
    case Kind::kInvalidHashStringLength:
      // Doubled braces are how fmt writes a literal brace; a single one would start a placeholder.
      return fmt::format(
          "InvalidHashStringLength {{ typ: {}, base16_len: {}, base32_len: {}, actual: {} }}",
          debug_quote(typ), base16_len, base32_len, actual);
  }
  return {};
}

}  // namespace hash

namespace signing {

// Key names and messages go in unescaped, even between the quote marks, so a name containing a
// quote appears as it is. debug_string escapes the same fields.
std::string Error::to_string() const {
  switch (kind) {
    case Kind::kSignatureError:
      return "Signature error: " + message;
    case Kind::kWrongKeyName:
      return "The string has a wrong key name attached to it: Our name is \"" + our_name +
             "\" and the string has \"" + string_name + "\"";
    case Kind::kNoColonSeparator:
      return "The string lacks a colon separator.";
    case Kind::kBlankKeyName:
      return "The name portion of the string is blank.";
    case Kind::kBlankPayload:
      return "The payload portion of the string is blank.";
    case Kind::kBase64DecodeError:
      return "Base64 decode error: " + base64.to_string();
    case Kind::kInvalidPayloadLength:
      // The usage text comes second here but last in the debug form, so the argument order must
      // follow each format string separately.
      return fmt::format("Invalid base64 payload length: Expected {} ({}), got {}", expected, usage,
                         actual);
    case Kind::kInvalidSigningKeyName:
      return "Invalid signing key name \"" + name + "\".";
  }
  return {};
}

std::string Error::debug_string() const {
  switch (kind) {
    case Kind::kSignatureError:
      return "SignatureError(" + debug_quote(message) + ")";
    case Kind::kWrongKeyName:
      return "WrongKeyName { our_name: " + debug_quote(our_name) +
             ", string_name: " + debug_quote(string_name) + " }";
    case Kind::kNoColonSeparator:
      return "NoColonSeparator";
    case Kind::kBlankKeyName:
      return "BlankKeyName";
    case Kind::kBlankPayload:
      return "BlankPayload";
    case Kind::kBase64DecodeError:
      return "Base64DecodeError(" + base64.debug_string() + ")";
    case Kind::kInvalidPayloadLength:
      return fmt::format("InvalidPayloadLength {{ expected: {}, actual: {}, usage: {} }}", expected,
                         actual, debug_quote(usage));
    case Kind::kInvalidSigningKeyName:
      return "InvalidSigningKeyName(" + debug_quote(name) + ")";
  }
  return {};
}

}  // namespace signing

// These names equal the prefixes that debug_string writes, so a renamed variant has to change in
// both places. The views point at string literals and stay valid after the error is gone.
std::string_view KelvorError::name() const {
  switch (kind) {
    case Kind::kInvalidStorePath:
      return "InvalidStorePath";
    case Kind::kInvalidStorePathName:
      return "InvalidStorePathName";
    case Kind::kInvalidStorePathHash:
      return "InvalidStorePathHash";
    case Kind::kInvalidCacheName:
      return "InvalidCacheName";
    case Kind::kSigningError:
      return "SigningError";
    case Kind::kHashError:
      return "HashError";
    case Kind::kIoError:
      return "IoError";
    case Kind::kCxxError:
      return "CxxError";
  }
  return "";
}

// Paths are escaped through path_debug, but hash text and cache names are placed between quotes
// unchanged. reason is converted to a std::string before it is joined on with +.
std::string KelvorError::to_string() const {
  switch (kind) {
    case Kind::kInvalidStorePath:
      return "Invalid store path " + path_debug(path) + ": " + std::string(reason);
    case Kind::kInvalidStorePathName:
      return "Invalid store path base name " + path_debug(path) + ": " + std::string(reason);
    case Kind::kInvalidStorePathHash:
      return "Invalid store path hash \"" + text + "\": " + std::string(reason);
    case Kind::kInvalidCacheName:
      return "Invalid cache name \"" + text + "\"";
    case Kind::kSigningError:
      return "Signing error: " + signing.to_string();
    // The prefixes stack up with nesting: a 'g' at index 4 of a hex digest gives "Hashing error:
    // Invalid base16 hash: Invalid character 'g' at position 4".
    case Kind::kHashError:
      return "Hashing error: " + hash.to_string();
    case Kind::kIoError:
      return "I/O error: " + io.to_string() + ".";
    case Kind::kCxxError:
      return "Unknown C++ exception: " + text + ".";
  }
  return {};
}

std::string KelvorError::debug_string() const {
  switch (kind) {
    case Kind::kInvalidStorePath:
      return "InvalidStorePath { path: " + path_debug(path) + ", reason: " + debug_quote(reason) +
             " }";
    // The same path member serves both path kinds, but it is labelled base_name here.
    case Kind::kInvalidStorePathName:
      return "InvalidStorePathName { base_name: " + path_debug(path) +
             ", reason: " + debug_quote(reason) + " }";
    case Kind::kInvalidStorePathHash:
      return "InvalidStorePathHash { hash: " + debug_quote(text) +
             ", reason: " + debug_quote(reason) + " }";
    case Kind::kInvalidCacheName:
      return "InvalidCacheName { name: " + debug_quote(text) + " }";
    case Kind::kSigningError:
      return "SigningError(" + signing.debug_string() + ")";
    case Kind::kHashError:
      return "HashError(" + hash.debug_string() + ")";
    // "Os" is fixed text, whatever the category of the code; only the number and the message come
    // from the error.
    case Kind::kIoError:
      return fmt::format("IoError {{ error: Os {{ code: {}, message: {} }} }}", io.code.value(),
                         debug_quote(io.to_string()));
    case Kind::kCxxError:
      return "CxxError { exception: " + debug_quote(text) + " }";
  }
  return {};
}

// Compares just the fields the shared kind uses, so leftovers in other members do not make two
// errors differ. A new kind needs a case here, because without one it would reach the final return
// and compare unequal even to itself.
bool KelvorError::operator==(const KelvorError& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::kInvalidStorePath:
    case Kind::kInvalidStorePathName:
      return path == other.path && reason == other.reason;
    case Kind::kInvalidStorePathHash:
      return text == other.text && reason == other.reason;
    case Kind::kInvalidCacheName:
    case Kind::kCxxError:
      return text == other.text;
    case Kind::kSigningError:
      return signing == other.signing;
    case Kind::kHashError:
      return hash == other.hash;
    // Equal codes are not enough: the messages must match too.
    case Kind::kIoError:
      return io.code == other.io.code && io.message == other.io.message;
  }
  return false;
}

}  // namespace kelvor
