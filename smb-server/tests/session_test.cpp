// SESSION_SETUP and LOGOFF through dispatch, against a client computed here from the published
// NTLMv2 primitives: both legs bare and in SPNEGO, the signing key of each dialect and the
// 3.1.1 hash over the five messages, every refusal with what it leaves behind, the cap on
// waiting authentications, required signing, anonymous callers, and the log's silence on keys.
#include "handlers/session.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "vorn/smb_server/testing/async_support.h"
#include "vorn/smb_server/testing/test_support.h"
#include "vorn/base/check.h"
#include "proto/spnego.h"

namespace vorn::smb_server {
namespace {

using testing::hx;
using testing::message;
using testing::request_header;
using testing::run_sync;
using testing::to_hex;
using testing::u16_at;

constexpr std::string_view password = "correct horse";

Key16 hmac_md5(ByteView key, ByteView data) {
  Key16 out{};
  std::size_t len = 0;
  VORN_CHECK(EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key.data(), key.size(),
                       data.data(), data.size(), out.data(), out.size(), &len) != nullptr &&
                 len == 16,
             "test HMAC-MD5");
  return out;
}

Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes ntlm_negotiate =
    hx("4e544c4d53535000 01000000 97820862 0000 0000 00000000 0000 0000 00000000");

// The client's side of NTLMv2 without key exchange: its AUTHENTICATE_MESSAGE for a CHALLENGE,
// and the session key it then holds.
struct Client {
  std::string user = "vorn";
  std::string domain = "WORKGROUP";
  std::string pass = std::string(password);
  bool anonymous = false;
  Key16 session_key{};

  Bytes authenticate(ByteView challenge) {
    const ByteView server_challenge = challenge.subspan(24, 8);
    const std::size_t info_len = u16_at(challenge, 40);
    const std::size_t info_at = *read_u32(challenge, 44);
    const ByteView info = challenge.subspan(info_at, info_len);
    Bytes blob = {0x01, 0x01, 0, 0, 0, 0, 0, 0};
    put_u64(blob, 0x01D0000000000001ull);
    blob.insert(blob.end(), 8, 0xAA);
    blob.insert(blob.end(), 4, 0);
    blob.insert(blob.end(), info.begin(), info.end());
    blob.insert(blob.end(), 4, 0);
    const Key16 key = ntowf_v2(UserCreds::from_password(pass).nt_hash.expose(), user, domain);
    const Key16 proof = hmac_md5(key, cat({server_challenge, blob}));
    session_key = hmac_md5(key, proof);
    const Bytes nt = anonymous ? Bytes{} : cat({proof, blob});

    Bytes m(64, 0);
    const Bytes sig = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    std::copy(sig.begin(), sig.end(), m.begin());
    store_u32(m, 8, 3);
    store_u32(m, 60, 0xA2888215);
    auto field = [&](std::size_t header, ByteView value) {
      m[header] = static_cast<std::uint8_t>(value.size());
      m[header + 1] = static_cast<std::uint8_t>(value.size() >> 8);
      m[header + 2] = m[header];
      m[header + 3] = m[header + 1];
      store_u32(m, header + 4, static_cast<std::uint32_t>(m.size()));
      m.insert(m.end(), value.begin(), value.end());
    };
    field(28, ntlm::utf16le(anonymous ? "" : domain));
    field(36, ntlm::utf16le(anonymous ? "" : user));
    field(44, ntlm::utf16le("MAC"));
    field(12, anonymous ? Bytes{} : Bytes(24, 0));
    field(20, nt);
    field(52, Bytes{});
    return m;
  }
};

// 0x60 { SPNEGO, [0] { SEQUENCE { [0] mechTypes, [2] mechToken } } }.
Bytes spnego_init(std::vector<ByteView> mechs, std::optional<ByteView> token) {
  Bytes oids;
  for (auto m : mechs) write_tlv(0x06, m, oids);
  Bytes mech_list;
  write_tlv(0x30, oids, mech_list);
  Bytes fields;
  write_tlv(0xA0, mech_list, fields);
  if (token) {
    Bytes octets;
    write_tlv(0x04, *token, octets);
    write_tlv(0xA2, octets, fields);
  }
  Bytes seq;
  write_tlv(0x30, fields, seq);
  Bytes inner;
  write_tlv(0x06, spnego_oid, inner);
  write_tlv(0xA0, seq, inner);
  Bytes out;
  write_tlv(0x60, inner, out);
  return out;
}

Bytes spnego_resp(ByteView token) {
  return encode_resp_token(NegState::AcceptIncomplete, std::nullopt, token, std::nullopt);
}

constexpr std::array<std::uint8_t, 9> kerberos_oid = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                      0x12, 0x01, 0x02, 0x02};

Bytes setup_body(ByteView buffer, std::uint8_t security_mode = 0x01) {
  Bytes b;
  put_u16(b, 25);
  b.push_back(0);
  b.push_back(security_mode);
  put_u32(b, 0);
  put_u32(b, 0);
  put_u16(b, 88);
  put_u16(b, static_cast<std::uint16_t>(buffer.size()));
  put_u64(b, 0);
  b.insert(b.end(), buffer.begin(), buffer.end());
  return b;
}

Bytes negotiate_body(std::uint16_t dialect) {
  Bytes b;
  put_u16(b, 36);
  put_u16(b, 1);
  put_u16(b, 1);
  put_u16(b, 0);
  put_u32(b, 0);
  b.insert(b.end(), 16, 0x42);
  put_u64(b, 0);
  put_u16(b, dialect);
  return b;
}

struct Reply {
  Bytes bytes;
  std::uint32_t status() const { return *read_u32(bytes, 8); }
  std::uint64_t session_id() const { return *read_u64(bytes, 40); }
  bool is_signed() const { return (*read_u32(bytes, 16) & flag_signed) != 0; }
  // The security blob of a SESSION_SETUP reply.
  Bytes blob() const {
    const ByteView body = ByteView(bytes).subspan(64);
    return Bytes(body.begin() + 8, body.begin() + 8 + u16_at(body, 6));
  }
  std::uint16_t session_flags() const { return u16_at(bytes, 66); }
};

struct Fixture {
  ServerState state;
  Connection conn{std::array<std::uint8_t, 16>{0xaa}, 1 << 20, 1 << 20};
  std::uint64_t next_mid = 0;
  std::vector<Bytes> seen;  // every request and reply, in order

  explicit Fixture(std::optional<std::uint16_t> dialect = 0x0210,
                   AccessPolicy share_policy = AccessPolicy::UsersOnly) {
    state.netbios_name = "VORN";
    state.users.emplace("vorn", UserCreds::from_password(password));
    auto share = std::make_shared<ShareBindings>();
    share->name = "Vorn";
    share->backend = std::make_shared<NotSupportedBackend>();
    share->policy = share_policy;
    state.shares.by_name.emplace("vorn", share);
    if (dialect) {
      EXPECT_EQ(send(message(request_header(Command::Negotiate, next_mid++),
                             negotiate_body(*dialect))).status(),
                STATUS_SUCCESS);
    }
  }

  Reply send(const Bytes& request) {
    auto out = run_sync(dispatch_frame(request, state, conn));
    seen.push_back(request);
    EXPECT_TRUE(out.reply.has_value());
    seen.push_back(out.reply.value_or(Bytes{}));
    return Reply{out.reply.value_or(Bytes{})};
  }
  Reply setup(ByteView buffer, std::uint64_t sid = 0, std::uint8_t security_mode = 0x01) {
    Smb2Header h = request_header(Command::SessionSetup, next_mid++);
    h.session_id = sid;
    return send(message(h, setup_body(buffer, security_mode)));
  }
  Reply echo(std::uint64_t sid) {
    Smb2Header h = request_header(Command::Echo, next_mid++);
    h.session_id = sid;
    return send(message(h, hx("04 00 00 00")));
  }
  Reply logoff(std::uint64_t sid) {
    Smb2Header h = request_header(Command::Logoff, next_mid++);
    h.session_id = sid;
    return send(message(h, hx("04 00 00 00")));
  }

  // Both legs in bare NTLMSSP; the final reply.
  Reply sign_in(Client& client, std::uint8_t security_mode = 0x01) {
    const Reply first = setup(ntlm_negotiate);
    EXPECT_EQ(first.status(), STATUS_MORE_PROCESSING_REQUIRED);
    return setup(client.authenticate(first.blob()), first.session_id(), security_mode);
  }

  std::shared_ptr<Session> session(std::uint64_t sid) {
    auto it = conn.sessions.find(sid);
    return it == conn.sessions.end() ? nullptr : it->second;
  }
};

TEST(SessionSetupTest, BareNtlmsspBothLegsAt210) {
  Fixture f(0x0210);
  const Reply first = f.setup(ntlm_negotiate);
  EXPECT_EQ(first.status(), STATUS_MORE_PROCESSING_REQUIRED);
  EXPECT_EQ(first.session_id(), 1u);
  EXPECT_FALSE(first.is_signed());
  const Bytes challenge = first.blob();
  ASSERT_GE(challenge.size(), 56u);
  EXPECT_EQ(to_hex(ByteView(challenge).first(12)), "4e544c4d5353500002000000");
  EXPECT_EQ(f.conn.pending_auth.size(), 1u);

  Client client;
  const Reply last = f.setup(client.authenticate(challenge), 1);
  EXPECT_EQ(last.status(), STATUS_SUCCESS);
  EXPECT_EQ(last.session_id(), 1u);
  EXPECT_TRUE(last.blob().empty());
  EXPECT_EQ(last.session_flags(), 0);
  // The final reply is signed with the new key although the request was not.
  EXPECT_TRUE(last.is_signed());
  EXPECT_TRUE(verify(last.bytes, client.session_key, SigningAlgo::HmacSha256).has_value());

  auto s = f.session(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->identity, (Identity{Identity::User{"vorn", "WORKGROUP"}}));
  EXPECT_EQ(s->session_key, client.session_key);
  EXPECT_EQ(s->signing_key, client.session_key);
  EXPECT_FALSE(s->signing_required);
  EXPECT_TRUE(f.conn.pending_auth.empty());
}

TEST(SessionSetupTest, SpnegoBothLegsAt300) {
  Fixture f(0x0300);
  const Reply first =
      f.setup(spnego_init({ByteView(ntlmssp_oid)}, ByteView(ntlm_negotiate)));
  EXPECT_EQ(first.status(), STATUS_MORE_PROCESSING_REQUIRED);
  auto resp = decode_resp_token(first.blob());
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->neg_state, NegState::AcceptIncomplete);
  EXPECT_EQ(resp->supported_mech, Bytes(ntlmssp_oid.begin(), ntlmssp_oid.end()));
  EXPECT_FALSE(resp->mech_list_mic.has_value());
  ASSERT_TRUE(resp->response_token.has_value());

  Client client;
  const Reply last = f.setup(spnego_resp(client.authenticate(*resp->response_token)), 1);
  EXPECT_EQ(last.status(), STATUS_SUCCESS);
  EXPECT_EQ(to_hex(last.blob()), "a1073005a0030a0100");
  EXPECT_EQ(to_hex(empty_completed()), "a1073005a0030a0100");
  const Key16 key = signing_key_30(client.session_key);
  EXPECT_TRUE(last.is_signed());
  EXPECT_TRUE(verify(last.bytes, key, SigningAlgo::AesCmac).has_value());
  EXPECT_EQ(f.session(1)->signing_key, key);
}

TEST(SessionSetupTest, Smb311KeyFromTheHashOverFiveMessages) {
  Client client;
  Fixture f(0x0311);
  const Reply one = f.setup(spnego_init({ByteView(ntlmssp_oid)}, ByteView(ntlm_negotiate)));
  const Reply two =
      f.setup(spnego_resp(client.authenticate(*decode_resp_token(one.blob())->response_token)),
              one.session_id());
  ASSERT_EQ(two.status(), STATUS_SUCCESS);
  ASSERT_EQ(f.seen.size(), 6u);
  PreauthIntegrity hash;
  for (std::size_t i = 0; i < 5; ++i) hash.update(f.seen[i]);  // all but the final reply
  const Key16 key = signing_key_311(client.session_key, hash.hash);
  EXPECT_TRUE(two.is_signed());
  EXPECT_TRUE(verify(two.bytes, key, SigningAlgo::AesCmac).has_value());
  auto s = f.session(one.session_id());
  EXPECT_EQ(s->signing_key, key);
  EXPECT_EQ(s->preauth, hash);
  // Signed requests on the session verify with that key.
  Smb2Header h = request_header(Command::Echo, 9);
  h.session_id = one.session_id();
  h.flags = flag_signed;
  Bytes echo = message(h, hx("04 00 00 00"));
  ASSERT_TRUE(sign(echo, key, SigningAlgo::AesCmac).has_value());
  EXPECT_EQ(f.send(echo).status(), STATUS_SUCCESS);
  echo[66] ^= 1;
  EXPECT_EQ(f.send(echo).status(), STATUS_ACCESS_DENIED);
}

TEST(SessionSetupTest, RefusalsLeaveNoEntryAndNoSession) {
  const Bytes krb_token = hx("6082 0100 0609 2a864886f712010202 0100 6e82");
  struct Case {
    const char* name;
    Bytes buffer;
    std::uint64_t sid;
    std::uint32_t status;
  };
  Bytes truncated_ntlm(ntlm_negotiate.begin(), ntlm_negotiate.begin() + 16);
  const Case cases[] = {
      {"empty buffer", Bytes{}, 0, STATUS_INVALID_PARAMETER},
      {"Kerberos alone", spnego_init({ByteView(kerberos_oid)}, ByteView(krb_token)), 0,
       STATUS_NOT_SUPPORTED},
      // NTLMSSP listed second: accepted, but the optimistic Kerberos token is read as NTLM.
      {"optimistic Kerberos token",
       spnego_init({ByteView(kerberos_oid), ByteView(ntlmssp_oid)}, ByteView(krb_token)), 0,
       STATUS_LOGON_FAILURE},
      {"init token that does not decode", hx("60 05 06 03 2b 06 01"), 0, STATUS_LOGON_FAILURE},
      {"resp token that does not decode", hx("a1 09 30 07"), 7, STATUS_LOGON_FAILURE},
      {"NTLM NEGOTIATE cut short", truncated_ntlm, 0, STATUS_LOGON_FAILURE},
      {"second leg with SessionId 0", spnego_resp(hx("4e544c4d53535000 03000000")), 0,
       STATUS_INVALID_PARAMETER},
      {"second leg nobody waits for", hx("4e544c4d53535000 03000000"), 5,
       STATUS_USER_SESSION_DELETED},
  };
  for (const auto& c : cases) {
    Fixture f;
    const Reply r = f.setup(c.buffer, c.sid);
    EXPECT_EQ(r.status(), c.status) << c.name;
    EXPECT_TRUE(f.conn.pending_auth.empty()) << c.name;
    EXPECT_TRUE(f.conn.sessions.empty()) << c.name;
  }
}

TEST(SessionSetupTest, SecondLegsThatFailOrRepeat) {
  Fixture f;
  // The second copy of a second leg finds no entry.
  const Reply first = f.setup(ntlm_negotiate);
  Client client;
  const Bytes auth = client.authenticate(first.blob());
  EXPECT_EQ(f.setup(auth, 1).status(), STATUS_SUCCESS);
  EXPECT_EQ(f.setup(auth, 1).status(), STATUS_USER_SESSION_DELETED);

  // A wrong password ends the attempt: the right one is then too late.
  const Reply again = f.setup(ntlm_negotiate);
  EXPECT_EQ(again.session_id(), 2u);
  Client wrong;
  wrong.pass = "wrong";
  EXPECT_EQ(f.setup(wrong.authenticate(again.blob()), 2).status(), STATUS_LOGON_FAILURE);
  EXPECT_EQ(f.setup(client.authenticate(again.blob()), 2).status(), STATUS_USER_SESSION_DELETED);
  EXPECT_EQ(f.session(2), nullptr);

  // The user's name matches case-sensitively.
  const Reply third = f.setup(ntlm_negotiate);
  Client upper;
  upper.user = "VORN";
  EXPECT_EQ(f.setup(upper.authenticate(third.blob()), third.session_id()).status(),
            STATUS_LOGON_FAILURE);

  // Without a NEGOTIATE there is no dialect to key the session with.
  Fixture none(std::nullopt);
  const Reply leg = none.setup(ntlm_negotiate);
  EXPECT_EQ(leg.status(), STATUS_MORE_PROCESSING_REQUIRED);
  EXPECT_EQ(none.setup(client.authenticate(leg.blob()), 1).status(), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(none.conn.sessions.empty());
}

TEST(SessionSetupTest, SessionsCountFromOne) {
  Fixture f;
  Client a, b;
  EXPECT_EQ(f.sign_in(a).session_id(), 1u);
  EXPECT_EQ(f.sign_in(b).session_id(), 2u);
  EXPECT_NE(f.session(1), nullptr);
  EXPECT_NE(f.session(2), nullptr);
  EXPECT_NE(f.session(1)->session_key, f.session(2)->session_key);
}

// Sessions are capped per connection: a first leg is refused once the table is full, and so is a
// second leg that finds it full; a logoff gives room.
TEST(SessionSetupTest, SessionsPerConnectionAreCapped) {
  Fixture f;
  f.state.limits.sessions_per_connection = 2;
  Client a, b, c, d;
  EXPECT_EQ(f.sign_in(a).status(), STATUS_SUCCESS);
  const Reply waiting = f.setup(ntlm_negotiate);
  ASSERT_EQ(waiting.status(), STATUS_MORE_PROCESSING_REQUIRED);
  EXPECT_EQ(f.sign_in(b).status(), STATUS_SUCCESS);
  EXPECT_EQ(f.setup(c.authenticate(waiting.blob()), waiting.session_id()).status(),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(f.setup(ntlm_negotiate).status(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(f.conn.pending_auth.empty());
  EXPECT_EQ(f.conn.sessions.size(), 2u);
  EXPECT_EQ(f.logoff(1).status(), STATUS_SUCCESS);
  EXPECT_EQ(f.sign_in(d).status(), STATUS_SUCCESS);
  EXPECT_EQ(f.conn.sessions.size(), 2u);
}

TEST(SessionSetupTest, AtMostEightAuthenticationsWait) {
  Fixture f(0x0311);
  std::vector<Bytes> challenges;
  for (int i = 0; i < 9; ++i) {
    const Reply r = f.setup(spnego_init({ByteView(ntlmssp_oid)}, ByteView(ntlm_negotiate)));
    challenges.push_back(*decode_resp_token(r.blob())->response_token);
  }
  ASSERT_EQ(f.conn.pending_auth.size(), max_pending_auth);
  EXPECT_FALSE(f.conn.pending_auth.contains(1));
  // The dropped one's preauthentication chain goes with it.
  EXPECT_EQ(f.conn.session_preauth.size(), max_pending_auth);
  EXPECT_FALSE(f.conn.session_preauth.contains(1));
  Client client;
  auto second = [&](std::size_t i) {
    return f.setup(spnego_resp(client.authenticate(challenges[i])), i + 1).status();
  };
  EXPECT_EQ(second(0), STATUS_USER_SESSION_DELETED);
  EXPECT_EQ(second(8), STATUS_SUCCESS);
  EXPECT_EQ(second(1), STATUS_SUCCESS);
  EXPECT_EQ(f.conn.session_preauth.size(), max_pending_auth - 2);
}

TEST(SessionSetupTest, AClientThatRequiresSigningGetsIt) {
  struct Case {
    std::uint8_t security_mode;
    std::uint32_t unsigned_echo;
  };
  for (const Case c : {Case{0x01, STATUS_SUCCESS}, Case{0x02, STATUS_ACCESS_DENIED},
                       Case{0x03, STATUS_ACCESS_DENIED}}) {
    Fixture f;
    Client client;
    ASSERT_EQ(f.sign_in(client, c.security_mode).status(), STATUS_SUCCESS);
    EXPECT_EQ(f.session(1)->signing_required, (c.security_mode & 0x02) != 0);
    EXPECT_EQ(f.echo(1).status(), c.unsigned_echo) << int{c.security_mode};
    // An unsigned CANCEL is not answered either way, not even with a refusal.
    Smb2Header cancel = request_header(Command::Cancel, 99);
    cancel.session_id = 1;
    const Bytes request = message(cancel, hx("04 00 00 00"));
    EXPECT_FALSE(run_sync(dispatch_frame(request, f.state, f.conn)).reply.has_value());
  }
}

TEST(SessionSetupTest, AnonymousOnlyWhenAShareIsPublic) {
  {
    Fixture f;
    Client anon;
    anon.anonymous = true;
    EXPECT_EQ(f.sign_in(anon).status(), STATUS_LOGON_FAILURE);
    EXPECT_TRUE(f.conn.sessions.empty());
  }
  {
    Fixture f(0x0300, AccessPolicy::Public);
    Client anon;
    anon.anonymous = true;
    const Reply r = f.sign_in(anon);
    EXPECT_EQ(r.status(), STATUS_SUCCESS);
    EXPECT_EQ(r.session_flags(), session_flag_is_guest);
    EXPECT_FALSE(r.is_signed());
    EXPECT_TRUE(f.session(1)->identity.is_anonymous());
  }
}

TEST(SessionSetupTest, TheLogShowsNoPasswordHashOrKey) {
  log::set_level(spdlog::level::debug);
  testing::CapturedEvents events;
  Fixture f(0x0300);
  Client client;
  ASSERT_EQ(f.sign_in(client).status(), STATUS_SUCCESS);
  Client wrong;
  wrong.pass = "wrong";
  (void)f.sign_in(wrong);
  log::set_level(spdlog::level::info);

  EXPECT_TRUE(events.contains("session established identity=User { user: \"vorn\", domain: "
                              "\"WORKGROUP\" }"));
  EXPECT_TRUE(events.contains("session setup blob first8=4e544c4d53535000 len=32 sid=0"));
  EXPECT_TRUE(events.contains("NTLM authenticate failed"));
  const std::string secrets[] = {
      std::string(password),
      to_hex(UserCreds::from_password(password).nt_hash.expose()),
      to_hex(client.session_key),
      to_hex(signing_key_30(client.session_key)),
  };
  for (const auto& e : events.events()) {
    for (const auto& s : secrets) EXPECT_EQ(e.find(s), std::string::npos) << e;
  }
}

TEST(LogoffTest, EndsTheSessionAndItsTrees) {
  Fixture f;
  Client client;
  ASSERT_EQ(f.sign_in(client).status(), STATUS_SUCCESS);
  auto s = f.session(1);
  auto tree = std::make_shared<TreeConnect>(ShareBindings::ipc(), 1, false);
  tree->opens.emplace(FileId{1, 1}, std::make_shared<Open>());
  s->trees.emplace(1, tree);

  // Signed with the session's key, as clients send it; the reply goes out unsigned.
  Smb2Header h = request_header(Command::Logoff, 40);
  h.session_id = 1;
  h.flags = flag_signed;
  Bytes logoff = message(h, hx("04 00 00 00"));
  ASSERT_TRUE(sign(logoff, client.session_key, SigningAlgo::HmacSha256).has_value());
  const Reply r = f.send(logoff);
  EXPECT_EQ(r.status(), STATUS_SUCCESS);
  EXPECT_EQ(to_hex(ByteView(r.bytes).subspan(64)), "04000000");
  EXPECT_FALSE(r.is_signed());
  EXPECT_EQ(f.session(1), nullptr);
  EXPECT_TRUE(s->trees.empty());
  EXPECT_TRUE(tree->opens.empty());

  // The session is gone: a second LOGOFF, one for an id never issued and one for 0 all learn it.
  EXPECT_EQ(f.logoff(1).status(), STATUS_USER_SESSION_DELETED);
  EXPECT_EQ(f.logoff(77).status(), STATUS_USER_SESSION_DELETED);
  EXPECT_EQ(f.logoff(0).status(), STATUS_USER_SESSION_DELETED);
  // Signed like the first, the second LOGOFF is refused before its handler for the same reason.
  h.message_id = 41;
  Bytes again = message(h, hx("04 00 00 00"));
  ASSERT_TRUE(sign(again, client.session_key, SigningAlgo::HmacSha256).has_value());
  EXPECT_EQ(f.send(again).status(), STATUS_USER_SESSION_DELETED);
}

}  // namespace
}  // namespace vorn::smb_server
