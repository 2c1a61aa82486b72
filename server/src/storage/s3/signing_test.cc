#include "storage/s3/signing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace kelvor::server::storage::s3 {
namespace {

// Expected values come from botocore's S3SigV4Auth / S3SigV4QueryAuth with the clock pinned
// to 2013-05-24T00:00:00Z (testdata/sigv4_vectors.py).
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1369353600));
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
const std::string kToken = "FQoGZXIvYXdzE//token+/=";

Credentials credentials(bool with_token) {
  Credentials out{"AKIDEXAMPLE", kSecret, std::nullopt, "s3"};
  if (with_token) out.session_token = kToken;
  return out;
}

std::vector<std::uint8_t> part_body() {
  std::vector<std::uint8_t> body;
  for (int round = 0; round < 4; ++round) {
    for (int b = 0; b < 256; ++b) body.push_back(static_cast<std::uint8_t>(b));
  }
  return body;
}

TEST(storage_SigningTest, EncodesKeysAsTheServiceExpects) {
  EXPECT_EQ(uri_encode("dir/a b+c=d&e~f_\xc3\xa9.chunk", true),
            "dir/a%20b%2Bc%3Dd%26e~f_%C3%A9.chunk");
  EXPECT_EQ(uri_encode("weird%key*!'()", true), "weird%25key%2A%21%27%28%29");
  EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
  EXPECT_EQ(canonical_query({{"uploadId", "2~Zx/y+z== ."}, {"partNumber", "3"}, {"uploads", ""}}),
            "partNumber=3&uploadId=2~Zx%2Fy%2Bz%3D%3D%20.&uploads=");
  EXPECT_EQ(amz_date(kNow), "20130524T000000Z");
}

TEST(storage_SigningTest, HeaderSignaturesMatchAnIndependentSigner) {
  struct Case {
    const char* name;
    SigningInput input;
    bool token;
    std::string region;
    std::string content_sha256;
    std::string authorization;
  };
  const std::vector<std::uint8_t> part = part_body();
  const Case cases[] = {
      {"put-virtual",
       {"PUT",
        "examplebucket.s3.eu-west-1.amazonaws.com",
        "/" + uri_encode("dir/a b+c=d&e~f_\xc3\xa9.chunk", true),
        {},
        sha256_hex("hello world")},
       false,
       "eu-west-1",
       "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20130524/eu-west-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=79972e34e8dd180b4c247328ff59983e00a76b95c6b7ddf72e912ea222266f09"},
      {"create-multipart-path",
       {"POST", "127.0.0.1:9000", "/my-bucket/0f3c-uuid.chunk", {{"uploads", ""}}, sha256_hex("")},
       true,
       "us-east-1",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
       "Signature=467836a12a61e9537a3ad85291dcd0085ddbaa87ac63167a7856fd5eb876622d"},
      {"upload-part-path",
       {"PUT",
        "127.0.0.1:9000",
        "/my-bucket/k.chunk",
        {{"partNumber", "3"}, {"uploadId", "2~Zx/y+z== ."}},
        sha256_hex(part)},
       false,
       "eu-central-1",
       "785b0751fc2c53dc14a4ce3d800e69ef9ce1009eb327ccf458afe09c242c26c9",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20130524/eu-central-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=ab63320d2802fd0ada2ff450318a586f6beefdf593f04bc2f63d4822f905543f"},
      {"delete-virtual",
       {"DELETE",
        "examplebucket.s3.us-east-1.amazonaws.com",
        "/" + uri_encode("weird%key*!'()", true),
        {},
        sha256_hex("")},
       false,
       "us-east-1",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=12ed4806ac59f0da3573d4aa5ef4131b4a8d9827ab3ac5ced0ce60b8e1e396d8"},
  };
  for (const Case& c : cases) {
    SignedHeaders headers = sign_request(c.input, credentials(c.token), c.region, kNow);
    EXPECT_EQ(headers.x_amz_date, "20130524T000000Z") << c.name;
    EXPECT_EQ(headers.x_amz_content_sha256, c.content_sha256) << c.name;
    EXPECT_EQ(headers.authorization, c.authorization) << c.name;
    EXPECT_EQ(headers.x_amz_security_token.has_value(), c.token) << c.name;
    EXPECT_EQ(headers.authorization.find(kSecret), std::string::npos) << c.name;
  }
}

TEST(storage_SigningTest, PresignedUrlsMatchAnIndependentSigner) {
  SigningInput virtual_host{"GET",
                            "examplebucket.s3.us-east-1.amazonaws.com",
                            "/" + uri_encode("test file.txt", true),
                            {},
                            ""};
  EXPECT_EQ(presign_get_url("https", virtual_host, credentials(false), "us-east-1", kNow,
                            std::chrono::seconds(600)),
            "https://examplebucket.s3.us-east-1.amazonaws.com/test%20file.txt"
            "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIDEXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=600&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=5d34f3168bf3145bd96fc51cd45fcd15623d8915000e67f3920dbfc6c6b1e07c");

  SigningInput path_style{
      "GET", "127.0.0.1:5000", "/my-bucket/" + uri_encode("a/b c.chunk", true), {}, ""};
  std::string url = presign_get_url("http", path_style, credentials(true), "eu-west-1", kNow,
                                    std::chrono::seconds(600));
  EXPECT_EQ(url,
            "http://127.0.0.1:5000/my-bucket/a/b%20c.chunk"
            "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIDEXAMPLE%2F20130524%2Feu-west-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=600&X-Amz-SignedHeaders=host"
            "&X-Amz-Security-Token=FQoGZXIvYXdzE%2F%2Ftoken%2B%2F%3D"
            "&X-Amz-Signature=93e14c6bf426f12c2dcca3df7378540605a50aed351116b80510df4645be6524");
}

TEST(storage_SigningTest, CredentialsDebugFormHidesTheSecrets) {
  std::string text = credentials(true).debug();
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  EXPECT_EQ(text.find(kToken), std::string::npos);
  EXPECT_NE(text.find("AKIDEXAMPLE"), std::string::npos);
}

}  // namespace
}  // namespace kelvor::server::storage::s3
