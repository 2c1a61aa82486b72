/*
 * Turns each object operation into one signed HTTP request and reads the answer back as named
 * fields. The coroutine operations all go through call(), where prepare() works out the address,
 * hashes the body and signs, before the request is sent; a status outside 2xx becomes an error
 * text. presign_get_object takes the same address rules but only computes a URL. Nothing is
 * remembered between the steps of a multipart upload, so the caller carries the upload id and the
 * part list from create through upload_part to complete or abort.
 */
#include "storage/s3/client.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "kelvor/core/runtime.h"
#include "storage/debug_format.h"
#include "storage/s3/xml.h"

namespace kelvor::server::storage::s3 {

// Concurrent calls read `config` without a lock, so it must not change after construction. The
// type is public in the header because the file-local helpers below take a pointer to it.
struct S3Client::State {
  S3ClientConfig config;
  HttpClient http;
  // `http` is built from the member `config`, as `c` has been moved from by then; `config` must
  // therefore stay declared before `http`.
  explicit State(S3ClientConfig c) : config(std::move(c)), http(config.http) {}
};

namespace {

// Bodies above this size are hashed on the blocking pool.
constexpr std::size_t kHashInlineLimit = 64 * 1024;

using Query = std::vector<std::pair<std::string, std::string>>;

// Where one object's requests go.
struct Address {
  // What to connect to: for an IPv6 endpoint the host here has no brackets, while `host_header`
  // keeps them.
  HttpOrigin origin;
  std::string scheme;
  std::string host_header;  // with ":port" when not the scheme's default
  std::string path;         // encoded
};

std::string host_header_of(const std::string& host, bool tls, std::uint16_t port) {
  bool default_port = (tls && port == 443) || (!tls && port == 80);
  return default_port ? host : fmt::format("{}:{}", host, port);
}

// A bucket usable as a host-name label (and safe under the TLS wildcard certificate).
bool virtual_host_compatible(std::string_view bucket) {
  // A DNS label holds at most 63 characters and neither starts nor ends with a hyphen. Dots are
  // refused below as well: "my.bucket" would add two labels, and a wildcard certificate covers
  // one.
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (bucket.front() == '-' || bucket.back() == '-') return false;
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Works out connection target, Host header and path together, so that they fit each other. A
// configured endpoint wins over the regional one; an endpoint that does not parse, is not http or
// https or has no host is an error that quotes it.
Result<Address, std::string> address_of(const S3ClientConfig& config, const std::string& bucket,
                                        const std::string& key) {
  // `true` keeps the slashes of the key as path separators: "a b/c.chunk" becomes "a%20b/c.chunk".
  std::string encoded_key = uri_encode(key, true);
  Address out;
  if (config.endpoint) {
    auto parsed = boost::urls::parse_uri(*config.endpoint);
    if (!parsed) {
      return fail(fmt::format("invalid endpoint URL {}: {}", debug_quote(*config.endpoint),
                              parsed.error().message()));
    }
    std::string scheme(parsed->scheme());
    if (scheme != "http" && scheme != "https") {
      return fail(fmt::format("invalid endpoint URL {}: the scheme must be http or https",
                              debug_quote(*config.endpoint)));
    }
    out.scheme = scheme;
    out.origin.tls = scheme == "https";
    std::string host = std::string(parsed->encoded_host());
    std::string connect_host = host;
    // `host` still has the brackets that a URL and the Host header need, as in "[::1]"; the
    // connection needs the bare address "::1".
    if (parsed->host_type() == boost::urls::host_type::ipv6) {
      connect_host = parsed->host_ipv6_address().to_string();
    }
    if (connect_host.empty()) {
      return fail(fmt::format("invalid endpoint URL {}: no host", debug_quote(*config.endpoint)));
    }
    out.origin.host = connect_host;
    out.origin.port = parsed->has_port() ? parsed->port_number() : (out.origin.tls ? 443 : 80);
    out.host_header = host_header_of(host, out.origin.tls, out.origin.port);
    // Already encoded, so it is used as it stands. With its trailing slashes gone, "/prefix/"
    // gives "/prefix/b/k" and "/" gives "/b/k", with no double slash at the join.
    std::string base(parsed->encoded_path());
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (config.force_path_style) {
      out.path = base + "/" + uri_encode(bucket, false) + "/" + encoded_key;
    } else {
      out.origin.host = bucket + "." + connect_host;
      out.host_header = host_header_of(bucket + "." + host, out.origin.tls, out.origin.port);
      out.path = base + "/" + encoded_key;
    }
    return out;
  }
  // `rfind` at position 0 is a prefix test. China regions live under their own domain:
  // "cn-north-1" gives "s3.cn-north-1.amazonaws.com.cn".
  std::string suffix = config.region.rfind("cn-", 0) == 0 ? "amazonaws.com.cn" : "amazonaws.com";
  std::string service_host = fmt::format("s3.{}.{}", config.region, suffix);
  out.scheme = "https";
  out.origin.tls = true;
  out.origin.port = 443;
  // A bucket that cannot be a host label goes into the path even when path style was not asked
  // for: "Upper" gives "/Upper/k" on the service host.
  if (!config.force_path_style && virtual_host_compatible(bucket)) {
    out.origin.host = bucket + "." + service_host;
    out.path = "/" + encoded_key;
  } else {
    out.origin.host = service_host;
    out.path = "/" + uri_encode(bucket, false) + "/" + encoded_key;
  }
  out.host_header = out.origin.host;
  return out;
}

// Appends the query in canonical form, the form SigV4 signs, so that the query sent is the one the
// signature covers.
std::string target_of(const std::string& path, const Query& query) {
  std::string q = canonical_query(query);
  return q.empty() ? path : path + "?" + q;
}

// "Op failed: Code: Message (HTTP status 404)" from an error answer.
std::string service_error(std::string_view operation, const HttpResponse& response) {
  std::optional<std::string> code = xml_element_text(response.body, "Code");
  std::optional<std::string> message = xml_element_text(response.body, "Message");
  if (code) {
    return fmt::format("{} failed: {}: {} (HTTP status {})", operation, *code,
                       message.value_or("no message"), response.status);
  }
  return fmt::format("{} failed: HTTP status {} {}", operation, response.status, response.reason);
}

std::optional<std::string> header_or_none(const HttpResponse& response, std::string_view name) {
  return response.header(name);
}

struct Prepared {
  HttpOrigin origin;
  HttpRequest request;
};

// Builds and signs one request.
asio::awaitable<Result<Prepared, std::string>> prepare(std::shared_ptr<S3Client::State> state,
                                                       std::string operation, std::string method,
                                                       std::string bucket, std::string key,
                                                       Query query, Bytes body) {
  // The reference stays valid across the wait below because the coroutine holds `state` by value.
  const S3ClientConfig& config = state->config;
  Result<Address, std::string> address = address_of(config, bucket, key);
  if (!address) co_return fail(fmt::format("{} failed: {}", operation, address.error()));
  if (!config.credentials) {
    co_return fail(
        fmt::format("{} failed: no credentials: set [storage.credentials], AWS_ACCESS_KEY_ID and "
                    "AWS_SECRET_ACCESS_KEY, or a shared credentials profile",
                    operation));
  }
  std::string payload_hash;
  if (body.size() > kHashInlineLimit) {
    // The job captures `body` by copy, since `body` itself is still needed for the request. A body
    // of exactly 64 KiB is not above the limit and is hashed inline.
    auto hash_job = [body] { return sha256_hex(body.span()); };
    payload_hash = co_await spawn_blocking(std::move(hash_job));
  } else {
    payload_hash = sha256_hex(body.span());
  }
  // These values must be the ones placed in the request below: S3 recomputes the signature from
  // what arrives and refuses a mismatch. It also rejects requests whose time is too far from its
  // own clock.
  SigningInput input{method, address->host_header, address->path, query, payload_hash};
  SignedHeaders signed_headers =
      sign_request(input, *config.credentials, config.region, std::chrono::system_clock::now());
  Prepared out;
  out.origin = address->origin;
  out.request.method = method;
  out.request.target = target_of(address->path, query);
  out.request.headers = {
      {"Host", address->host_header},
      {"x-amz-date", signed_headers.x_amz_date},
      {"x-amz-content-sha256", signed_headers.x_amz_content_sha256},
      {"Authorization", signed_headers.authorization},
  };
  // Temporary credentials come with a session token, and S3 does not accept their signature
  // without it.
  if (signed_headers.x_amz_security_token) {
    out.request.headers.emplace_back("x-amz-security-token", *signed_headers.x_amz_security_token);
  }
  out.request.body = std::move(body);
  co_return std::move(out);
}

// Sends one request and returns the answer when its status is 2xx.
asio::awaitable<Result<HttpResponse, std::string>> call(std::shared_ptr<S3Client::State> state,
                                                        std::string operation, std::string method,
                                                        std::string bucket, std::string key,
                                                        Query query, Bytes body, bool stream_body) {
  Result<Prepared, std::string> prepared =
      co_await prepare(state, operation, std::move(method), std::move(bucket), std::move(key),
                       std::move(query), std::move(body));
  // Texts from prepare() already name the operation; transport errors below do not, so only those
  // get the prefix.
  if (!prepared) co_return fail(std::move(prepared).error());
  HttpOrigin origin = prepared->origin;
  HttpRequest request = std::move(prepared->request);
  Result<HttpResponse, std::string> response =
      co_await state->http.send(std::move(origin), std::move(request), stream_body);
  if (!response) co_return fail(fmt::format("{} failed: {}", operation, response.error()));
  // Integer division groups the statuses: 204 / 100 is 2 and passes, while 304 gives 3 and fails
  // like 404 or 500.
  if (response->status / 100 != 2) co_return fail(service_error(operation, *response));
  co_return std::move(response).value();
}

// Fields keep the order of the list, which is also the order debug() prints. An absent header
// still gets a field, holding None, and the request id comes last.
S3Output output(std::string type_name, const HttpResponse& response,
                std::initializer_list<std::pair<const char*, const char*>> header_fields) {
  S3Output out{std::move(type_name), {}};
  for (const auto& [field, header] : header_fields) {
    out.fields.emplace_back(field, header_or_none(response, header));
  }
  out.fields.emplace_back("request_id", header_or_none(response, "x-amz-request-id"));
  return out;
}

}  // namespace

std::string S3ClientConfig::debug() const {
  return fmt::format(
      "S3ClientConfig {{ region: {}, endpoint: {}, force_path_style: {}, credentials: {} }}",
      debug_quote(region), debug_optional(endpoint), force_path_style,
      credentials ? "Some(" + credentials->debug() + ")" : std::string("None"));
}

// An unknown name and a field holding None look alike to the caller. `kNone` is static because a
// reference is returned; other results point into `fields` and last only while it is unchanged.
// With duplicate names the first wins.
const std::optional<std::string>& S3Output::get(std::string_view name) const {
  static const std::optional<std::string> kNone;
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return kNone;
}

std::string S3Output::debug() const {
  std::string out = type_name + " {\n";
  for (const auto& [key, value] : fields) {
    out += fmt::format("    {}: {},\n", key, debug_optional(value));
  }
  out += "}";
  return out;
}

S3Client::S3Client(S3ClientConfig config) : state_(std::make_shared<State>(std::move(config))) {}

const std::string& S3Client::region() const { return state_->config.region; }
const S3ClientConfig& S3Client::config() const { return state_->config; }

std::string S3Client::debug() const {
  return fmt::format("S3Client {{ config: {} }}", state_->config.debug());
}

asio::awaitable<S3Result> S3Client::put_object(std::string bucket, std::string key,
                                               Bytes body) const {
  // After this copy the coroutine no longer uses `this`, so the client handle may go away while
  // the request is in flight. The other operations do the same.
  std::shared_ptr<State> state = state_;
  Result<HttpResponse, std::string> response =
      co_await call(state, "PutObject", "PUT", std::move(bucket), std::move(key), Query{},
                    std::move(body), false);
  if (!response) co_return fail(std::move(response).error());
  co_return output("PutObjectOutput", *response,
                   {{"e_tag", "etag"},
                    {"version_id", "x-amz-version-id"},
                    {"server_side_encryption", "x-amz-server-side-encryption"}});
}

asio::awaitable<S3Result> S3Client::create_multipart_upload(std::string bucket,
                                                            std::string key) const {
  std::shared_ptr<State> state = state_;
  Query query{{"uploads", ""}};
  Result<HttpResponse, std::string> response =
      co_await call(state, "CreateMultipartUpload", "POST", std::move(bucket), std::move(key),
                    std::move(query), Bytes(), false);
  if (!response) co_return fail(std::move(response).error());
  S3Output out{"CreateMultipartUploadOutput", {}};
  // Success does not promise an upload id: an answer without that element leaves None, so the
  // caller must check before it calls upload_part.
  out.fields.emplace_back("bucket", xml_element_text(response->body, "Bucket"));
  out.fields.emplace_back("key", xml_element_text(response->body, "Key"));
  out.fields.emplace_back("upload_id", xml_element_text(response->body, "UploadId"));
  out.fields.emplace_back("request_id", response->header("x-amz-request-id"));
  co_return out;
}

asio::awaitable<S3Result> S3Client::upload_part(std::string bucket, std::string key,
                                                std::string upload_id, std::int32_t part_number,
                                                Bytes body) const {
  std::shared_ptr<State> state = state_;
  Query query{{"partNumber", std::to_string(part_number)}, {"uploadId", std::move(upload_id)}};
  Result<HttpResponse, std::string> response =
      co_await call(state, "UploadPart", "PUT", std::move(bucket), std::move(key), std::move(query),
                    std::move(body), false);
  if (!response) co_return fail(std::move(response).error());
  // The caller needs these values again: they fill the CompletedPart that names this part in
  // complete_multipart_upload.
  co_return output("UploadPartOutput", *response,
                   {{"e_tag", "etag"},
                    {"checksum_crc32", "x-amz-checksum-crc32"},
                    {"checksum_crc32_c", "x-amz-checksum-crc32c"},
                    {"checksum_sha1", "x-amz-checksum-sha1"},
                    {"checksum_sha256", "x-amz-checksum-sha256"}});
}

asio::awaitable<S3Result> S3Client::complete_multipart_upload(
    std::string bucket, std::string key, std::string upload_id,
    std::vector<CompletedPart> parts) const {
  std::shared_ptr<State> state = state_;
  std::string xml = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // An absent value writes no element at all, rather than an empty one. ETags carry their own
  // quotes, which xml_escape turns into entities.
  auto element = [&xml](const char* name, const std::optional<std::string>& value) {
    if (value) xml += fmt::format("<{0}>{1}</{0}>", name, xml_escape(*value));
  };
  // Parts are written in the order given; S3 expects ascending part numbers, so a caller that
  // uploads in parallel must put them in order first.
  for (const CompletedPart& part : parts) {
    xml += "<Part>";
    element("ChecksumCRC32", part.checksum_crc32);
    element("ChecksumCRC32C", part.checksum_crc32c);
    element("ChecksumSHA1", part.checksum_sha1);
    element("ChecksumSHA256", part.checksum_sha256);
    element("ETag", part.e_tag);
    xml += fmt::format("<PartNumber>{}</PartNumber></Part>", part.part_number);
  }
  xml += "</CompleteMultipartUpload>";
  Query query{{"uploadId", std::move(upload_id)}};
  Result<HttpResponse, std::string> response =
      co_await call(state, "CompleteMultipartUpload", "POST", std::move(bucket), std::move(key),
                    std::move(query), Bytes::copy_from(std::string_view(xml)), false);
  if (!response) co_return fail(std::move(response).error());
  // The service may report a failure after it has already answered 200.
  if (xml_root_name(response->body) == std::optional<std::string>("Error")) {
    co_return fail(service_error("CompleteMultipartUpload", *response));
  }
  S3Output out{"CompleteMultipartUploadOutput", {}};
  out.fields.emplace_back("location", xml_element_text(response->body, "Location"));
  out.fields.emplace_back("bucket", xml_element_text(response->body, "Bucket"));
  out.fields.emplace_back("key", xml_element_text(response->body, "Key"));
  out.fields.emplace_back("e_tag", xml_element_text(response->body, "ETag"));
  out.fields.emplace_back("version_id", response->header("x-amz-version-id"));
  out.fields.emplace_back("request_id", response->header("x-amz-request-id"));
  co_return out;
}

asio::awaitable<S3Result> S3Client::abort_multipart_upload(std::string bucket, std::string key,
                                                           std::string upload_id) const {
  std::shared_ptr<State> state = state_;
  Query query{{"uploadId", std::move(upload_id)}};
  Result<HttpResponse, std::string> response =
      co_await call(state, "AbortMultipartUpload", "DELETE", std::move(bucket), std::move(key),
                    std::move(query), Bytes(), false);
  if (!response) co_return fail(std::move(response).error());
  co_return output("AbortMultipartUploadOutput", *response, {});
}

asio::awaitable<S3Result> S3Client::delete_object(std::string bucket, std::string key) const {
  std::shared_ptr<State> state = state_;
  Result<HttpResponse, std::string> response = co_await call(
      state, "DeleteObject", "DELETE", std::move(bucket), std::move(key), Query{}, Bytes(), false);
  if (!response) co_return fail(std::move(response).error());
  // S3 also answers 2xx for a key that does not exist, so success does not prove that there was an
  // object to delete.
  co_return output("DeleteObjectOutput", *response,
                   {{"delete_marker", "x-amz-delete-marker"}, {"version_id", "x-amz-version-id"}});
}

asio::awaitable<Result<ByteStreamPtr, std::string>> S3Client::get_object(std::string bucket,
                                                                         std::string key) const {
  std::shared_ptr<State> state = state_;
  Result<HttpResponse, std::string> response = co_await call(
      state, "GetObject", "GET", std::move(bucket), std::move(key), Query{}, Bytes(), true);
  if (!response) co_return fail(std::move(response).error());
  // With this check, a successful result hands out a stream that is not null.
  if (!response->stream) co_return fail(std::string("GetObject failed: the answer has no body"));
  co_return std::move(response->stream);
}

// Signs locally, so a URL is returned even for an object that does not exist; the failure shows
// only when it is fetched.
Result<std::string, std::string> S3Client::presign_get_object(const std::string& bucket,
                                                              const std::string& key,
                                                              std::chrono::seconds expires) const {
  const S3ClientConfig& config = state_->config;
  Result<Address, std::string> address = address_of(config, bucket, key);
  if (!address) return fail(fmt::format("presigning GetObject failed: {}", address.error()));
  if (!config.credentials) {
    return fail(std::string("presigning GetObject failed: no credentials"));
  }
  SigningInput input{"GET", address->host_header, address->path, {}, ""};
  return presign_get_url(address->scheme, input, *config.credentials, config.region,
                         std::chrono::system_clock::now(), expires);
}

}  // namespace kelvor::server::storage::s3
