/*
 * Exercises the client's offline parts together with the XML helpers and the environment lookup;
 * no test makes the client send a request. Addressing and its errors are checked through presigned
 * URLs, which expose host, port and path as text. The credentials tests replace process-wide
 * environment variables through ScopedEnvironment, so they must not run beside other threads that
 * read or set the environment.
 */
#include "storage/s3/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "storage/s3/credentials.h"
#include "storage/s3/xml.h"

namespace kelvor::server::storage::s3 {
namespace {

const std::string kSecret = "SECRET/ABC+def";

S3ClientConfig config_with(std::optional<std::string> endpoint, bool path_style) {
  S3ClientConfig config;
  config.region = "eu-west-1";
  config.credentials = Credentials{"AKID", kSecret, std::nullopt, "s3"};
  config.endpoint = std::move(endpoint);
  config.force_path_style = path_style;
  return config;
}

// The query holds a signature that depends on the current time, so only the part before it can be
// compared. Without a "?" `find` gives npos and the whole URL is returned.
std::string url_prefix(const std::string& url) { return url.substr(0, url.find('?')); }

TEST(storage_S3ClientTest, AddressesObjectsByEndpointAndBucket) {
  struct Case {
    std::optional<std::string> endpoint;
    bool path_style;
    std::string bucket;
    std::string key;
    std::string url;
  };
  // The second and third rows trace the endpoint rules: ":443" is the https default and disappears
  // along with the trailing slash, while "[::1]" keeps its brackets and port, and "/prefix/" goes
  // before the bucket without doubling its slash.
  const Case cases[] = {
      {"http://127.0.0.1:5000", true, "b", "a b/c.chunk", "http://127.0.0.1:5000/b/a%20b/c.chunk"},
      {"https://minio.example:443/", true, "b", "k", "https://minio.example/b/k"},
      {"http://[::1]:9000/prefix/", true, "b", "k", "http://[::1]:9000/prefix/b/k"},
      {std::nullopt, false, "my-bucket", "x/y", "https://my-bucket.s3.eu-west-1.amazonaws.com/x/y"},
      // Names that cannot be a host label fall back to path-style on the regional endpoint.
      {std::nullopt, false, "my.bucket", "k", "https://s3.eu-west-1.amazonaws.com/my.bucket/k"},
      {std::nullopt, false, "Upper", "k", "https://s3.eu-west-1.amazonaws.com/Upper/k"},
  };
  for (const Case& c : cases) {
    S3Client client(config_with(c.endpoint, c.path_style));
    auto url = client.presign_get_object(c.bucket, c.key, std::chrono::seconds(600));
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url_prefix(*url), c.url);
    // The trailing "&" pins the value to exactly 600; without it 6000 would match too.
    EXPECT_NE(url->find("X-Amz-Expires=600&"), std::string::npos);
    EXPECT_EQ(url->find(kSecret), std::string::npos);
  }
  // The lambda runs at once, to change the region before the client takes its configuration. The
  // "cn-" prefix must switch the domain to amazonaws.com.cn.
  S3Client china([] {
    S3ClientConfig config = config_with(std::nullopt, false);
    config.region = "cn-north-1";
    return config;
  }());
  EXPECT_EQ(url_prefix(*china.presign_get_object("bkt", "k", std::chrono::seconds(1))),
            "https://bkt.s3.cn-north-1.amazonaws.com.cn/k");
}

TEST(storage_S3ClientTest, RefusesBadEndpointsAndMissingCredentials) {
  S3Client bad(config_with("ftp://host", true));
  EXPECT_EQ(bad.presign_get_object("b", "k", std::chrono::seconds(1)).error(),
            "presigning GetObject failed: invalid endpoint URL \"ftp://host\": the scheme must be "
            "http or https");
  S3ClientConfig anonymous = config_with(std::nullopt, false);
  anonymous.credentials.reset();
  EXPECT_EQ(S3Client(anonymous).presign_get_object("b", "k", std::chrono::seconds(1)).error(),
            "presigning GetObject failed: no credentials");
}

TEST(storage_S3ClientTest, DebugFormsNeverShowTheSecret) {
  S3Client client(config_with("http://e", true));
  std::string text = client.debug();
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  EXPECT_NE(text.find("AKID"), std::string::npos);
  EXPECT_NE(text.find("force_path_style: true"), std::string::npos);
}

TEST(storage_S3ClientTest, OutputsRenderOneFieldPerLine) {
  S3Output out{"PutObjectOutput", {{"e_tag", "\"abc\""}, {"version_id", std::nullopt}}};
  EXPECT_EQ(out.debug(),
            "PutObjectOutput {\n    e_tag: Some(\"\\\"abc\\\"\"),\n    version_id: None,\n}");
  EXPECT_EQ(out.get("e_tag"), std::optional<std::string>("\"abc\""));
  EXPECT_FALSE(out.get("missing").has_value());
}

TEST(storage_XmlTest, ReadsRootsAndElementTexts) {
  // The two character references decode to "AB": hexadecimal 41 is 65, the letter A, and decimal
  // 66 is B. The declaration and the white space before the root have to be skipped.
  const std::string answer =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n  <Error><Code>InternalError</Code>"
      "<Message>We &amp; you &lt;3 &#x41;&#66;</Message><Empty/></Error>";
  EXPECT_EQ(xml_root_name(answer), std::optional<std::string>("Error"));
  EXPECT_EQ(xml_element_text(answer, "Code"), std::optional<std::string>("InternalError"));
  EXPECT_EQ(xml_element_text(answer, "Message"), std::optional<std::string>("We & you <3 AB"));
  EXPECT_EQ(xml_element_text(answer, "Empty"), std::optional<std::string>(""));
  // Names match whole: "Cod" must not be found as the start of "Code".
  EXPECT_FALSE(xml_element_text(answer, "Cod").has_value());
  EXPECT_FALSE(xml_root_name("   ").has_value());
  EXPECT_EQ(xml_root_name("<InitiateMultipartUploadResult xmlns=\"x\"><UploadId>u</UploadId>"),
            std::optional<std::string>("InitiateMultipartUploadResult"));
  EXPECT_EQ(xml_escape("\"a\"&<b>'"), "&quot;a&quot;&amp;&lt;b&gt;&apos;");
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnvironment {
 public:
  // Unsets the variables too, so that the machine's own AWS settings cannot leak into a test. The
  // value is copied at once because a pointer from getenv may not outlive later changes to the
  // environment.
  ScopedEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // Saves nothing itself: just the names in kNames are restored, so a test that sets another
  // variable must add it there.
  static void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"AWS_ACCESS_KEY_ID",
                                           "AWS_SECRET_ACCESS_KEY",
                                           "AWS_SESSION_TOKEN",
                                           "AWS_SHARED_CREDENTIALS_FILE",
                                           "AWS_CONFIG_FILE",
                                           "AWS_PROFILE",
                                           "AWS_REGION",
                                           "AWS_DEFAULT_REGION",
                                           "HOME"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(storage_CredentialsTest, FollowsTheEnvironmentChain) {
  // Each step below adds or changes variables and keeps the rest, so a later expectation also
  // shows which source wins; the order of the steps matters.
  ScopedEnvironment scope;
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("kelvor-aws-" + std::to_string(::getpid()));
  fs::create_directories(dir / ".aws");
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // loaded. Entries with and without spaces around "=" cover both forms.
  std::ofstream(dir / ".aws" / "credentials")
      << "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n"
         "[work]\naws_access_key_id=WORKKEY\naws_secret_access_key=worksecret\n"
         "aws_session_token = worktoken\n";
  std::ofstream(dir / ".aws" / "config")
      << "[default]\nregion = eu-north-1\n[profile only-config]\nregion=ap-south-1\n"
         "aws_access_key_id = CFGKEY\naws_secret_access_key = cfgsecret\n";
  ScopedEnvironment::set("HOME", dir.string());

  EnvironmentConfig files = load_environment_config();
  ASSERT_TRUE(files.credentials.has_value());
  EXPECT_EQ(files.credentials->access_key_id, "FILEKEY");
  EXPECT_EQ(files.credentials->secret_access_key, "filesecret");
  EXPECT_EQ(files.region, std::optional<std::string>("eu-north-1"));

  ScopedEnvironment::set("AWS_PROFILE", "work");
  EnvironmentConfig work = load_environment_config();
  EXPECT_EQ(work.credentials->access_key_id, "WORKKEY");
  EXPECT_EQ(work.credentials->session_token, std::optional<std::string>("worktoken"));
  // A profile without a region does not borrow the default profile's eu-north-1.
  EXPECT_FALSE(work.region.has_value());

  // This profile is absent from the credentials file, so its keys must come from the config file.
  ScopedEnvironment::set("AWS_PROFILE", "only-config");
  EnvironmentConfig config_only = load_environment_config();
  EXPECT_EQ(config_only.credentials->access_key_id, "CFGKEY");
  EXPECT_EQ(config_only.region, std::optional<std::string>("ap-south-1"));

  // AWS_PROFILE still selects only-config with ap-south-1; the variables must win over its keys
  // and its region.
  ScopedEnvironment::set("AWS_ACCESS_KEY_ID", "ENVKEY");
  ScopedEnvironment::set("AWS_SECRET_ACCESS_KEY", "envsecret");
  ScopedEnvironment::set("AWS_DEFAULT_REGION", "us-east-2");
  EnvironmentConfig environment = load_environment_config();
  EXPECT_EQ(environment.credentials->access_key_id, "ENVKEY");
  EXPECT_EQ(environment.credentials->provider_name, "Environment");
  EXPECT_FALSE(environment.credentials->session_token.has_value());
  EXPECT_EQ(environment.region, std::optional<std::string>("us-east-2"));
  // AWS_DEFAULT_REGION is still us-east-2, so this shows that AWS_REGION goes first.
  ScopedEnvironment::set("AWS_REGION", "us-west-1");
  EXPECT_EQ(load_environment_config().region, std::optional<std::string>("us-west-1"));

  fs::remove_all(dir);
}

TEST(storage_CredentialsTest, LeavesUnsetWhatNothingSupplies) {
  ScopedEnvironment scope;
  // With the other variables cleared by `scope`, a home directory that does not exist leaves no
  // files to read either.
  ScopedEnvironment::set("HOME", "/nonexistent-kelvor-home");
  EnvironmentConfig none = load_environment_config();
  EXPECT_FALSE(none.credentials.has_value());
  EXPECT_FALSE(none.region.has_value());
}

}  // namespace
}  // namespace kelvor::server::storage::s3
