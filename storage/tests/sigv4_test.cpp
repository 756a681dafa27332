// The signer against the published Signature Version 4 test suite (the 2015 suite: AKIDEXAMPLE,
// us-east-1, service "service", 2015-08-30T12:36:00Z) and the S3 documentation's examples.
#include "../src/sigv4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/base/hex.h"

namespace vorn::storage::sigv4 {
namespace {

using namespace std::chrono;

constexpr std::string_view suite_secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr std::string_view suite_token =
    "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRq"
    "TflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75Y"
    "U9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9K"
    "SYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

system_clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

struct SuiteCase {
  std::string name;
  std::string method;
  std::string query;
  std::vector<Header> headers;
  std::string payload_hash;
  bool with_token;
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
};

TEST(SigV4, PublishedTestSuite) {
  const std::string empty(empty_payload_hash);
  const std::string form_hash = "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e";
  const std::string head = "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n";
  const std::vector<SuiteCase> cases = {
      {"get-vanilla", "GET", "", {}, empty, false,
       "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" + empty,
       head + "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", "POST", "", {}, empty, false,
       "POST\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" + empty,
       head + "553f88c9e4d10fc9e109e2aeb65f030801b70c2f6468faca261d401ae622fc87",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case", "GET", "Param2=value2&Param1=value1", {}, empty, false,
       "GET\n/\nParam1=value1&Param2=value2\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
       "host;x-amz-date\n" + empty,
       head + "816cd5b414d056048ba4f7c5386d6e0533120fb1fcfa93762cf0fc39e2cf19e0",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-header-value-trim", "GET", "", {{"My-Header1", " value1"}, {"My-Header2", "\"a   b   c\""}}, empty,
       false,
       "GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value1\nmy-header2:\"a b c\"\n"
       "x-amz-date:20150830T123600Z\n\nhost;my-header1;my-header2;x-amz-date\n" + empty,
       head + "a726db9b0df21c14f559d0a978e563112acb1b9e05476f0a6a1c7d68f28605c7",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-x-www-form-urlencoded", "POST", "",
       {{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Length", "13"},
        {"X-Amz-Content-Sha256", form_hash}},
       form_hash, false,
       "POST\n/\n\ncontent-length:13\ncontent-type:application/x-www-form-urlencoded\n"
       "host:example.amazonaws.com\nx-amz-content-sha256:" + form_hash +
           "\nx-amz-date:20150830T123600Z\n\ncontent-length;content-type;host;x-amz-content-sha256;x-amz-date\n" +
           form_hash,
       head + "b1edd1d03544c25390e32085d55b57acc9a3961bb59415ff86c45c3d89d16cfb",
       "d3875051da38690788ef43de4db0d8f280229d82040bfac253562e56c3f20e0b"},
      {"post-sts-header-before", "POST", "", {}, empty, true,
       "POST\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\nx-amz-security-token:" +
           std::string(suite_token) + "\n\nhost;x-amz-date;x-amz-security-token\n" + empty,
       head + "c237e1b440d4c63c32ca95b5b99481081cb7b13c7e40434868e71567c1a882f6",
       "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = c.method;
    r.host = "example.amazonaws.com";
    r.path = "/";
    r.query = c.query;
    r.headers = c.headers;
    r.payload_hash = c.payload_hash;
    r.content_sha256_header = false;  // the suite signs the body's hash only where it sends it itself
    r.double_encode_path = true;
    Credentials creds{"AKIDEXAMPLE", std::string(suite_secret), std::nullopt};
    if (c.with_token) creds.session_token = std::string(suite_token);
    const Signed s = sign(r, creds, Scope{"us-east-1", "service"}, at(2015, 8, 30, 12, 36, 0));
    EXPECT_EQ(s.canonical_request, c.canonical_request);
    EXPECT_EQ(s.string_to_sign, c.string_to_sign);
    EXPECT_EQ(s.signature, c.signature);
    ASSERT_FALSE(s.headers.empty());
    EXPECT_EQ(s.headers.front(), Header("x-amz-date", "20150830T123600Z"));
    EXPECT_EQ(s.headers.back().first, "authorization");
  }
}

TEST(SigV4, HeadersOfASignedRequest) {
  Request r{"GET", "example.amazonaws.com", "/", "", {}, std::string(empty_payload_hash), false, true};
  Credentials creds{"AKIDEXAMPLE", std::string(suite_secret), std::string(suite_token)};
  const Signed s = sign(r, creds, Scope{"us-east-1", "service"}, at(2015, 8, 30, 12, 36, 0));
  ASSERT_EQ(s.headers.size(), 3u);
  EXPECT_EQ(s.headers[1], Header("x-amz-security-token", std::string(suite_token)));
  EXPECT_EQ(s.headers[2].second,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date;x-amz-security-token, Signature=" + s.signature);
}

TEST(SigV4, SigningKeyOfTheDocumentation) {
  EXPECT_EQ(base::hex::encode(signing_key(suite_secret, "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

// The S3 documentation's header-signing examples (examplebucket, 2013-05-24): S3 signs the path
// encoded once and always signs x-amz-content-sha256.
TEST(SigV4, S3DocumentationExamples) {
  const Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::nullopt};
  const Scope s3{"us-east-1", "s3"};
  {
    Request r{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", "", {{"Range", "bytes=0-9"}},
              std::string(empty_payload_hash), true, false};
    const Signed s = sign(r, creds, s3, at(2013, 5, 24, 0, 0, 0));
    EXPECT_EQ(s.canonical_request,
              "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
              "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
              "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(s.string_to_sign,
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(s.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  }
  {
    const std::string body = "Welcome to Amazon S3.";
    const auto d = digest(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    EXPECT_EQ(d.hex(), "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    Request r{"PUT", "examplebucket.s3.amazonaws.com", encode_path("/test$file.text"), "",
              {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
              d.hex(), true, false};
    EXPECT_EQ(r.path, "/test%24file.text");
    const Signed s = sign(r, creds, s3, at(2013, 5, 24, 0, 0, 0));
    EXPECT_EQ(s.signature, "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
  }
}

TEST(SigV4, BodyDigestSpellings) {
  const auto d = digest({});
  EXPECT_EQ(d.hex(), empty_payload_hash);
  EXPECT_EQ(d.base64(), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(amz_date(at(2026, 12, 31, 23, 59, 58)), "20261231T235958Z");
  EXPECT_EQ(encode_path("/bucket/blocks/sha256/ab/a b+c~"), "/bucket/blocks/sha256/ab/a%20b%2Bc~");
}

}  // namespace
}  // namespace vorn::storage::sigv4
