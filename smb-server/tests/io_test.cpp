// READ, WRITE, FLUSH, LOCK and IOCTL over the folder backend: the size limit checked before the
// session, the end of a file, a write on a read-only tree never reaching the backend, and the
// validate-negotiate answer.
#include "handlers/io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "vorn/smb_server/testing/async_support.h"
#include "vorn/smb_server/testing/handler_fixture.h"
#include "handlers/create.h"
#include "vorn/smb_server/testing/test_support.h"

namespace vorn::smb_server {
namespace {

using testing::HandlerFixture;
using testing::to_hex;

// Returns the bytes behind the 16-byte fixed part of a READ answer. A failure comes back as its
// status in angle brackets, so a failed comparison prints the status instead of looking like an
// empty read.
std::string read_data(const HandlerResponse& r) {
  const ByteView body = r.payload();
  if (r.status != STATUS_SUCCESS || body.size() < 16) return "<" + std::to_string(r.status) + ">";
  return std::string(body.begin() + 16, body.end());
}

TEST(ReadTest, LimitEndOfFileAndShortReads) {
  HandlerFixture f;
  f.put_file("ten", "0123456789");
  const FileId id = *f.create({"ten"});
  const std::uint32_t max = f.conn->max_read.load();
  struct Case {
    std::uint64_t offset;
    std::uint32_t length;
    std::uint32_t status;
    std::string data;
  };
  // The start of the range decides: from offset 6 a request for 100 bytes gets the 4 that are
  // left, while offset 10, the file's exact size, is already END_OF_FILE. A length of 0 succeeds
  // with no data. The largest read passes at max and fails one byte above it.
  const Case cases[] = {
      {0, 10, STATUS_SUCCESS, "0123456789"},
      {6, 100, STATUS_SUCCESS, "6789"},  // straddles the end: answered as it came
      {10, 4096, STATUS_END_OF_FILE, ""},
      {50, 4096, STATUS_END_OF_FILE, ""},
      {3, 0, STATUS_SUCCESS, ""},
      {0, max, STATUS_SUCCESS, "0123456789"},
      {0, max + 1, STATUS_INVALID_PARAMETER, ""},
  };
  for (const auto& c : cases) {
    const HandlerResponse r = f.run(Command::Read, testing::read_body(id, c.offset, c.length));
    EXPECT_EQ(r.status, c.status) << c.offset << "+" << c.length;
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(read_data(r), c.data);
      // Structure size 0x11 and data offset 0x50: 80 is the 64-byte SMB2 header plus the 16 fixed
      // bytes.
      EXPECT_EQ(to_hex(r.payload().subspan(0, 4)), "11005000");
      EXPECT_EQ(*read_u32(r.payload(), 4), c.data.size());
    }
  }
  // The size check comes before the session is looked at.
  Smb2Header nobody = f.header(Command::Read);
  nobody.session_id = 77;
  // Both requests name the same unknown session and differ by one byte in length, so the change of
  // status can only come from the order of the checks.
  EXPECT_EQ(f.run(nobody, testing::read_body(id, 0, max + 1)).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(f.run(nobody, testing::read_body(id, 0, max)).status, STATUS_USER_SESSION_DELETED);
  EXPECT_EQ(f.run(Command::Read, testing::read_body(FileId{9, 9}, 0, 1)).status, STATUS_FILE_CLOSED);
  EXPECT_EQ(f.run(Command::Read, Bytes(10, 0)).status, STATUS_INVALID_PARAMETER);
}

TEST(WriteTest, WritesCountsAndClosedOpens) {
  HandlerFixture f;
  const FileId id = *f.create({"w", testing::generic_read | testing::generic_write, 2});
  const Bytes data{'a', 'b', 'c'};
  HandlerResponse r = f.run(Command::Write, testing::write_body(id, 2, data));
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(to_hex(r.body), "11000000030000000000000000000000");
  r = f.run(Command::Write, testing::write_body(id, 0, {}));
  EXPECT_EQ(*read_u32(r.body, 4), 0u);
  // The write began at offset 2 of an empty file, so two zero bytes precede the data. The explicit
  // length 5 is needed because a plain C string would end at the first zero.
  EXPECT_EQ(read_data(f.run(Command::Read, testing::read_body(id, 0, 100))),
            std::string("\0\0abc", 5));
  EXPECT_EQ(f.run(Command::Flush, testing::flush_body(id)).status, STATUS_SUCCESS);
  EXPECT_EQ(f.close(id), STATUS_SUCCESS);
  for (Command c : {Command::Read, Command::Write, Command::Flush}) {
    const Bytes body = c == Command::Read    ? testing::read_body(id, 0, 1)
                       : c == Command::Write ? testing::write_body(id, 0, data)
                                             : testing::flush_body(id);
    EXPECT_EQ(f.run(c, body).status, STATUS_FILE_CLOSED) << command_name(c);
  }
  // The open is already closed here, yet the answer is INVALID_PARAMETER and not FILE_CLOSED: an
  // oversized length is refused before the open is looked up. Offset 4 of the body is the
  // announced length.
  Bytes too_long = testing::write_body(id, 0, data);
  store_u32(too_long, 4, f.conn->max_write.load() + 1);
  EXPECT_EQ(f.run(Command::Write, too_long).status, STATUS_INVALID_PARAMETER);
}

// Offsets past the largest file offset, or whose end wraps, never reach the backend.
TEST(ReadWriteTest, RangesPastTheLargestOffsetAreRefused) {
  HandlerFixture f;
  f.put_file("f", "0123456789");
  const FileId id = *f.create({"f", testing::generic_read | testing::generic_write});
  constexpr std::uint64_t last = (std::uint64_t{1} << 63) - 1;
  struct Case {
    std::uint64_t offset;
    std::uint32_t length;
    std::uint32_t status;
  };
  // A range is allowed while its end is at most last, 2^63 - 1. So last + 0 passes, last + 1 byte
  // does not, and last - 4 with 4 bytes ends exactly on the limit and gets as far as END_OF_FILE.
  // The wrapping case starts at 2^64 - 10: adding 20 in 64 bits gives 10, which a check on the sum
  // alone would accept.
  const Case reads[] = {
      {last, 0, STATUS_SUCCESS},
      {last, 1, STATUS_INVALID_PARAMETER},
      {last + 1, 0, STATUS_INVALID_PARAMETER},
      {~std::uint64_t{0} - 9, 20, STATUS_INVALID_PARAMETER},
      {~std::uint64_t{0}, 1, STATUS_INVALID_PARAMETER},
      {last - 4, 4, STATUS_END_OF_FILE},
  };
  for (const auto& c : reads) {
    EXPECT_EQ(f.run(Command::Read, testing::read_body(id, c.offset, c.length)).status, c.status)
        << "read " << c.offset << "+" << c.length;
  }
  const Bytes twenty(20, 'z');
  // The third offset is itself in range, last - 18, but 20 bytes from there end at last + 2. The
  // final size check shows that none of these writes changed the file.
  for (const std::uint64_t offset : {~std::uint64_t{0} - 9, last, last - 19 + 1, last + 1}) {
    EXPECT_EQ(f.run(Command::Write, testing::write_body(id, offset, twenty)).status,
              STATUS_INVALID_PARAMETER)
        << "write at " << offset;
  }
  // A named stream's value is held in memory: a wrapped end must not reach it either.
  const FileId stream = *f.create({"f:s", testing::generic_read | testing::generic_write, 3});
  EXPECT_EQ(f.run(Command::Write, testing::write_body(stream, ~std::uint64_t{0} - 9, twenty)).status,
            STATUS_INVALID_PARAMETER);
  // The end of file likewise, through SET_INFO.
  Bytes eof(8);
  store_u64(eof, 0, last + 1);
  EXPECT_EQ(f.run(Command::SetInfo, testing::set_info_body(id, 1, 20, eof)).status,
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(std::filesystem::file_size(f.dir.path / "f"), 10u);
}

// The folder backend's stream write checks its end without wrapping, for a caller that is not
// this server.
TEST(FolderBackendTest, StreamWriteAtAWrappingOffsetIsRefused) {
  HandlerFixture f;
  f.put_file("f", "x");
  auto path = SmbPath::from_str("f:s");
  ASSERT_TRUE(path.has_value());
  OpenOptions options;
  options.read = options.write = true;
  // The stream "s" does not exist on the file yet, so the open has to be able to create it.
  options.intent = OpenIntent::OpenOrCreate;
  auto handle = testing::run_sync(f.backend->open(*path, options));
  ASSERT_TRUE(handle.has_value());
  const Bytes twenty(20, 'z');
  // Called directly on the handle, without the server's range check in front. The end would wrap
  // to 10 here too, and the backend reports it as DISK_FULL rather than INVALID_PARAMETER. The
  // handle stays usable after the failure and is then moved into close.
  auto wrote = testing::run_sync((*handle)->write(~std::uint64_t{0} - 9, twenty));
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().to_nt_status(), STATUS_DISK_FULL);
  EXPECT_TRUE(testing::run_sync(Handle::close(std::move(*handle))).has_value());
}

// The data reaches the backend from the request's own body: only as much as the body holds and
// the request announces, never past the body's end for a length a request only announces.
TEST(WriteTest, TheDataWrittenIsWhatTheBodyHoldsAndNoMore) {
  HandlerFixture f;
  const std::uint32_t max = f.conn->max_write.load();
  struct Case {
    const char* name;
    std::uint32_t announced;
    std::size_t data_held;
    std::uint32_t status;
    std::size_t file_size;
  };
  // Two lengths compete: the announced one and the bytes really held. Announcing more than is held
  // fails the request as a whole, announcing less writes only that many: 10 of 100. For refused
  // writes the expected size is 0, since CREATE has already made an empty file.
  const Case cases[] = {
      {"announces a megabyte, sends a hundred bytes", max, 100, STATUS_INVALID_PARAMETER, 0},
      {"the whole of the connection's largest write", max, max, STATUS_SUCCESS, max},
      {"less announced than sent: the announced length", 10, 100, STATUS_SUCCESS, 10},
      {"over the connection's limit", max + 1, max + 1, STATUS_INVALID_PARAMETER, 0},
      {"nothing", 0, 0, STATUS_SUCCESS, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "w" + std::to_string(i++);
    const FileId id = *f.create({name, testing::generic_read | testing::generic_write, 2});
    Bytes data(c.data_held, 0);
    // A running pattern (1, 8, 15, ...) that repeats only after 256 bytes, so data taken from a
    // slightly wrong position would not compare equal.
    for (std::size_t b = 0; b < data.size(); ++b) data[b] = static_cast<std::uint8_t>(b * 7 + 1);
    Bytes body = testing::write_body(id, 0, data);
    // Overwrites the length that write_body put in with the one the case announces.
    store_u32(body, 4, c.announced);
    const HandlerResponse r = f.run(Command::Write, body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(*read_u32(r.body, 4), c.file_size);
    }
    EXPECT_EQ(f.close(id), STATUS_SUCCESS);
    const Bytes want(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.file_size));
    // Reads the file from disk, past the server, and only after CLOSE.
    std::ifstream in(f.dir.path / name, std::ios::binary);
    const Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, want);
  }
}

TEST(WriteTest, ReadOnlyTreeRefusesBeforeTheBackendButFlushes) {
  HandlerFixture f(false);
  f.put_file("r", "keep");
  const FileId id = *f.create({"r"});
  EXPECT_EQ(f.run(Command::Write, testing::write_body(id, 0, Bytes{'x'})).status,
            STATUS_ACCESS_DENIED);
  // Even an unknown open: the tree's access is checked first.
  EXPECT_EQ(f.run(Command::Write, testing::write_body(FileId{8, 8}, 0, Bytes{'x'})).status,
            STATUS_ACCESS_DENIED);
  // Reading the old content back shows that the refused writes left the file alone.
  EXPECT_EQ(read_data(f.run(Command::Read, testing::read_body(id, 0, 10))), "keep");
  EXPECT_EQ(f.run(Command::Flush, testing::flush_body(id)).status, STATUS_SUCCESS);
}

TEST(LockIoctlTest, FixedAnswers) {
  HandlerFixture f;
  for (const Bytes& body : {Bytes{}, Bytes(48, 0x55)}) {
    const HandlerResponse r = f.run(Command::Lock, body);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(to_hex(r.body), "04000000");
  }
  // No open has this id, and still none of the answers below is FILE_CLOSED: IOCTL does not look
  // the id up, and the last answer simply repeats it.
  const FileId any{0x1122, 0x3344};
  EXPECT_EQ(f.run(Command::Ioctl, testing::ioctl_body(any, 0x00060194)).status, 0xC000019Cu);
  EXPECT_EQ(f.run(Command::Ioctl, testing::ioctl_body(any, 0x00060198)).status, 0xC000019Cu);
  EXPECT_EQ(f.run(Command::Ioctl, testing::ioctl_body(any, 0x001401FC)).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(f.run(Command::Ioctl, testing::ioctl_body(any, 0x00090000)).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(f.run(Command::Ioctl, Bytes(20, 0)).status, STATUS_INVALID_PARAMETER);

  // The answer reports the connection's dialect, so it is set first: 0x0302 appears as the final
  // bytes 02 03, little-endian.
  f.conn->dialect = Dialect::Smb302;
  const HandlerResponse v = f.run(Command::Ioctl, testing::ioctl_body(any, 0x00140204));
  ASSERT_EQ(v.status, STATUS_SUCCESS);
  // The fixed part is 48 bytes, so the output starts at 64 + 48 = 112 (0x70) and is 24 (0x18)
  // bytes long: capabilities (4), server GUID (16), security mode (2) and dialect (2).
  EXPECT_EQ(to_hex(v.body),
            "31000000040214002211000000000000443300000000000000000000000000007000000018000000"
            "0000000000000000"
            "07000000112200000000000000000000000000000100"
            "0203");
}

}  // namespace
}  // namespace vorn::smb_server
