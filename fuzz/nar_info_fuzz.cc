// Fuzz target: the NAR info of an upload, read from the X-Kelvor-Nar-Info header or from a body
// preamble announced by X-Kelvor-Nar-Info-Preamble-Size (upload_path::read_nar_info).
//
// Input: one selector byte, then the request's part. Selector bit 0 clear: the rest is the
// X-Kelvor-Nar-Info value (no size header). Bit 0 set: the rest is the size header's value, a
// line feed, and the body; with bit 1 also set, an X-Kelvor-Nar-Info value "{}" is sent beside
// it (the preamble wins).
//
// Properties: a preamble read consumes exactly the announced bytes of the body; the hash, store
// path hash and cache name of an accepted NAR info read back to themselves from their text, and
// the NAR info converts to an object row.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/v1/upload_path.h"
#include "fuzz_check.h"
#include "http/message.h"
#include "kelvor/core/api.h"
#include "kelvor/core/block_on.h"
#include "kelvor/core/cache_name.h"
#include "kelvor/core/hash.h"

namespace upload_path = kelvor::server::api::v1::upload_path;
using kelvor::UploadPathNarInfo;

namespace {

// Everything the reader left in `body`.
boost::asio::awaitable<std::string> read_rest(kelvor::AsyncRead& body) {
  std::string out;
  std::uint8_t buffer[4096];
  for (;;) {
    auto count = co_await body.read_some(buffer);
    if (!count || *count == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), *count);
  }
  co_return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  std::optional<std::string> preamble_size;
  std::optional<std::string> info_header;
  std::string body_text;
  if ((selector & 1) == 0) {
    info_header = std::string(rest);
  } else {
    std::size_t line_end = rest.find('\n');
    preamble_size = std::string(rest.substr(0, line_end));
    if (line_end != std::string_view::npos) body_text = std::string(rest.substr(line_end + 1));
    if ((selector & 2) != 0) info_header = "{}";
  }

  kelvor::server::http::MemoryReader body(body_text);
  kelvor::Result<UploadPathNarInfo, std::string> info =
      kelvor::block_on(upload_path::read_nar_info(preamble_size, info_header, body));

  if (preamble_size) {
    auto announced = upload_path::parse_preamble_size(*preamble_size);
    if (info) {
      // Only a whole preamble of the announced size can have been read.
      KELVOR_FUZZ_CHECK(announced && *announced <= body_text.size());
      KELVOR_FUZZ_CHECK(kelvor::block_on(read_rest(body)) ==
                        std::string_view(body_text).substr(*announced));
    }
  }
  if (!info) {
    KELVOR_FUZZ_CHECK(!info.error().empty());
    return 0;
  }

  // The validated parts of an accepted NAR info read back to themselves.
  auto hash = kelvor::Hash::from_typed(info->nar_hash.to_typed_base16());
  KELVOR_FUZZ_CHECK(hash && *hash == info->nar_hash);
  auto hash32 = kelvor::Hash::from_typed(info->nar_hash.to_typed_base32());
  KELVOR_FUZZ_CHECK(hash32 && *hash32 == info->nar_hash);
  KELVOR_FUZZ_CHECK(kelvor::StorePathHash::create(info->store_path_hash.to_string()));
  KELVOR_FUZZ_CHECK(kelvor::CacheName::parse(info->cache.to_string()));
  auto row = upload_path::to_active_model(*info);
  (void)row;
  return 0;
}
