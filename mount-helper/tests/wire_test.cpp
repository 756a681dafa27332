/*
 * Checks the JSON forms of requests and replies, the dispatch done by answer(), and the conversion
 * of a Reply into a typed result. No socket or process is involved: answer() gets header text and
 * a scripted service that records its calls, so the tests see both the reply and whether the
 * service was reached.
 */
#include "vorn/mount_helper/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::mount_helper {
namespace {

// Answers from a table and notes what it was asked.
struct Scripted final : MountHelperProtocol {
  // Both answers are successes unless a test replaces them, and each call returns a copy, so
  // repeated calls give the same one.
  PrepareReply prepare_with = std::string("/Volumes/Drive");
  RemoveReply remove_with = {};
  std::vector<std::string> asked;
  PrepareReply prepareMountpointWithName(std::string_view name) override {
    // Copied into a string because the view points into the request that answer() decoded, which
    // is gone once answer() returns.
    asked.push_back("prepare " + std::string(name));
    return prepare_with;
  }
  RemoveReply removeMountpointWithPath(std::string_view path) override {
    asked.push_back("remove " + std::string(path));
    return remove_with;
  }
};

// Exact text is compared, so the order of members counts, with "op" first, as does the absence of
// unset ones.
TEST(Wire, RequestsAndRepliesHaveTheirJsonForms) {
  EXPECT_EQ(encode_request(Request{PrepareRequest{"Drive"}}), R"({"op":"prepareMountpointWithName","name":"Drive"})");
  EXPECT_EQ(encode_request(Request{RemoveRequest{"/Volumes/Drive"}}),
            R"({"op":"removeMountpointWithPath","path":"/Volumes/Drive"})");
  EXPECT_EQ(encode_reply(Reply{.path = "/Volumes/Drive"}), R"({"path":"/Volumes/Drive"})");
  EXPECT_EQ(encode_reply(Reply{.error = "no"}), R"({"error":"no"})");
  EXPECT_EQ(encode_reply(Reply{}), "{}");

  // The first name holds a quote, a backslash, a newline and a two-byte character, so escaping
  // must work in both directions.
  for (const Request& r : {Request{PrepareRequest{"a\"b\\c\n\xc3\xa9"}}, Request{RemoveRequest{"/x"}}}) {
    auto back = decode_request(encode_request(r));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, r);
  }
  // A NUL inside a name travels as \u0000, so the service sees it and refuses the name.
  auto nul = decode_request(R"({"op":"prepareMountpointWithName","name":"a\u0000b"})");
  ASSERT_TRUE(nul.has_value());
  // The length 3 is needed to compare past the NUL.
  EXPECT_EQ(std::get<PrepareRequest>(nul->v).name, std::string("a\0b", 3));
}

TEST(Wire, AnswerCallsTheServiceOrRefusesTheRequest) {
  struct Case {
    const char* header;
    std::string reply;  // encoded
    std::string asked;  // "" when the service must not be called
  };
  // The second row puts "op" after another member and adds an unknown one: order does not matter
  // when decoding, and the extra member is ignored.
  const Case cases[] = {
      {R"({"op":"prepareMountpointWithName","name":"Drive"})", R"({"path":"/Volumes/Drive"})", "prepare Drive"},
      {R"({"name":"Drive","op":"prepareMountpointWithName","extra":1})", R"({"path":"/Volumes/Drive"})",
       "prepare Drive"},
      {R"({"op":"removeMountpointWithPath","path":"/Volumes/Drive"})", "{}", "remove /Volumes/Drive"},
  };
  for (const auto& c : cases) {
    // A new service for each row, so that exactly one entry in `asked` means exactly one call.
    Scripted service;
    EXPECT_EQ(encode_reply(answer(service, c.header)), c.reply) << c.header;
    ASSERT_EQ(service.asked.size(), 1u) << c.header;
    EXPECT_EQ(service.asked[0], c.asked);
  }

  // Besides broken JSON these cover an unknown or absent op, a missing member, a name that is a
  // number, the wrong member for the operation, and text after a complete object.
  const char* bad[] = {
      "not json",
      "",
      "[]",
      R"({"op":"mount","name":"Drive"})",
      R"({"name":"Drive"})",
      R"({"op":"prepareMountpointWithName"})",
      R"({"op":"prepareMountpointWithName","name":7})",
      R"({"op":"removeMountpointWithPath","name":"Drive"})",
      R"({"op":"prepareMountpointWithName","name":"Drive"} trailing)",
  };
  for (const char* header : bad) {
    Scripted service;
    const Reply reply = answer(service, header);
    ASSERT_TRUE(reply.error.has_value()) << header;
    EXPECT_TRUE(reply.error->starts_with("bad request: ")) << *reply.error;
    EXPECT_FALSE(reply.path.has_value());
    EXPECT_TRUE(service.asked.empty()) << header;
  }

  // Errors from the service pass through word for word, without the "bad request: " that marks a
  // header the service never saw.
  Scripted failing;
  failing.prepare_with = std::unexpected(std::string("mkdir /Volumes/Drive: File exists"));
  failing.remove_with = std::unexpected(std::string("rmdir /Volumes/Drive: Directory not empty"));
  EXPECT_EQ(encode_reply(answer(failing, R"({"op":"prepareMountpointWithName","name":"Drive"})")),
            R"({"error":"mkdir /Volumes/Drive: File exists"})");
  EXPECT_EQ(encode_reply(answer(failing, R"({"op":"removeMountpointWithPath","path":"/Volumes/Drive"})")),
            R"({"error":"rmdir /Volumes/Drive: Directory not empty"})");
}

// The same empty Reply is an error after a prepare, which must yield a path, and a success after a
// removal, which has nothing to return.
TEST(Wire, RepliesOfTheWrongShapeAreErrors) {
  EXPECT_EQ(prepare_reply_from(Reply{.path = "/p"}), PrepareReply("/p"));
  EXPECT_EQ(prepare_reply_from(Reply{.error = "e"}), PrepareReply(std::unexpected("e")));
  EXPECT_EQ(prepare_reply_from(Reply{}).error(), "the mount helper's reply holds neither a path nor an error");
  EXPECT_EQ(prepare_reply_from(Reply{.path = "/p", .error = "e"}).error(),
            "the mount helper's reply holds both a path and an error");
  EXPECT_TRUE(remove_reply_from(Reply{}).has_value());
  EXPECT_EQ(remove_reply_from(Reply{.error = "e"}).error(), "e");
  EXPECT_EQ(remove_reply_from(Reply{.path = "/p"}).error(), "the mount helper's reply to a removal holds a path");
}

}  // namespace
}  // namespace vorn::mount_helper
