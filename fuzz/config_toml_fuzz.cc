// Fuzz target: the configuration reader (TOML text to Config), as both programs run it on the
// text of a configuration file or of KELVOR_SERVER_CONFIG_BASE64 (valid UTF-8 by then), and the
// duration syntax on its own.
//
// The two environment fallbacks are set, so that a document without a database URL or a token
// secret is read instead of stopping the process.
//
// Properties: an accepted configuration holds only values that can work (chunk sizes within the
// chunker's bounds and in order, a collection interval of zero or at least a second, a
// non-empty local storage path, a non-empty token secret); its listen address reads back from
// its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "chunking/bounds.h"
#include "config.h"
#include "fuzz_check.h"
#include "utf8.h"

namespace config = kelvor::server::config;
namespace chunking = kelvor::server::chunking;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("KELVOR_SERVER_DATABASE_URL", "sqlite:///nonexistent/fuzz.db", 1);
  ::setenv("KELVOR_SERVER_TOKEN_HS256_SECRET_BASE64", "ZnV6eg==", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)config::parse_duration(text);
  if (kelvor::server::utf8::first_error(text)) return 0;

  auto loaded = config::parse_config(text);
  if (!loaded) {
    KELVOR_FUZZ_CHECK(!loaded.error().message.empty());
    return 0;
  }
  const config::Config copy = loaded->clone();
  const config::ChunkingConfig& sizes = copy.chunking;
  KELVOR_FUZZ_CHECK(sizes.min_size >= chunking::kMinSizeLowest &&
                    sizes.min_size <= chunking::kMinSizeHighest);
  KELVOR_FUZZ_CHECK(sizes.avg_size >= chunking::kAvgSizeLowest &&
                    sizes.avg_size <= chunking::kAvgSizeHighest);
  KELVOR_FUZZ_CHECK(sizes.max_size >= chunking::kMaxSizeLowest &&
                    sizes.max_size <= chunking::kMaxSizeHighest);
  KELVOR_FUZZ_CHECK(sizes.min_size <= sizes.avg_size && sizes.avg_size <= sizes.max_size);
  KELVOR_FUZZ_CHECK(sizes.min_size < sizes.max_size);
  const config::Duration interval = copy.garbage_collection.interval;
  KELVOR_FUZZ_CHECK(interval.is_zero() || interval.secs >= 1);
  KELVOR_FUZZ_CHECK(interval.nanos < 1000000000);
  KELVOR_FUZZ_CHECK(copy.garbage_collection.default_retention_period.nanos < 1000000000);
  if (const auto* local = std::get_if<config::LocalStorageConfig>(&copy.storage)) {
    KELVOR_FUZZ_CHECK(!local->path.empty());
  }
  KELVOR_FUZZ_CHECK(!copy.token_hs256_secret.is_empty());
  auto listen = config::SocketAddress::parse(copy.listen.to_string());
  KELVOR_FUZZ_CHECK(listen && *listen == copy.listen);
  (void)config::mask_database_url(copy.database.url);
  return 0;
}
