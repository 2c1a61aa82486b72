// Fuzz target: the stored-file reference read from its JSON column (RemoteFile::from_json, and
// the same reader inside other records through its JSON codec).
//
// Properties: both readers agree; an accepted reference writes back to JSON that reads to an
// equal reference, and its flat identifier names its kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "kelvor/core/json.h"
#include "storage/remote_file.h"

using kelvor::server::storage::RemoteFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = RemoteFile::from_json(text);
  auto through_codec = kelvor::json::from_str<RemoteFile>(text);
  KELVOR_FUZZ_CHECK(file.has_value() == through_codec.has_value());
  if (!file) {
    KELVOR_FUZZ_CHECK(!file.error().empty());
    return 0;
  }
  KELVOR_FUZZ_CHECK(*file == *through_codec);

  std::string written = file->to_json();
  auto again = RemoteFile::from_json(written);
  KELVOR_FUZZ_CHECK(again && *again == *file);
  KELVOR_FUZZ_CHECK(kelvor::json::to_string(*file) == written);

  std::string id = file->remote_file_id();
  std::string_view prefix = file->as_s3() != nullptr      ? "s3:"
                            : file->as_local() != nullptr ? "local:"
                                                          : "http:";
  KELVOR_FUZZ_CHECK(std::string_view(id).substr(0, prefix.size()) == prefix);
  return 0;
}
