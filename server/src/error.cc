/*
 * Turns a failure into its three readable forms: display text for the log, a Debug-style text, and
 * an HTTP status with a JSON body. A factory wraps the cause in a BoxedError, the kind holds that
 * box, and the ServerError constructor adds the span current at that moment. On answering,
 * into_response logs the kind as it was made, then sends the record that response_record derives
 * from a copy, so the details of a database or storage failure reach the log but not the body.
 * Name, text and status come from separate switches over the tag, so a new kind needs an entry in
 * each.
 */
#include "error.h"

#include <fmt/format.h>

#include <utility>

#include "kelvor/core/codec.h"
#include "kelvor/core/json.h"

namespace kelvor::server {
namespace {

constexpr std::string_view kTarget = "kelvor_server::error";

// These strings reach clients as the "error" field of the JSON body, so renaming one changes the
// answer. The switch has no default, which lets a compiler warn about a tag without a case; the
// final return covers values outside the enumerators.
std::string_view tag_name(ErrorKind::Tag tag) {
  switch (tag) {
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::Unauthorized:
      return "Unauthorized";
    case ErrorKind::InternalServerError:
      return "InternalServerError";
    case ErrorKind::NoSuchCache:
      return "NoSuchCache";
    case ErrorKind::CacheAlreadyExists:
      return "CacheAlreadyExists";
    case ErrorKind::NoSuchObject:
      return "NoSuchObject";
    case ErrorKind::InvalidCompressionType:
      return "InvalidCompressionType";
    case ErrorKind::IncompleteNar:
      return "IncompleteNar";
    case ErrorKind::DatabaseError:
      return "DatabaseError";
    case ErrorKind::StorageError:
      return "StorageError";
    case ErrorKind::ManifestSerializationError:
      return "ManifestSerializationError";
    case ErrorKind::AccessError:
      return "AccessError";
    case ErrorKind::RequestError:
      return "RequestError";
    case ErrorKind::KelvorError:
      return "KelvorError";
  }
  return "InternalServerError";
}

using kelvor::debug_quote;
using kelvor::json::append_escaped;

BoxedError box(std::string message) { return BoxedError{std::move(message), {}, nullptr}; }

// The causes travel along in the box, but the display text of the kinds uses the message alone.
BoxedError box(GeneralError error) {
  return BoxedError{std::move(error.message), std::move(error.causes), nullptr};
}

BoxedError box(ServerError error) {
  // The text must be built before the error is moved into the shared pointer. It includes the
  // inner span trace, so an inner error without spans gives a message ending in a line break.
  std::string message = error.to_string();
  return BoxedError{std::move(message), {}, std::make_shared<const ServerError>(std::move(error))};
}

}  // namespace

ErrorKind ErrorKind::invalid_compression_type(std::string name) {
  ErrorKind kind(InvalidCompressionType);
  kind.text_ = std::move(name);
  return kind;
}

ErrorKind ErrorKind::database_error(BoxedError error) {
  ErrorKind kind(DatabaseError);
  // Copies of the kind share this one immutable box, so copying a kind does not copy the message
  // or the causes.
  kind.boxed_ = std::make_shared<const BoxedError>(std::move(error));
  return kind;
}

ErrorKind ErrorKind::storage_error(BoxedError error) {
  ErrorKind kind(StorageError);
  kind.boxed_ = std::make_shared<const BoxedError>(std::move(error));
  return kind;
}

ErrorKind ErrorKind::request_error(BoxedError error) {
  ErrorKind kind(RequestError);
  kind.boxed_ = std::make_shared<const BoxedError>(std::move(error));
  return kind;
}

ErrorKind ErrorKind::manifest_serialization_error(std::string message, std::string debug) {
  ErrorKind kind(ManifestSerializationError);
  // The two forms serve different readers: text_ goes into to_string(), while debug_ is printed by
  // debug().
  kind.text_ = std::move(message);
  kind.debug_ = std::move(debug);
  return kind;
}

ErrorKind ErrorKind::access_error(std::string variant, std::string message) {
  ErrorKind kind(AccessError);
  // response_record compares this string with "NoDiscoveryPermission" to choose between 401 and
  // 403, so its spelling matters.
  kind.variant_ = std::move(variant);
  kind.text_ = std::move(message);
  return kind;
}

ErrorKind ErrorKind::kelvor_error(std::string variant, std::string message) {
  ErrorKind kind(KelvorError);
  kind.variant_ = std::move(variant);
  kind.text_ = std::move(message);
  return kind;
}

std::string ErrorKind::name() const {
  // Clients see the core error's own variant, such as "InvalidStorePathHash", whereas debug()
  // still starts with "KelvorError".
  if (tag_ == KelvorError) return variant_;
  return std::string(tag_name(tag_));
}

std::string ErrorKind::to_string() const {
  switch (tag_) {
    case NotFound:
      return "The URL you requested was not found.";
    case Unauthorized:
      return "Unauthorized.";
    case InternalServerError:
      return "The server encountered an internal error or misconfiguration.";
    case NoSuchCache:
      return "The requested cache does not exist.";
    case CacheAlreadyExists:
      return "The cache already exists.";
    case NoSuchObject:
      return "The requested object does not exist.";
    case InvalidCompressionType:
      return fmt::format("Invalid compression type \"{}\".", text_);
    case IncompleteNar:
      return "The requested NAR has missing chunks and needs to be repaired.";
    case DatabaseError:
      // The box is null when the kind was made from the bare tag; the text then ends after the
      // prefix.
      return "Database error: " + (boxed_ ? boxed_->message : std::string());
    case StorageError:
      return "Storage error: " + (boxed_ ? boxed_->message : std::string());
    case ManifestSerializationError:
      return "Manifest serialization error: " + text_;
    case AccessError:
      return "Access error: " + text_;
    case RequestError:
      return "General request error: " + (boxed_ ? boxed_->message : std::string());
    case KelvorError:
      // The core error's own text is left out here and stays reachable through payload_message().
      return "Error from the common components.";
  }
  return "The server encountered an internal error or misconfiguration.";
}

// Gives the status of the kind as it stands. The rewrites that hide a kind from the requester
// happen before this call, in response_record.
std::uint16_t ErrorKind::status() const {
  switch (tag_) {
    case NotFound:
      return 404;
    case Unauthorized:
      return 401;
    case InternalServerError:
      return 500;
    case NoSuchCache:
      return 404;
    case CacheAlreadyExists:
      return 400;
    case NoSuchObject:
      return 404;
    case InvalidCompressionType:
      return 400;
    case IncompleteNar:
      return 503;
    case DatabaseError:
    case StorageError:
    case ManifestSerializationError:
      return 500;
    case AccessError:
      return 403;
    case RequestError:
      return 400;
    case KelvorError:
      return 500;
  }
  return 500;
}

std::string ErrorKind::debug() const {
  std::string name(tag_name(tag_));
  switch (tag_) {
    case InvalidCompressionType:
      return name + " { name: " + debug_quote(text_) + " }";
    case DatabaseError:
    case StorageError:
    case RequestError:
      return name + "(" + debug_quote(boxed_ ? boxed_->message : std::string()) + ")";
    case ManifestSerializationError:
      // The payload is already in Debug form, so quoting it again would escape it twice.
      return name + "(" + debug_ + ")";
    case AccessError:
    case KelvorError:
      return name + "(" + variant_ + ")";
    default:
      return name;
  }
}

std::string ErrorResponse::to_json() const {
  // Doubled braces are fmt's escape for a single one. The code is written as a bare number, while
  // append_escaped adds the quotes around both strings.
  std::string out = fmt::format("{{\"code\":{},\"error\":", code);
  append_escaped(out, error);
  out += ",\"message\":";
  append_escaped(out, message);
  out += '}';
  return out;
}

ServerError::ServerError(ErrorKind kind_in)
    : kind(std::move(kind_in)), context_(log::current_span()) {}

ServerError ServerError::database_error(std::string message) {
  return ServerError(ErrorKind::database_error(box(std::move(message))));
}
ServerError ServerError::database_error(GeneralError error) {
  return ServerError(ErrorKind::database_error(box(std::move(error))));
}
ServerError ServerError::database_error(const IoError& error) {
  // An I/O error is reduced to its text, so the box has neither causes nor an inner error.
  return database_error(error.to_string());
}
ServerError ServerError::database_error(ServerError error) {
  // The new error captures the span current at the wrapping; the inner trace survives inside the
  // boxed message and in the boxed error itself.
  return ServerError(ErrorKind::database_error(box(std::move(error))));
}

ServerError ServerError::storage_error(std::string message) {
  return ServerError(ErrorKind::storage_error(box(std::move(message))));
}
ServerError ServerError::storage_error(GeneralError error) {
  return ServerError(ErrorKind::storage_error(box(std::move(error))));
}
ServerError ServerError::storage_error(const IoError& error) {
  return storage_error(error.to_string());
}
ServerError ServerError::storage_error(ServerError error) {
  return ServerError(ErrorKind::storage_error(box(std::move(error))));
}

ServerError ServerError::request_error(std::string message) {
  return ServerError(ErrorKind::request_error(box(std::move(message))));
}
ServerError ServerError::request_error(GeneralError error) {
  return ServerError(ErrorKind::request_error(box(std::move(error))));
}
ServerError ServerError::request_error(const IoError& error) {
  return request_error(error.to_string());
}
ServerError ServerError::request_error(ServerError error) {
  return ServerError(ErrorKind::request_error(box(std::move(error))));
}

std::string ServerError::span_trace() const {
  std::string out;
  int index = 0;
  // Walks from the captured span outwards through its parents, so index 0 is the innermost span. A
  // null context skips the loop and gives an empty string.
  for (const log::SpanNode* node = context_.get(); node != nullptr;
       node = node->parent(), ++index) {
    // The break goes before each entry but the first, so the trace has no trailing line break.
    if (index != 0) out += '\n';
    out += fmt::format("{:>4}: {}::{}", index, node->target(), node->name());
    std::vector<log::Field> fields = node->fields();
    if (!fields.empty()) {
      out += "\n           with";
      for (const log::Field& field : fields) {
        out += fmt::format(" {}={}", field.name, field.value);
      }
    }
  }
  return out;
}

std::string ServerError::to_string() const { return kind.to_string() + "\n" + span_trace(); }

std::string ServerError::debug() const {
  return fmt::format("ServerError {{ kind: {}, discovery_permission: {}, context: {} }}",
                     kind.debug(), discovery_permission, debug_quote(span_trace()));
}

ErrorResponse ServerError::response_record() const {
  // Works on a copy, so the error keeps its real kind for logging and inspection.
  ErrorKind answered = kind;
  if (!discovery_permission &&
      (answered == ErrorKind::NoSuchCache || answered == ErrorKind::NoSuchObject ||
       answered == ErrorKind::AccessError)) {
    // Without discovery permission, a missing cache and a refused one give the same 401, so the
    // answer does not reveal which it was.
    answered = ErrorKind::Unauthorized;
  }
  if (answered == ErrorKind::DatabaseError || answered == ErrorKind::StorageError ||
      answered == ErrorKind::ManifestSerializationError) {
    // All three already have status 500; the rewrite replaces the name and the message, which
    // would otherwise carry the boxed or serialization text.
    answered = ErrorKind::InternalServerError;
  } else if (answered == ErrorKind::AccessError &&
             answered.payload_variant() == "NoDiscoveryPermission") {
    // This applies even with discovery_permission set: a "NoDiscoveryPermission" access error
    // becomes 401, while "PermissionDenied" stays 403.
    answered = ErrorKind::Unauthorized;
  }
  return ErrorResponse{answered.status(), answered.name(), answered.to_string()};
}

ErrorHttpResponse ServerError::into_response() && {
  // A plain InternalServerError is not in this list and is answered without a log event.
  // KelvorError is logged here but not rewritten below, so its variant name reaches the client.
  if (kind == ErrorKind::DatabaseError || kind == ErrorKind::StorageError ||
      kind == ErrorKind::ManifestSerializationError || kind == ErrorKind::KelvorError) {
    // The event's message is its single field; it shows the kind as it was made.
    if (log::enabled(log::Level::Error, kTarget))
      log::emit(log::Level::Error, kTarget, to_string());
  }
  ErrorResponse record = response_record();
  return ErrorHttpResponse{record.code, "application/json", record.to_json()};
}

}  // namespace kelvor::server
