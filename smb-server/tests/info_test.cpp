// QUERY_INFO, SET_INFO and OPLOCK_BREAK, and the information-class encoders: the root's
// FileAllInformation, stream lists, file-system classes, the security descriptor, buffers too
// small, and every SET_INFO class.
#include "handlers/info.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

#include "vorn/smb_server/testing/handler_fixture.h"
#include "handlers/create.h"
#include "handlers/info_class.h"
#include "vorn/smb_server/testing/test_support.h"

namespace vorn::smb_server {
namespace {

using testing::HandlerFixture;
using testing::to_hex;
namespace ic = info_class;

// Skips the 8 fixed bytes of a QUERY_INFO answer (structure size, buffer offset, buffer length)
// and returns the encoded class. A failed query gives an empty result, just like a successful one
// without data, so a test that expects no data must check the status too.
Bytes output(const HandlerResponse& r) {
  if (r.status != STATUS_SUCCESS) return {};
  return Bytes(r.body.begin() + 8, r.body.end());
}

// The fixed blocks end at offset 96, where a four-byte name length starts. An empty name still
// leaves one byte behind it, 96 + 4 + 1 = 101, while "ab" brings its own 4 bytes: 100 + 4 = 104.
TEST(InfoClassTest, FileAllInformationOfTheRoot) {
  FileInfo root;
  root.is_directory = true;
  const Bytes b = ic::encode_file_all_information(root, 5, ic::access_flags_all);
  ASSERT_EQ(b.size(), 101u);
  EXPECT_EQ(*read_u32(b, 32), 0x10u);
  EXPECT_EQ(b[61], 1);  // Directory
  EXPECT_EQ(*read_u64(b, 64), 5u);
  EXPECT_EQ(*read_u32(b, 76), 0x001F01FFu);
  EXPECT_EQ(to_hex(ByteView(b).subspan(96)), "0000000000");
  FileInfo named;
  named.name = "ab";
  EXPECT_EQ(ic::encode_file_all_information(named, 1, 0).size(), 104u);
}

// An entry is 24 fixed bytes (next-entry offset, name length, size, allocation size) and a UTF-16
// name. "::$DATA" is 7 characters, 14 bytes (0x0e), so a single entry ends at 38.
TEST(InfoClassTest, StreamInformation) {
  FileInfo file;
  file.end_of_file = 7;
  file.allocation_size = 4096;
  const Bytes plain = ic::encode_file_stream_information(file, {});
  EXPECT_EQ(plain.size(), 38u);
  EXPECT_EQ(to_hex(ByteView(plain).subspan(0, 24)),
            "000000000e00000007000000000000000010000000000000");
  EXPECT_EQ(*read_u32(plain, 0), 0u);
  EXPECT_EQ(utf16le_to_string(ByteView(plain).subspan(24)), "::$DATA");
  // The second entry must start on a multiple of 8, so the first is padded from 38 to 40. Its
  // 18-character name takes 36 bytes and the last entry gets no padding: 40 + 24 + 36 = 100. A
  // named stream reports its size as its allocation too.
  const Bytes with = ic::encode_file_stream_information(file, {{"AFP_AfpInfo", 60}});
  ASSERT_EQ(with.size(), 100u);
  EXPECT_EQ(*read_u32(with, 0), 40u);
  EXPECT_EQ(*read_u32(with, 44), 36u);
  EXPECT_EQ(*read_u64(with, 48), 60u);
  EXPECT_EQ(*read_u64(with, 56), 60u);
  EXPECT_EQ(utf16le_to_string(ByteView(with).subspan(64)), ":AFP_AfpInfo:$DATA");
  FileInfo dir;
  dir.is_directory = true;
  EXPECT_TRUE(ic::encode_file_stream_information(dir, {}).empty());
}

TEST(InfoClassTest, FixedLayouts) {
  // A self-relative descriptor of 60 bytes: owner at offset 20 (0x14), no group, no SACL, DACL at
  // 32 (0x20). The DACL's single entry grants 0x001F01FF to S-1-1-0, Everyone, which is also the
  // owner.
  EXPECT_EQ(to_hex(ic::encode_minimal_security_descriptor()),
            "01000480140000000000000000000000200000000101000000000001000000000200"
            "1c000100000000001400ff011f00010100000000000100000000");
  EXPECT_EQ(ic::encode_fs_volume_information(9, ic::volume_serial_number, ic::volume_label).size(), 38u);
  EXPECT_EQ(to_hex(ic::encode_fs_attribute_information(0x00C0001F, 255, "NTFS")),
            "1f00c000ff000000080000004e00540046005300");
  EXPECT_EQ(*read_u64(ic::encode_fs_size_information(8192, 10000), 8), 2u);
  EXPECT_EQ(ic::encode_fs_full_size_information(0, 0).size(), 32u);
  EXPECT_EQ(to_hex(ic::encode_fs_device_information(7, 0x10)), "0700000010000000");
}

TEST(QueryInfoTest, ClassesLimitsAndRefusals) {
  HandlerFixture f;
  f.put_file("f", "hello");
  const FileId root = *f.create({""});
  const FileId file = *f.create({"f"});
  const auto q = [&](FileId id, std::uint8_t type, std::uint8_t c, std::uint32_t len = 65536) {
    return f.run(Command::QueryInfo, testing::query_info_body(id, type, c, len));
  };
  EXPECT_EQ(output(q(root, 1, 18)).size(), 101u);
  // An answer that does not fit is refused, not cut: 101 bytes fail at a limit of 100 and pass at
  // 101. The 60-byte security descriptor behaves alike at 59 and 60.
  EXPECT_EQ(q(root, 1, 18, 100).status, STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(q(root, 1, 18, 101).status, STATUS_SUCCESS);
  EXPECT_EQ(q(root, 3, 0, 59).status, STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(output(q(root, 3, 0, 60)).size(), 60u);
  EXPECT_EQ(q(root, 4, 0).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(q(root, 5, 0).status, STATUS_INVALID_INFO_CLASS);
  EXPECT_EQ(q(file, 1, 10).status, STATUS_INVALID_INFO_CLASS);
  EXPECT_EQ(q(file, 1, 15).status, STATUS_NO_EAS_ON_FILE);
  EXPECT_EQ(q(file, 2, 2).status, STATUS_INVALID_INFO_CLASS);
  EXPECT_EQ(q(FileId{9, 9}, 1, 4).status, STATUS_FILE_CLOSED);
  EXPECT_EQ(*read_u64(output(q(file, 1, 5)), 8), 5u);
  EXPECT_EQ(utf16le_to_string(ByteView(output(q(file, 1, 9))).subspan(4)), "f");
  // FILE_NAMED_STREAMS (0x00040000) beside the fixed attributes.
  EXPECT_EQ(*read_u32(output(q(root, 2, 5)), 0), 0x0084001Fu);
  EXPECT_EQ(output(q(root, 2, 1)).size(), 38u);
  EXPECT_EQ(output(q(root, 2, 4)).size(), 8u);
  EXPECT_EQ(output(q(file, 1, 34)).size(), 56u);
  struct stat st {};
  ASSERT_EQ(::stat((f.dir.path / "f").c_str(), &st), 0);
  EXPECT_EQ(*read_u64(output(q(file, 1, 6)), 0), static_cast<std::uint64_t>(st.st_ino));

  // Named streams come from "user." attributes.
  ASSERT_EQ(::setxattr((f.dir.path / "f").c_str(), "user.AFP_AfpInfo", "0123456789", 10, 0), 0);
  const Bytes streams = output(q(file, 1, 22));
  EXPECT_EQ(streams.size(), 40u + 24 + 36);
  EXPECT_EQ(output(q(root, 1, 22)).size(), 0u);
  EXPECT_EQ(q(root, 1, 22).status, STATUS_SUCCESS);

  // With 0 as the fixture's second argument the named-streams bit is missing: 0x0084001F less
  // 0x00040000 is 0x0080001F.
  HandlerFixture plain(true, 0);
  const FileId proot = *plain.create({""});
  EXPECT_EQ(*read_u32(output(plain.run(Command::QueryInfo, testing::query_info_body(proot, 2, 5, 99))), 0),
            0x0080001Fu);
}

TEST(SetInfoTest, EveryClass) {
  HandlerFixture f;
  f.put_file("a", "0123456789");
  const std::uint32_t rw = testing::generic_read | testing::generic_write | testing::delete_access;
  const FileId id = *f.create({"a", rw});
  // All calls through this helper use the one open, so the steps depend on their order: the
  // shortened file, the new name and the delete flag carry over to the next call.
  const auto s = [&](std::uint8_t type, std::uint8_t c, const Bytes& buf) {
    return f.run(Command::SetInfo, testing::set_info_body(id, type, c, buf)).status;
  };
  // End of file.
  Bytes eof;
  put_u64(eof, 4);
  EXPECT_EQ(s(1, 20, eof), STATUS_SUCCESS);
  EXPECT_EQ(std::filesystem::file_size(f.dir.path / "a"), 4u);
  EXPECT_EQ(s(1, 20, Bytes(7, 0)), STATUS_INFO_LENGTH_MISMATCH);
  // Times: zeros leave everything, a given write time is stored.
  const auto before = std::filesystem::last_write_time(f.dir.path / "a");
  EXPECT_EQ(s(1, 4, Bytes(40, 0)), STATUS_SUCCESS);
  EXPECT_EQ(std::filesystem::last_write_time(f.dir.path / "a"), before);
  Bytes times(40, 0);
  // Offset 16 is the third of four 8-byte times, the last write. Times count 100 ns ticks from
  // 1601, and the large constant is the distance from there to 1970.
  store_u64(times, 16, 116444736000000000ULL + 10000000ULL * 1000);  // 1970 + 1000 s
  EXPECT_EQ(s(1, 4, times), STATUS_SUCCESS);
  EXPECT_NE(std::filesystem::last_write_time(f.dir.path / "a"), before);
  EXPECT_EQ(s(1, 4, Bytes(35, 0)), STATUS_INFO_LENGTH_MISMATCH);
  // Allocation, security, file-system and unknown classes.
  EXPECT_EQ(s(1, 19, {}), STATUS_SUCCESS);
  EXPECT_EQ(s(3, 0, Bytes(20, 0)), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(s(2, 1, {}), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(s(9, 1, {}), STATUS_INVALID_INFO_CLASS);
  // An unknown file class is NOT_SUPPORTED here, where QUERY_INFO answers INVALID_INFO_CLASS.
  EXPECT_EQ(s(1, 40, {}), STATUS_NOT_SUPPORTED);
  // Rename: the open follows its item.
  const auto rename = [&](std::string_view to, bool replace, std::int64_t length = -1) {
    const Bytes name = utf16le(to);
    Bytes buf;
    buf.push_back(replace ? 1 : 0);
    buf.resize(16, 0);
    put_u32(buf, length < 0 ? static_cast<std::uint32_t>(name.size()) : static_cast<std::uint32_t>(length));
    buf.insert(buf.end(), name.begin(), name.end());
    return s(1, 10, buf);
  };
  f.put_file("taken", "t");
  EXPECT_EQ(rename("taken", false), 0xC0000035u);  // STATUS_OBJECT_NAME_COLLISION
  EXPECT_EQ(rename("bc", false, 3), STATUS_OBJECT_NAME_INVALID);  // an odd byte count
  EXPECT_EQ(rename("b", false, 40), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(rename("sub\\b", false), 0xC000003Au);  // STATUS_OBJECT_PATH_NOT_FOUND
  EXPECT_EQ(rename("b", false), STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(f.dir.path / "b"));
  // The source is now "b", the name the previous rename gave the open. That "b" is gone afterwards
  // shows the second rename started there and not from "a".
  EXPECT_EQ(rename("taken", true), STATUS_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(f.dir.path / "b"));
  // Disposition set then cleared: the item survives CLOSE; set: it goes, under its new name.
  EXPECT_EQ(s(1, 13, Bytes{1}), STATUS_SUCCESS);
  EXPECT_EQ(s(1, 13, Bytes{0}), STATUS_SUCCESS);
  // The refused empty buffer must leave the delete flag cleared, or the CLOSE below would remove
  // the file.
  EXPECT_EQ(s(1, 13, {}), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(f.close(id), STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(f.dir.path / "taken"));
  const FileId again = *f.create({"taken", rw});
  EXPECT_EQ(f.run(Command::SetInfo, testing::set_info_body(again, 1, 13, Bytes{1})).status,
            STATUS_SUCCESS);
  EXPECT_EQ(f.close(again), STATUS_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(f.dir.path / "taken"));
}

TEST(SetInfoTest, ReadOnlyTreeChangesNothing) {
  HandlerFixture f(false);
  f.put_file("a", "0123");
  const FileId id = *f.create({"a"});
  // 64 zero bytes are long enough for these classes, so it is the tree's access that decides, not
  // the length. Carried out, class 20 would set the size to 0, which the size check at the end
  // would catch.
  for (std::uint8_t c : {4, 10, 13, 20}) {
    EXPECT_EQ(f.run(Command::SetInfo, testing::set_info_body(id, 1, c, Bytes(64, 0))).status,
              STATUS_ACCESS_DENIED)
        << int(c);
  }
  EXPECT_EQ(f.run(Command::SetInfo, testing::set_info_body(id, 1, 19, {})).status, STATUS_SUCCESS);
  EXPECT_EQ(std::filesystem::file_size(f.dir.path / "a"), 4u);
}

TEST(OplockBreakTest, FixedAcknowledgement) {
  HandlerFixture f;
  // The request body has no influence: an empty one and 24 filler bytes get the same 24-byte
  // answer, whose file id is all one bits.
  for (const Bytes& body : {Bytes{}, Bytes(24, 0x33)}) {
    const HandlerResponse r = f.run(Command::OplockBreak, body);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(to_hex(r.body), "1800000000000000ffffffffffffffffffffffffffffffff");
  }
}

}  // namespace
}  // namespace vorn::smb_server
