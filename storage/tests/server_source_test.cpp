#include "vorn/storage/credentials/server.h"

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace vorn::storage {
namespace {

TEST(BearerUrl, OnlyHttpsOrLoopback) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.vorn.example/v1/creds", true},
      {"http://127.0.0.1:8080/v1/creds", true},
      {"http://localhost/v1/creds", true},
      {"http://[::1]:9/v1/creds", true},
      {"http://api.vorn.example/v1/creds", false},
      {"http://10.0.0.1/v1/creds", false},
      {"http://127.0.0.1.example.com/", false},
      {"ftp://127.0.0.1/", false},
      {"not a url", false},
      {"https:///nohost", false},
      {"http://user:hunter2@api.vorn.example/?key=hunter2", false},
  };
  for (const auto& c : cases) {
    auto r = check_bearer_url(c.url, "the account service");
    EXPECT_EQ(r.has_value(), c.allowed) << c.url;
    if (!r) {
      EXPECT_FALSE(r.error().is_permanent());
      EXPECT_NE(r.error().text().find("the device token is not sent there"), std::string::npos);
      EXPECT_EQ(r.error().text().find("hunter2"), std::string::npos) << r.error().text();
    }
  }
}

TEST(ServerSource, RefusesPlainHttpToAnotherMachineBeforeSending) {
  boost::asio::io_context io;
  ServerSource s(io.get_executor(), "http://api.vorn.example/", "drive", model::DeviceToken::from("secret-token"));
  const auto before = server_creds::fetches();
  std::optional<std::expected<Scoped, StorageError>> r;
  boost::asio::co_spawn(io, s.fetch(), [&](std::exception_ptr, std::expected<Scoped, StorageError> v) { r = v; });
  io.run();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().text(),
            "the account service at \"http://api.vorn.example\" is neither https nor this computer; the device "
            "token is not sent there");
  EXPECT_EQ(server_creds::fetches(), before);
}

TEST(ServerSource, NoAnswerNamesTheUrlAndTheClientsError) {
  boost::asio::io_context io;
  // Port 1 on loopback: nothing listens there.
  ServerSource s(io.get_executor(), "http://127.0.0.1:1", "drive", model::DeviceToken::from("secret-token"));
  std::optional<std::expected<Scoped, StorageError>> r;
  boost::asio::co_spawn(io, s.fetch(), [&](std::exception_ptr, std::expected<Scoped, StorageError> v) { r = v; });
  io.run();
  ASSERT_TRUE(r && !*r);
  const auto text = r->error().text();
  EXPECT_EQ(text.rfind("asking http://127.0.0.1:1/v1/creds for credentials: ", 0), 0u) << text;
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
}

TEST(RefusalMessage, ErrorMemberOrWholeBody) {
  EXPECT_EQ(refusal_message(R"({"error":"gone"})"), "gone");
  EXPECT_EQ(refusal_message(R"( {"error":"gone","other":1})"), "gone");
  EXPECT_EQ(refusal_message(R"({"error":""})"), R"({"error":""})");
  EXPECT_EQ(refusal_message(R"({"error":5})"), R"({"error":5})");
  EXPECT_EQ(refusal_message(R"(["gone"])"), R"(["gone"])");
  EXPECT_EQ(refusal_message("plain"), "plain");
  EXPECT_EQ(refusal_message(""), "");
}

TEST(RequestId, LettersDigitsHyphensUpTo64) {
  EXPECT_EQ(usable_request_id("abc-123"), "abc-123");
  EXPECT_EQ(usable_request_id(std::string(64, 'Z')), std::string(64, 'Z'));
  EXPECT_EQ(usable_request_id(std::string(65, 'Z')), std::nullopt);
  EXPECT_EQ(usable_request_id("a_b"), std::nullopt);
  EXPECT_EQ(usable_request_id("a b"), std::nullopt);
  EXPECT_EQ(usable_request_id(""), std::nullopt);
  EXPECT_EQ(usable_request_id(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace vorn::storage
