/*
 * Pins down the value types and default behaviour that a storage backend builds on. Path text is
 * parsed into components plus an optional stream, and bad names come back as an error value rather
 * than an exception. Each error kind is tied to one log text and one NT status. A small in-memory
 * handle then shows how the inherited `write_owned`, `read_into` and `streams` behave when a
 * subclass leaves them alone, and the last test checks the backend that refuses its operations.
 * The coroutine methods are driven to their result with `run`.
 */
#include "vorn/smb_server/backend.h"

#include <gtest/gtest.h>

#include "vorn/testing/run.h"

namespace vorn::smb_server {
namespace {

using vorn::testing::run;

TEST(SmbPathTest, Accepted) {
  struct Case {
    std::string_view text;
    std::vector<std::string> components;
    std::optional<std::string> stream;
  };
  // Both separators work, one leading separator and "." components vanish, and an empty path is
  // the root. A `:$DATA` suffix is dropped in either case, so `file.txt::$DATA` names no stream at
  // all. Device names are matched narrowly: `COM10`, `lpt0` and `aux.tar.gz` pass, while `com1`
  // and `nul.txt` are refused in the next test.
  const Case cases[] = {
      {"\\dir\\file.txt", {"dir", "file.txt"}, std::nullopt},
      {"dir/file.txt", {"dir", "file.txt"}, std::nullopt},
      {"/dir/./file.txt", {"dir", "file.txt"}, std::nullopt},
      {"", {}, std::nullopt},
      {"\\", {}, std::nullopt},
      {"/", {}, std::nullopt},
      {":s", {}, "s"},
      {"file.txt:AFP_AfpInfo", {"file.txt"}, "AFP_AfpInfo"},
      {"file.txt:AFP_AfpInfo:$DATA", {"file.txt"}, "AFP_AfpInfo"},
      {"file.txt:AFP_AfpInfo:$data", {"file.txt"}, "AFP_AfpInfo"},
      {"file.txt::$DATA", {"file.txt"}, std::nullopt},
      {"COM10", {"COM10"}, std::nullopt},
      {"lpt0", {"lpt0"}, std::nullopt},
      {"aux.tar.gz", {"aux.tar.gz"}, std::nullopt},
      {"con.tar.gz", {"con.tar.gz"}, std::nullopt},
      {".con", {".con"}, std::nullopt},
      {"Caf\xC3\xA9\\\xE6\x97\xA5\xE6\x9C\xAC", {"Caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = SmbPath::from_str(c.text);
    // Must stop the test here on failure, since the next lines dereference `p`.
    ASSERT_TRUE(p.has_value()) << c.text;
    EXPECT_EQ(p->components, c.components) << c.text;
    EXPECT_EQ(p->stream, c.stream) << c.text;
  }
}

TEST(SmbPathTest, Refused) {
  // The control character case is split into two literals because a hex escape takes every hex
  // digit that follows: "\x01b" would be the single byte 0x1B.
  for (std::string_view text :
       {"\\\\server", "a\\b\\", "a\\..\\b", "file.txt:", "file.txt:x:$INDEX_ALLOCATION",
        "dir:x\\file", "NUL", "nul.txt", "com1", "LPT9.log", "con.txt", "Lpt3", "a*b", "a?b",
        "a|b", "a<b", "a>b", "a\"b", "a\x01" "b", "f:s*", "a//b"}) {
    auto p = SmbPath::from_str(text);
    ASSERT_FALSE(p.has_value()) << text;
    EXPECT_EQ(p.error(), SmbError{SmbError::InvalidName{}}) << text;
  }
}

TEST(SmbPathTest, Utf16IsDecodedStrictly) {
  // 0xD83D and 0xDE00 form one surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which is
  // the four UTF-8 bytes expected below.
  const std::vector<std::uint16_t> ok{'a', '\\', 0xD83D, 0xDE00};
  EXPECT_EQ(SmbPath::from_utf16(ok)->components,
            (std::vector<std::string>{"a", "\xF0\x9F\x98\x80"}));
  // A high surrogate with nothing after it; the next input starts with a low one. Neither may be
  // replaced or skipped.
  const std::vector<std::uint16_t> lone{'a', 0xD83D};
  EXPECT_FALSE(SmbPath::from_utf16(lone).has_value());
  const std::vector<std::uint16_t> low{0xDE00, 'a'};
  EXPECT_FALSE(SmbPath::from_utf16(low).has_value());
}

TEST(SmbPathTest, DisplayAndParent) {
  const SmbPath root;
  EXPECT_EQ(root.display(), "\\");
  EXPECT_FALSE(root.parent().has_value());
  const SmbPath abs{{"a", "b"}, "s"};
  EXPECT_EQ(abs.display(), "a\\b:s");
  // The parent loses the stream along with the last component. The extra parentheses keep the
  // macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(abs.parent(), (SmbPath{{"a"}, std::nullopt}));
  // One component still has a parent, the root; the root itself has none.
  EXPECT_EQ((SmbPath{{"a"}, std::nullopt}).parent(), SmbPath{});
  EXPECT_EQ((SmbPath{{}, "s"}).display(), ":s");
  EXPECT_EQ(abs.without_stream(), (SmbPath{{"a", "b"}, std::nullopt}));
}

TEST(SmbErrorTest, TextsAndStatuses) {
  struct Case {
    SmbError error;
    std::string_view text;
    std::uint32_t status;
  };
  const Case cases[] = {
      {{SmbError::NotFound{}}, "not found", 0xC000000F},
      {{SmbError::PathNotFound{}}, "path not found", 0xC000003A},
      {{SmbError::AccessDenied{}}, "access denied", 0xC0000022},
      {{SmbError::Exists{}}, "exists", 0xC0000035},
      {{SmbError::NotEmpty{}}, "not empty", 0xC0000101},
      {{SmbError::IsADirectory{}}, "is a directory", 0xC00000BA},
      {{SmbError::NotADirectory{}}, "not a directory", 0xC0000103},
      {{SmbError::InvalidName{}}, "name too long / invalid", 0xC0000033},
      {{SmbError::SharingViolation{}}, "sharing violation", 0xC0000043},
      {{SmbError::NotSupported{}}, "not supported", 0xC00000BB},
      {{SmbError::DiskFull{}}, "disk full", 0xC000007F},
      {{SmbError::WriteProtected{}}, "write protected", 0xC00000A2},
      {{SmbError::Io{std::make_error_code(std::errc::io_error), "Input/output error"}},
       "io: Input/output error", 0xC000009C},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.to_nt_status(), c.status) << c.text;
  }
}

// A handle that implements only the required operations, to see the default bodies route.
class CountingHandle final : public Handle {
 public:
  int writes = 0;
  std::string content = "0123456789";
  bool fail_reads = false;
  // The offset test comes first because `substr` throws when the position lies past the end. It
  // also cuts the length to what is left: offset 8, length 16 gives "89".
  SmbTask<SharedBytes> read(std::uint64_t offset, std::uint32_t length) override {
    if (fail_reads) co_return std::unexpected(SmbError{SmbError::AccessDenied{}});
    auto out = std::make_shared<Bytes>();
    if (offset < content.size()) {
      const auto rest = std::string_view(content).substr(offset, length);
      out->assign(rest.begin(), rest.end());
    }
    co_return SharedBytes(std::move(out));
  }
  // Stores nothing and reports full success, so `content` stays the same for reads and only the
  // counter shows that a call arrived.
  SmbTask<std::uint32_t> write(std::uint64_t, ByteView data) override {
    ++writes;
    co_return static_cast<std::uint32_t>(data.size());
  }
  SmbTask<void> flush() override { co_return SmbResult<void>{}; }
  SmbTask<FileInfo> stat() override { co_return FileInfo{}; }
  SmbTask<void> set_times(FileTimes) override { co_return SmbResult<void>{}; }
  SmbTask<void> truncate(std::uint64_t) override { co_return SmbResult<void>{}; }
  SmbTask<std::vector<DirEntry>> list_dir(std::optional<std::string>) override {
    co_return std::vector<DirEntry>{};
  }

 protected:
  SmbTask<void> close_self() override { co_return SmbResult<void>{}; }
};

TEST(HandleTest, DefaultBodiesRouteToWriteAndReportNoStreams) {
  CountingHandle h;
  auto n = run(h.write_owned(0, Bytes(7, 1)));
  EXPECT_EQ(n.value(), 7u);
  EXPECT_EQ(h.writes, 1);
  EXPECT_TRUE(run(h.streams())->empty());
}

TEST(HandleTest, DefaultReadIntoCopiesWhatReadGivesIntoTheCallersBuffer) {
  CountingHandle h;
  struct Case {
    std::uint64_t offset;
    std::size_t room;
    std::string want;
  };
  // In order: inside the content, running over its end, exactly at the end, far past it, and an
  // empty buffer. Reading at or past the end is a success with 0 bytes, not an error.
  const Case cases[] = {{2, 4, "2345"}, {8, 16, "89"}, {10, 4, ""}, {40, 4, ""}, {0, 0, ""}};
  for (const auto& c : cases) {
    Bytes buf(c.room + 1, 0xEE);  // one byte past the room, which must stay untouched
    auto n = run(h.read_into(c.offset, std::span(buf).first(c.room)));
    ASSERT_TRUE(n.has_value()) << c.offset;
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), c.want) << c.offset;
    EXPECT_EQ(buf[c.room], 0xEE) << c.offset;
  }
  // Set only after the table, as it makes every later read on this handle fail. The error from
  // `read` must come through `read_into` unchanged.
  h.fail_reads = true;
  Bytes buf(4);
  EXPECT_EQ(run(h.read_into(0, buf)).error(), SmbError{SmbError::AccessDenied{}});
}

TEST(NotSupportedBackendTest, RefusesEverything) {
  NotSupportedBackend b;
  EXPECT_EQ(b.capabilities(), CAP_READ_ONLY);
  EXPECT_EQ(b.volume_size(), (std::pair<std::uint64_t, std::uint64_t>{1ULL << 40, 1ULL << 39}));
  // `watch` answers directly, so it needs no `run`, unlike the operations below.
  EXPECT_FALSE(b.watch().has_value());
  const SmbPath p{{"x"}, std::nullopt};
  EXPECT_EQ(run(b.open(p, {})).error(), SmbError{SmbError::NotSupported{}});
  EXPECT_EQ(run(b.unlink(p)).error(), SmbError{SmbError::NotSupported{}});
  EXPECT_EQ(run(b.rename_replacing(p, p, true)).error(), SmbError{SmbError::NotSupported{}});
}

}  // namespace
}  // namespace vorn::smb_server
