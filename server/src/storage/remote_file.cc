/*
 * Turns references to stored files into JSON and back, and into flat identifiers. The record
 * descriptions list the JSON fields of each payload; the codec wraps a payload in an object whose
 * single key is the variant's tag. to_json() and from_json() go through that codec, while
 * remote_file_id() builds its text directly from the fields.
 */
#include "storage/remote_file.h"

#include <array>
#include <tuple>

namespace kelvor::json {

template <>
struct JsonRecord<server::storage::S3RemoteFile> {
  using T = server::storage::S3RemoteFile;
  // Shows up in error messages, as in "expected struct LocalRemoteFile" for the local record.
  static constexpr std::string_view name = "S3RemoteFile";
  // Refuses a payload given as an array of values; only an object with named fields is read.
  static constexpr RecordOptions options{.allow_array = false};
  static constexpr auto fields = std::make_tuple(
      field("region", &T::region), field("bucket", &T::bucket), field("key", &T::key));
};

template <>
struct JsonRecord<server::storage::LocalRemoteFile> {
  using T = server::storage::LocalRemoteFile;
  static constexpr std::string_view name = "LocalRemoteFile";
  static constexpr RecordOptions options{.allow_array = false};
  static constexpr auto fields = std::make_tuple(field("name", &T::name));
};

template <>
struct JsonRecord<server::storage::HttpRemoteFile> {
  using T = server::storage::HttpRemoteFile;
  static constexpr std::string_view name = "HttpRemoteFile";
  static constexpr RecordOptions options{.allow_array = false};
  static constexpr auto fields = std::make_tuple(field("url", &T::url));
};

namespace {

constexpr std::string_view kDescription = "enum RemoteFile";
// The position in this table is the index that the switch in Codec::read works on, so both must
// change together. The tags must also match those chosen in Codec::write, or written references
// could not be read back.
constexpr std::array<EnumVariant, 3> kVariants{{
    {"S3", true},
    {"Local", true},
    {"Http", true},
}};

template <class Payload>
Result<server::storage::RemoteFile, Error> read_payload(Reader& reader) {
  KELVOR_ASSIGN_OR_RETURN(Payload payload, Codec<Payload>::read(reader));
  reader.pop_path();
  // Checks the end of the outer object, which is where a second key beside the tag is refused.
  KELVOR_TRY(end_enum(reader, kDescription));
  return server::storage::RemoteFile(std::move(payload));
}

}  // namespace

Result<server::storage::RemoteFile, Error> Codec<server::storage::RemoteFile>::read(
    Reader& reader) {
  KELVOR_ASSIGN_OR_RETURN(std::size_t index, begin_enum(reader, kDescription, kVariants));
  switch (index) {
    case 0:
      return read_payload<server::storage::S3RemoteFile>(reader);
    case 1:
      return read_payload<server::storage::LocalRemoteFile>(reader);
    // Stands for index 2, Http. A fourth table entry without its own case would be read as Http
    // too.
    default:
      return read_payload<server::storage::HttpRemoteFile>(reader);
  }
}

void Codec<server::storage::RemoteFile>::write(Writer& writer,
                                               const server::storage::RemoteFile& file) {
  std::visit(
      [&writer](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        // A new alternative of the variant would fall through to "Http" here without a compile
        // error.
        std::string_view tag = std::is_same_v<P, server::storage::S3RemoteFile>      ? "S3"
                               : std::is_same_v<P, server::storage::LocalRemoteFile> ? "Local"
                                                                                     : "Http";
        write_enum_with_data(writer, tag, [&payload](Writer& w) { Codec<P>::write(w, payload); });
      },
      file.value);
}

}  // namespace kelvor::json

namespace kelvor::server::storage {

std::string RemoteFile::to_json() const { return json::to_string(*this); }

Result<RemoteFile, std::string> RemoteFile::from_json(std::string_view text) {
  auto parsed = json::from_str<RemoteFile>(text);
  if (!parsed) return fail(parsed.error().to_string());
  return std::move(parsed).value();
}

std::string RemoteFile::remote_file_id() const {
  return std::visit(
      [](const auto& file) -> std::string {
        using T = std::decay_t<decltype(file)>;
        if constexpr (std::is_same_v<T, S3RemoteFile>) {
          // Region eu-west-1, bucket "bucket" and key "a/b.chunk" give
          // "s3:eu-west-1/bucket/a/b.chunk"; slashes in the key stay as they are.
          return "s3:" + file.region + "/" + file.bucket + "/" + file.key;
        } else if constexpr (std::is_same_v<T, LocalRemoteFile>) {
          return "local:" + file.name;
        } else {
          return "http:" + file.url;
        }
      },
      value);
}

}  // namespace kelvor::server::storage
