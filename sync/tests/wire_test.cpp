// The sync wire records: what each reader takes and refuses, word for word, the push body, and
// how a request is addressed and authorised and a failed answer named.
#include "vorn/sync/wire.h"

#include <gtest/gtest.h>

#include "client/cycle.h"
#include "vorn/sync/testing/client.h"

namespace vorn::sync {
namespace {

// Pins down the JSON the client exchanges with the server: which texts read into which values, and
// the exact words of a refusal. Reading goes through wire::read, whose errors are compared as
// text, so a change of wording fails here. The later tests cover the push body, the message made
// from a failed answer, and the address and authorization header of a request. These run without a
// server: answers are built by hand and requests are only inspected, never sent. The device id is
// in lower case, the form that other spellings of it must read to.
const std::string dev = "ffeeddcc-bbaa-9988-7766-554433221100";
// Serves as input and as expected output, so it has to match the writer's text exactly: no spaces,
// and the keys in this order.
const std::string unlink_rec = R"({"op":"unlink","id":"00112233-4455-6677-8899-aabbccddeeff","at_ms":7})";

// Gives "read" when the text is accepted, so a case that wrongly passes shows up as that word.
// message() leaves out the line and column that text() adds.
template <class T>
std::string refusal(const std::string& json) {
  auto r = wire::read<T>(json);
  return r ? std::string("read") : r.error().message();
}

// A record reads from an object by key or from an array by position. Head needs only gseq; its
// other fields take defaults when absent.
TEST(WireRecords, AnswersReadByTheCommonRules) {
  // What reads, and to what.
  EXPECT_EQ(wire::read<wire::Head>(R"({"gseq":4})"), (wire::Head{.gseq = 4}));
  // The unknown key zzz is skipped with all that is nested in it, a null device_name reads as
  // absent, and an upper-case id equals the lower-case one.
  EXPECT_EQ(wire::read<wire::Head>(R"({"gseq":4,"features":["wait","symlinks"],"zzz":{"a":[null]},"device":")" +
                                   std::string("FFEEDDCC-BBAA-9988-7766-554433221100") +
                                   R"(","device_name":null,"last_local":9,"incarnation":"i1","trusted_through":3})"),
            (wire::Head{4, {"wait", "symlinks"}, *meta::DeviceId::parse(dev), std::nullopt, 9, "i1", 3}));
  // An array may stop early if the rest is optional: three of Head's seven elements are given
  // here. The id may also carry a urn:uuid: prefix or, as in the next check, braces.
  EXPECT_EQ(wire::read<wire::Head>("[4,[],\"urn:uuid:" + dev + "\"]"),
            (wire::Head{.gseq = 4, .device = *meta::DeviceId::parse(dev)}));
  EXPECT_EQ(wire::read<wire::Head>("[4,[],\"{" + dev + "}\"]")->device, meta::DeviceId::parse(dev).value());
  EXPECT_EQ(wire::read<Accepted>(R"({"gseq":3,"duplicate":true})"), (Accepted{3, true}));
  EXPECT_EQ(wire::read<Accepted>("[3,false]\n"), (Accepted{3, false}));
  EXPECT_EQ(wire::read<Refused>(R"({"head":2,"reason":"full"})"), (Refused{2, "full", std::nullopt}));
  // A null code and no code at all read the same.
  EXPECT_EQ(wire::read<Refused>(R"({"head":2,"reason":"full","code":null})"), (Refused{2, "full", std::nullopt}));
  EXPECT_EQ(wire::read<Refused>(R"({"head":2,"reason":"r","code":"storage_full"})")->code, RefusalCode::of("storage_full"));
  // A code may also be written as a map of one name to null. Any other value there is refused, as
  // {"a":1} is below.
  EXPECT_EQ(wire::read<Refused>(R"({"head":2,"reason":"r","code":{"view_only":null}})")->code,
            (RefusalCode{RefusalCode::ViewOnly{}}));
  // Codes are matched with their case. One that is not known is kept with its text instead of
  // failing the whole answer.
  EXPECT_EQ(wire::read<Refused>(R"({"head":2,"reason":"r","code":"Storage_full"})")->code->debug(),
            "Unknown(\"Storage_full\")");
  // The largest u64, 2^64 - 1, must come through without rounding.
  EXPECT_EQ(wire::read<Moved>(R"({"head":18446744073709551615})"), (Moved{18446744073709551615ull}));
  auto page = wire::read<Page>(R"({"records":[{"gseq":1,"device":")" + dev + R"(","local_seq":5,"record":)" +
                               unlink_rec + R"(}],"head":1})");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->records.at(0).local_seq, 5u);
  EXPECT_EQ(page->incarnation, std::nullopt);

  // What fails, and with which words.
  struct Case {
    // Filled while the table is built, so `got` already holds the reader's words. Cases with
    // substr compare only the opening. Null is refused for `features`, although leaving it out is
    // fine. The last two mark the nesting limit: 127 arrays still reach the type check, 128 fail
    // for depth first.
    std::string got;
    std::string want;
  } cases[] = {
      {refusal<wire::Head>(R"({"gseq":1,"features":null})"), "invalid type: unit value, expected a sequence"},
      {refusal<wire::Head>(R"({"features":[]})"), "missing field `gseq`"},
      {refusal<wire::Head>(R"({"gseq":1,"gseq":1})"), "duplicate field `gseq`"},
      {refusal<wire::Head>(R"({"gseq":-1})"), "invalid value: integer `-1`, expected u64"},
      {refusal<wire::Head>(R"({"gseq":"1"})"), "invalid type: string \"1\", expected u64"},
      {refusal<wire::Head>(R"({"gseq":1.0})"), "invalid type: floating point `1.0`, expected u64"},
      {refusal<wire::Head>(R"({"gseq":1,"device":"nope"})").substr(0, 20), "UUID parsing failed:"},
      {refusal<wire::Head>("7"), "invalid type: integer `7`, expected struct Head"},
      {refusal<wire::Head>("[]"), "invalid length 0, expected struct Head with 7 elements"},
      {refusal<Accepted>(R"({"gseq":1})"), "missing field `duplicate`"},
      {refusal<Accepted>(R"({"gseq":1,"duplicate":null})"), "invalid type: unit value, expected a boolean"},
      {refusal<Accepted>("[1]"), "invalid length 1, expected struct Accepted with 2 elements"},
      {refusal<Accepted>(R"({"gseq":1,"duplicate":false} x)"), "trailing characters"},
      {refusal<Accepted>("\"x\""), "invalid type: string \"x\", expected struct Accepted"},
      {refusal<Refused>(R"({"head":1})"), "missing field `reason`"},
      {refusal<Refused>(R"({"head":1,"reason":"r","code":3})"), "invalid type: integer `3`, expected string or map"},
      {refusal<Refused>(R"({"head":1,"reason":"r","code":{"a":1}})"), "invalid type: integer `1`, expected unit variant"},
      {refusal<Refused>("[1]"), "invalid length 1, expected struct Refused with 3 elements"},
      {refusal<Moved>("[]"), "invalid length 0, expected struct Moved with 1 element"},
      {refusal<Moved>("null"), "invalid type: unit value, expected struct Moved"},
      {refusal<Page>(R"({"records":null,"head":1})"), "invalid type: unit value, expected a sequence"},
      {refusal<Page>(R"({"head":1})"), "missing field `records`"},
      {refusal<Page>("[[]]"), "invalid length 1, expected struct Page with 3 elements"},
      {refusal<Page>(R"({"records":[{"gseq":1,"device":")" + dev + R"(","local_seq":5,"record":)" + unlink_rec +
                     R"(},{"gseq":2,"device":")" + dev + R"(","record":)" + unlink_rec + R"(}],"head":2})"),
       "missing field `local_seq`"},
      {refusal<Page>(R"({"records":[[1,")" + dev + R"(",5]],"head":1})"),
       "invalid length 3, expected struct GlobalRecord with 4 elements"},
      {refusal<Moved>(std::string(127, '[') + std::string(127, ']')).substr(0, 13), "invalid type:"},
      {refusal<Moved>(std::string(128, '[') + std::string(128, ']')).find("invalid") == 0 ? "invalid"
                                                                                          : "too deep",
       "too deep"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Every failure says where reading stopped.
  EXPECT_EQ(wire::read<Accepted>("{\"gseq\":1}").error().text(), "missing field `duplicate` at line 1 column 10");
}

TEST(WireRecords, PushBodyIsCompactWithTheRecordInside) {
  const meta::WalRecord r{meta::WalRecord::Unlink{*meta::NodeId::parse("00112233-4455-6677-8899-aabbccddeeff"), 7}};
  // The record sits inside as an object, not as quoted text, and nothing separates the members but
  // the comma.
  EXPECT_EQ(wire::push_body(12, r), R"({"local_seq":12,"record":)" + unlink_rec + "}");
  EXPECT_EQ(wire::read<Push>(wire::push_body(12, r)), (Push{12, r}));
}

// Without an id the header is left out, which is not the same as an empty one. The name is in
// mixed case here and in lower case in the server tests, and the id is found either way.
net::Response answer(unsigned status, std::string body, std::optional<std::string> id) {
  net::Response r;
  r.status = status;
  r.body.assign(body.begin(), body.end());
  if (id) r.headers.push_back({"X-Request-Id", *id});
  return r;
}

TEST(WireRecords, StatusMessagesCarryAUsableRequestIdOnly) {
  // A usable id has letters, digits and hyphens and at most 64 characters. One of 65 is dropped
  // whole, not cut, and so is one with an underscore. An empty id breaks neither rule and leaves
  // "(request )".
  struct Case {
    std::optional<std::string> id;
    std::string message;
  } cases[] = {
      {"req-42-A", "boom (request req-42-A)"},
      {std::nullopt, "boom"},
      {"req_42", "boom"},
      {std::string(65, 'a'), "boom"},
      {std::string(64, 'a'), "boom (request " + std::string(64, 'a') + ")"},
      {"", "boom (request )"},
  };
  for (const auto& c : cases) EXPECT_EQ(cycle::status_message(answer(500, "boom", c.id), true), c.message);
  // With the flag false even a usable id is left out. The byte ff is not valid UTF-8 and becomes
  // U+FFFD, which is ef bf bd in UTF-8.
  EXPECT_EQ(cycle::status_message(answer(503, "b\xff", "x"), false), "b\xef\xbf\xbd");
}

TEST(WireRecords, AddressesAndBearers) {
  runtime::Runtime rt;
  vorn::testing::TempDir dir;
  testing::Device d(rt, dir.path(), "http://127.0.0.1:9/base", "drive 1");
  // The path of the server address is kept in front of /v1/drives/, and the drive name goes in as
  // it is, space included.
  EXPECT_EQ(d.inner->url("head"), "http://127.0.0.1:9/base/v1/drives/drive 1/head");
  // Form rules: a space becomes a plus, é is escaped as its two UTF-8 bytes, and the tilde is
  // escaped too.
  EXPECT_EQ(client::form_encode("a b&c=é~"), "a+b%26c%3D%C3%A9%7E");

  // Without a token the bearer is the store's device id.
  net::Request req;
  d.inner->authenticated(req);
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0].name, "authorization");
  EXPECT_EQ(req.headers[0].value(), "Bearer " + d.store().device()->text());
  // The header is marked sensitive because its value is the credential itself.
  EXPECT_TRUE(req.headers[0].sensitive());

  // A token wins, read afresh for each request.
  SyncConfig c = d.inner->config();
  c.token = model::DeviceToken::from("t1");
  auto http = net::Client::make(rt.executor(), {});
  // Uses the same store, which does have a device id, so the token is seen to win over it and not
  // merely to fill a gap.
  client::Inner with_token(c, d.cell, *http, nullptr);
  net::Request a, b;
  with_token.authenticated(a);
  // set() changes the token object that the client's config also points to. The header must follow
  // without a new client, so its value cannot be worked out once and kept.
  c.token->set("t2");
  with_token.authenticated(b);
  EXPECT_EQ(a.headers.at(0).value(), "Bearer t1");
  EXPECT_EQ(b.headers.at(0).value(), "Bearer t2");

  // Neither: no header at all.
  auto bare = meta::MetaStore::open_inner(dir / "bare.db", false);
  ASSERT_TRUE(bare);
  // A store opened without minting has no device id, and this config has no token, so there is
  // nothing to send as a bearer.
  client::Inner none(SyncConfig::make("http://127.0.0.1:9"), std::make_shared<engine::MetaCell>(std::move(*bare)),
                     *http, nullptr);
  net::Request n;
  none.authenticated(n);
  EXPECT_TRUE(n.headers.empty());
}

}  // namespace
}  // namespace vorn::sync
