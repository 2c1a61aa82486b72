// Fuzz target: the JSON readers of the API records (request bodies and replies).
//
// Input: one selector byte choosing the record, then the JSON text.
//
// Properties: a failure carries a message; a record that the server also writes (CacheConfig,
// CreateCacheRequest, GetMissingPathsResponse) is written as compact JSON that reads again and
// is written to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "kelvor/core/api.h"
#include "kelvor/core/json.h"

namespace json = kelvor::json;

namespace {

template <class T>
void read_only(std::string_view text) {
  auto value = json::from_str<T>(text);
  if (!value) KELVOR_FUZZ_CHECK(!value.error().to_string_with_path().empty());
}

template <class T>
void read_and_write(std::string_view text) {
  auto value = json::from_str<T>(text);
  if (!value) {
    KELVOR_FUZZ_CHECK(!value.error().to_string_with_path().empty());
    return;
  }
  std::string written = json::to_string(*value);
  auto again = json::from_str<T>(written);
  KELVOR_FUZZ_CHECK(again);
  KELVOR_FUZZ_CHECK(json::to_string(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      read_and_write<kelvor::CacheConfig>(text);
      break;
    case 1:
      read_and_write<kelvor::CreateCacheRequest>(text);
      break;
    case 2:
      read_only<kelvor::GetMissingPathsRequest>(text);
      break;
    case 3:
      read_and_write<kelvor::GetMissingPathsResponse>(text);
      break;
    case 4:
      read_only<kelvor::UploadPathNarInfo>(text);
      break;
  }
  return 0;
}
