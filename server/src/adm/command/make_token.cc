#include "adm/command/make_token.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kelvoradm::command::make_token {
namespace {

using kelvor::GeneralError;
using kelvor::Result;
using kelvor::token::Token;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The signed duration of the date-time arithmetic counts whole milliseconds in 64 bits: its
// largest value is 9,223,372,036,854,775,807 ms.
constexpr std::uint64_t kMaxSignedDurationSecs = 9'223'372'036'854'775;
constexpr std::uint32_t kMaxSignedDurationNanos = 807'000'000;

using ExpiryTime = std::chrono::system_clock::time_point;

// `time` as whole seconds since the epoch and the nanoseconds within that second.
UtcInstant split(ExpiryTime time) {
  auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = since_epoch / kNanosPerSecond;
  std::int64_t nanos = since_epoch % kNanosPerSecond;
  if (nanos < 0) {
    seconds -= 1;
    nanos += kNanosPerSecond;
  }
  return {seconds, static_cast<std::uint32_t>(nanos)};
}

// The last representable date-time: +262142-12-31T23:59:59.999999999 UTC.
constexpr UtcInstant kMaxExpiry{8'210'266'876'799, 999'999'999};

// The pattern options in the order their flags are set.
struct PatternFlag {
  std::vector<kelvor::CacheNamePattern> MakeToken::*patterns;
  bool kelvor::token::CachePermission::*flag;
};

constexpr PatternFlag kPatternFlags[] = {
    {&MakeToken::pull_patterns, &kelvor::token::CachePermission::pull},
    {&MakeToken::push_patterns, &kelvor::token::CachePermission::push},
    {&MakeToken::delete_patterns, &kelvor::token::CachePermission::delete_},
    {&MakeToken::create_cache_patterns, &kelvor::token::CachePermission::create_cache},
    {&MakeToken::configure_cache_patterns, &kelvor::token::CachePermission::configure_cache},
    {&MakeToken::configure_cache_retention_patterns,
     &kelvor::token::CachePermission::configure_cache_retention},
    {&MakeToken::destroy_cache_patterns, &kelvor::token::CachePermission::destroy_cache},
};

GeneralError error(std::string message) { return GeneralError{std::move(message), {}}; }

}  // namespace

UtcInstant UtcInstant::now() { return split(std::chrono::system_clock::now()); }

Result<Token, GeneralError> build_token(const MakeToken& command, UtcInstant now) {
  const kelvor::server::config::Duration& validity = command.validity;
  if (validity.secs > kMaxSignedDurationSecs ||
      (validity.secs == kMaxSignedDurationSecs && validity.nanos > kMaxSignedDurationNanos)) {
    return kelvor::fail(error("Source duration value is out of range for the target type"));
  }
  // Past the range check both terms are far below the 64-bit limit, so the sum cannot wrap.
  if (now.seconds > kMaxExpiry.seconds) {
    return kelvor::fail(error("Expiry timestamp overflowed"));
  }
  std::int64_t nanos = static_cast<std::int64_t>(now.nanos) + validity.nanos;
  UtcInstant expiry{
      now.seconds + static_cast<std::int64_t>(validity.secs) + nanos / kNanosPerSecond,
      static_cast<std::uint32_t>(nanos % kNanosPerSecond)};
  if (expiry.seconds > kMaxExpiry.seconds ||
      (expiry.seconds == kMaxExpiry.seconds && expiry.nanos > kMaxExpiry.nanos)) {
    return kelvor::fail(error("Expiry timestamp overflowed"));
  }

  // The claim holds whole seconds: the fraction is dropped.
  Token token = Token::create(command.sub,
                              std::chrono::sys_seconds(std::chrono::seconds(expiry.seconds)));
  for (const PatternFlag& option : kPatternFlags) {
    for (const kelvor::CacheNamePattern& pattern : command.*option.patterns) {
      token.get_or_insert_permission_mut(pattern).*option.flag = true;
    }
  }
  return token;
}

Result<std::string, GeneralError> render(const kelvor::server::config::Config& config,
                                         const MakeToken& command, UtcInstant now) {
  KELVOR_ASSIGN_OR_RETURN(Token token, build_token(command, now));
  if (command.dump_claims) {
    // The writer has no failure case: every claim is a string, an integer or an object.
    kelvor::json::Writer writer;
    kelvor::json::write(writer, token.opaque_claims());
    return writer.take();
  }
  auto encoded = token.encode(config.token_hs256_secret);
  if (!encoded) return kelvor::fail(error(encoded.error().to_string()));
  return std::move(encoded).value();
}

Result<void, GeneralError> run(const kelvor::server::config::Config& config,
                               const MakeToken& command) {
  KELVOR_ASSIGN_OR_RETURN(std::string line, render(config, command, UtcInstant::now()));
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return kelvor::fail(error(fmt::format("failed printing to stdout: {}", std::strerror(errno))));
  }
  return {};
}

}  // namespace kelvoradm::command::make_token
