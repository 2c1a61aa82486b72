/*
 * Builds the server's Config from TOML text and gives up at the first value it cannot accept.
 * load_config picks the source, an explicit path before a Base64 environment variable before the
 * per-user file, and each route ends in parse_config, where toml++ builds a tree and read_config
 * walks it table by table. The readers pass failures up as a ReadError with message, key path and
 * source position, which format_read_error turns into one line of text. A database URL or token
 * key left out of the TOML is taken from the environment, and a failure there ends the process
 * instead of returning an error.
 */
#include "config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "chunking/bounds.h"
#include "config_toml.h"
#include "kelvor/core/codec.h"
#include "kelvor/core/log.h"
#include "oobe.h"
#include "utf8.h"

namespace kelvor::server::config {
namespace {

constexpr std::string_view kTarget = "kelvor_server::config";

// ---------------------------------------------------------------------------------------
// Fatal stops of the environment fallbacks.

[[noreturn]] void fatal_stop(std::string_view message, std::string_view reason) {
  // std::_Exit runs no destructors or atexit handlers and need not flush stdio, so both streams
  // are flushed by hand. stdout goes first so that earlier output comes out before the message.
  std::fflush(stdout);
  std::string line = fmt::format("{}: {}\n", message, reason);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

// The value of an environment variable: nullopt when unset; `valid` false when not UTF-8.
struct EnvValue {
  std::string value;
  bool valid_unicode = true;
};

// Copies the text at once, because a later setenv or putenv may invalidate the pointer from
// getenv. A variable that is set but empty still counts as found.
std::optional<EnvValue> read_env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  EnvValue out{raw, true};
  out.valid_unicode = !utf8::first_error(out.value).has_value();
  return out;
}

// Meant for a value that has already been rejected: any value that is present is reported as not
// being valid Unicode.
std::string env_reason(const std::optional<EnvValue>& value) {
  if (!value) return "environment variable not found";
  return "environment variable was not valid unicode";
}

// Called by read_database when its table has no `url`. It either returns the variable's text or
// does not return at all, so the caller has no error to handle.
std::string load_database_url_from_env() {
  auto value = read_env("KELVOR_SERVER_DATABASE_URL");
  if (!value || !value->valid_unicode) {
    fatal_stop(
        "Database URL must be specified in either database.url or the "
        "KELVOR_SERVER_DATABASE_URL environment.",
        env_reason(value));
  }
  return std::move(value->value);
}

// The HS256 key from standard padded Base64. An empty key is refused: it would let anyone
// who guesses it mint tokens.
Result<token::Hs256Key, std::string> decode_token_secret(std::string_view text) {
  // Both failures come back as plain text, because the two callers report them differently:
  // read_config adds the key and position, and the environment fallback passes the text to
  // fatal_stop.
  auto decoded = base64_decode(text);
  if (!decoded) return fail("Base64 decode error: " + decoded.error().to_string());
  if (decoded->empty()) return fail(std::string("the HS256 secret must not be empty"));
  return token::Hs256Key(std::move(decoded).value());
}

// Ends the process in three cases: the variable is unset, it is not UTF-8, or decode_token_secret
// refuses it.
token::Hs256Key load_token_hs256_secret_from_env() {
  auto value = read_env("KELVOR_SERVER_TOKEN_HS256_SECRET_BASE64");
  if (!value || !value->valid_unicode) {
    fatal_stop(
        "The HS256 secret must be specified in either token_hs256_secret or the "
        "KELVOR_SERVER_TOKEN_HS256_SECRET_BASE64 environment.",
        env_reason(value));
  }
  auto key = decode_token_secret(value->value);
  if (!key) fatal_stop("Failed to load as decoding key", key.error());
  return std::move(key).value();
}

// ---------------------------------------------------------------------------------------
// The TOML reader.

struct ReadError {
  std::string message;
  std::string path;  // dotted key path, empty at the top level
  toml::source_position position{};
};

template <class T>
using ReadResult = Result<T, ReadError>;

ReadError error_at(std::string message, std::string path, const toml::node* node) {
  ReadError error{std::move(message), std::move(path), {}};
  if (node != nullptr) error.position = node->source().begin;
  return error;
}

// Names the kind of a node and, for scalars other than dates and times, its value. The value ends
// up in error messages, so secrets must go through read_secret_string, which relies on the kind
// coming first and being followed by a space.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + debug_quote(node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::none:
      return "nothing";
  }
  // Reached only if type() yields something outside the enumerators above. Without it the function
  // would run off its end.
  return "value";
}

ReadError invalid_type(const toml::node& node, std::string_view expected, std::string path) {
  return error_at(fmt::format("invalid type: {}, expected {}", describe(node), expected),
                  std::move(path), &node);
}

// Joins "database" and "url" to "database.url". With an empty base the key stands alone, without a
// leading dot.
std::string join_path(std::string_view base, std::string_view key) {
  if (base.empty()) return std::string(key);
  return fmt::format("{}.{}", base, key);
}

// The entries of a table in document order (toml++ keeps them sorted by key).
std::vector<std::pair<std::string_view, const toml::node*>> ordered(const toml::table& table) {
  // Reading in document order makes the first bad value in the file the one that is reported. The
  // views and pointers refer into the table, so the result must not outlive it.
  std::vector<std::tuple<toml::source_position, std::string_view, const toml::node*>> entries;
  for (auto&& [key, node] : table) {
    entries.emplace_back(key.source().begin, key.str(), &node);
  }
  // The column decides between keys on the same line, as in an inline table like `{ type = "zstd",
  // level = 3 }`.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = std::get<0>(a);
    const auto& pb = std::get<0>(b);
    if (pa.line != pb.line) return pa.line < pb.line;
    return pa.column < pb.column;
  });
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  out.reserve(entries.size());
  for (auto& [position, key, node] : entries) out.emplace_back(key, node);
  return out;
}

// Nothing is converted: an integer or boolean where text is expected is an error, not turned into
// its spelling.
ReadResult<std::string> read_string(const toml::node& node, const std::string& path) {
  if (const auto* value = node.as_string()) return value->get();
  return fail(invalid_type(node, "a string", path));
}

// Like read_string, but a wrong value is described by its kind alone: it may be a secret.
ReadResult<std::string> read_secret_string(const toml::node& node, const std::string& path) {
  if (const auto* value = node.as_string()) return value->get();
  std::string kind = describe(node);
  // Cuts at the first space, so "integer `42`" becomes "integer" and "floating point `1.5`"
  // becomes "floating". "map" has no space, so find gives npos and substr keeps the whole word.
  kind = kind.substr(0, kind.find(' '));
  return fail(error_at(fmt::format("invalid type: {}, expected a string", kind), path, &node));
}

ReadResult<bool> read_bool(const toml::node& node, const std::string& path) {
  if (const auto* value = node.as_boolean()) return value->get();
  return fail(invalid_type(node, "a boolean", path));
}

ReadResult<std::uint64_t> read_u64(const toml::node& node, const std::string& path) {
  const auto* value = node.as_integer();
  if (value == nullptr) return fail(invalid_type(node, "u64", path));
  // Without this check the cast below would wrap, and -1 would become 18446744073709551615. TOML
  // integers are signed 64-bit here, so values above the int64 maximum never reach this point.
  if (value->get() < 0) {
    return fail(error_at(fmt::format("invalid value: integer `{}`, expected u64", value->get()),
                         path, &node));
  }
  return static_cast<std::uint64_t>(value->get());
}

ReadResult<std::int32_t> read_i32(const toml::node& node, const std::string& path) {
  const auto* value = node.as_integer();
  if (value == nullptr) return fail(invalid_type(node, "i32", path));
  // The range is tested in 64 bits before narrowing, so 2147483648 is refused rather than turned
  // into a negative number.
  std::int64_t v = value->get();
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    return fail(error_at(fmt::format("invalid value: integer `{}`, expected i32", v), path, &node));
  }
  return static_cast<std::int32_t>(v);
}

// The value must be a string with a unit, such as "60s". A bare integer already fails in
// read_string with a type error. The reason given by parse_duration is passed on in parentheses.
ReadResult<Duration> read_duration(const toml::node& node, const std::string& path) {
  KELVOR_ASSIGN_OR_RETURN(std::string text, read_string(node, path));
  auto duration = parse_duration(text);
  if (!duration) {
    return fail(error_at(fmt::format("invalid value: string {}, expected a duration ({})",
                                     debug_quote(text), duration.error()),
                         path, &node));
  }
  return *duration;
}

const toml::table* as_table(const toml::node& node) { return node.as_table(); }

// `node` is the table that lacks the field, so the position points at the table, and `path` names
// the table rather than the field.
ReadError missing_field(std::string_view field, const std::string& path, const toml::node* node) {
  return error_at(fmt::format("missing field `{}`", field), path, node);
}

// Keys other than the two below are passed over here, as in the other nested tables, whereas
// read_config refuses an unknown key at the top level.
ReadResult<DatabaseConfig> read_database(const toml::node& node, const std::string& path) {
  const toml::table* table = as_table(node);
  if (table == nullptr) return fail(invalid_type(node, "struct DatabaseConfig", path));
  DatabaseConfig out;
  bool has_url = false;
  for (auto [key, value] : ordered(*table)) {
    if (key == "url") {
      KELVOR_ASSIGN_OR_RETURN(out.url, read_secret_string(*value, join_path(path, key)));
      has_url = true;
    } else if (key == "heartbeat") {
      KELVOR_ASSIGN_OR_RETURN(out.heartbeat, read_bool(*value, join_path(path, key)));
    }
  }
  // A URL in the file wins, and the variable is not even looked at. The fallback runs while
  // read_config is still walking the document, so a missing variable ends the process before later
  // tables are checked.
  if (!has_url) out.url = load_database_url_from_env();
  return out;
}

ReadResult<S3CredentialsConfig> read_credentials(const toml::node& node, const std::string& path) {
  const toml::table* table = as_table(node);
  if (table == nullptr) return fail(invalid_type(node, "struct S3CredentialsConfig", path));
  // Optionals tell an absent key from a present one whatever the order of the keys. Only the
  // secret is read with read_secret_string, so a wrongly typed access_key_id is shown with its
  // value.
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  for (auto [key, value] : ordered(*table)) {
    if (key == "access_key_id") {
      KELVOR_ASSIGN_OR_RETURN(access_key_id, read_string(*value, join_path(path, key)));
    } else if (key == "secret_access_key") {
      KELVOR_ASSIGN_OR_RETURN(secret_access_key, read_secret_string(*value, join_path(path, key)));
    }
  }
  if (!access_key_id) return fail(missing_field("access_key_id", path, &node));
  if (!secret_access_key) return fail(missing_field("secret_access_key", path, &node));
  return S3CredentialsConfig{std::move(*access_key_id), std::move(*secret_access_key)};
}

ReadResult<StorageConfig> read_storage(const toml::node& node, const std::string& path) {
  const toml::table* table = as_table(node);
  if (table == nullptr)
    return fail(invalid_type(node, "internally tagged enum StorageConfig", path));
  // The tag is fetched before the other keys are walked, because it decides which of them count.
  // It may therefore stand anywhere in the table.
  const toml::node* tag = table->get("type");
  if (tag == nullptr) return fail(missing_field("type", path, &node));
  KELVOR_ASSIGN_OR_RETURN(std::string kind, read_string(*tag, join_path(path, "type")));
  if (kind == "local") {
    std::optional<std::string> storage_path;
    for (auto [key, value] : ordered(*table)) {
      if (key == "path") {
        KELVOR_ASSIGN_OR_RETURN(storage_path, read_string(*value, join_path(path, key)));
        // An empty path names no directory: the backend could never be built, and every
        // upload would fail.
        if (storage_path->empty()) {
          return fail(error_at("invalid value: string \"\", expected a non-empty path",
                               join_path(path, key), value));
        }
      }
    }
    // Only a missing key gets here, since an empty path was already refused in the loop.
    if (!storage_path) return fail(missing_field("path", path, &node));
    return StorageConfig(LocalStorageConfig{std::move(*storage_path)});
  }
  if (kind == "s3") {
    std::optional<std::string> region;
    std::optional<std::string> bucket;
    // endpoint and credentials are optional and keep the struct's own defaults when absent. region
    // and bucket are held apart so that their absence can be detected after the loop.
    S3StorageConfig s3;
    for (auto [key, value] : ordered(*table)) {
      std::string key_path = join_path(path, key);
      if (key == "region") {
        KELVOR_ASSIGN_OR_RETURN(region, read_string(*value, key_path));
      } else if (key == "bucket") {
        KELVOR_ASSIGN_OR_RETURN(bucket, read_string(*value, key_path));
      } else if (key == "endpoint") {
        KELVOR_ASSIGN_OR_RETURN(s3.endpoint, read_string(*value, key_path));
      } else if (key == "credentials") {
        KELVOR_ASSIGN_OR_RETURN(s3.credentials, read_credentials(*value, key_path));
      }
    }
    if (!region) return fail(missing_field("region", path, &node));
    if (!bucket) return fail(missing_field("bucket", path, &node));
    s3.region = std::move(*region);
    s3.bucket = std::move(*bucket);
    return StorageConfig(std::move(s3));
  }
  // The comparison is exact, so "S3" or "Local" ends up here. The position is that of the tag's
  // value, not of the table.
  return fail(error_at(fmt::format("unknown variant `{}`, expected `local` or `s3`", kind),
                       join_path(path, "type"), tag));
}

ReadResult<ChunkingConfig> read_chunking(const toml::node& node, const std::string& path) {
  const toml::table* table = as_table(node);
  if (table == nullptr) return fail(invalid_type(node, "struct ChunkingConfig", path));
  // values, nodes and kKeys run in parallel: index 0 is the threshold, and 1, 2 and 3 are the
  // minimum, average and maximum. The nodes are kept so that the range checks after the loop can
  // still point at the offending value.
  std::array<std::optional<std::uint64_t>, 4> values;
  std::array<const toml::node*, 4> nodes{};
  constexpr std::array<std::string_view, 4> kKeys = {"nar-size-threshold", "min-size", "avg-size",
                                                     "max-size"};
  for (auto [key, value] : ordered(*table)) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (key == kKeys[i]) {
        KELVOR_ASSIGN_OR_RETURN(values[i], read_u64(*value, join_path(path, key)));
        nodes[i] = value;
      }
    }
  }
  // All four keys are required. When several are missing, the first in kKeys order is named.
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (!values[i]) return fail(missing_field(kKeys[i], path, &node));
  }
  // Filled by position, so the order of kKeys must match the order of the fields in
  // ChunkingConfig. The checks below also pair out.min_size with index 1 and out.avg_size with
  // index 2.
  ChunkingConfig out{*values[0], *values[1], *values[2], *values[3]};

  // The sizes must be ones the chunker can cut with (see chunking::validate_sizes); checked
  // here, so that such a file is refused at start-up instead of failing every chunked upload.
  auto refuse = [&](std::size_t i, std::string expected) {
    // Dereferences values[i] and nodes[i] without a test, which holds because the loop above has
    // returned if any of the four was missing.
    return fail(
        error_at(fmt::format("invalid value: integer `{}`, expected {}", *values[i], expected),
                 join_path(path, kKeys[i]), nodes[i]));
  };
  // Entry 0 only keeps the indices aligned with kKeys. The loop below starts at 1, so
  // `nar-size-threshold` has no range check.
  constexpr std::array<std::pair<std::uint64_t, std::uint64_t>, 4> kBounds = {{
      {0, 0},
      {chunking::kMinSizeLowest, chunking::kMinSizeHighest},
      {chunking::kAvgSizeLowest, chunking::kAvgSizeHighest},
      {chunking::kMaxSizeLowest, chunking::kMaxSizeHighest},
  }};
  for (std::size_t i = 1; i < kKeys.size(); ++i) {
    auto [lowest, highest] = kBounds[i];
    if (*values[i] < lowest || *values[i] > highest) {
      return refuse(i, fmt::format("a chunk size from {} to {} bytes", lowest, highest));
    }
  }
  // The smaller size takes the blame: with a minimum of 4096 and an average of 2048 the error
  // names `min-size` and gives 2048 as its limit.
  if (out.min_size > out.avg_size) {
    return refuse(1, fmt::format("a chunk size no larger than `avg-size` ({})", out.avg_size));
  }
  if (out.avg_size > out.max_size) {
    return refuse(2, fmt::format("a chunk size no larger than `max-size` ({})", out.max_size));
  }
  // With min-size equal to max-size a full block would never be cut.
  if (out.min_size >= out.max_size) {
    // The two checks above leave min <= avg <= max, so this is reached only when all three sizes
    // are equal.
    return refuse(1, fmt::format("a chunk size smaller than `max-size` ({})", out.max_size));
  }
  return out;
}

ReadResult<CompressionConfig> read_compression(const toml::node& node, const std::string& path) {
  const toml::table* table = as_table(node);
  if (table == nullptr) return fail(invalid_type(node, "struct CompressionConfig", path));
  // Held apart from out.type so that a missing `type` is an error rather than whatever the struct
  // starts with. A missing `level` simply keeps its default.
  std::optional<CompressionType> type;
  CompressionConfig out;
  for (auto [key, value] : ordered(*table)) {
    std::string key_path = join_path(path, key);
    if (key == "type") {
      KELVOR_ASSIGN_OR_RETURN(std::string name, read_string(*value, key_path));
      // Matching against compression_type_name gives reading and printing one spelling. A new
      // enumerator has to be added to this list, to that function and to the error text below.
      for (CompressionType candidate : {CompressionType::None, CompressionType::Brotli,
                                        CompressionType::Zstd, CompressionType::Xz}) {
        if (name == compression_type_name(candidate)) type = candidate;
      }
      if (!type) {
        return fail(error_at(
            fmt::format("unknown variant `{}`, expected one of `none`, `brotli`, `zstd`, `xz`",
                        name),
            key_path, value));
      }
    } else if (key == "level") {
      KELVOR_ASSIGN_OR_RETURN(out.level, read_i32(*value, key_path));
    }
  }
  if (!type) return fail(missing_field("type", path, &node));
  out.type = *type;
  return out;
}

ReadResult<GarbageCollectionConfig> read_garbage_collection(const toml::node& node,
                                                            const std::string& path) {
  const toml::table* table = as_table(node);
  if (table == nullptr) return fail(invalid_type(node, "struct GarbageCollectionConfig", path));
  GarbageCollectionConfig out;
  for (auto [key, value] : ordered(*table)) {
    std::string key_path = join_path(path, key);
    if (key == "interval") {
      KELVOR_ASSIGN_OR_RETURN(out.interval, read_duration(*value, key_path));
      // Zero turns the collector off; a pause shorter than a second makes it run back to back.
      if (!out.interval.is_zero() && out.interval.secs == 0) {
        // The dereference of as_string() below cannot hit null, because read_duration succeeds
        // only for a string node. As an example, "500ms" gives secs 0 with nanos 500000000 and is
        // refused, while "0s" and "1500ms" pass.
        return fail(error_at(
            fmt::format("invalid value: string {}, expected a duration of zero or at least one "
                        "second",
                        debug_quote(value->as_string()->get())),
            key_path, value));
      }
    } else if (key == "default-retention-period") {
      KELVOR_ASSIGN_OR_RETURN(out.default_retention_period, read_duration(*value, key_path));
    }
  }
  return out;
}

// Shown when read_config meets an unknown key. It is kept by hand and must change together with
// the branches there.
constexpr std::string_view kKnownKeys =
    "`listen`, `allowed-hosts`, `api-endpoint`, `substituter-endpoint`, `soft-delete-caches`, "
    "`require-proof-of-possession`, `database`, `storage`, `chunking`, `compression`, "
    "`garbage-collection`, `token-hs256-secret-base64`";

ReadResult<Config> read_config(const toml::table& root) {
  Config config;
  // The three tables must be present, and the flags record that, since the Config members exist
  // either way. `compression` and `garbage-collection` have no flag and fall back to defaults.
  bool has_database = false;
  bool has_storage = false;
  bool has_chunking = false;
  bool has_secret = false;
  for (auto [key, value] : ordered(root)) {
    std::string path(key);
    if (key == "listen") {
      KELVOR_ASSIGN_OR_RETURN(std::string text, read_string(*value, path));
      auto address = SocketAddress::parse(text);
      if (!address) {
        return fail(error_at(fmt::format("invalid value: string {}, expected a socket address "
                                         "(invalid socket address syntax)",
                                         debug_quote(text)),
                             path, value));
      }
      config.listen = *address;
    } else if (key == "allowed-hosts") {
      const toml::array* array = value->as_array();
      if (array == nullptr) return fail(invalid_type(*value, "a sequence", path));
      // The list in the file replaces any default hosts rather than adding to them.
      config.allowed_hosts.clear();
      for (std::size_t i = 0; i < array->size(); ++i) {
        // The index goes into the path, so a bad second entry is reported for key
        // `allowed-hosts[1]`.
        KELVOR_ASSIGN_OR_RETURN(std::string host,
                                read_string(*array->get(i), fmt::format("{}[{}]", path, i)));
        config.allowed_hosts.push_back(std::move(host));
      }
    } else if (key == "api-endpoint") {
      KELVOR_ASSIGN_OR_RETURN(config.api_endpoint, read_string(*value, path));
    } else if (key == "substituter-endpoint") {
      KELVOR_ASSIGN_OR_RETURN(config.substituter_endpoint, read_string(*value, path));
    } else if (key == "soft-delete-caches") {
      KELVOR_ASSIGN_OR_RETURN(config.soft_delete_caches, read_bool(*value, path));
    } else if (key == "require-proof-of-possession") {
      KELVOR_ASSIGN_OR_RETURN(config.require_proof_of_possession, read_bool(*value, path));
    } else if (key == "database") {
      KELVOR_ASSIGN_OR_RETURN(config.database, read_database(*value, path));
      has_database = true;
    } else if (key == "storage") {
      KELVOR_ASSIGN_OR_RETURN(config.storage, read_storage(*value, path));
      has_storage = true;
    } else if (key == "chunking") {
      KELVOR_ASSIGN_OR_RETURN(config.chunking, read_chunking(*value, path));
      has_chunking = true;
    } else if (key == "compression") {
      KELVOR_ASSIGN_OR_RETURN(config.compression, read_compression(*value, path));
    } else if (key == "garbage-collection") {
      KELVOR_ASSIGN_OR_RETURN(config.garbage_collection, read_garbage_collection(*value, path));
    } else if (key == "token-hs256-secret-base64") {
      KELVOR_ASSIGN_OR_RETURN(std::string text, read_secret_string(*value, path));
      auto secret = decode_token_secret(text);
      // The message carries the decoder's reason plus key and position, and the configured text is
      // not added to it here.
      if (!secret) return fail(error_at(secret.error(), path, value));
      config.token_hs256_secret = std::move(secret).value();
      has_secret = true;
    } else {
      // A misspelt top-level key stops the start-up instead of silently leaving its setting at the
      // default.
      return fail(error_at(fmt::format("unknown field `{}`, expected one of {}", key, kKnownKeys),
                           path, value));
    }
  }
  // Checked in a fixed order after the whole document has been read, so a bad value anywhere is
  // reported before a missing table. There is no node to point at, hence no position.
  if (!has_database) return fail(missing_field("database", "", nullptr));
  if (!has_storage) return fail(missing_field("storage", "", nullptr));
  if (!has_chunking) return fail(missing_field("chunking", "", nullptr));
  // Done last, so problems in the TOML are returned as errors before this fallback gets a chance
  // to end the process.
  if (!has_secret) config.token_hs256_secret = load_token_hs256_secret_from_env();
  return config;
}

std::string format_read_error(const ReadError& error) {
  std::string out = error.message;
  if (!error.path.empty()) out += fmt::format(" for key `{}`", error.path);
  if (error.position.line != 0) {
    out += fmt::format(" at line {}, column {}", error.position.line, error.position.column);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Files and the per-user locations.

std::string os_error_text(int code) {
  // Gives the system's text followed by the number, so ENOENT on Linux reads "No such file or
  // directory (os error 2)".
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

GeneralError os_error(int code) { return GeneralError{os_error_text(code), {}}; }

Result<std::string, GeneralError> read_whole_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs the process may execute.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  std::string text;
  std::array<char, 65536> buffer{};
  while (true) {
    // Reads until end of file instead of asking for the size first, so pipes and other inputs
    // without a known size work too.
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal arrived before any data was read. Nothing is lost, so the read is repeated.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int code = errno;
      ::close(fd);
      return fail(os_error(code));
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text rather than per block, because a multi-byte character can straddle
  // two reads.
  if (utf8::first_error(text)) {
    return fail(GeneralError{"stream did not contain valid UTF-8", {}});
  }
  return text;
}

// HOME takes precedence, and the user database is asked only when the variable is unset.
Result<std::filesystem::path, GeneralError> home_directory() {
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home);
  // sysconf returns -1 when there is no fixed limit, so the size falls back to 16384. Either
  // figure is only a first guess.
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means that the entry did not fit. The buffer doubles from 16384 up to 1048576 at
    // most, so the loop must end.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  // An unknown user makes getpwuid_r return 0 with a null result, so the pointer is tested and not
  // the return code. Other failures also leave it null.
  if (found == nullptr || found->pw_dir == nullptr) {
    return fail(GeneralError{"$HOME must be set", {}});
  }
  // pw_dir points into `buffer`, so the path has to be copied out before the function returns.
  return std::filesystem::path(found->pw_dir);
}

// An XDG base directory: the variable when it holds an absolute path, else home / fallback.
Result<std::filesystem::path, GeneralError> xdg_base(const char* variable,
                                                     std::string_view fallback) {
  KELVOR_ASSIGN_OR_RETURN(std::filesystem::path home, home_directory());
  if (const char* value = std::getenv(variable)) {
    std::filesystem::path path(value);
    // A relative value is ignored, as the XDG base directory rules ask, and the default below the
    // home directory is used.
    if (!path.empty() && path.is_absolute()) return path;
  }
  return home / fallback;
}

Result<void, GeneralError> create_dir_all(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(os_error(ec.value()));
  // Also refuses a path at which something other than a directory exists. A symbolic link to a
  // directory passes, because is_directory follows links.
  if (!std::filesystem::is_directory(path, ec)) return fail(os_error(EEXIST));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  // Takes numeric addresses only, as "v4:port" or "[v6]:port", and never looks up a name. For
  // "[::]:8080" the bracket closes at index 3, so the host is "::" and the port text starts at
  // index 5.
  std::string_view host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // The closing bracket must be followed directly by a colon. The size test comes before the
    // index so that text ending in ']' is not read past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // IPv6 text without brackets is split at its last colon, and the remaining host then fails the
    // dotted-quad check.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // Five digits at most keep the sum at 99999 or below, so `port` cannot overflow before it is
  // compared with 65535.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  boost::system::error_code ec;
  SocketAddress out;
  out.port = static_cast<std::uint16_t>(port);
  if (v6) {
    // Zone identifiers ("%eth0") are not part of the accepted notation.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    // The overload taking an error code reports bad text through `ec` instead of throwing.
    auto address = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    out.address = address;
  } else {
    // Dotted quad only: four decimal parts without leading zeros.
    int parts = 0;
    std::size_t start = 0;
    while (true) {
      std::size_t dot = host.find('.', start);
      std::string_view part =
          host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
      // An empty part catches "1..2.3" and a trailing dot. Three digits at most keep `value` at
      // 999 or below, and the zero test allows "0" but not "01".
      if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) {
        return std::nullopt;
      }
      unsigned value = 0;
      for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
      }
      if (value > 255) return std::nullopt;
      ++parts;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    // The loop accepts any number of parts, so "1.2.3" and "1.2.3.4.5" are turned away here.
    if (parts != 4) return std::nullopt;
    auto address = boost::asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    out.address = address;
  }
  return out;
}

std::string SocketAddress::to_string() const {
  // The brackets separate the address's own colons from the port, in the form that parse accepts.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

// Adds up a run of number and unit pairs: "1h 30m" and "1h30m" both give 3600 + 1800 = 5400
// seconds. Order is free and a unit may repeat. Fractions and signs are not accepted.
Result<Duration, std::string> parse_duration(std::string_view text) {
  struct Unit {
    std::string_view name;
    std::uint64_t secs;   // seconds per unit (0 for sub-second units)
    std::uint64_t nanos;  // nanoseconds per unit for sub-second units
  };
  // Exactly one of secs and nanos is non-zero in each row, and the conversion below depends on
  // that to avoid dividing by zero. Case matters: "m" is a minute and "M" a month. A month counts
  // as 30.44 days and a year as 365.25 days.
  static constexpr Unit kUnits[] = {
      {"nanos", 0, 1},       {"nsec", 0, 1},     {"ns", 0, 1},
      {"usec", 0, 1000},     {"us", 0, 1000},    {"millis", 0, 1000000},
      {"msec", 0, 1000000},  {"ms", 0, 1000000}, {"seconds", 1, 0},
      {"second", 1, 0},      {"secs", 1, 0},     {"sec", 1, 0},
      {"s", 1, 0},           {"minutes", 60, 0}, {"minute", 60, 0},
      {"min", 60, 0},        {"mins", 60, 0},    {"m", 60, 0},
      {"hours", 3600, 0},    {"hour", 3600, 0},  {"hr", 3600, 0},
      {"hrs", 3600, 0},      {"h", 3600, 0},     {"days", 86400, 0},
      {"day", 86400, 0},     {"d", 86400, 0},    {"weeks", 604800, 0},
      {"week", 604800, 0},   {"w", 604800, 0},   {"months", 2630016, 0},
      {"month", 2630016, 0}, {"M", 2630016, 0},  {"years", 31557600, 0},
      {"year", 31557600, 0}, {"y", 31557600, 0},
  };
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kNanosPerSec = 1000000000;

  std::uint64_t secs = 0;
  std::uint64_t nanos = 0;
  std::size_t pos = 0;
  bool any = false;
  // Compares before adding, because unsigned addition would wrap silently.
  auto add_secs = [&](std::uint64_t value) {
    if (secs > kMax - value) return false;
    secs += value;
    return true;
  };
  while (true) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    if (pos == text.size()) {
      // Text made up only of white space counts as empty too. After at least one pair, trailing
      // space just ends the loop.
      if (!any) return fail(std::string("value was empty"));
      break;
    }
    if (!is_digit(text[pos])) return fail(fmt::format("expected number at {}", pos));
    std::uint64_t number = 0;
    while (pos < text.size() && is_digit(text[pos])) {
      std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
      // Tests number * 10 + digit against the limit without computing it. With number at
      // 1844674407370955161 a digit of 5 still fits, giving the exact maximum, while 6 is refused.
      if (number > (kMax - digit) / 10) return fail(std::string("number is too large"));
      number = number * 10 + digit;
      ++pos;
    }
    while (pos < text.size() && is_space(text[pos])) ++pos;
    std::size_t unit_start = pos;
    while (pos < text.size() && is_letter(text[pos])) ++pos;
    std::string_view unit = text.substr(unit_start, pos - unit_start);
    if (unit.empty()) {
      // Zero needs a unit as well: "0" is refused with a hint, "0s" is accepted. Any other
      // character here, such as the dot in "1.5h", is reported by its byte offset, in that case 1.
      if (pos == text.size() || is_digit(text[pos])) {
        return fail(fmt::format("time unit needed, for example {0}sec or {0}ms", number));
      }
      return fail(fmt::format("invalid character at {}", pos));
    }
    // Only white space, a digit or the end may follow a unit, so "1h,30m" fails at offset 2.
    if (pos < text.size() && !is_digit(text[pos]) && !is_space(text[pos])) {
      return fail(fmt::format("invalid character at {}", pos));
    }
    const Unit* found = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit) found = &candidate;
    }
    if (found == nullptr) {
      return fail(fmt::format(
          "unknown time unit {}, supported units: ns, us, ms, sec, min, hours, days, weeks, "
          "months, years (and few variations)",
          debug_quote(unit)));
    }
    if (found->secs != 0) {
      // Dividing the limit first shows whether the product fits, before the multiplication could
      // wrap.
      if (number > kMax / found->secs) return fail(std::string("number is too large"));
      if (!add_secs(number * found->secs)) return fail(std::string("number is too large"));
    } else {
      // Whole seconds are split off before scaling, so a huge count of small units cannot overflow
      // the nanoseconds. For "2500ms" per_sec is 1000, which gives 2 seconds and 500 * 1000000 =
      // 500000000 nanoseconds.
      std::uint64_t per_sec = kNanosPerSec / found->nanos;
      if (!add_secs(number / per_sec)) return fail(std::string("number is too large"));
      nanos += (number % per_sec) * found->nanos;
      // Both the old remainder and the added part are below one second, so at most one second is
      // carried. "700ms 600ms" reaches 1300000000 and becomes 1 second and 300000000 nanoseconds.
      if (nanos >= kNanosPerSec) {
        if (!add_secs(nanos / kNanosPerSec)) return fail(std::string("number is too large"));
        nanos %= kNanosPerSec;
      }
    }
    any = true;
  }
  // The carry above keeps nanos below 1000000000, so it fits in 32 bits.
  return Duration{secs, static_cast<std::uint32_t>(nanos)};
}

// These spellings are also the ones read_compression accepts in the file, so changing one changes
// the configuration format.
std::string_view compression_type_name(CompressionType type) {
  switch (type) {
    case CompressionType::None:
      return "none";
    case CompressionType::Brotli:
      return "brotli";
    case CompressionType::Zstd:
      return "zstd";
    case CompressionType::Xz:
      return "xz";
  }
  return "zstd";
}

// toml++ is used in its mode without exceptions, in which a syntax error comes back in the result
// instead of being thrown.
Result<Config, GeneralError> parse_config(std::string_view toml_text) {
  toml::parse_result parsed = toml::parse(toml_text);
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    return fail(GeneralError{
        fmt::format("TOML parse error at line {}, column {}: {}", error.source().begin.line,
                    error.source().begin.column, error.description()),
        {}});
  }
  // The readers work on views and pointers into `parsed`, which therefore has to stay alive during
  // this call. A ReadError owns its strings and can be formatted afterwards.
  auto config = read_config(parsed.table());
  if (!config) return fail(GeneralError{format_read_error(config.error()), {}});
  return std::move(config).value();
}

// Replaces only the password, so the authority "kv:pw@db" becomes "kv:***@db". Text without "://",
// without an '@' in the authority, or without a colon before that '@' is returned unchanged.
std::string mask_database_url(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t authority_start = scheme_end + 3;
  // Ends the authority at the first '/', '?' or '#', so that an '@' in the path or query is not
  // taken for the end of the credentials.
  std::size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  // Takes the last '@', because a password may contain one itself: "kv:p@ss@db" still becomes
  // "kv:***@db". The first colon before it ends the user name.
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  // `colon` and `at` count from the start of the authority, so authority_start is added to both.
  // The colon is kept by the + 1, and the tail begins with the '@'.
  std::string out(url.substr(0, authority_start + colon + 1));
  out += "***";
  out += url.substr(authority_start + at);
  return out;
}

Result<Config, GeneralError> load_config_from_path(const std::filesystem::path& path) {
  // Logged before the file is opened, so the path is on record even when reading fails.
  KELVOR_INFO(kTarget, "Using configurations: {}", debug_quote(path.native()));
  KELVOR_ASSIGN_OR_RETURN(std::string text, read_whole_file(path));
  return parse_config(text);
}

Result<Config, GeneralError> load_config_from_str(std::string_view text) {
  KELVOR_INFO(kTarget, "Using configurations from environment variable");
  return parse_config(text);
}

// Creates the directory when needed but not the file, so the returned path may not exist yet.
Result<std::filesystem::path, GeneralError> get_xdg_config_path() {
  KELVOR_ASSIGN_OR_RETURN(std::filesystem::path base, xdg_base("XDG_CONFIG_HOME", ".config"));
  std::filesystem::path directory = base / "kelvor";
  KELVOR_TRY(create_dir_all(directory));
  return directory / "server.toml";
}

Result<std::filesystem::path, GeneralError> get_xdg_data_path() {
  KELVOR_ASSIGN_OR_RETURN(std::filesystem::path base, xdg_base("XDG_DATA_HOME", ".local/share"));
  std::filesystem::path directory = base / "kelvor";
  KELVOR_TRY(create_dir_all(directory));
  // Appending an empty component leaves the path with a trailing separator.
  return directory / "";
}

boost::asio::awaitable<Result<Config, GeneralError>> load_config(
    std::optional<std::filesystem::path> config_path, bool allow_oobe) {
  // An explicit path settles the matter: neither the environment variable nor the first-run setup
  // is considered, whatever allow_oobe says.
  if (config_path) co_return load_config_from_path(*config_path);
  auto encoded = read_env("KELVOR_SERVER_CONFIG_BASE64");
  // A value that is not valid Unicode is passed over like an unset one, and the per-user file is
  // used. Once the value is accepted, bad Base64 or bad content is an error without any fallback.
  if (encoded && encoded->valid_unicode) {
    auto bytes = base64_decode(encoded->value);
    if (!bytes) co_return fail(GeneralError{bytes.error().to_string(), {}});
    std::string text(bytes->begin(), bytes->end());
    // The earlier check covered only the Base64 text, so the decoded bytes need their own, as
    // read_whole_file does for files.
    if (auto bad = utf8::first_error(text)) co_return fail(GeneralError{bad->to_string(), {}});
    co_return load_config_from_str(text);
  }
  auto path = get_xdg_config_path();
  if (!path) co_return fail(std::move(path).error());
  if (allow_oobe) {
    // Runs after get_xdg_config_path has created the directory and before the file is read. An
    // error from the setup ends loading here.
    auto setup = co_await oobe::run_oobe();
    if (!setup) co_return fail(std::move(setup).error());
  }
  co_return load_config_from_path(*path);
}

}  // namespace kelvor::server::config
