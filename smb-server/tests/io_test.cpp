// READ, WRITE, FLUSH, LOCK and IOCTL over the folder backend: the size limit checked before the
// session, the end of a file, a write on a read-only tree never reaching the backend, and the
// validate-negotiate answer.
#include "handlers/io.h"

#include <gtest/gtest.h>

#include "vorn/smb_server/testing/handler_fixture.h"
#include "handlers/create.h"
#include "vorn/smb_server/testing/test_support.h"

namespace vorn::smb_server {
namespace {

using testing::HandlerFixture;
using testing::to_hex;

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
      EXPECT_EQ(to_hex(r.payload().subspan(0, 4)), "11005000");
      EXPECT_EQ(*read_u32(r.payload(), 4), c.data.size());
    }
  }
  // The size check comes before the session is looked at.
  Smb2Header nobody = f.header(Command::Read);
  nobody.session_id = 77;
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
  Bytes too_long = testing::write_body(id, 0, data);
  store_u32(too_long, 4, f.conn->max_write.load() + 1);
  EXPECT_EQ(f.run(Command::Write, too_long).status, STATUS_INVALID_PARAMETER);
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
  const FileId any{0x1122, 0x3344};
  EXPECT_EQ(f.run(Command::Ioctl, testing::ioctl_body(any, 0x00060194)).status, 0xC000019Cu);
  EXPECT_EQ(f.run(Command::Ioctl, testing::ioctl_body(any, 0x00060198)).status, 0xC000019Cu);
  EXPECT_EQ(f.run(Command::Ioctl, testing::ioctl_body(any, 0x001401FC)).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(f.run(Command::Ioctl, testing::ioctl_body(any, 0x00090000)).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(f.run(Command::Ioctl, Bytes(20, 0)).status, STATUS_INVALID_PARAMETER);

  f.conn->dialect = Dialect::Smb302;
  const HandlerResponse v = f.run(Command::Ioctl, testing::ioctl_body(any, 0x00140204));
  ASSERT_EQ(v.status, STATUS_SUCCESS);
  EXPECT_EQ(to_hex(v.body),
            "31000000040214002211000000000000443300000000000000000000000000007000000018000000"
            "0000000000000000"
            "07000000112200000000000000000000000000000100"
            "0203");
}

}  // namespace
}  // namespace vorn::smb_server
