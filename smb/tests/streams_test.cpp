/*
 * Checks that a named stream opened through the share as `doc:name` is kept as an extended
 * attribute of the file. The fixture makes one file and remembers its node id, so a test can write
 * on one side and look on the other: through the share's handles, or straight at the engine's
 * attributes. Two Apple attributes appear under stream names of their own, one of them wrapped in
 * a fixed-size record. The remaining tests cover what each open intent leaves behind after a
 * close, and the size limit.
 */
#include "streams/streams.h"

#include <gtest/gtest.h>

#include "share_fixture.h"

namespace vorn::smb {
namespace {

using testing::view;
using E = SmbError;

class StreamsTest : public testing::ShareFixture {
 protected:
  // The base set-up must come first, because `put` and `id_of` work through the backend and engine
  // it creates.
  void SetUp() override {
    ShareFixture::SetUp();
    put("doc", "data");
    doc = id_of("doc");
  }
  std::optional<std::string> xattr(std::string_view name) {
    // A failed read and a missing attribute both come back as nullopt; an attribute that exists
    // but is empty comes back as "".
    auto v = engine->xattr(doc, name);
    if (!v) return std::nullopt;
    return testing::text(*v);
  }
  SmbResult<void> write_stream(std::string_view stream, std::string_view bytes, OpenIntent intent) {
    auto h = open("doc:" + std::string(stream), opts(intent));
    if (!h) return std::unexpected(h.error());
    // Empty `bytes` means no write call at all, only an open and a close, which is what the intent
    // tests depend on.
    if (!bytes.empty()) {
      EXPECT_TRUE(run((*h)->write(0, view(bytes))));
    }
    return close(std::move(*h));
  }

  meta::NodeId doc;
  // Eight characters and 24 zero bytes make 32 bytes; the zeros are added by count because a plain
  // literal would end at its first zero.
  const std::string finder = std::string("TEXTttxt") + std::string(24, '\0');
};

TEST_F(StreamsTest, AStreamIsTheAttributeOfItsNameAndListsWithItsSize) {
  ASSERT_TRUE(write_stream("comment", "hello", OpenIntent::Create));
  EXPECT_EQ(xattr("comment"), "hello");
  std::string wire_name = "a";
  // A colon separates file from stream in a path, so U+F022 stands for one inside the stream name:
  // the attribute becomes `a:b`, while the listing shows the wire form again.
  base::utf8::append(wire_name, 0xF022);
  wire_name += "b";
  ASSERT_TRUE(write_stream(wire_name, "x", OpenIntent::OverwriteOrCreate));
  EXPECT_EQ(xattr("a:b"), "x");
  ASSERT_TRUE(engine->set_xattr(doc, "com.apple.FinderInfo", view("short"), engine::XattrPolicy::Any));
  ASSERT_TRUE(engine->set_xattr(doc, "com.apple.ResourceFork", view("fork!"), engine::XattrPolicy::Any));

  auto h = must_open("doc", opts(OpenIntent::Open));
  auto listed = run(h->streams());
  ASSERT_TRUE(listed);
  // A map makes the comparison independent of the order in which streams are listed.
  std::map<std::string, std::uint64_t> got(listed->begin(), listed->end());
  // Sizes are those a reader of the stream would see: the 5-byte Finder attribute counts as a full
  // 60-byte record, while the resource fork keeps its own length of 5.
  EXPECT_EQ(got, (std::map<std::string, std::uint64_t>{
                     {"comment", 5}, {wire_name, 1}, {"AFP_AfpInfo", 60}, {"AFP_Resource", 5}}));

  // Reading back through the stream, and removing it.
  auto s = must_open("doc:comment", opts(OpenIntent::Open));
  EXPECT_EQ(testing::text(**run(s->read(0, 100))), "hello");
  EXPECT_EQ(run(s->stat())->end_of_file, 5u);
  ASSERT_TRUE(close(std::move(s)));
  ASSERT_TRUE(run(backend->unlink(testing::path("doc:comment"))));
  EXPECT_EQ(xattr("comment"), std::nullopt);
  EXPECT_TRUE(run(backend->unlink(testing::path("doc:comment")))) << "removing a missing stream succeeds";
}

TEST_F(StreamsTest, AfpInfoShowsTheFinderInformationInItsRecord) {
  EXPECT_EQ(open("doc:AFP_AfpInfo", opts(OpenIntent::Open)).error(), E{E::NotFound{}});
  ASSERT_TRUE(engine->set_xattr(doc, "com.apple.FinderInfo", view(finder), engine::XattrPolicy::Any));
  auto h = must_open("doc:AFP_AfpInfo", opts(OpenIntent::Open));
  const std::string record = testing::text(**run(h->read(0, 100)));
  // 16 header bytes, 32 of Finder information and 12 zeros give 60, though the read asked for 100.
  // The explicit 16 keeps the zeros inside the header literal.
  EXPECT_EQ(record, std::string("AFP\0\0\0\x01\0\0\0\0\0\0\0\0\x80", 16) + finder + std::string(12, '\0'));
  ASSERT_TRUE(close(std::move(h)));

  // Writing a record back keeps its Finder information; an all-zero or short one removes it.
  std::string changed = record;
  // Offset 16 is the first byte after the header, so only the Finder information changes, from
  // `TEXT` to `PEXT`.
  changed[16] = 'P';
  ASSERT_TRUE(write_stream("AFP_AfpInfo", changed, OpenIntent::OverwriteOrCreate));
  EXPECT_EQ(xattr("com.apple.FinderInfo"), "PEXTttxt" + std::string(24, '\0'));
  ASSERT_TRUE(write_stream("AFP_AfpInfo", std::string(60, '\0'), OpenIntent::OverwriteOrCreate));
  EXPECT_EQ(xattr("com.apple.FinderInfo"), std::nullopt);
  // Put back so that the next removal can only come from the short write, not from the all-zero
  // one above.
  ASSERT_TRUE(engine->set_xattr(doc, "com.apple.FinderInfo", view(finder), engine::XattrPolicy::Any));
  ASSERT_TRUE(write_stream("AFP_AfpInfo", "short", OpenIntent::OverwriteOrCreate));
  EXPECT_EQ(xattr("com.apple.FinderInfo"), std::nullopt);
}

TEST_F(StreamsTest, IntentsDecideWhatACloseWithoutWritingStores) {
  ASSERT_TRUE(write_stream("made", "", OpenIntent::Create));
  EXPECT_EQ(xattr("made"), "") << "a created stream is stored empty";
  ASSERT_TRUE(write_stream("maybe", "", OpenIntent::OpenOrCreate));
  EXPECT_EQ(xattr("maybe"), std::nullopt);
  // Unlike `made` above, creating this stream without writing to it stores no attribute.
  ASSERT_TRUE(write_stream("AFP_AfpInfo", "", OpenIntent::Create));
  EXPECT_EQ(xattr("com.apple.FinderInfo"), std::nullopt);
  ASSERT_TRUE(engine->set_xattr(doc, "full", view("content"), engine::XattrPolicy::Any));
  EXPECT_EQ(write_stream("full", "", OpenIntent::Create), std::unexpected(E{E::Exists{}}));
  // Opening with this intent empties the stream even without a write: the 7 bytes of `content`
  // become "", and the attribute itself stays.
  ASSERT_TRUE(write_stream("full", "", OpenIntent::OverwriteOrCreate));
  EXPECT_EQ(xattr("full"), "");
  EXPECT_EQ(open("doc:x", opts(OpenIntent::OpenOrCreate, true)).error(), E{E::NotADirectory{}});
}

TEST_F(StreamsTest, AStreamStopsAtOneMebibyte) {
  auto h = must_open("doc:big", opts(OpenIntent::OverwriteOrCreate));
  // One byte at `max_bytes - 1` ends exactly at the limit and is accepted; the same byte one
  // offset later would end at `max_bytes + 1` and is refused.
  EXPECT_TRUE(run(h->write(streams::max_bytes - 1, view("x"))));
  EXPECT_EQ(run(h->write(streams::max_bytes, view("x"))).error(), E{E::NotSupported{}});
  EXPECT_EQ(run(h->truncate(streams::max_bytes + 1)).error(), E{E::NotSupported{}});
  // The refused write and truncate left the size where the first write put it.
  EXPECT_EQ(run(h->stat())->end_of_file, streams::max_bytes);
}

}  // namespace
}  // namespace vorn::smb
