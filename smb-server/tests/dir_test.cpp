// QUERY_DIRECTORY: entry layouts of the six classes, pages cut at the limit (the first entry
// always goes), single entries, restarts, a second pattern continuing the scan, and the folder
// backend's listing rules.
#include "handlers/dir.h"

#include <gtest/gtest.h>

#include <set>

#include "vorn/smb_server/testing/async_support.h"
#include "vorn/smb_server/testing/handler_fixture.h"
#include "handlers/create.h"
#include "handlers/info_class.h"
#include "vorn/smb_server/testing/test_support.h"

namespace vorn::smb_server {
namespace {

using testing::HandlerFixture;
using testing::to_hex;

DirEntry entry(std::string name, std::uint64_t id = 0x1122334455667788) {
  DirEntry e;
  e.name = std::move(name);
  e.end_of_file = 10;
  e.allocation_size = 4096;
  e.creation_time = 1;
  e.last_access_time = 2;
  e.last_write_time = 3;
  e.change_time = 4;
  e.file_id = id;
  return e;
}

TEST(EncodeDirEntryTest, FixedPartsAndFields) {
  const std::pair<std::uint8_t, std::size_t> sizes[] = {{1, 64}, {2, 68}, {3, 94},
                                                        {12, 12}, {37, 104}, {38, 80}};
  const DirEntry e = entry("ab");
  for (const auto& [c, fixed] : sizes) {
    const Bytes b = info_class::encode_dir_entry(c, e, e.file_id);
    ASSERT_EQ(b.size(), fixed + 4) << int(c);
    EXPECT_EQ(*read_u32(b, 0), 0u);
    EXPECT_EQ(*read_u32(b, 4), 0x55667788u) << int(c);  // FileIndex: the low half
    EXPECT_EQ(*read_u32(b, c == 12 ? 8 : 60), 4u) << int(c);
    EXPECT_EQ(to_hex(ByteView(b).subspan(fixed)), "61006200");
    if (c != 12) {
      EXPECT_EQ(*read_u32(b, 56), 0x80u);
    }
  }
  EXPECT_EQ(*read_u64(info_class::encode_dir_entry(37, e, e.file_id), 96), e.file_id);
  EXPECT_EQ(*read_u64(info_class::encode_dir_entry(38, e, e.file_id), 72), e.file_id);
  DirEntry d = entry("d");
  d.is_directory = true;
  EXPECT_EQ(*read_u32(info_class::encode_dir_entry(1, d, 1), 56), 0x10u);
  EXPECT_TRUE(info_class::encode_dir_entry(60, e, 1).empty());
}

TEST(DirPageTest, CutAtTheLimit) {
  // Class 1 entries of 96, 104 and 100 bytes (100 rounds up to 104).
  DirCursor cursor{{entry(std::string(16, 'a')), entry(std::string(20, 'b')),
                    entry(std::string(18, 'c'))},
                   0};
  Bytes page = fill_dir_page(cursor, 1, 200, false);
  EXPECT_EQ(page.size(), 200u);
  EXPECT_EQ(*read_u32(page, 0), 96u);
  EXPECT_EQ(*read_u32(page, 96), 0u);
  EXPECT_EQ(cursor.position, 2u);
  page = fill_dir_page(cursor, 1, 200, false);
  EXPECT_EQ(page.size(), 104u);  // the last entry padded too
  EXPECT_EQ(*read_u32(page, 0), 0u);
  EXPECT_TRUE(fill_dir_page(cursor, 1, 200, false).empty());

  // A limit below one entry still carries that entry; a single-entry page carries one.
  DirCursor small{{entry("x"), entry("y")}, 0};
  EXPECT_EQ(fill_dir_page(small, 1, 0, false).size(), 72u);
  EXPECT_EQ(fill_dir_page(small, 1, 65536, true).size(), 72u);
  EXPECT_EQ(small.position, 2u);
}

// Names of one QUERY_DIRECTORY page (class 37), or the status.
std::vector<std::string> names_of(const HandlerResponse& r) {
  std::vector<std::string> out;
  if (r.status != STATUS_SUCCESS) return {"<" + std::to_string(r.status) + ">"};
  const ByteView buf = ByteView(r.body).subspan(8);
  std::size_t at = 0;
  for (;;) {
    const std::uint32_t len = *read_u32(buf, at + 60);
    out.push_back(utf16le_to_string(buf.subspan(at + 104, len)));
    const std::uint32_t next = *read_u32(buf, at);
    if (next == 0) break;
    at += next;
  }
  return out;
}

TEST(QueryDirectoryTest, ScansRestartsAndPatterns) {
  HandlerFixture f;
  for (const char* n : {"Alpha.txt", "beta.TXT", "gamma.doc"}) f.put_file(n, "x");
  std::filesystem::create_directory(f.dir.path / "sub");
  const FileId root = *f.create({""});
  const auto query = [&](std::uint8_t flags, std::string_view pattern, std::uint32_t len = 65536) {
    return f.run(Command::QueryDirectory, testing::query_directory_body(root, 37, flags, pattern, len));
  };
  auto all = names_of(query(0, "*"));
  std::set<std::string> got(all.begin(), all.end());
  EXPECT_EQ(got, (std::set<std::string>{"Alpha.txt", "beta.TXT", "gamma.doc", "sub"}));
  EXPECT_EQ(query(0, "*").status, STATUS_NO_MORE_FILES);
  // A pattern that matches nothing: no such file on its first page.
  EXPECT_EQ(query(query_restart_scans, "*.pdf").status, STATUS_NO_SUCH_FILE);
  EXPECT_EQ(query(0, "*").status, STATUS_NO_MORE_FILES);
  EXPECT_EQ(names_of(query(query_restart_scans, "*")).size(), 4u);
  // A new pattern without restart continues the old scan.
  EXPECT_EQ(query(0, "*.doc").status, STATUS_NO_MORE_FILES);
  // Wildcards ignore ASCII case.
  all = names_of(query(query_restart_scans, "*.txt"));
  got = std::set<std::string>(all.begin(), all.end());
  EXPECT_EQ(got, (std::set<std::string>{"Alpha.txt", "beta.TXT"}));
  EXPECT_EQ(names_of(query(query_reopen, "g?mma.*")), std::vector<std::string>{"gamma.doc"});
  // An exact name is one lookup, no listing, and carries the name as asked.
  const int listings = f.backend->counters()->full_listings.load();
  EXPECT_EQ(names_of(query(query_restart_scans, "sub")), std::vector<std::string>{"sub"});
  EXPECT_EQ(f.backend->counters()->full_listings.load(), listings);
  // Single entries, one per request.
  EXPECT_EQ(names_of(query(query_restart_scans | query_return_single_entry, "")).size(), 1u);
  EXPECT_EQ(names_of(query(query_return_single_entry, "")).size(), 1u);
  // A tiny buffer still gets one entry.
  EXPECT_EQ(names_of(query(query_restart_scans, "", 1)).size(), 1u);
}

TEST(QueryDirectoryTest, Refusals) {
  HandlerFixture f;
  f.put_file("file", "x");
  std::filesystem::create_directory(f.dir.path / "empty");
  const FileId file = *f.create({"file"});
  const FileId empty = *f.create({"empty"});
  EXPECT_EQ(f.run(Command::QueryDirectory, testing::query_directory_body(file, 1, 0, "", 4096)).status,
            STATUS_INVALID_PARAMETER);
  // An empty folder lists nothing at all: no such file, then, on the same scan, no more files;
  // a restart scans afresh.
  const auto list_empty = [&](std::uint8_t flags) {
    return f.run(Command::QueryDirectory, testing::query_directory_body(empty, 1, flags, "", 4096)).status;
  };
  EXPECT_EQ(list_empty(0), STATUS_NO_SUCH_FILE);
  EXPECT_EQ(list_empty(0), STATUS_NO_MORE_FILES);
  EXPECT_EQ(list_empty(query_restart_scans), STATUS_NO_SUCH_FILE);
  // The class is checked before the session.
  Smb2Header nobody = f.header(Command::QueryDirectory);
  nobody.session_id = 42;
  EXPECT_EQ(f.run(nobody, testing::query_directory_body(empty, 60, 0, "", 4096)).status,
            STATUS_INVALID_INFO_CLASS);
  EXPECT_EQ(f.run(Command::QueryDirectory, testing::query_directory_body(FileId{7, 7}, 1, 0, "", 9)).status,
            STATUS_FILE_CLOSED);
}

// A pattern names entries of the open folder only: one holding a path separator or a stream's
// colon is refused before the backend is asked, and the backend's own exact-name lookup takes
// one name of that folder, never a path.
TEST(QueryDirectoryTest, PatternsThatAreNotOneNameAreRefused) {
  HandlerFixture f;
  f.put_file("sub/secret.txt", "hidden");
  f.put_file("plain", "x");
  const FileId sub = *f.create({"sub"});
  const int opens = f.backend->counters()->opens.load();
  const int listings = f.backend->counters()->full_listings.load();
  for (const char* pattern : {"../plain", "..\\plain", "/etc/passwd", "x/*", "plain:stream",
                              "secret.txt:$DATA", "\\secret.txt"}) {
    EXPECT_EQ(f.run(Command::QueryDirectory,
                    testing::query_directory_body(sub, 37, query_restart_scans, pattern, 4096))
                  .status,
              STATUS_OBJECT_NAME_INVALID)
        << pattern;
  }
  EXPECT_EQ(f.backend->counters()->opens.load(), opens);
  EXPECT_EQ(f.backend->counters()->full_listings.load(), listings);
  EXPECT_EQ(names_of(f.run(Command::QueryDirectory,
                           testing::query_directory_body(sub, 37, query_restart_scans,
                                                         "secret.txt", 4096))),
            std::vector<std::string>{"secret.txt"});

  // The backend alone, asked for what is not a name of the folder, lists nothing.
  auto root = testing::run_sync(f.backend->open(SmbPath{}, OpenOptions{.read = true}));
  ASSERT_TRUE(root.has_value());
  for (const char* pattern : {"sub/secret.txt", "../plain", "/etc/passwd", "..", "."}) {
    auto listed = testing::run_sync((*root)->list_dir(std::string(pattern)));
    ASSERT_TRUE(listed.has_value()) << pattern;
    EXPECT_TRUE(listed->empty()) << pattern;
  }
  EXPECT_TRUE(testing::run_sync(Handle::close(std::move(*root))).has_value());
}

TEST(QueryDirectoryTest, PagesNeverPassTheReadLimit) {
  // A client may ask up to 4 GiB; the page stays within what one reply may carry.
  HandlerFixture f;
  for (int i = 0; i < 20; ++i) f.put_file("entry-" + std::to_string(i), "x");
  f.conn->max_read = 300;
  const FileId root = *f.create({""});
  std::size_t total = 0;
  for (;;) {
    const HandlerResponse r = f.run(Command::QueryDirectory,
                                    testing::query_directory_body(root, 37, 0, "", 0xFFFFFFFF));
    if (r.status == STATUS_NO_MORE_FILES) break;
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_LE(r.body.size() - 8, 300u);
    total += names_of(r).size();
  }
  EXPECT_EQ(total, 20u);
}

TEST(FolderBackendTest, GlobMatch) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"*", "anything", true},     {"*.TXT", "a.txt", true},   {"a?c", "ABC", true},
      {"a?c", "ac", false},        {"*a*b", "xaxxb", true},    {"*a*b", "xaxxbc", false},
      {"file", "FILE", true},      {"", "", true},             {"é", "É", false},
  };
  for (const auto& [p, n, want] : cases) EXPECT_EQ(testing::glob_match(p, n), want) << p << " " << n;
  EXPECT_EQ(testing::stream_xattr_name("AFP_AfpInfo"), "user.AFP_AfpInfo");
  EXPECT_EQ(testing::stream_of_xattr("user.x"), "x");
  EXPECT_EQ(testing::stream_of_xattr("security.x"), std::nullopt);
}

}  // namespace
}  // namespace vorn::smb_server
