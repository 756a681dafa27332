/*
 * Opens "._doc" beside the real item "doc" and checks that its bytes are an AppleDouble rendering
 * of the item's extended attributes. Attributes go in through the engine and come out through a
 * share handle, or the other way round. Written bytes sit in a shared buffer until the writing
 * handle closes; the close decodes them and replaces the attributes. That is why the tests compare
 * the handle's view with the engine's, before and after a close.
 */
#include "appledouble/double_handle.h"

#include <gtest/gtest.h>

#include "share_fixture.h"
#include "vorn/smb/appledouble.h"

namespace vorn::smb {
namespace {

using testing::view;
using E = SmbError;

class DoubleHandleTest : public testing::ShareFixture {
 protected:
  void SetUp() override {
    ShareFixture::SetUp();
    put("doc", "data");
    doc = id_of("doc");
  }
  void set(std::string_view name, std::string_view value) {
    ASSERT_TRUE(engine->set_xattr(doc, name, view(value), engine::XattrPolicy::Any));
  }
  std::map<std::string, std::string> xattrs() {
    std::map<std::string, std::string> out;
    const auto all = engine->xattr_names(doc);
    EXPECT_TRUE(all);
    for (const auto& n : all.value_or(std::vector<std::string>{})) out[n] = testing::text(*engine->xattr(doc, n));
    return out;
  }
  // Returns the result of the close, because that is where the bytes are decoded and can be
  // refused. A failed write is only recorded as a test failure, and the close still runs.
  SmbResult<void> write_sidecar(std::string_view bytes, OpenIntent intent = OpenIntent::OverwriteOrCreate) {
    auto h = must_open("._doc", opts(intent));
    if (!h) return std::unexpected(E{E::NotFound{}});
    EXPECT_TRUE(run(h->write(0, view(bytes))));
    return close(std::move(h));
  }
  static std::string ad(const appledouble::Attributes& a) { return testing::text(*appledouble::encode(a)); }
  static base::Bytes b(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

  meta::NodeId doc;
  // Finder information is 32 bytes: 8 characters of type and creator plus 24 zeros. The count
  // constructor is needed because a literal would end at its first NUL.
  const std::string finder = std::string("TEXTttxt") + std::string(24, '\0');
};

TEST_F(DoubleHandleTest, RendersTheItemsAttributesAndListsWithTheRightSizeAndId) {
  set("com.apple.FinderInfo", finder);
  auto h = must_open("._doc", opts(OpenIntent::Open));
  auto info = run(h->stat());
  ASSERT_TRUE(info);
  // 26 bytes of AppleDouble header, one 12-byte entry descriptor and the 32 bytes of Finder
  // information make 70.
  EXPECT_EQ(info->end_of_file, 70u);
  EXPECT_EQ(info->name, "._doc");
  EXPECT_EQ(info->file_id, wire::file_id(doc) ^ sidecar_id_mask);
  EXPECT_EQ(testing::text(**run(h->read(0, 1000))), ad({{"com.apple.FinderInfo", b(finder)}}));
  EXPECT_EQ(run(h->list_dir(std::nullopt)).error(), E{E::NotADirectory{}});
  ASSERT_TRUE(close(std::move(h)));

  auto root = must_open("", opts(OpenIntent::Open, true));
  auto listed = run(root->list_dir(std::string("._doc")));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().end_of_file, 70u);
  EXPECT_EQ(listed->front().file_id, wire::file_id(doc) ^ sidecar_id_mask);
  // A full listing never shows it.
  auto full = run(root->list_dir(std::nullopt));
  ASSERT_TRUE(full);
  for (const auto& e : *full) EXPECT_NE(e.name, "._doc");

  // While a client holds new content open, the listing shows that content's length.
  auto writer = must_open("._doc", opts(OpenIntent::OverwriteOrCreate));
  // The overwrite starts from empty content: five bytes written over the 70 rendered ones would
  // still list as 70.
  ASSERT_TRUE(run(writer->write(0, view("12345"))));
  EXPECT_EQ(run(root->list_dir(std::string("._doc")))->front().end_of_file, 5u);
}

TEST_F(DoubleHandleTest, AnItemWithoutAttributesHasNoSidecarUntilOneIsMade) {
  EXPECT_EQ(open("._doc", opts(OpenIntent::Open)).error(), E{E::NotFound{}});
  EXPECT_TRUE(names("", std::string("._doc")).empty());
  auto h = must_open("._doc", opts(OpenIntent::OpenOrCreate));
  EXPECT_EQ(run(h->stat())->end_of_file, 0u);
  ASSERT_TRUE(close(std::move(h)));
  // Closing an empty new sidecar succeeds and leaves no attribute behind.
  EXPECT_TRUE(xattrs().empty());
}

TEST_F(DoubleHandleTest, WrittenClosedReopenedAndReadBackEqualAndTheAttributesMatchExactly) {
  set("user.old", "goes away");
  set("com.apple.FinderInfo", std::string(32, '\x01'));
  // Leaves out user.old, changes the Finder information and adds user.tag, so one close has to
  // remove, replace and create.
  const std::string file = ad({{"com.apple.FinderInfo", b(finder)}, {"user.tag", b("blue")}});
  ASSERT_TRUE(write_sidecar(file));
  EXPECT_EQ(xattrs(), (std::map<std::string, std::string>{{"com.apple.FinderInfo", finder}, {"user.tag", "blue"}}));
  auto again = must_open("._doc", opts(OpenIntent::Open));
  EXPECT_EQ(testing::text(**run(again->read(0, 1 << 20))), file);
  ASSERT_TRUE(close(std::move(again)));
  EXPECT_EQ(get("doc"), "data") << "the item's own data is never touched";

  // All-zero Finder information removes it.
  ASSERT_TRUE(write_sidecar(ad({{"com.apple.FinderInfo", base::Bytes(32, 0)}, {"user.tag", b("blue")}})));
  EXPECT_EQ(xattrs(), (std::map<std::string, std::string>{{"user.tag", "blue"}}));
}

TEST_F(DoubleHandleTest, EmptiedOrArbitraryBytesLeaveTheAttributesAlone) {
  set("user.tag", "blue");
  auto h = must_open("._doc", opts(OpenIntent::Open));
  // Emptying the sidecar does not clear the attributes; unlinking it does, as the last test shows.
  ASSERT_TRUE(run(h->truncate(0)));
  ASSERT_TRUE(close(std::move(h)));
  EXPECT_EQ(xattrs().size(), 1u);

  // The write itself is accepted; the error comes from the close, which cannot decode the bytes.
  EXPECT_EQ(write_sidecar("not an AppleDouble file"), std::unexpected(E{E::NotSupported{}}));
  EXPECT_EQ(xattrs(), (std::map<std::string, std::string>{{"user.tag", "blue"}}));
  auto again = must_open("._doc", opts(OpenIntent::Open));
  // The refused bytes stay readable under the sidecar's name, although no attribute took them.
  EXPECT_EQ(testing::text(**run(again->read(0, 100))), "not an AppleDouble file");
}

TEST_F(DoubleHandleTest, TwoHandlesShareOneBufferAndOnlyTheWriterStores) {
  set("user.tag", "blue");
  auto reader = must_open("._doc", opts(OpenIntent::Open));
  auto writer = must_open("._doc", opts(OpenIntent::Open));
  const std::string file = ad({{"user.tag", b("red")}});
  // Opening with Open keeps the rendered content, and the value "red" is shorter than "blue", so
  // without this old bytes could remain after the new ones.
  ASSERT_TRUE(run(writer->truncate(0)));
  ASSERT_TRUE(run(writer->write(0, view(file))));
  EXPECT_EQ(testing::text(**run(reader->read(0, 1000))), file);
  // The reader must close first. If the writer went first, "red" would already be stored and the
  // next check would prove nothing.
  ASSERT_TRUE(close(std::move(reader)));
  EXPECT_EQ(xattrs()["user.tag"], "blue") << "the handle that did not write stores nothing";
  ASSERT_TRUE(close(std::move(writer)));
  EXPECT_EQ(xattrs()["user.tag"], "red");
}

TEST_F(DoubleHandleTest, IntentsFollowWhatIsRenderedAndHeldAndWritesStopAt16MiB) {
  set("user.tag", "blue");
  EXPECT_EQ(open("._doc", opts(OpenIntent::Create)).error(), E{E::Exists{}});
  auto h = must_open("._doc", opts(OpenIntent::Truncate));
  EXPECT_EQ(run(h->stat())->end_of_file, 0u);
  // One byte at offset max - 1 ends exactly at the limit and passes; the same byte at offset max
  // would end one past it.
  EXPECT_TRUE(run(h->write(sidecar_max_bytes - 1, view("x"))));
  EXPECT_EQ(run(h->write(sidecar_max_bytes, view("x"))).error(), E{E::NotSupported{}});
  EXPECT_EQ(run(h->truncate(sidecar_max_bytes + 1)).error(), E{E::NotSupported{}});
  ASSERT_TRUE(run(h->truncate(0)));
}

TEST_F(DoubleHandleTest, DeletingTheSidecarRemovesEveryAttribute) {
  set("user.a", "1");
  set("user.b", "2");
  ASSERT_TRUE(run(backend->unlink(testing::path("._doc"))));
  // The item itself outlives its sidecar, since its attribute names can still be read here.
  EXPECT_TRUE(xattrs().empty());
}

}  // namespace
}  // namespace vorn::smb
