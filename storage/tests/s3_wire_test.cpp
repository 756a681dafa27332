// The S3 client's readers of outside input: error bodies and bucket URLs.
#include "../src/s3_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::storage::s3 {
namespace {

TEST(ErrorBody, TakesCodeMessageAndRequestIdOnly) {
  const auto b = read_error_body(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code>"
      "<Message>We calculated &amp; compared &lt;it&gt; &#x41;&#66;</Message>"
      "<AWSAccessKeyId>AKIDSECRETLOOKING</AWSAccessKeyId>"
      "<StringToSign>AWS4-HMAC-SHA256\n20261231T000000Z</StringToSign>"
      "<CanonicalRequest>x-amz-security-token:TOKEN</CanonicalRequest>"
      "<RequestId>4442587FB7D0A2F9</RequestId></Error>\n");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->code, "SignatureDoesNotMatch");
  EXPECT_EQ(b->message, "We calculated & compared <it> AB");
  EXPECT_EQ(b->request_id, "4442587FB7D0A2F9");
}

TEST(ErrorBody, RefusesWhatIsNotAnErrorDocument) {
  const std::vector<std::string> refused = {
      "",
      "plain text",
      "<Error></Error>",                                        // no code
      "<Error><Code></Code></Error>",                           // empty code
      "<Error><Code>Bad Code</Code></Error>",                   // a space in the code
      "<Error><Code>NoSuchKey</Code>",                          // unclosed document
      "<Error><Code>NoSuchKey</Error>",                         // unclosed element
      "<Error><Code>A&bogus;</Code></Error>",                   // unknown entity
      "<Error><Code>A&#0;</Code></Error>",                      // NUL reference
      "<Error><Code>A&#x110000;</Code></Error>",                // past Unicode
      "<Error><Code>A&#xD800;</Code></Error>",                  // a surrogate
      "<Error><Code>A<b/></Code></Error>",                      // markup inside
      "<?xml version=\"1.0\"<Error><Code>A</Code></Error>",     // unclosed declaration
      "<Error><Code>" + std::string(65, 'A') + "</Code></Error>",
      "<Error><Code>A</Code><Message>" + std::string(error_body_max_bytes, 'm') + "</Message></Error>",
  };
  for (const auto& body : refused) {
    SCOPED_TRACE(body.substr(0, 80));
    EXPECT_EQ(read_error_body(body), std::nullopt);
  }
}

TEST(ErrorBody, CleansAndBoundsTheMessage) {
  const std::string long_message(2000, 'x');
  auto b = read_error_body("<Error><Code>InternalError</Code><Message>" + long_message +
                           "</Message><RequestId>has space</RequestId></Error>");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->message.size(), error_message_max_bytes);
  EXPECT_EQ(b->request_id, "");  // not visible ASCII: dropped
  b = read_error_body("<Error><Code>X</Code><Message>line\none\ttab \xff end &#x1F600;</Message></Error>");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->message, "line one tab \xEF\xBF\xBD end \xF0\x9F\x98\x80");
  // A cut never splits a character.
  b = read_error_body("<Error><Code>X</Code><Message>" + std::string(error_message_max_bytes - 1, 'a') +
                      "\xC3\xA9</Message></Error>");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->message, std::string(error_message_max_bytes - 1, 'a'));
}

TEST(BucketUrl, ReadsPathStyleUrls) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    std::uint16_t port;
    std::string bucket;
    std::string host_header;
  };
  const std::vector<Case> cases = {
      {"https://acct.r2.cloudflarestorage.com/drive-bucket", true, "acct.r2.cloudflarestorage.com", 443,
       "drive-bucket", "acct.r2.cloudflarestorage.com"},
      {"https://acct.eu.r2.cloudflarestorage.com:8443/b/", true, "acct.eu.r2.cloudflarestorage.com", 8443, "b",
       "acct.eu.r2.cloudflarestorage.com:8443"},
      {"http://127.0.0.1:9000/vorn-test", false, "127.0.0.1", 9000, "vorn-test", "127.0.0.1:9000"},
      {"http://localhost/b", false, "localhost", 80, "b", "localhost"},
      {"http://[::1]:9000/b", false, "::1", 9000, "b", "[::1]:9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parse_bucket_url(c.url);
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->bucket, c.bucket);
    EXPECT_EQ(u->host_header(), c.host_header);
  }
}

TEST(BucketUrl, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ftp://host/b", "is neither https nor http"},
      {"https://host", "names no bucket"},
      {"https://host/", "must name one bucket as its path"},
      {"https://host/a/b", "must name one bucket as its path"},
      {"https://host/a?x=1", "must name one bucket as its path"},
      {"https://user@host/b", "carries user information"},
      {"https://:443/b", "names no host"},
      {"https://ho st/b", "has a host that is not a name or an address"},
      {"https://host:0/b", "has a port that is not a number from 1 to 65535"},
      {"https://host:65536/b", "has a port that is not a number from 1 to 65535"},
      {"https://host:x/b", "has a port that is not a number from 1 to 65535"},
      // The session token would travel in the clear.
      {"http://store.example.com/b",
       "is plain http to another computer; the session token would cross the network in the clear"},
      {"http://10.0.0.1:9000/b",
       "is plain http to another computer; the session token would cross the network in the clear"},
  };
  for (const auto& [url, why] : cases) {
    SCOPED_TRACE(url);
    auto u = parse_bucket_url(url);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error(), "the bucket URL \"" + url + "\" " + why);
  }
}

}  // namespace
}  // namespace vorn::storage::s3
