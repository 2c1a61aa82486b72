// The make-token command of kelvoradm: builds an access token with a subject, an expiry and
// per-pattern permission flags, and renders it signed (a compact JWT) or as its claim set.
// Thread-safety: plain functions over values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "kelvor/core/cache_name.h"
#include "kelvor/core/general_error.h"
#include "kelvor/core/result.h"
#include "kelvor/token/token.h"

namespace kelvoradm::command::make_token {

// The options of "make-token", as parsed from the command line.
struct MakeToken {
  std::string sub;
  kelvor::server::config::Duration validity;
  bool dump_claims = false;
  std::vector<kelvor::CacheNamePattern> pull_patterns;
  std::vector<kelvor::CacheNamePattern> push_patterns;
  std::vector<kelvor::CacheNamePattern> delete_patterns;
  std::vector<kelvor::CacheNamePattern> create_cache_patterns;
  std::vector<kelvor::CacheNamePattern> configure_cache_patterns;
  std::vector<kelvor::CacheNamePattern> configure_cache_retention_patterns;
  std::vector<kelvor::CacheNamePattern> destroy_cache_patterns;
};

// A UTC instant: whole seconds since the Unix epoch and the nanoseconds within that second.
struct UtcInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  static UtcInstant now();
};

// Builds the token of `command` as minted at `now`: subject, expiry `now` + validity in whole
// seconds, and one permission entry per distinct pattern carrying the flags of every option
// that named it.
// Fails with "Source duration value is out of range for the target type" when the validity
// exceeds the signed duration of the date-time arithmetic (64-bit milliseconds), and with
// "Expiry timestamp overflowed" when the expiry lies past the last date-time a token expiry
// can hold (the system clock's range, 2262-04-11T23:47:16.854775807Z).
[[nodiscard]] kelvor::Result<kelvor::token::Token, kelvor::GeneralError> build_token(
    const MakeToken& command, UtcInstant now);

// The line that make-token prints, without its line break: the claim set as compact JSON with
// `dump_claims` (the secret is not used), else the token signed with `config`'s HS256 secret.
[[nodiscard]] kelvor::Result<std::string, kelvor::GeneralError> render(
    const kelvor::server::config::Config& config, const MakeToken& command, UtcInstant now);

// Runs the command at the current time and writes its line and a line break to standard
// output. Nothing is written on failure.
[[nodiscard]] kelvor::Result<void, kelvor::GeneralError> run(
    const kelvor::server::config::Config& config, const MakeToken& command);

}  // namespace kelvoradm::command::make_token
