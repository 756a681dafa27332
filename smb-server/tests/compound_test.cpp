// Related compound chains through dispatch over a real tree: the FileId of a CREATE carried into
// the requests after it, and the CREATE's error carried into them when it failed.
#include <gtest/gtest.h>

#include "vorn/smb_server/testing/async_support.h"
#include "handlers/create.h"
#include "vorn/smb_server/testing/handler_fixture.h"
#include "vorn/smb_server/testing/test_support.h"

namespace vorn::smb_server {
namespace {

using testing::CreateArgs;
using testing::HandlerFixture;

constexpr FileId all_ones{~std::uint64_t{0}, ~std::uint64_t{0}};
constexpr std::uint32_t path_not_found = 0xC000003A;

struct Part {
  Command command;
  Bytes body;
  bool related = false;
};

struct Reply {
  Command command;
  std::uint32_t status;
  Bytes bytes;  // header and body, padding dropped
};

class CompoundTest : public ::testing::Test {
 protected:
  HandlerFixture f;

  // The parts as one chain; a related part names its session and tree with all ones.
  // With a key, each part is signed over its bytes as sent (its padding included), as a client
  // signs them: the related parts still hold all ones there.
  Bytes chain(const std::vector<Part>& parts, const Key16* key = nullptr,
              SigningAlgo algo = SigningAlgo::HmacSha256) {
    Bytes out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      Smb2Header h = f.header(parts[i].command, 10 + i);
      if (parts[i].related) {
        h.flags |= flag_related_operations;
        h.session_id = ~std::uint64_t{0};
        h.ids = SyncIds{0, ~std::uint32_t{0}};
      }
      Bytes m = testing::message(h, parts[i].body);
      if (i + 1 < parts.size()) {
        m.resize((m.size() + 7) & ~std::size_t{7}, 0);
        store_u32(m, 20, static_cast<std::uint32_t>(m.size()));
      }
      if (key != nullptr) {
        store_u32(m, 16, read_u32(m, 16).value_or(0) | flag_signed);
        EXPECT_TRUE(sign(m, *key, algo).has_value());
      }
      out.insert(out.end(), m.begin(), m.end());
    }
    return out;
  }

  std::vector<Reply> send(const std::vector<Part>& parts) { return send_frame(chain(parts)); }

  std::vector<Reply> send_frame(const Bytes& frame) {
    const DispatchOutcome out = testing::run_sync(dispatch_frame(frame, f.state, *f.conn));
    std::vector<Reply> replies;
    EXPECT_TRUE(out.reply.has_value());
    if (!out.reply) return replies;
    const ByteView all(*out.reply);
    std::size_t at = 0;
    while (true) {
      auto h = Smb2Header::parse(all.subspan(at));
      EXPECT_TRUE(h.has_value());
      if (!h) break;
      const std::size_t next = h->header.next_command;
      EXPECT_EQ(next % 8, 0u);
      const std::size_t end = next == 0 ? all.size() : at + next;
      replies.push_back({h->header.command, h->header.status,
                         Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                               all.begin() + static_cast<std::ptrdiff_t>(end))});
      if (next == 0) break;
      at += next;
    }
    return replies;
  }
};

Bytes standard_info_query(FileId id) { return testing::query_info_body(id, 1, 5, 4096); }

TEST_F(CompoundTest, CreateQueryInfoCloseRunOnTheCreatedFile) {
  f.put_file("a.txt", "twelve bytes");
  const auto replies = send({{Command::Create, testing::create_body({"a.txt"})},
                             {Command::QueryInfo, standard_info_query(all_ones), true},
                             {Command::Close, testing::close_body(all_ones), true}});
  ASSERT_EQ(replies.size(), 3u);
  for (const auto& r : replies) EXPECT_EQ(r.status, STATUS_SUCCESS) << command_name(r.command);
  // FileStandardInformation at 64 + 8: AllocationSize, then EndOfFile.
  EXPECT_EQ(read_u64(replies[1].bytes, 72 + 8).value_or(0), 12u);
  EXPECT_EQ(f.backend->counters()->opens.load(), f.backend->counters()->closes.load());
  EXPECT_TRUE(f.conn->sessions.at(1)->trees.at(1)->opens.empty());
}

TEST_F(CompoundTest, RequestsAfterAFailedCreateGetItsError) {
  struct Case {
    const char* what;
    std::string name;
    std::uint32_t status;
  };
  const Case cases[] = {
      {"missing file", "missing.txt", STATUS_NO_SUCH_FILE},
      {"missing folder on the way", "nowhere\\x.txt", path_not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto replies = send({{Command::Create, testing::create_body({c.name})},
                               {Command::QueryInfo, standard_info_query(all_ones), true},
                               {Command::Close, testing::close_body(all_ones), true}});
    ASSERT_EQ(replies.size(), 3u);
    for (const auto& r : replies) EXPECT_EQ(r.status, c.status) << command_name(r.command);
    EXPECT_EQ(replies[2].bytes.size(), 64u + 9u);  // the error body, nothing more
  }
}

TEST_F(CompoundTest, OnlyRelatedAllOnesRequestsInheritTheError) {
  f.put_file("b.txt", "b");
  const FileId open = f.create({"b.txt"}).value();
  const auto replies =
      send({{Command::Create, testing::create_body({"missing.txt"})},
            // Related but naming its own open: runs on it.
            {Command::QueryInfo, standard_info_query(open), true},
            // All ones but not related: the handler looks for an open of that id.
            {Command::QueryInfo, standard_info_query(all_ones), false},
            // A CREATE that works ends the inheritance; the close after it acts on it.
            {Command::Create, testing::create_body({"b.txt"}), true},
            {Command::Close, testing::close_body(all_ones), true}});
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0].status, STATUS_NO_SUCH_FILE);
  EXPECT_EQ(replies[1].status, STATUS_SUCCESS);
  EXPECT_EQ(replies[2].status, STATUS_FILE_CLOSED);
  EXPECT_EQ(replies[3].status, STATUS_SUCCESS);
  EXPECT_EQ(replies[4].status, STATUS_SUCCESS);
  EXPECT_EQ(f.close(open), STATUS_SUCCESS);
}

TEST(InheritedCreateFailureTest, NeedsRelatedFlagAllOnesSlotAndAFailedCreate) {
  Smb2Header h = testing::request_header(Command::Close, 3);
  h.flags = flag_related_operations;
  const Bytes ones = testing::message(h, testing::close_body(all_ones));
  const Bytes own = testing::message(h, testing::close_body(FileId{1, 2}));
  ChainContext failed;
  failed.create_status = STATUS_ACCESS_DENIED;
  EXPECT_EQ(inherited_create_failure(ones, h, failed), STATUS_ACCESS_DENIED);
  EXPECT_EQ(inherited_create_failure(own, h, failed), std::nullopt);
  EXPECT_EQ(inherited_create_failure(ones, h, ChainContext{}), std::nullopt);
  // Too short to hold the FileId at its place: nothing to inherit into.
  EXPECT_EQ(inherited_create_failure(ByteView(ones).first(80), h, failed), std::nullopt);
  Smb2Header unrelated = h;
  unrelated.flags = 0;
  EXPECT_EQ(inherited_create_failure(ones, unrelated, failed), std::nullopt);
  // ECHO carries no FileId.
  Smb2Header echo = h;
  echo.command = Command::Echo;
  EXPECT_EQ(inherited_create_failure(ones, echo, failed), std::nullopt);
}

// Mac and Windows clients sign related chains. Each request's signature is checked over the
// bytes the client sent, before its all-ones ids are replaced by the chain's, and the replies
// come back signed, each over its bytes up to the next reply.
TEST_F(CompoundTest, SignedRelatedChainsAreCheckedOverTheBytesAsSent) {
  f.put_file("s.txt", "signed");
  const Key16 key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  f.session->signing_key = key;
  const std::vector<Part> parts = {{Command::Create, testing::create_body({"s.txt"})},
                                   {Command::QueryInfo, standard_info_query(all_ones), true},
                                   {Command::Close, testing::close_body(all_ones), true}};
  for (const SigningAlgo algo : {SigningAlgo::HmacSha256, SigningAlgo::AesCmac}) {
    SCOPED_TRACE(algo == SigningAlgo::HmacSha256 ? "HMAC-SHA256" : "AES-CMAC");
    f.conn->signing_algo = algo;
    const auto replies = send_frame(chain(parts, &key, algo));
    ASSERT_EQ(replies.size(), 3u);
    for (const auto& r : replies) {
      EXPECT_EQ(r.status, STATUS_SUCCESS) << command_name(r.command);
      EXPECT_NE(read_u32(r.bytes, 16).value_or(0) & flag_signed, 0u) << command_name(r.command);
      EXPECT_TRUE(verify(r.bytes, key, algo).has_value()) << command_name(r.command);
    }
    EXPECT_TRUE(f.tree->opens.empty());

    // A related request changed after it was signed is still refused.
    Bytes tampered = chain(parts, &key, algo);
    const std::size_t second = read_u32(tampered, 20).value_or(0);
    tampered[second + 64 + 4] ^= 1;  // the QUERY_INFO's output length
    const auto refused = send_frame(tampered);
    ASSERT_EQ(refused.size(), 3u);
    EXPECT_EQ(refused[0].status, STATUS_SUCCESS);
    EXPECT_EQ(refused[1].status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(refused[2].status, STATUS_SUCCESS);
    EXPECT_TRUE(f.tree->opens.empty());
  }
}

}  // namespace
}  // namespace vorn::smb_server
