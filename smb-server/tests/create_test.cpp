// CREATE and CLOSE over the folder backend: file ids around failures, names, the access rules of
// a read-only tree, the options the backend receives, CreateAction, and what CLOSE reports and
// deletes.
#include "handlers/create.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "vorn/smb_server/testing/async_support.h"
#include "vorn/smb_server/testing/handler_fixture.h"
#include "vorn/smb_server/testing/test_support.h"

namespace vorn::smb_server {
namespace {

using testing::CreateArgs;
using testing::HandlerFixture;
namespace fs = std::filesystem;

// CreateDisposition numbers as they stand in the request. The CreateArgs lists below give them
// third, after the name and the access mask and before the create options.
constexpr std::uint32_t file_open = 1, file_create = 2, file_open_if = 3, file_overwrite = 4;

// Both halves of a FileId carry the same counter. The failed open of "missing" sits between two
// good ones and must not use up a number, so the second success is {2, 2} and not {3, 3}.
TEST(CreateTest, FileIdsCountOnlySuccessesPerTree) {
  HandlerFixture f;
  f.put_file("a", "x");
  EXPECT_EQ(f.create({"a"}), (FileId{1, 1}));
  EXPECT_EQ(f.create({"missing"}).error(), 0xC000000Fu);
  EXPECT_EQ(f.create({"a"}), (FileId{2, 2}));
  HandlerFixture other;
  other.put_file("a", "x");
  EXPECT_EQ(other.create({"a"}), (FileId{1, 1}));
}

TEST(CreateTest, Names) {
  HandlerFixture f;
  f.put_file("dir/file", "12345");
  EXPECT_TRUE(f.create({""}).has_value());  // the share root
  EXPECT_TRUE(f.create({"dir\\file"}).has_value());
  EXPECT_TRUE(f.create({"dir/file"}).has_value());
  EXPECT_EQ(f.create({"a\\..\\b"}).error(), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(f.create({"con.txt"}).error(), STATUS_OBJECT_NAME_INVALID);
  // Taken after the good opens above, so that a backend call made for the malformed name would
  // show as a difference.
  const int opens = f.backend->counters()->opens.load();
  // Seven bytes are three UTF-16 units and half of a fourth. create_body_raw takes the name as
  // bytes, which is what lets an odd length into the request.
  const Bytes odd{'a', 0, 'b', 0, 'c', 0, 'd'};
  EXPECT_EQ(f.run(Command::Create, testing::create_body_raw(odd, testing::generic_read, 1, 0)).status,
            STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(f.backend->counters()->opens.load(), opens);  // refused before the backend

  // A stream is a name only where the backend has named streams.
  HandlerFixture plain(true, 0);
  // The same request goes to both fixtures, so the different answers come from the backend's
  // features alone. file_open_if lets the second one make the stream on a file that has none yet.
  plain.put_file("file", "x");
  EXPECT_EQ(plain.create({"file:AFP_AfpInfo", testing::generic_read | testing::generic_write,
                          file_open_if})
                .error(),
            STATUS_OBJECT_NAME_INVALID);
  f.put_file("file", "x");
  EXPECT_TRUE(f.create({"file:AFP_AfpInfo", testing::generic_read | testing::generic_write,
                        file_open_if})
                  .has_value());
}

TEST(CreateTest, ContextsAfterAlignmentPaddingAreIgnored) {
  HandlerFixture f;
  f.put_file("a", "x");
  // The name "a" ends at 122 in the message; the one context starts 8-aligned at 128.
  Bytes body = testing::create_body_raw(utf16le("a"), testing::generic_read, 1, 0);
  // The offset counts from the start of the SMB2 header, while this vector starts 64 bytes later:
  // 128 in the message is byte 64 of the body.
  store_u32(body, 48, 128);
  store_u32(body, 52, 24);
  // The body so far is 56 fixed bytes and 2 of name, 58. Six bytes of padding bring it to 64,
  // where the context starts, and its 24 bytes end it at 88.
  body.resize(body.size() + 6 + 24, 0);
  store_u32(body, 64 + 16, 0);  // inside the context: no next context
  EXPECT_EQ(f.run(Command::Create, body).status, STATUS_SUCCESS);
  // A context that runs past the body is still refused.
  store_u32(body, 52, 40);
  // From byte 64 of the body, 40 bytes would end at 104, past the 88 that are there.
  EXPECT_EQ(f.run(Command::Create, body).status, STATUS_INVALID_PARAMETER);
}

// A request is refused for what it may do, not for what it would do here. "a" exists, so
// file_open_if with a reading right would create nothing, yet its disposition is enough for
// ACCESS_DENIED. In the same way file_create is answered with ACCESS_DENIED although the name is
// already taken.
TEST(CreateTest, ReadOnlyTreeMatrix) {
  struct Case {
    std::uint32_t access;
    std::uint32_t disposition;
    std::uint32_t options;
    std::uint32_t status;
  };
  const Case cases[] = {
      {testing::generic_read, file_open, 0, STATUS_SUCCESS},
      {testing::file_write_data, file_open, 0, STATUS_ACCESS_DENIED},
      {testing::file_read_data, file_open_if, 0, STATUS_ACCESS_DENIED},
      {0, file_create, 0, STATUS_ACCESS_DENIED},
      {testing::generic_read, file_open, file_delete_on_close, STATUS_ACCESS_DENIED},
      {0x00000010, file_open, 0, STATUS_SUCCESS},  // FILE_WRITE_EA is not a writing right
      {0x00040000, file_open, 0, STATUS_SUCCESS},  // nor WRITE_DAC
      {testing::delete_access, file_open, 0, STATUS_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    // The argument false makes the tree read-only. A fixture for each row keeps an open left by
    // one row from influencing the next.
    HandlerFixture f(false);
    f.put_file("a", "x");
    const auto r = f.create({"a", c.access, c.disposition, c.options});
    // create gives a FileId or a status, so a success is turned into STATUS_SUCCESS to compare
    // both kinds of row in one way.
    EXPECT_EQ(r.has_value() ? STATUS_SUCCESS : r.error(), c.status) << std::hex << c.access;
  }
}

TEST(CreateTest, OpenOptionsFromTheRequest) {
  // Writing data alone does not make the open a reading one: the first flag, read, stays false and
  // the second, write, is set.
  EXPECT_EQ(open_options(testing::file_write_data, 0, OpenIntent::Open),
            (OpenOptions{false, true, false, false, false, OpenIntent::Open}));
  // A right to read attributes is enough to set the read flag beside the write flag.
  EXPECT_EQ(open_options(testing::file_write_data | testing::file_read_attributes, 0,
                         OpenIntent::Open),
            (OpenOptions{true, true, false, false, false, OpenIntent::Open}));
  // A mask of 0 asks for no right at all and still becomes a reading open. The two create options
  // set one flag each, the third and the fifth.
  EXPECT_EQ(open_options(0, file_directory_file | file_delete_on_close, OpenIntent::Create),
            (OpenOptions{true, false, true, false, true, OpenIntent::Create}));
  // 0 and 5 share one intent, so the backend cannot tell them apart. 6 is the first value past the
  // known ones and has no intent, which the CREATE below turns into INVALID_PARAMETER.
  const std::pair<std::uint32_t, std::optional<OpenIntent>> dispositions[] = {
      {0, OpenIntent::OverwriteOrCreate}, {1, OpenIntent::Open},
      {2, OpenIntent::Create},            {3, OpenIntent::OpenOrCreate},
      {4, OpenIntent::Truncate},          {5, OpenIntent::OverwriteOrCreate},
      {6, std::nullopt}};
  for (const auto& [d, intent] : dispositions) EXPECT_EQ(intent_of_disposition(d), intent) << d;
  HandlerFixture f;
  EXPECT_EQ(f.create({"a", testing::generic_read, 6}).error(), STATUS_INVALID_PARAMETER);
  // One option demands a folder and the other rules it out, so no object could satisfy the
  // request, whether it exists or is yet to be made.
  EXPECT_EQ(f.create({"a", testing::generic_read, file_open_if,
                      file_directory_file | file_non_directory_file})
                .error(),
            STATUS_INVALID_PARAMETER);
}

TEST(CreateTest, ActionAndAttributes) {
  HandlerFixture f;
  // Returns the CreateAction, at 4 in the reply body, and the file attributes, at 56. In these
  // tests 2 means the object was made and 1 that it was already there; 0x80 is a plain file and
  // 0x10 a folder. It uses run instead of create because create hands back only the FileId or the
  // status.
  const auto action = [&](CreateArgs a) {
    const HandlerResponse r = f.run(Command::Create, testing::create_body(a));
    EXPECT_EQ(r.status, STATUS_SUCCESS) << a.name;
    return std::pair{*read_u32(r.body, 4), *read_u32(r.body, 56)};
  };
  const std::uint32_t rw = testing::generic_read | testing::generic_write;
  // The order counts: this line makes "new", which the overwrite on the next line and the
  // file_open near the end need to find.
  EXPECT_EQ(action({"new", rw, file_create}), std::pair(2u, 0x80u));
  EXPECT_EQ(action({"new", rw, file_overwrite}), std::pair(1u, 0x80u));
  // Every disposition that may create says which it did: clients tell a new file by it.
  constexpr std::uint32_t file_supersede = 0, file_overwrite_if = 5;
  for (const std::uint32_t disposition : {file_open_if, file_overwrite_if, file_supersede}) {
    // Each disposition gets its own name. A name left by an earlier round would turn the first
    // answer from 2 into 1.
    const std::string name = "made-" + std::to_string(disposition);
    EXPECT_EQ(action({name, rw, disposition}).first, 2u) << disposition;
    EXPECT_EQ(action({name, rw, disposition}).first, 1u) << disposition;
    // The file exists by now but its stream does not, so the action is 2 again: it speaks of the
    // stream that was opened, not of the file carrying it.
    EXPECT_EQ(action({name + ":s", rw, disposition}).first, 2u) << disposition;
    EXPECT_EQ(action({name + ":s", rw, disposition}).first, 1u) << disposition;
  }
  EXPECT_EQ(action({"dir-if", rw, file_open_if, file_directory_file}).first, 2u);
  EXPECT_EQ(action({"dir-if", rw, file_open_if, file_directory_file}).first, 1u);
  EXPECT_EQ(action({"d", rw, file_create, file_directory_file}), std::pair(2u, 0x10u));
  // Looked up on disk and not through the server, so the folder attribute in the reply is checked
  // against a real folder.
  EXPECT_TRUE(fs::is_directory(f.dir.path / "d"));
  const HandlerResponse r = f.run(Command::Create, testing::create_body({"new", rw, file_open}));
  EXPECT_EQ(r.body.size(), 88u);
  // 0x59 is 89, one more than the 88 bytes sent: the structure size counts one byte of the
  // variable part, which is empty here. The two zero bytes after it say that no oplock was granted
  // and no flag is set.
  EXPECT_EQ(testing::to_hex(ByteView(r.body).subspan(0, 4)), "59000000");
}

// Names a client chose reach the log quoted, so a name holding a line break cannot forge a line
// and one holding a right-to-left override cannot disguise itself.
TEST(CreateTest, ClientNamesAreQuotedInTheLog) {
  // The tree is read-only for the sake of the third request, whose name is acceptable and which
  // must fail on access. The three requests thus fail at three points: the name check, the backend
  // and the access rule.
  HandlerFixture f(false);
  testing::CapturedEvents events;
  EXPECT_EQ(f.create({"bad\nsmb_server::server: forged"}).error(), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(f.create({"no such\u202Efile"}).error(), 0xC000000Fu);
  EXPECT_EQ(f.create({"write\u202Eme", testing::generic_write, file_open_if}).error(),
            STATUS_ACCESS_DENIED);
  // Without this count the loop would also pass if nothing had been logged. Three requests must
  // give three events of this handler; events of other modules are skipped.
  std::size_t seen = 0;
  for (const auto& e : events.events()) {
    if (!e.starts_with("smb_server::handlers::create")) continue;
    ++seen;
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
    EXPECT_EQ(e.find("\u202E"), std::string::npos) << e;
  }
  EXPECT_EQ(seen, 3u);
  // The first name never became a path, so it is logged under name=, while the other two were
  // parsed and appear under path=.
  EXPECT_TRUE(events.contains("name=\"bad\\nsmb_server::server: forged\""));
  EXPECT_TRUE(events.contains("path=\"no such\\u{202e}file\""));
  EXPECT_TRUE(events.contains("path=\"write\\u{202e}me\""));
}

// Opens are counted per connection, over all its trees, and refused before the backend is asked;
// a CLOSE or the end of a tree gives room.
TEST(CreateTest, OpensPerConnectionAreCapped) {
  HandlerFixture f;
  f.state.limits.opens_per_connection = 3;
  f.put_file("a", "x");
  // A second tree on the same share, put into the session's table by hand in place of a
  // TREE_CONNECT. Requests reach it through the tree id in on_second.
  auto second_tree = std::make_shared<TreeConnect>(f.tree->share, 2, true);
  f.session->trees.emplace(2, second_tree);
  Smb2Header on_second = f.header(Command::Create);
  on_second.ids = SyncIds{0, 2};
  // Two opens on the first tree and one on the second fill the limit of 3.
  const FileId first = *f.create({"a"});
  ASSERT_TRUE(f.create({"a"}).has_value());
  ASSERT_EQ(f.run(on_second, testing::create_body({"a"})).status, STATUS_SUCCESS);
  const int opens = f.backend->counters()->opens.load();
  EXPECT_EQ(f.create({"a"}).error(), STATUS_INSUFFICIENT_RESOURCES);
  // Tree 2 holds a single open itself and is refused all the same, since the sum over both trees
  // is what counts.
  EXPECT_EQ(f.run(on_second, testing::create_body({"a"})).status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(f.backend->counters()->opens.load(), opens);
  // A CREATE that fails in the backend holds no place.
  EXPECT_EQ(f.close(first), STATUS_SUCCESS);
  // The CLOSE brought the count to 2. Had this failed open kept its place, the good one after it
  // would be refused.
  EXPECT_EQ(f.create({"missing"}).error(), 0xC000000Fu);
  ASSERT_TRUE(f.create({"a"}).has_value());
  EXPECT_EQ(f.create({"a"}).error(), STATUS_INSUFFICIENT_RESOURCES);
  // Ending tree 2 drops its one open, so the count goes from 3 to 2: one more CREATE fits and the
  // next is refused.
  testing::run_sync(f.conn->close_tree(f.session, 2));
  ASSERT_TRUE(f.create({"a"}).has_value());
  EXPECT_EQ(f.create({"a"}).error(), STATUS_INSUFFICIENT_RESOURCES);
}

TEST(CloseTest, FlagsAttributesAndUnknownIds) {
  HandlerFixture f;
  f.put_file("a", "hello");
  const FileId id = *f.create({"a"});
  const HandlerResponse plain = f.run(Command::Close, testing::close_body(id));
  EXPECT_EQ(plain.status, STATUS_SUCCESS);
  // 0x3c is the structure size, 60; the flags and the reserved bytes after it are zero. The other
  // 52 bytes are zero too, because a CLOSE without the flag reports no times, sizes or attributes.
  EXPECT_EQ(testing::to_hex(ByteView(plain.body).subspan(0, 8)), "3c00000000000000");
  EXPECT_EQ(std::count(plain.body.begin() + 8, plain.body.end(), 0), 52);
  EXPECT_EQ(f.close(id), STATUS_FILE_CLOSED);
  // An id that was never given out gets the same answer as one closed before.
  EXPECT_EQ(f.close(FileId{9, 9}), STATUS_FILE_CLOSED);

  const FileId again = *f.create({"a"});
  const HandlerResponse post =
      f.run(Command::Close, testing::close_body(again, close_flag_postquery_attrib | 0x8));
  // The first word holds the 16-bit size in its low half and the 16-bit flags in its high half,
  // hence the shift.
  EXPECT_EQ(*read_u32(post.body, 0) >> 16, 1u);  // only POSTQUERY_ATTRIB echoed
  // The five bytes of "hello".
  EXPECT_EQ(*read_u64(post.body, 48), 5u);         // EndofFile
  EXPECT_EQ(*read_u32(post.body, 56), 0x80u);
  EXPECT_NE(*read_u64(post.body, 32), 0u);         // LastWriteTime
  // The two refused CLOSE requests must not have closed anything in the backend, or the two counts
  // would differ.
  EXPECT_EQ(f.backend->counters()->opens.load(), f.backend->counters()->closes.load());
}

TEST(CloseTest, DeleteOnClose) {
  HandlerFixture f;
  const std::uint32_t rw = testing::generic_read | testing::generic_write | testing::delete_access;
  const FileId file = *f.create({"gone", rw, file_create, file_delete_on_close});
  // The option takes effect at CLOSE, so the file has to be there while it is open.
  EXPECT_TRUE(fs::exists(f.dir.path / "gone"));
  EXPECT_EQ(f.close(file), STATUS_SUCCESS);
  EXPECT_FALSE(fs::exists(f.dir.path / "gone"));

  // A full folder: the unlink's error is the answer, yet the open is gone and its handle closed.
  f.put_file("full/inside", "x");
  const FileId folder = *f.create({"full", rw, file_open, file_directory_file | file_delete_on_close});
  EXPECT_EQ(f.close(folder), 0xC0000101u);  // STATUS_DIRECTORY_NOT_EMPTY
  EXPECT_TRUE(fs::exists(f.dir.path / "full" / "inside"));
  // A CLOSE that reports an error cannot be repeated: the id went with the first one.
  EXPECT_EQ(f.close(folder), STATUS_FILE_CLOSED);
  EXPECT_EQ(f.backend->counters()->opens.load(), f.backend->counters()->closes.load());
}

}  // namespace
}  // namespace vorn::smb_server
