/*
 * Sets up a server on its first start: run_oobe() returns at once when a configuration file
 * exists, and otherwise builds a Plan with the paths, a fresh secret and the finished
 * configuration text. The database file, the storage directory and the configuration file are then
 * made in that order on the blocking pool, each step waiting for the one before. Finally a root
 * token is signed with the secret that went into the configuration and printed on stderr. The
 * configuration file comes last of the three because its presence is what makes later starts skip
 * the setup.
 */
#include "oobe.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "config.h"
#include "kelvor/core/cache_name.h"
#include "kelvor/core/codec.h"
#include "kelvor/core/runtime.h"
#include "kelvor/token/token.h"
#include "utf8.h"

namespace kelvor::server::oobe {
namespace {

// The three names between percent signs are filled in by render_config_template(). Each stands
// inside a double-quoted TOML string, so its value has to be escaped for that form. The tests
// require that no percent sign is left after rendering, so the rest of the text must not contain
// one, and they also fix the order of the groups. The text begins right after the opening
// parenthesis, which keeps a blank first line out of the file.
constexpr std::string_view kConfigTemplate = R"(# Socket address to listen on
listen = "[::]:8080"

# Allowed `Host` headers
#
# Configure this for production use. When it is unset or empty, requests
# with any `Host` header are accepted.
allowed-hosts = []

# The canonical API endpoint of this server
#
# This is the endpoint shown to clients in `cache-config` responses.
#
# Configure this for production use. When it is unset, the endpoint is
# derived from the `Host` header of each request, which may be insecure.
#
# The endpoint must end with a slash: `https://cache.example.com/kelvor/`,
# not `https://cache.example.com/kelvor`.
#api-endpoint = "https://cache.example.com/"

# Whether to soft-delete caches
#
# When enabled, destroying a cache only marks it as deleted. Its name
# cannot be reused while the record remains in the database.
#soft-delete-caches = false

# Whether to require fully uploading a NAR if it exists in the global cache.
#
# When disabled, an uploader who knows the hash of a NAR that is already
# stored can link it into a cache without sending its content.
#require-proof-of-possession = true

# JWT signing token
#
# Set this to the Base64 encoding of some random data.
# It can also be set through the `KELVOR_SERVER_TOKEN_HS256_SECRET_BASE64`
# environment variable.
token-hs256-secret-base64 = "%token_hs256_secret_base64%"

# Database connection
[database]
# Connection URL
#
# For production use it's recommended to use PostgreSQL.
url = "%database_url%"

# Whether to enable sending on periodic heartbeat queries
#
# When enabled, a heartbeat query is sent to the database every minute.
#heartbeat = false

# File storage configuration
[storage]
# Storage type
#
# Can be "local" or "s3".
type = "local"

## Local storage
# The directory to store all files under
path = "%storage_path%"

## S3 storage (set type to "s3" and uncomment the lines below)
# The AWS region
#region = "us-east-1"

# The name of the bucket
#bucket = "some-bucket"

# Custom S3 endpoint
#
# Set this when you use an S3-compatible object store.
#endpoint = "https://s3.example.com"

# Credentials
#
# When unset, the credentials are read from the `AWS_ACCESS_KEY_ID` and
# `AWS_SECRET_ACCESS_KEY` environment variables.
#[storage.credentials]
#  access_key_id = ""
#  secret_access_key = ""

# Data chunking
#
# Warning: changing any of the values here makes existing chunks hard to
# reuse for newly uploaded NARs, since the cut points move. Deduplication
# suffers until the stored chunks have turned over.
[chunking]
# The minimum NAR size to trigger chunking
#
# 0 disables chunking for newly uploaded NARs; 1 chunks every NAR.
nar-size-threshold = 65536 # chunk files that are 64 KiB or larger

# The preferred minimum size of a chunk, in bytes
min-size = 16384            # 16 KiB

# The preferred average size of a chunk, in bytes
avg-size = 65536            # 64 KiB

# The preferred maximum size of a chunk, in bytes
max-size = 262144           # 256 KiB

# Compression
[compression]
# Compression type
#
# Can be "none", "brotli", "zstd", or "xz".
type = "zstd"

# Compression level
#level = 8

# Garbage collection
[garbage-collection]
# The frequency to run garbage collection at
#
# By default it's 12 hours. Natural language such as "1 day" is accepted.
#
# Zero disables automatic garbage collection, which can still be run with
# `kelvord --mode garbage-collector-once`.
interval = "12 hours"

# Default retention period
#
# Zero (the default) disables time-based garbage collection for caches
# that do not enable it for themselves.
#default-retention-period = "6 months"
)";

// The port has to match the `listen` address in the template, since the printed login command
// points here.
constexpr std::string_view kLoginUrl = "http://localhost:8080";
constexpr std::string_view kDocumentationUrl = "https://docs.kelvor.dev";

// Code 2, for example, gives "No such file or directory (os error 2)" with glibc. The code is a
// parameter so that callers can save errno before a later call changes it.
std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

// `value` escaped as the content of a TOML basic string.
std::string toml_basic_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // The unsigned type matters: as signed char, the bytes of a multi-byte UTF-8 character would be
  // negative, pass the `c < 0x20` test below and be written as escapes. As it is, they are copied
  // unchanged.
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Replaces each occurrence of `from` in place, scanning left to right. `from` must not be empty:
// an empty pattern matches at any position, and the loop would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continue behind the inserted text, so a value that itself contains the pattern is not
    // expanded again.
    pos += to.size();
  }
}

// Returns the path's bytes as text, or an error naming `what` when they are not UTF-8. A POSIX
// path can hold almost any bytes but a TOML file must be UTF-8, so this check comes before a path
// goes into the configuration.
Result<std::string, GeneralError> path_text(const std::filesystem::path& path,
                                            std::string_view what) {
  const std::string& native = path.native();
  if (utf8::first_error(native)) {
    return fail(GeneralError{
        fmt::format("The {} path {} is not valid UTF-8", what, debug_quote(native)), {}});
  }
  return native;
}

// Creates the database file when missing (owner-only); an existing file is left as it is.
Result<void, GeneralError> touch_owner_only(const std::filesystem::path& path) {
  // Without O_TRUNC or O_EXCL an existing database opens with its content intact, and the mode
  // applies only when this call creates the file. O_CREAT makes no directories, so the parent must
  // exist by now.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(GeneralError{os_error_text(errno), {}});
  ::close(fd);
  return {};
}

Result<void, GeneralError> create_dir_all(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(GeneralError{os_error_text(ec.value()), {}});
  // A directory that was already there is no error for the call above. This check makes sure that
  // the path really is a directory and reports anything else as EEXIST.
  if (!std::filesystem::is_directory(path, ec)) {
    return fail(GeneralError{os_error_text(EEXIST), {}});
  }
  return {};
}

// Writes `text` to `path` through a fresh owner-only temporary file renamed over it, so the
// result is owner-only even when a file appeared at `path` meanwhile.
Result<void, GeneralError> write_owner_only(const std::filesystem::path& path,
                                            std::string_view text) {
  std::filesystem::path temporary = path;
  // The suffix is appended to the file name, giving for example server.toml.tmp-4242, so the
  // temporary file stays in the target's directory. rename() works only within one file system,
  // where it replaces the target in a single step.
  temporary += fmt::format(".tmp-{}", ::getpid());
  ::unlink(temporary.c_str());
  // O_EXCL insists on creating the file here, which is why a leftover of the same name is unlinked
  // first. It also refuses a symbolic link at that name.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(GeneralError{os_error_text(errno), {}});
  // For failures while the descriptor is open. errno is passed as an argument, so it is read
  // before close() and unlink() can change it.
  auto fail_with = [&](int code) -> Result<void, GeneralError> {
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail(GeneralError{os_error_text(code), {}});
  };
  // The umask can take bits away from the mode given to open(), so the exact mode is set on the
  // descriptor.
  if (::fchmod(fd, 0600) != 0) return fail_with(errno);
  std::size_t written = 0;
  // write() may take fewer bytes than asked: if 1000 of 5000 are accepted, the next call starts at
  // offset 1000 with 4000 left. A call interrupted by a signal before it wrote anything is
  // repeated.
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0) return fail_with(errno);
  // fail_with() is not used from here on: it would close the descriptor a second time, when its
  // number may already belong to another file.
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(temporary.c_str());
    return fail(GeneralError{os_error_text(code), {}});
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(temporary.c_str());
    return fail(GeneralError{os_error_text(code), {}});
  }
  return {};
}

}  // namespace

std::chrono::sys_seconds add_24_months(std::chrono::sys_seconds now) {
  using namespace std::chrono;
  sys_days today = floor<days>(now);
  // Split off before the month arithmetic, which works on dates alone: 2024-02-29 13:14:15 leaves
  // 47655 seconds to add back at the end.
  seconds time_of_day = now - today;
  year_month_day date{today};
  year_month_day target = date + months{24};
  // Adding 24 months keeps the month and raises the year by two, so the day can be missing only
  // when the start is 29 February: 2026-02-29 is not a valid date and becomes 2026-02-28.
  if (!target.ok()) target = year_month_day_last{target.year(), month_day_last{target.month()}};
  return sys_days{target} + time_of_day;
}

namespace {

// The system clock may tick finer than a second, so the time is rounded down to the whole seconds
// that add_24_months() takes.
std::chrono::sys_seconds root_token_expiry() {
  return add_24_months(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// Puts the whole text together first and hands it to stderr in one call. The tests cut the token
// out of the login line by its position, so a change to the layout has to be made there too.
void print_welcome(const std::filesystem::path& config_path, std::string_view token) {
  std::string text;
  text += "\n";
  text += "-----------------\n";
  text += "Welcome to Kelvor!\n";
  text += "\n";
  text += "A simple setup using SQLite and local storage has been configured for you in:\n";
  text += "\n";
  text += "    " + config_path.native() + "\n";
  text += "\n";
  text += "Run the following command to log into this server:\n";
  text += "\n";
  text += fmt::format("    kelvor login local {} {}\n", kLoginUrl, token);
  text += "\n";
  text += "Documentations and guides:\n";
  text += "\n";
  text += fmt::format("    {}\n", kDocumentationUrl);
  text += "\n";
  text += "Enjoy!\n";
  text += "-----------------\n";
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The root token: subject "root", every permission on every cache, 24 months valid.
Result<std::string, GeneralError> mint_root_token(std::string_view secret_base64) {
  token::Token token("root", root_token_expiry());
  auto pattern = CacheNamePattern::create("*");
  if (!pattern) return fail(GeneralError{pattern.error().to_string(), {}});
  // The reference leads into the token, so the flags set through it are part of what encode()
  // signs below.
  token::CachePermission& permission = token.get_or_insert_permission_mut(std::move(*pattern));
  permission.pull = true;
  permission.push = true;
  permission.delete_ = true;
  permission.create_cache = true;
  permission.configure_cache = true;
  permission.configure_cache_retention = true;
  permission.destroy_cache = true;
  // The same Base64 text stands in the configuration file, so a server that loads the file gets
  // the same key and can verify this token.
  auto key = token::decode_token_hs256_secret_base64(secret_base64);
  if (!key) return fail(GeneralError{key.error().to_string(), {}});
  auto encoded = token.encode(*key);
  if (!encoded) return fail(GeneralError{encoded.error().to_string(), {}});
  return std::move(encoded).value();
}

}  // namespace

// Callers pass raw values, since the escaping happens here; a value escaped beforehand would end
// up with its backslashes doubled.
std::string render_config_template(std::string_view database_url, std::string_view storage_path,
                                   std::string_view token_hs256_secret_base64) {
  std::string text(kConfigTemplate);
  replace_all(text, "%database_url%", toml_basic_escape(database_url));
  replace_all(text, "%storage_path%", toml_basic_escape(storage_path));
  replace_all(text, "%token_hs256_secret_base64%", toml_basic_escape(token_hs256_secret_base64));
  return text;
}

std::string generate_token_secret() {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string secret;
  secret.reserve(128);
  std::uint32_t words[64];
  // Starts as if the buffer were used up, so the first pass fills it. One fill gives 64 draws, so
  // a secret of 128 characters takes at least two.
  std::size_t next = 64;
  while (secret.size() < 128) {
    if (next == 64) {
      // The process's CSPRNG; a failure here leaves no safe way to make a secret.
      if (RAND_bytes(reinterpret_cast<unsigned char*>(words), sizeof(words)) != 1) {
        std::fputs("failed to read the random generator\n", stderr);
        // Ends the process on the spot, without destructors or exit handlers, so no secret is ever
        // built from a buffer that was not filled.
        std::_Exit(101);
      }
      next = 0;
    }
    // The top six bits give 0 to 63. The alphabet has 62 characters, so 62 and 63 are dropped;
    // wrapping them round would make two characters more likely than the rest. On average about
    // 132 draws yield the 128 characters.
    std::uint32_t index = words[next++] >> 26;
    if (index < 62) secret += kAlphabet[index];
  }
  return base64_encode(secret);
}

namespace {

// What the first run writes, worked out before anything is created.
struct Plan {
  std::filesystem::path config_path;
  std::filesystem::path database_path;
  std::filesystem::path storage_path;
  std::string config_text;
  // The Base64 text, kept beside config_text because the root token is signed with it once the
  // file is written.
  std::string secret;
};

// Steps 3 to 8: the data directory, the paths and the configuration text.
Result<Plan, GeneralError> make_plan(std::filesystem::path config_path) {
  KELVOR_ASSIGN_OR_RETURN(std::filesystem::path data_path, config::get_xdg_data_path());
  Plan plan;
  plan.config_path = std::move(config_path);
  std::error_code ec;
  plan.database_path = std::filesystem::absolute(data_path / "server.db", ec);
  if (ec) return fail(GeneralError{os_error_text(ec.value()), {}});
  plan.storage_path = data_path / "storage";
  KELVOR_ASSIGN_OR_RETURN(std::string database_text, path_text(plan.database_path, "database"));
  KELVOR_ASSIGN_OR_RETURN(std::string storage_text, path_text(plan.storage_path, "storage"));
  // Just the check counts here: this path does not go into the configuration, but the welcome text
  // prints it.
  KELVOR_TRY(path_text(plan.config_path, "configuration"));
  plan.secret = generate_token_secret();
  plan.config_text = render_config_template("sqlite://" + database_text, storage_text, plan.secret);
  return plan;
}

// This function and the two after it are the bodies of the blocking tasks. Each holds a shared
// pointer, so the plan stays alive for as long as a task uses it.
Result<void, GeneralError> touch_database(std::shared_ptr<const Plan> plan) {
  return touch_owner_only(plan->database_path);
}
Result<void, GeneralError> create_storage(std::shared_ptr<const Plan> plan) {
  return create_dir_all(plan->storage_path);
}
Result<void, GeneralError> write_config(std::shared_ptr<const Plan> plan) {
  return write_owner_only(plan->config_path, plan->config_text);
}

// Whether something exists at `path` (following links); unreadable metadata counts as missing.
bool something_exists(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

boost::asio::awaitable<Result<void, GeneralError>> run_oobe() {
  auto config_path = config::get_xdg_config_path();
  if (!config_path) co_return fail(std::move(config_path).error());
  if (something_exists(*config_path)) co_return Result<void, GeneralError>{};

  auto made = make_plan(*config_path);
  if (!made) co_return fail(std::move(made).error());
  std::shared_ptr<const Plan> plan = std::make_shared<const Plan>(std::move(made).value());

  // The file operations run on the blocking pool, one after the other.
  auto touch = [plan] { return touch_database(plan); };
  auto touched = co_await spawn_blocking(touch);
  if (!touched) co_return fail(std::move(touched).error());
  auto create = [plan] { return create_storage(plan); };
  auto created = co_await spawn_blocking(create);
  if (!created) co_return fail(std::move(created).error());
  auto write = [plan] { return write_config(plan); };
  auto written = co_await spawn_blocking(write);
  if (!written) co_return fail(std::move(written).error());

  // Minted after the file is written, so a token is shown only for a secret that the configuration
  // already holds.
  auto token = mint_root_token(plan->secret);
  if (!token) co_return fail(std::move(token).error());
  print_welcome(plan->config_path, *token);
  co_return Result<void, GeneralError>{};
}

}  // namespace kelvor::server::oobe
