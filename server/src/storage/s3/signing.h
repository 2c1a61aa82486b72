// AWS Signature Version 4 for S3: header signing of requests and presigning of GET URLs.
// Pure functions of their inputs and the given clock reading. Thread-safety: stateless.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvor::server::storage::s3 {

// Credentials used to sign. The secret never appears in debug() or any other text made here.
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  // Where they came from: "s3" (configured), "Environment", "ProfileFile".
  std::string provider_name;

  // Credentials { provider_name: "..", access_key_id: "..", secret_access_key: "** redacted **" }
  std::string debug() const;
};

// Percent-encodes every byte but A-Z a-z 0-9 - _ . ~ (and "/" when `keep_slash`), with
// upper-case hexadecimal digits.
std::string uri_encode(std::string_view text, bool keep_slash);

// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

// "20130524T000000Z"
std::string amz_date(std::chrono::system_clock::time_point time);

// What the signature covers of one request.
struct SigningInput {
  std::string method;  // "GET", "PUT", ...
  std::string host;    // the Host header: the host name, with ":port" when not the default
  std::string path;    // the encoded path as sent, e.g. "/bucket/a%20b"
  std::vector<std::pair<std::string, std::string>> query;  // decoded names and values
  std::string payload_sha256;                              // hex digest of the body
};

// The headers that carry a header signature.
struct SignedHeaders {
  std::string x_amz_date;
  std::string x_amz_content_sha256;
  std::optional<std::string> x_amz_security_token;
  std::string authorization;
};

// Canonical query string: names and values encoded, pairs sorted, joined with "&".
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);

// Signs `input` for S3 in `region` at `now`. The signed headers are host,
// x-amz-content-sha256, x-amz-date and, with a session token, x-amz-security-token.
SignedHeaders sign_request(const SigningInput& input, const Credentials& credentials,
                           std::string_view region, std::chrono::system_clock::time_point now);

// A presigned GET URL "scheme://host/path?query" valid `expires` from `now`. The query holds
// the operation parameters of `input` first, then the signing parameters and the signature.
std::string presign_get_url(std::string_view scheme, const SigningInput& input,
                            const Credentials& credentials, std::string_view region,
                            std::chrono::system_clock::time_point now,
                            std::chrono::seconds expires);

}  // namespace kelvor::server::storage::s3
