/*
 * Feeds whole request frames to dispatch_frame over a hand-built Connection and checks the bytes
 * that come back, or that none do. message and chain build the frames, linking requests through
 * NextCommand, and reply_headers walks a stitched reply by the same field. A Fixture keeps one
 * server state and one connection for a test, so a session or hash left by one step is seen by the
 * next dispatch. Other tests call single steps directly: building a reply in its own storage,
 * filling in the ids of related requests, picking a dialect for an SMB1 negotiate and sending a
 * late reply through the queue.
 */
#include "dispatch.h"

#include <gtest/gtest.h>

#include "vorn/smb_server/testing/async_support.h"
#include "vorn/smb_server/testing/test_support.h"

namespace vorn::smb_server {
namespace {

using testing::hx;
using testing::message;
using testing::request_header;
using testing::run_sync;
using testing::to_hex;
using testing::u16_at;

struct Fixture {
  ServerState state;
  // The GUID starts with 0xaa so that the NEGOTIATE reply test can recognise it.
  Connection conn{std::array<std::uint8_t, 16>{0xaa}, 1 << 20, 1 << 20};

  // The frame is only a view and callers pass temporaries. That works because run_sync returns
  // after the coroutine has ended, while the temporary is still alive.
  DispatchOutcome dispatch(ByteView frame, std::size_t limit = max_reply_chain_bytes) {
    return run_sync(dispatch_frame(frame, state, conn, limit));
  }
  // Puts a session straight into the table, with no SESSION_SETUP, so a test can choose its id and
  // its signing key. The guard lives to the end of the coroutine, which holds the write lock
  // across the insertion.
  void add_session(std::uint64_t id, Key16 signing_key) {
    run_sync([&]() -> asio::awaitable<void> {
      auto s = std::make_shared<Session>(Identity{Identity::User{"vorn", ""}}, id, Key16{}, signing_key);
      auto guard = co_await conn.sessions_lock.write();
      conn.sessions.emplace(id, s);
    }());
  }
};

// The whole ECHO body: its structure size, 4, and two reserved bytes. With the 64-byte header an
// ECHO is 68 bytes long, the number behind the sizes checked below.
const Bytes echo_body = hx("04 00 00 00");

// ECHO requests, each with its NextCommand set to its (padded) length except the last.
Bytes chain(std::vector<Bytes> requests) {
  Bytes out;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    Bytes& r = requests[i];
    if (i + 1 < requests.size()) {
      // Rounds up to a multiple of 8, so an ECHO of 68 bytes becomes 72. The last request is
      // neither padded nor linked; its NextCommand of 0 ends the chain.
      const std::size_t padded = (r.size() + 7) & ~std::size_t{7};
      r.resize(padded, 0);
      store_u32(r, 20, static_cast<std::uint32_t>(padded));
    }
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// Each NextCommand counts from its own header, so the offsets are added up on the way. A header
// that does not parse is reported as a failure and ends the walk with the headers found so far.
std::vector<Smb2Header> reply_headers(ByteView stitched) {
  std::vector<Smb2Header> out;
  std::size_t at = 0;
  while (at < stitched.size()) {
    auto h = Smb2Header::parse(stitched.subspan(at));
    EXPECT_TRUE(h.has_value());
    if (!h) break;
    out.push_back(h->header);
    if (h->header.next_command == 0) break;
    at += h->header.next_command;
  }
  return out;
}

TEST(DispatchFrameTest, FramesTooShortOrBrokenGetNoReply) {
  Fixture f;
  // Four bytes short of a header, so there is no complete request to answer.
  EXPECT_FALSE(f.dispatch(Bytes(60, 0)).reply.has_value());
  EXPECT_FALSE(f.dispatch(Bytes{}).reply.has_value());

  // A NextCommand past the end after a request ran.
  Bytes bad = message(request_header(Command::Echo, 1), echo_body);
  // The frame is only 68 bytes long. The ECHO in front is whole, yet its reply is not sent either.
  store_u32(bad, 20, 200);
  EXPECT_FALSE(f.dispatch(bad).reply.has_value());

  // A tail shorter than a header.
  Bytes tail = chain({message(request_header(Command::Echo, 1), echo_body), Bytes(40, 0)});
  // The ECHO is padded to 72 bytes and 40 follow, fewer than the 64 a header takes. One broken
  // link costs the whole frame its reply.
  EXPECT_FALSE(f.dispatch(tail).reply.has_value());
}

// A command code the server does not know is answered, as [MS-SMB2] answers one, rather than
// left without a reply that its client would wait for: alone, inside a chain, and signed.
TEST(DispatchFrameTest, UnknownCommandsAreAnsweredInvalidParameter) {
  Fixture f;
  // Builds a proper ECHO and then overwrites the command code at byte 12 of the header, so the
  // code is the only thing wrong with the request.
  const auto with_code = [](std::uint64_t mid, std::uint16_t code) {
    Bytes m = message(request_header(Command::Echo, mid), echo_body);
    base::store_le<std::uint16_t>(m.data() + 12, code);
    return m;
  };
  // 0x13 comes right after OPLOCK_BREAK, the last command. 0x100 checks that both bytes of the
  // code count: its low byte alone would read as 0, which is NEGOTIATE.
  for (const std::uint16_t code : {0x13, 0x20, 0xFF, 0x100, 0xFFFF}) {
    auto out = f.dispatch(with_code(4, code));
    ASSERT_TRUE(out.reply.has_value()) << code;
    // The reply repeats the unknown code and, at byte 24, the message id, by which the client
    // finds the request it belongs to.
    EXPECT_EQ(u16_at(*out.reply, 12), code);
    EXPECT_EQ(read_u32(*out.reply, 8), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(read_u64(*out.reply, 24), 4u);
    // The error body: structure size 9, no error data, and one filler byte at the end.
    EXPECT_EQ(to_hex(ByteView(*out.reply).subspan(64)), "090000000000000000");
  }
  // The unknown command stands in the middle to show that the request after it still runs.
  auto out = f.dispatch(chain({message(request_header(Command::Echo, 1), echo_body),
                               with_code(2, 0x13),
                               message(request_header(Command::Echo, 3), echo_body)}));
  ASSERT_TRUE(out.reply.has_value());
  const auto headers = reply_headers(*out.reply);
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0].status, 0u);
  EXPECT_EQ(headers[1].status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(headers[2].status, 0u);

  // On a signing session the answer is signed, and a bad signature is still refused first.
  const Key16 key{9, 9, 9};
  f.add_session(6, key);
  Bytes signed_unknown = with_code(5, 0x42);
  // The session id, at byte 40, and the signed flag, at 16, have to be in place before sign runs,
  // because the signature covers the header too.
  store_u64(signed_unknown, 40, 6);
  store_u32(signed_unknown, 16, flag_signed);
  ASSERT_TRUE(sign(signed_unknown, key, SigningAlgo::HmacSha256).has_value());
  auto answered = f.dispatch(signed_unknown);
  ASSERT_TRUE(answered.reply.has_value());
  EXPECT_EQ(read_u32(*answered.reply, 8), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(verify(*answered.reply, key, SigningAlgo::HmacSha256).has_value());
  // Byte 66 lies in the body, behind the 64-byte header. The command code and the signature stay
  // as they were, so only a check over the body's bytes can notice the change.
  signed_unknown[66] ^= 1;
  auto denied = f.dispatch(signed_unknown);
  ASSERT_TRUE(denied.reply.has_value());
  EXPECT_EQ(read_u32(*denied.reply, 8), STATUS_ACCESS_DENIED);
}

TEST(DispatchFrameTest, ThreeEchoesComeBackStitched) {
  Fixture f;
  std::vector<Bytes> requests;
  for (std::uint64_t mid : {5, 6, 7}) {
    Smb2Header h = request_header(Command::Echo, mid);
    // The middle request asks for no credits and the outer two for 3, which shows both the grant
    // as asked and the lower bound of one.
    h.credit = mid == 6 ? 0 : 3;
    requests.push_back(message(h, echo_body));
  }
  auto out = f.dispatch(chain(requests));
  ASSERT_TRUE(out.reply.has_value());
  const Bytes& r = *out.reply;
  // Each reply is 64 + 4 = 68 bytes. The first two are padded to 72 so that the next header starts
  // 8-aligned; the last stays as it is.
  EXPECT_EQ(r.size(), 72u + 72u + 68u);
  const auto headers = reply_headers(r);
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0].next_command, 72u);
  EXPECT_EQ(headers[1].next_command, 72u);
  EXPECT_EQ(headers[2].next_command, 0u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(headers[i].message_id, 5 + i);
    EXPECT_EQ(headers[i].status, 0u);
    EXPECT_EQ(headers[i].flags & flag_server_to_redir, flag_server_to_redir);
  }
  EXPECT_EQ(headers[0].credit, 3);
  EXPECT_EQ(headers[1].credit, 1);  // a request for no credits still gets one
  EXPECT_EQ(to_hex(ByteView(r).subspan(64, 8)), "0400000000000000");  // body, then zero padding
}

TEST(DispatchFrameTest, CancelIsSilentAndOtherArmsRefuse) {
  Fixture f;
  EXPECT_FALSE(f.dispatch(message(request_header(Command::Cancel, 9), Bytes{})).reply.has_value());

  // In a chain the silent CANCEL leaves no gap: the stitched reply starts with the header of the
  // ECHO.
  auto out = f.dispatch(chain({message(request_header(Command::Cancel, 9), Bytes{}),
                               message(request_header(Command::Echo, 10), echo_body)}));
  ASSERT_TRUE(out.reply.has_value());
  auto headers = reply_headers(*out.reply);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].message_id, 10u);

  // The CREATE arm refuses a request without a session with the error body.
  auto create = f.dispatch(message(request_header(Command::Create, 11), Bytes(57, 0)));
  ASSERT_TRUE(create.reply.has_value());
  EXPECT_EQ(reply_headers(*create.reply)[0].status, STATUS_USER_SESSION_DELETED);
  EXPECT_EQ(to_hex(ByteView(*create.reply).subspan(64)), "090000000000000000");
}

TEST(DispatchFrameTest, RepliesPastOneFrameEndTheConnection) {
  Fixture f;
  const Bytes frame = chain({message(request_header(Command::Echo, 1), echo_body),
                             message(request_header(Command::Echo, 2), echo_body),
                             message(request_header(Command::Echo, 3), echo_body)});
  // 212 bytes is exactly what the three replies take, so the limit itself is still allowed. With
  // 211 the earlier replies are given up as well, not just the one that no longer fits, and close
  // is set.
  auto fits = f.dispatch(frame, 72 + 72 + 68);
  EXPECT_TRUE(fits.reply.has_value());
  auto over = f.dispatch(frame, 72 + 72 + 67);
  EXPECT_FALSE(over.reply.has_value());
  EXPECT_TRUE(over.close);
}

TEST(DispatchFrameTest, SignaturesAgainstTheSessionTable) {
  Fixture f;
  const Key16 key{7, 7, 7};
  f.add_session(4, key);

  // Signed, unknown session: USER_SESSION_DELETED. Unsigned: the handler runs.
  Smb2Header unknown = request_header(Command::Echo, 1);
  // The table holds session 4 only.
  unknown.session_id = 99;
  unknown.flags = flag_signed;
  auto refused = f.dispatch(message(unknown, echo_body));
  EXPECT_EQ(reply_headers(*refused.reply)[0].status, STATUS_USER_SESSION_DELETED);
  // Without the flag nothing is verified, and ECHO does not need a session, so the same unknown id
  // now gets a success.
  unknown.flags = 0;
  EXPECT_EQ(reply_headers(*f.dispatch(message(unknown, echo_body)).reply)[0].status, 0u);

  // Signed with a wrong signature: ACCESS_DENIED, unsigned.
  Smb2Header known = request_header(Command::Echo, 2);
  known.session_id = 4;
  known.flags = flag_signed;
  // Never passed through sign, so its signature field does not match the session's key.
  Bytes wrong = message(known, echo_body);
  auto denied = f.dispatch(wrong);
  // Copied, because the vector that reply_headers returns is gone at the end of this statement.
  const auto denied_header = reply_headers(*denied.reply)[0];
  EXPECT_EQ(denied_header.status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(denied_header.flags & flag_signed, 0u);

  // Signed correctly: the reply is signed with the session's key and verifies.
  Bytes right = message(known, echo_body);
  // A Connection starts out with HmacSha256 and no dialect was negotiated here, so this is the
  // algorithm the dispatcher checks with.
  ASSERT_TRUE(sign(right, key, SigningAlgo::HmacSha256).has_value());
  auto answered = f.dispatch(right);
  ASSERT_TRUE(answered.reply.has_value());
  EXPECT_EQ(reply_headers(*answered.reply)[0].status, 0u);
  EXPECT_NE(reply_headers(*answered.reply)[0].flags & flag_signed, 0u);
  EXPECT_TRUE(verify(*answered.reply, key, SigningAlgo::HmacSha256).has_value());

  // A CANCEL with a bad signature on a known session is refused, not silent.
  Smb2Header cancel = request_header(Command::Cancel, 3);
  cancel.session_id = 4;
  cancel.flags = flag_signed;
  // The signature is checked before the command is looked at, so the silence a CANCEL otherwise
  // gets does not apply.
  auto bad_cancel = f.dispatch(message(cancel, Bytes{}));
  ASSERT_TRUE(bad_cancel.reply.has_value());
  EXPECT_EQ(reply_headers(*bad_cancel.reply)[0].status, STATUS_ACCESS_DENIED);
}

TEST(BuildResponseTest, ABodyAfterHeaderRoomComesOutLikeAPlainOneAndInPlace) {
  Fixture f;
  const Key16 key{9, 9, 9};
  f.add_session(4, key);
  // A READ reply: structure size 17, data offset 0x50, which is 64 + 16, a length of 3, and then
  // the three data bytes.
  const Bytes body = hx("11 00 50 00 03 00 00 00 00 00 00 00 00 00 00 00 61 62 63");
  for (const bool signed_request : {false, true}) {
    Smb2Header request = request_header(Command::Read, 5);
    request.session_id = 4;
    request.flags = signed_request ? flag_signed : 0;
    auto plain = run_sync(build_response_bytes(HandlerResponse::ok(body), f.conn, request));
    // The filler is not zero, so a header byte left unwritten would differ from the plain reply.
    Bytes with_room(smb2_header_bytes, 0xEE);  // what lies in the room is overwritten
    with_room.insert(with_room.end(), body.begin(), body.end());
    // Read only after the insert, which may move the vector to new storage. Moving a vector keeps
    // its buffer, so the same address at the end proves that the reply was neither copied nor
    // reallocated on the way.
    const std::uint8_t* storage = with_room.data();
    HandlerResponse roomy = HandlerResponse::ok_after_header_room(std::move(with_room));
    EXPECT_EQ(to_hex(roomy.payload()), to_hex(body));
    auto in_place = run_sync(build_response_bytes(std::move(roomy), f.conn, request));
    ASSERT_TRUE(plain && in_place);
    // In the signed round this compares the signatures as well, so both ways must sign the same
    // bytes.
    EXPECT_EQ(to_hex(*in_place), to_hex(*plain)) << signed_request;
    EXPECT_EQ(in_place->data(), storage) << "built in the body's own storage";
    if (signed_request) {
      EXPECT_TRUE(verify(*in_place, key, SigningAlgo::HmacSha256).has_value());
    }
  }
}

TEST(RelatedContextTest, FileIdIsSubstitutedAtEachCommandsPlace) {
  const FileId captured{0x1111, 0x2222};
  struct Case {
    Command command;
    std::optional<std::size_t> at;
  };
  // Offsets count from the start of the message, that is 64 plus the place in the body. CLOSE has
  // 8 bytes before its FileId, so 72; QUERY_INFO has 24, so 88. CREATE and ECHO carry no FileId to
  // fill in.
  const Case cases[] = {
      {Command::Close, 72},      {Command::Flush, 72},         {Command::Read, 80},
      {Command::Write, 80},      {Command::Lock, 72},          {Command::Ioctl, 72},
      {Command::QueryDirectory, 72}, {Command::ChangeNotify, 72}, {Command::QueryInfo, 88},
      {Command::SetInfo, 80},    {Command::OplockBreak, 72},   {Command::Create, std::nullopt},
      {Command::Echo, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_id_offset(c.command), c.at) << command_name(c.command);
    Smb2Header h = request_header(c.command, 1);
    h.flags = flag_related_operations;
    // All ones in the session id, the tree id and the FileId ask for the values of the request
    // before.
    h.session_id = ~std::uint64_t{0};
    h.ids = SyncIds{0, 0xFFFFFFFF};
    // 48 bytes reach to 112 in the message, past 104, where the farthest FileId, at 88, ends.
    Bytes req = message(h, Bytes(48, 0xff));
    ChainContext ctx{0x42, 7, captured};
    inherit_related_context(req, h, ctx);
    EXPECT_EQ(h.session_id, 0x42u);
    EXPECT_EQ(h.tree_id(), 7u);
    // The parsed header and the raw bytes hold the same ids twice, and both must be changed or
    // they would disagree.
    EXPECT_EQ(read_u64(req, 40), 0x42u);
    EXPECT_EQ(read_u32(req, 36), 7u);
    // Walks the words where a FileId may lie. For READ, with its FileId at 80, the persistent half
    // goes to 80 and the volatile half to 88, while 72 keeps its ones: nothing outside the
    // command's own place may change.
    for (std::size_t at : {72u, 80u, 88u}) {
      std::uint64_t expected = ~std::uint64_t{0};
      if (c.at && at == *c.at) expected = captured.persistent;
      if (c.at && at == *c.at + 8) expected = captured.volatile_;
      EXPECT_EQ(read_u64(req, at), expected) << command_name(c.command) << " at " << at;
    }
  }
}

TEST(RelatedContextTest, OnlyAllOnesAndLongEnoughRequestsAreTouched) {
  ChainContext ctx{1, 2, FileId{3, 4}};
  Smb2Header h = request_header(Command::Close, 1);
  h.session_id = 9;
  Bytes req = message(h, Bytes(24, 0xff));
  // This is the first byte of the volatile half. The persistent half at 72 is still all ones but
  // stays as it is, since the FileId is judged as a whole.
  req[80] = 0;  // not all ones
  inherit_related_context(req, h, ctx);
  EXPECT_EQ(h.session_id, 9u);
  EXPECT_EQ(read_u64(req, 72), ~std::uint64_t{0});

  Smb2Header q = request_header(Command::QueryInfo, 1);
  // The request ends at 94, so the FileId starts inside it but lacks its last 10 bytes. It must be
  // left alone and not filled in part.
  Bytes short_req = message(q, Bytes(30, 0xff));  // FileId at 88 would end at 104
  inherit_related_context(short_req, q, ctx);
  EXPECT_EQ(read_u32(short_req, 88), ~std::uint32_t{0});

  // An async header keeps its AsyncId; the bytes still take the TreeId.
  Smb2Header a = request_header(Command::Close, 1);
  a.flags = flag_async_command;
  a.ids = AsyncIds{0xFFFFFFFF'FFFFFFFFULL};
  Bytes async_req = message(a, Bytes(24, 0));
  inherit_related_context(async_req, a, ctx);
  EXPECT_EQ(a.ids, (std::variant<SyncIds, AsyncIds>{AsyncIds{0xFFFFFFFF'FFFFFFFFULL}}));
  // The upper half of the AsyncId lies where a sync header has its TreeId, and its ones are
  // replaced by 2. Only the async flag is set here, so the function does not itself ask for the
  // related flag.
  EXPECT_EQ(read_u32(async_req, 36), 2u);
}

TEST(RelatedContextTest, CaptureCreateFileId) {
  // 144 bytes are the 64-byte header, 64 bytes of CREATE reply before the FileId, and its 16
  // bytes, which start at 128. The zero status at byte 8 stands for success.
  Bytes reply(144, 0);
  store_u64(reply, 128, 5);
  store_u64(reply, 136, 6);
  EXPECT_EQ(capture_create_file_id(reply), (FileId{5, 6}));
  // The id bytes are still in the reply, but a failed CREATE has no file to pass on to the related
  // requests.
  store_u32(reply, 8, STATUS_NOT_SUPPORTED);
  EXPECT_FALSE(capture_create_file_id(reply).has_value());
  // One byte short of the end of the FileId.
  EXPECT_FALSE(capture_create_file_id(Bytes(143, 0)).has_value());
}

// Builds an SMB1 NEGOTIATE. Each name is stored as 0x02, its text and a zero byte. The fixed part
// is 33 bytes, a 32-byte header with command 0x72 at byte 4 and a word count of 0, so the
// little-endian ByteCount stands at 33 and the names start at 35.
Bytes smb1_negotiate(std::vector<std::string> names) {
  Bytes area;
  for (const auto& n : names) {
    area.push_back(0x02);
    area.insert(area.end(), n.begin(), n.end());
    area.push_back(0);
  }
  Bytes f = hx("ff 53 4d 42 72 00 00 00 00 18 53 c8 00 00 00 00 00 00 00 00 00 00 00 00 ff ff 00 00 00 00 00 00 00");
  f.push_back(static_cast<std::uint8_t>(area.size() & 0xff));
  f.push_back(static_cast<std::uint8_t>(area.size() >> 8));
  f.insert(f.end(), area.begin(), area.end());
  return f;
}

TEST(Smb1UpgradeTest, DialectByTheNamesOffered) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::uint16_t> dialect;
  };
  const Case cases[] = {
      {{"NT LANMAN 1.0", "NT LM 0.12", "SMB 2.002", "SMB 2.???"}, 0x02FF},
      {{"SMB 2.002"}, 0x0202},
      {{"NT LM 0.12", "SMB 2.002"}, 0x0202},
      {{"NT LM 0.12"}, std::nullopt},
      {{}, std::nullopt},
      {{"SMB 2.??"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(smb1_upgrade_dialect(smb1_negotiate(c.names)), c.dialect);

  // A name without its terminator stops the scan; a cut ByteCount cuts the area.
  Bytes unterminated = smb1_negotiate({"SMB 2.002"});
  unterminated.pop_back();
  // ByteCount goes from 11, for the marker, nine characters and the terminator, to 10. It agrees
  // with the shortened frame again, so the missing zero is the only thing wrong.
  unterminated[33] = static_cast<std::uint8_t>(unterminated[33] - 1);
  EXPECT_FALSE(smb1_upgrade_dialect(unterminated).has_value());
  Bytes wrong_command = smb1_negotiate({"SMB 2.002"});
  wrong_command[4] = 0x73;
  EXPECT_FALSE(smb1_upgrade_dialect(wrong_command).has_value());
}

TEST(Smb1UpgradeTest, TheUpgradeChangesNoConnectionState) {
  Fixture f;
  ASSERT_TRUE(f.dispatch(smb1_negotiate({"SMB 2.???"})).reply.has_value());
  // The client's SMB2 NEGOTIATE is still to come and does the real choosing. It must find the
  // connection as a new one, with a preauth hash that this exchange did not touch.
  EXPECT_FALSE(f.conn.dialect.has_value());
  EXPECT_EQ(f.conn.signing_algo, SigningAlgo::HmacSha256);
  EXPECT_EQ(f.conn.preauth, PreauthIntegrity{});
}

TEST(Smb1UpgradeTest, ReplyIsAnSmb2NegotiateWithTheInitialToken) {
  Fixture f;
  f.state.start_time = 77;
  auto out = f.dispatch(smb1_negotiate({"NT LM 0.12", "SMB 2.002", "SMB 2.???"}));
  ASSERT_TRUE(out.reply.has_value());
  const Bytes& r = *out.reply;
  // The SMB2 header, the fixed part of the NEGOTIATE reply and a token of 30 bytes.
  ASSERT_EQ(r.size(), 64u + 64u + 30u);
  const auto h = Smb2Header::parse(r)->header;
  EXPECT_EQ(h.command, Command::Negotiate);
  EXPECT_EQ(h.flags, flag_server_to_redir);
  EXPECT_EQ(h.message_id, 0u);
  EXPECT_EQ(h.credit, 1);  // one credit, so the client can send its SMB2 NEGOTIATE
  EXPECT_EQ(h.tree_id(), 0xFFFFu);
  // Structure size 65, security mode 1 for signing enabled, and the dialect 0x02FF in
  // little-endian order.
  EXPECT_EQ(to_hex(ByteView(r).subspan(64, 6)), "41000100ff02");
  EXPECT_EQ(r[64 + 8], 0xaa);  // the server GUID
  EXPECT_EQ(read_u64(r, 64 + 48), 77u);
  // The token's offset, 0x80 or 128, which is 64 + 64, and its length, 0x1e or 30.
  EXPECT_EQ(to_hex(ByteView(r).subspan(64 + 56, 4)), "80001e00");
  EXPECT_EQ(to_hex(ByteView(r).subspan(128)), to_hex(spnego_init_token()));
}

}  // namespace
}  // namespace vorn::smb_server

namespace vorn::smb_server {
namespace {

TEST(PreauthTest, NegotiateFoldsRequestAndReplyIntoTheConnectionHash) {
  Fixture f;
  const Bytes request = message(request_header(Command::Negotiate, 0), Bytes(36, 0));
  auto out = f.dispatch(request);
  ASSERT_TRUE(out.reply.has_value());
  // Each update builds on the hash before it, so the order, request first and then reply, is part
  // of the result. Both go in as whole messages with their headers, in the bytes that were
  // received and sent.
  PreauthIntegrity expected;
  expected.update(request);
  expected.update(*out.reply);
  EXPECT_EQ(f.conn.preauth, expected);
}

TEST(PreauthTest, SessionSetupAt311WithoutMoreProcessingKeepsNoChain) {
  Fixture f;
  f.conn.dialect = Dialect::Smb311;
  // Planted by hand, so that an empty map after the dispatch shows an entry removed and not one
  // that never existed.
  f.conn.session_preauth[0] = PreauthIntegrity{};
  (void)f.dispatch(message(request_header(Command::SessionSetup, 1), Bytes(25, 0)));
  EXPECT_TRUE(f.conn.session_preauth.empty());
}

TEST(FinishAsyncTest, FinalReplyGoesThroughAsyncTxInTheAsyncForm) {
  Fixture f;
  // try_recv below does not wait, so finish_async must have queued the reply by the time run_sync
  // returns.
  auto [tx, rx] = runtime::make_queue<Bytes>(4);
  f.conn.async_tx = tx;
  Smb2Header request = request_header(Command::ChangeNotify, 21);
  // The 5 is the async id. The request's own header is not in the async form, so the reply has to
  // be switched to it, with AsyncId 5 in the place of the tree id and the message id kept.
  run_sync(finish_async(f.conn, request, HandlerResponse::pending(5)));
  auto sent = rx.try_recv();
  ASSERT_TRUE(sent.has_value());
  const auto h = Smb2Header::parse(*sent)->header;
  EXPECT_EQ(h.status, STATUS_PENDING);
  EXPECT_EQ(h.message_id, 21u);
  EXPECT_EQ(h.ids, (std::variant<SyncIds, AsyncIds>{AsyncIds{5}}));
  EXPECT_NE(h.flags & flag_async_command, 0u);
  EXPECT_EQ(to_hex(ByteView(*sent).subspan(64)), "090000000000000000");
}

}  // namespace
}  // namespace vorn::smb_server
