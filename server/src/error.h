// The server's error model: every failure of a request handler, a middleware layer, a state
// accessor, a query or a storage operation is a ServerError, which turns into an HTTP status
// and a small JSON body. Thread-safety: plain values, owned by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kelvor/core/error.h"
#include "kelvor/core/general_error.h"
#include "kelvor/core/log.h"
#include "kelvor/core/result.h"
#include "kelvor/core/stream.h"
#include "kelvor/token/token.h"

namespace kelvor::server {

class ServerError;

// An owned, type-erased error: its own message, the messages of its causes (outermost
// first) and, when it was made from a ServerError, that error whole.
struct BoxedError {
  std::string message;
  std::vector<std::string> causes;
  std::shared_ptr<const ServerError> server_error;
};

// What went wrong. Variants without a payload convert implicitly from the tag, so
// `ServerError(ErrorKind::NoSuchCache)` reads naturally.
class ErrorKind {
 public:
  enum class Tag : std::uint8_t {
    NotFound,
    Unauthorized,
    InternalServerError,
    NoSuchCache,
    CacheAlreadyExists,
    NoSuchObject,
    InvalidCompressionType,
    IncompleteNar,
    DatabaseError,
    StorageError,
    ManifestSerializationError,
    AccessError,
    RequestError,
    KelvorError,
  };
  using enum Tag;

  ErrorKind(Tag tag) : tag_(tag) {}  // NOLINT: implicit by design

  // Kinds with a payload.
  static ErrorKind invalid_compression_type(std::string name);
  static ErrorKind database_error(BoxedError error);
  static ErrorKind storage_error(BoxedError error);
  static ErrorKind request_error(BoxedError error);
  // `message` and `debug` are the display text and Debug form of the manifest format error.
  static ErrorKind manifest_serialization_error(std::string message, std::string debug);
  // `variant` is the token error's variant name, `message` its display text.
  static ErrorKind access_error(std::string variant, std::string message);
  // `variant` is the core error's variant name, `message` its display text.
  static ErrorKind kelvor_error(std::string variant, std::string message);

  Tag tag() const { return tag_; }
  bool operator==(Tag tag) const { return tag_ == tag; }

  // The variant name ("NotFound", ...); for KelvorError the core error's own variant name.
  std::string name() const;
  // The display text of the kind.
  std::string to_string() const;
  // The HTTP status of the kind when it is answered as itself.
  std::uint16_t status() const;
  // The Debug form: the variant name, with the payload in parentheses (or as a record).
  std::string debug() const;

  // Payload accessors (empty for kinds without that payload).
  const std::string& compression_name() const { return text_; }
  const BoxedError* boxed() const { return boxed_.get(); }
  // For AccessError: the token error's variant name ("NoDiscoveryPermission", ...).
  const std::string& payload_variant() const { return variant_; }
  const std::string& payload_message() const { return text_; }

 private:
  Tag tag_;
  std::string variant_;
  std::string text_;
  std::string debug_;
  std::shared_ptr<const BoxedError> boxed_;
};

// The status, content type and body of an error answer, free of any HTTP library.
struct ErrorHttpResponse {
  std::uint16_t status = 500;
  std::string content_type;
  std::string body;
};

// The JSON error body: {"code":..,"error":..,"message":..} written compactly.
struct ErrorResponse {
  std::uint16_t code = 500;
  std::string error;
  std::string message;

  std::string to_json() const;
};

class ServerError {
 public:
  // Every constructor captures the current span trace and sets discovery_permission.
  ServerError(ErrorKind kind);                                      // NOLINT: implicit by design
  ServerError(ErrorKind::Tag tag) : ServerError(ErrorKind(tag)) {}  // NOLINT

  static ServerError database_error(std::string message);
  static ServerError database_error(GeneralError error);
  static ServerError database_error(const IoError& error);
  static ServerError database_error(ServerError error);
  static ServerError storage_error(std::string message);
  static ServerError storage_error(GeneralError error);
  static ServerError storage_error(const IoError& error);
  static ServerError storage_error(ServerError error);
  static ServerError request_error(std::string message);
  static ServerError request_error(GeneralError error);
  static ServerError request_error(const IoError& error);
  static ServerError request_error(ServerError error);

  // Kind KelvorError carrying the core error (its variant name and text).
  ServerError(const ::kelvor::KelvorError& error)  // NOLINT: conversion
      : ServerError(ErrorKind::kelvor_error(std::string(error.name()), error.to_string())) {}
  // Kind AccessError carrying the token error (its variant name and text).
  ServerError(const ::kelvor::token::Error& error)  // NOLINT: conversion
      : ServerError(ErrorKind::access_error(token_error_variant(error), error.to_string())) {}

  ErrorKind kind;
  // Whether the requester may learn that the cache or object in question exists.
  bool discovery_permission = true;

  const log::SpanRef& context() const { return context_; }

  // The span trace as text: one entry per span, innermost first (empty without spans).
  std::string span_trace() const;
  // The kind's display text, a line break, the span trace.
  std::string to_string() const;
  // Record form: ServerError { kind: .., discovery_permission: .., context: .. }.
  std::string debug() const;
  // The general error of a one-shot mode: this error's text, without causes.
  GeneralError to_general_error() const { return GeneralError{to_string(), {}}; }

  // Logs internal kinds at ERROR, applies the discovery and internal-failure rewrites, and
  // gives the status with the JSON body (content type "application/json").
  ErrorHttpResponse into_response() &&;
  // The answer record after the rewrites, without logging (what into_response sends).
  ErrorResponse response_record() const;

 private:
  static std::string token_error_variant(const ::kelvor::token::Error& error) {
    switch (error.kind()) {
      case ::kelvor::token::Error::Kind::NoDiscoveryPermission:
        return "NoDiscoveryPermission";
      case ::kelvor::token::Error::Kind::PermissionDenied:
        return "PermissionDenied";
      case ::kelvor::token::Error::Kind::TokenError:
        return "TokenError";
      case ::kelvor::token::Error::Kind::Base64Error:
        return "Base64Error";
    }
    return "TokenError";
  }
  log::SpanRef context_;
};

template <class T>
using ServerResult = Result<T, ServerError>;

}  // namespace kelvor::server
