#include "storage/s3/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "storage/testing.h"

namespace kelvor::server::storage::s3 {
namespace {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// A TLS server on loopback with a fresh self-signed certificate for "localhost"; it answers
// every request 204 and counts the requests it read.
class TlsServer {
 public:
  TlsServer()
      : tls_(ssl::context::tls_server),
        acceptor_(context_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    dir_ = fs::temp_directory_path() / ("kelvor-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
        (dir_ / "key.pem").string() + " -out " + cert() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    tls_.use_certificate_chain_file(cert());
    tls_.use_private_key_file((dir_ / "key.pem").string(), ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    stopping_ = true;
    boost::asio::io_context wake;
    tcp::socket poke(wake);
    boost::system::error_code ec;
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
    fs::remove_all(dir_);
  }
  std::string cert() const { return (dir_ / "cert.pem").string(); }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      ssl::stream<tcp::socket> stream(context_, tls_);
      boost::system::error_code ec;
      acceptor_.accept(stream.next_layer(), ec);
      if (ec || stopping_) return;
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(stream, buffer, request, ec);
      if (ec) continue;
      ++requests_;
      http::response<http::empty_body> response{http::status::no_content, 11};
      response.keep_alive(false);
      http::write(stream, response, ec);
      stream.shutdown(ec);
    }
  }

  boost::asio::io_context context_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  fs::path dir_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

Result<HttpResponse, std::string> get(HttpClient& client, const std::string& host,
                                      std::uint16_t port) {
  HttpRequest request{"GET", "/", {{"Host", host}}, Bytes()};
  return storage::testing::run(
      client.send(HttpOrigin{true, host, port}, std::move(request), false));
}

TEST(storage_HttpClientTest, VerifiesTheServerCertificateAndItsName) {
  TlsServer server;
  HttpClient system_store;
  auto untrusted = get(system_store, "localhost", server.port());
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(
      untrusted.error().rfind("TLS handshake with localhost failed: certificate verify failed", 0),
      0u)
      << untrusted.error();

  HttpClientOptions options;
  options.extra_ca_file_for_test = server.cert();
  HttpClient trusting(options);
  auto trusted = get(trusting, "localhost", server.port());
  ASSERT_TRUE(trusted.has_value()) << trusted.error();
  EXPECT_EQ(trusted->status, 204u);

  // The certificate names "localhost" only.
  auto wrong_name = get(trusting, "127.0.0.1", server.port());
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_EQ(
      wrong_name.error().rfind("TLS handshake with 127.0.0.1 failed: certificate verify failed", 0),
      0u)
      << wrong_name.error();
  EXPECT_EQ(server.requests(), 1);
}

TEST(storage_HttpClientTest, ReportsConnectionFailures) {
  tcp::acceptor closed(storage::testing::test_context(),
                       {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t port = closed.local_endpoint().port();
  closed.close();
  HttpClient client;
  HttpRequest request{"GET", "/", {{"Host", "127.0.0.1"}}, Bytes()};
  auto refused = storage::testing::run(
      client.send(HttpOrigin{false, "127.0.0.1", port}, std::move(request), false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "error connecting to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

}  // namespace
}  // namespace kelvor::server::storage::s3
