#include "storage/s3/signing.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace kelvor::server::storage::s3 {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr std::string_view kService = "s3";

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHexLower[b >> 4]);
    out.push_back(kHexLower[b & 0xf]);
  }
  return out;
}

using Mac = std::array<std::uint8_t, 32>;

Mac hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  Mac out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &length);
  return out;
}

// The derived signing key. The caller wipes it after use.
Mac signing_key(std::string_view secret, std::string_view date, std::string_view region) {
  std::string seed = "AWS4";
  seed.append(secret);
  Mac key =
      hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()), date);
  OPENSSL_cleanse(seed.data(), seed.size());
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, kService);
  key = hmac_sha256(key, "aws4_request");
  return key;
}

std::string scope_of(std::string_view date, std::string_view region) {
  return fmt::format("{}/{}/{}/aws4_request", date, region, kService);
}

std::string signature_of(const std::string& canonical_request, const Credentials& credentials,
                         std::string_view date_time, std::string_view region) {
  std::string_view date = date_time.substr(0, 8);
  std::string string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", date_time,
                                           scope_of(date, region), sha256_hex(canonical_request));
  Mac key = signing_key(credentials.secret_access_key, date, region);
  Mac signature = hmac_sha256(key, string_to_sign);
  OPENSSL_cleanse(key.data(), key.size());
  return to_hex(signature);
}

}  // namespace

std::string Credentials::debug() const {
  return fmt::format(
      "Credentials {{ provider_name: \"{}\", access_key_id: \"{}\", secret_access_key: \"** "
      "redacted **\", session_token: {} }}",
      provider_name, access_key_id, session_token ? "Some(\"** redacted **\")" : "None");
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[byte >> 4]);
      out.push_back(kHexUpper[byte & 0xf]);
    }
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return to_hex(digest);
}

std::string sha256_hex(std::string_view data) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string amz_date(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) {
    encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
  }
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

SignedHeaders sign_request(const SigningInput& input, const Credentials& credentials,
                           std::string_view region, std::chrono::system_clock::time_point now) {
  SignedHeaders out;
  out.x_amz_date = amz_date(now);
  out.x_amz_content_sha256 = input.payload_sha256;
  out.x_amz_security_token = credentials.session_token;

  std::string canonical_headers = fmt::format("host:{}\nx-amz-content-sha256:{}\nx-amz-date:{}\n",
                                              input.host, input.payload_sha256, out.x_amz_date);
  std::string signed_headers = "host;x-amz-content-sha256;x-amz-date";
  if (credentials.session_token) {
    canonical_headers += fmt::format("x-amz-security-token:{}\n", *credentials.session_token);
    signed_headers += ";x-amz-security-token";
  }
  std::string canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", input.method, input.path, canonical_query(input.query),
                  canonical_headers, signed_headers, input.payload_sha256);
  std::string signature = signature_of(canonical_request, credentials, out.x_amz_date, region);
  out.authorization = fmt::format(
      "AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
      credentials.access_key_id, scope_of(std::string_view(out.x_amz_date).substr(0, 8), region),
      signed_headers, signature);
  return out;
}

std::string presign_get_url(std::string_view scheme, const SigningInput& input,
                            const Credentials& credentials, std::string_view region,
                            std::chrono::system_clock::time_point now,
                            std::chrono::seconds expires) {
  std::string date_time = amz_date(now);
  std::vector<std::pair<std::string, std::string>> auth = {
      {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
      {"X-Amz-Credential", credentials.access_key_id + "/" +
                               scope_of(std::string_view(date_time).substr(0, 8), region)},
      {"X-Amz-Date", date_time},
      {"X-Amz-Expires", std::to_string(expires.count())},
      {"X-Amz-SignedHeaders", "host"},
  };
  if (credentials.session_token)
    auth.emplace_back("X-Amz-Security-Token", *credentials.session_token);

  std::vector<std::pair<std::string, std::string>> all = input.query;
  all.insert(all.end(), auth.begin(), auth.end());
  std::string canonical_request = fmt::format("GET\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD",
                                              input.path, canonical_query(all), input.host);
  std::string signature = signature_of(canonical_request, credentials, date_time, region);

  std::string query;
  for (const auto& [name, value] : all) {
    if (!query.empty()) query.push_back('&');
    query += uri_encode(name, false);
    query.push_back('=');
    query += uri_encode(value, false);
  }
  return fmt::format("{}://{}{}?{}&X-Amz-Signature={}", scheme, input.host, input.path, query,
                     signature);
}

}  // namespace kelvor::server::storage::s3
