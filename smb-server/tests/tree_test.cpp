// TREE_CONNECT and TREE_DISCONNECT: share names out of UNC paths, the access a share grants,
// the fresh IPC$ pipe share, read-only backends, tree ids, and what a disconnect closes.
#include "handlers/tree.h"

#include <gtest/gtest.h>

#include "vorn/smb_server/testing/async_support.h"
#include "vorn/smb_server/testing/test_support.h"

namespace vorn::smb_server {
namespace {

using testing::request_header;
using testing::run_sync;
using testing::to_hex;

// Both slashes separate, trailing ones are dropped, and the last piece left is the name. So a bare
// host yields the host itself, a deeper path yields its last folder, and a path of separators
// alone yields no name.
TEST(ExtractShareNameTest, LastPieceOfThePath) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"\\\\host\\Vorn", "Vorn"},
      {"\\\\host\\Vorn\\", "Vorn"},
      {"\\\\host\\Vorn\\\\/", "Vorn"},
      {"//host/Vorn", "Vorn"},
      {"//host/Vorn/", "Vorn"},
      {"\\\\127.0.0.1\\IPC$", "IPC$"},
      {"\\\\host", "host"},
      {"Vorn", "Vorn"},
      {"\\\\host\\a\\b", "b"},
      {"", std::nullopt},
      {"\\\\", std::nullopt},
      {"/\\/", std::nullopt},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(extract_share_name(path), name) << path;
}

// The public policies ignore the users table in both directions: guest is listed with Read but
// gets ReadWrite from Public, and vorn is listed with ReadWrite but gets Read from PublicReadOnly.
// UsersOnly returns the table's entry, matches names by exact case ("VORN" is refused) and refuses
// an absent user.
TEST(AuthorizeTest, RulesOfEachPolicy) {
  const std::map<std::string, Access> users = {{"vorn", Access::ReadWrite},
                                               {"guest", Access::Read}};
  const std::map<std::string, Access> none;
  struct Case {
    AccessPolicy policy;
    // A pointer, so that each row picks one of the two tables above without copying it.
    const std::map<std::string, Access>* users;
    std::optional<std::string_view> user;
    std::optional<Access> granted;
  };
  const Case cases[] = {
      {AccessPolicy::Public, &none, std::nullopt, Access::ReadWrite},
      {AccessPolicy::Public, &users, "guest", Access::ReadWrite},
      {AccessPolicy::PublicReadOnly, &users, "vorn", Access::Read},
      {AccessPolicy::PublicReadOnly, &none, std::nullopt, Access::Read},
      {AccessPolicy::UsersOnly, &users, "vorn", Access::ReadWrite},
      {AccessPolicy::UsersOnly, &users, "guest", Access::Read},
      {AccessPolicy::UsersOnly, &users, "VORN", std::nullopt},
      {AccessPolicy::UsersOnly, &users, "other", std::nullopt},
      {AccessPolicy::UsersOnly, &users, std::nullopt, std::nullopt},
      {AccessPolicy::UsersOnly, &none, "vorn", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authorize(c.policy, *c.users, c.user), c.granted) << c.user.value_or("anonymous");
  }
}

// A writable backend that does nothing else.
class WritableBackend final : public ShareBackend {
 public:
  SmbTask<std::unique_ptr<Handle>> open(const SmbPath&, OpenOptions) override {
    co_return std::unexpected(SmbError{SmbError::NotSupported{}});
  }
  SmbTask<void> unlink(const SmbPath&) override {
    co_return std::unexpected(SmbError{SmbError::NotSupported{}});
  }
  SmbTask<void> rename(const SmbPath&, const SmbPath&) override {
    co_return std::unexpected(SmbError{SmbError::NotSupported{}});
  }
  // Zero capabilities do not make a share read-only: over this backend a read-write user still
  // gets the full access mask in the connect tests below.
  std::uint32_t capabilities() const override { return 0; }
  std::pair<std::uint64_t, std::uint64_t> volume_size() const override { return {0, 0}; }
  std::optional<ChangeSubscription> watch() override { return std::nullopt; }
};

// Builds the request body: structure size 9, a zero field, then the path's offset and its length
// in bytes. The offset counts from the start of the SMB2 header, so 72 is the 64-byte header plus
// these 8 fixed bytes. The length is that of the UTF-16 form: the 8 characters of \\h\Vorn give
// 16.
Bytes tree_connect_body(std::string_view path) {
  const Bytes units = utf16le(path);
  Bytes b;
  put_u16(b, 9);
  put_u16(b, 0);
  put_u16(b, 72);
  put_u16(b, static_cast<std::uint16_t>(units.size()));
  b.insert(b.end(), units.begin(), units.end());
  return b;
}

// One server state and one connection, with the handlers called directly on them. The sessions
// cover a read-write user (1), a read-only user (2), an anonymous one (3) and a named user whom no
// share lists (4). Tests use ids such as 9 and 0 for sessions that do not exist.
struct Fixture {
  ServerState state;
  Connection conn{std::array<std::uint8_t, 16>{0xaa}, 1 << 20, 1 << 20};

  Fixture() {
    add_share("Vorn", std::make_shared<WritableBackend>(), AccessPolicy::UsersOnly,
              {{"vorn", Access::ReadWrite}, {"reader", Access::Read}});
    // The user is granted ReadWrite here, so a read-only answer from this share can come only from
    // its backend.
    add_share("Frozen", std::make_shared<NotSupportedBackend>(), AccessPolicy::UsersOnly,
              {{"vorn", Access::ReadWrite}});
    add_share("Open", std::make_shared<WritableBackend>(), AccessPolicy::Public, {});
    add_session(1, Identity{Identity::User{"vorn", "WORKGROUP"}});
    add_session(2, Identity{Identity::User{"reader", ""}});
    add_session(3, Identity{Identity::Anonymous{}});
    add_session(4, Identity{Identity::User{"stranger", ""}});
  }
  void add_share(std::string name, std::shared_ptr<ShareBackend> backend, AccessPolicy policy,
                 std::map<std::string, Access> users) {
    auto b = std::make_shared<ShareBindings>();
    // The table is keyed by the lower-case name, while the binding keeps the spelling given. The
    // copy must be taken before name is moved from below.
    std::string key = name;
    // tolower is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    b->name = std::move(name);
    b->backend = std::move(backend);
    b->policy = policy;
    b->users = std::move(users);
    state.shares.by_name.emplace(key, std::move(b));
  }
  void add_session(std::uint64_t id, Identity who) {
    conn.sessions.emplace(id, std::make_shared<Session>(std::move(who), id, Key16{}, Key16{}));
  }

  HandlerResponse connect(std::uint64_t sid, std::string_view path) {
    Smb2Header h = request_header(Command::TreeConnect, 1);
    h.session_id = sid;
    const Bytes body = tree_connect_body(path);
    return run_sync(handle_tree_connect(state, conn, h, body));
  }
  // The tree id travels in the header, as the second half of SyncIds. The body is just its own
  // structure size, 4, and two reserved bytes.
  HandlerResponse disconnect(std::uint64_t sid, std::uint32_t tid) {
    Smb2Header h = request_header(Command::TreeDisconnect, 2);
    h.session_id = sid;
    h.ids = SyncIds{0, tid};
    return run_sync(handle_tree_disconnect(state, conn, h, Bytes{0x04, 0, 0, 0}));
  }
};

// In the reply body the third byte is the share type, 01 for disk and 02 for pipe, and the last
// four are the maximal access in little-endian order. ff011f00 reads as 0x001f01ff, full access,
// and a9001200 as 0x001200a9, read and execute. IPC$ gives the second mask to every session tried
// here, the anonymous one and the unlisted user included.
TEST(TreeConnectTest, AccessByShareUserAndBackend) {
  struct Case {
    std::uint64_t sid;
    std::string_view path;
    std::uint32_t status;
    std::string body;  // the reply body on success
  };
  const Case cases[] = {
      {1, "\\\\127.0.0.1\\Vorn", STATUS_SUCCESS, "100001000000000000000000ff011f00"},
      {1, "\\\\127.0.0.1\\VORN\\", STATUS_SUCCESS, "100001000000000000000000ff011f00"},
      {1, "//127.0.0.1/vorn", STATUS_SUCCESS, "100001000000000000000000ff011f00"},
      {2, "\\\\127.0.0.1\\Vorn", STATUS_SUCCESS, "100001000000000000000000a9001200"},
      // Granted read-write, but the backend is read-only.
      {1, "\\\\127.0.0.1\\Frozen", STATUS_SUCCESS, "100001000000000000000000a9001200"},
      {3, "\\\\127.0.0.1\\Open", STATUS_SUCCESS, "100001000000000000000000ff011f00"},
      {3, "\\\\127.0.0.1\\Vorn", STATUS_ACCESS_DENIED, ""},
      {4, "\\\\127.0.0.1\\Vorn", STATUS_ACCESS_DENIED, ""},
      {1, "\\\\127.0.0.1\\IPC$", STATUS_SUCCESS, "100002000000000000000000a9001200"},
      {4, "\\\\127.0.0.1\\ipc$", STATUS_SUCCESS, "100002000000000000000000a9001200"},
      {3, "\\\\127.0.0.1\\IPC$", STATUS_SUCCESS, "100002000000000000000000a9001200"},
      {1, "\\\\127.0.0.1\\Missing", STATUS_BAD_NETWORK_NAME, ""},
      {1, "\\\\127.0.0.1\\IPC", STATUS_BAD_NETWORK_NAME, ""},
      {1, "\\\\", STATUS_BAD_NETWORK_NAME, ""},
      {9, "\\\\127.0.0.1\\Vorn", STATUS_USER_SESSION_DELETED, ""},
      {0, "\\\\127.0.0.1\\Vorn", STATUS_USER_SESSION_DELETED, ""},
      // The share name is checked before the session.
      {9, "", STATUS_BAD_NETWORK_NAME, ""},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh fixture, so a successful connect must hand out tree id 1 whatever rows
    // came before.
    Fixture f;
    const HandlerResponse r = f.connect(c.sid, c.path);
    EXPECT_EQ(r.status, c.status) << c.sid << " " << c.path;
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(to_hex(r.body), c.body) << c.path;
      EXPECT_EQ(r.tree_id, 1u);
      auto& trees = f.conn.sessions.at(c.sid)->trees;
      ASSERT_TRUE(trees.contains(1));
      // The stored writable flag has to agree with the mask sent to the client: true for full
      // access, false for the read mask.
      EXPECT_EQ(trees.at(1)->writable, c.body.ends_with("ff011f00"));
    } else {
      // A refusal must leave no tree behind in any session, not just in the one that asked.
      for (const auto& [id, s] : f.conn.sessions) EXPECT_TRUE(s->trees.empty());
    }
  }
}

TEST(TreeConnectTest, MalformedRequests) {
  Fixture f;
  Smb2Header h = request_header(Command::TreeConnect, 1);
  h.session_id = 1;
  // Three bytes cannot hold the 8 fixed bytes of the body, so the request fails as malformed
  // before any name is looked at.
  EXPECT_EQ(run_sync(handle_tree_connect(f.state, f.conn, h, Bytes{9, 0, 0})).status,
            STATUS_INVALID_PARAMETER);
  // A path of an odd number of bytes names nothing.
  Bytes odd = tree_connect_body("\\\\h\\Vorn");
  odd.push_back('x');
  // Byte 6 is the low byte of the path length. Raising it from 16 to 17 along with the extra byte
  // keeps the body consistent, so only the odd length is at fault.
  odd[6] = static_cast<std::uint8_t>(odd[6] + 1);
  EXPECT_EQ(run_sync(handle_tree_connect(f.state, f.conn, h, odd)).status,
            STATUS_BAD_NETWORK_NAME);
}

// Ids start at 1 in each session and run on across disk and pipe shares alike, which is why
// session 2 gets 1 again after session 1 has reached 4.
TEST(TreeConnectTest, TreeIdsCountPerSessionAndIpcIsFreshEachTime) {
  Fixture f;
  EXPECT_EQ(f.connect(1, "\\\\h\\Vorn").tree_id, 1u);
  EXPECT_EQ(f.connect(1, "\\\\h\\Vorn").tree_id, 2u);
  EXPECT_EQ(f.connect(1, "\\\\h\\IPC$").tree_id, 3u);
  EXPECT_EQ(f.connect(1, "\\\\h\\IPC$").tree_id, 4u);
  EXPECT_EQ(f.connect(2, "\\\\h\\Vorn").tree_id, 1u);
  auto& trees = f.conn.sessions.at(1)->trees;
  ASSERT_EQ(trees.size(), 4u);
  // These compare pointers. Two connects to Vorn share the one binding from the table, while each
  // IPC$ connect makes a binding of its own, and the lookup below shows that it is not entered in
  // the table.
  EXPECT_EQ(trees.at(1)->share, trees.at(2)->share);
  EXPECT_NE(trees.at(3)->share, trees.at(4)->share);
  EXPECT_EQ(trees.at(3)->share->kind, ShareKind::Pipe);
  EXPECT_TRUE(f.state.shares.by_name.find("ipc$") == f.state.shares.by_name.end());

  // A disconnect does not lower the counter.
  EXPECT_EQ(f.disconnect(1, 4).status, STATUS_SUCCESS);
  EXPECT_EQ(f.connect(1, "\\\\h\\Vorn").tree_id, 5u);
}

// Trees are counted per connection, over all its sessions; a disconnect or a logoff gives room.
TEST(TreeConnectTest, TreesPerConnectionAreCapped) {
  Fixture f;
  // The limit is reached by two trees in session 1 and one in session 2. Either session is then
  // refused, for a disk share and for IPC$ alike.
  f.state.limits.trees_per_connection = 3;
  EXPECT_EQ(f.connect(1, "\\\\h\\Vorn").status, STATUS_SUCCESS);
  EXPECT_EQ(f.connect(1, "\\\\h\\IPC$").status, STATUS_SUCCESS);
  EXPECT_EQ(f.connect(2, "\\\\h\\Vorn").status, STATUS_SUCCESS);
  for (const std::uint64_t sid : {1, 2}) {
    for (const char* path : {"\\\\h\\Vorn", "\\\\h\\IPC$"}) {
      EXPECT_EQ(f.connect(sid, path).status, STATUS_INSUFFICIENT_RESOURCES) << sid << path;
    }
  }
  // A refused connect leaves nothing behind and takes no tree id.
  EXPECT_EQ(f.conn.sessions.at(1)->trees.size(), 2u);
  EXPECT_EQ(f.disconnect(1, 1).status, STATUS_SUCCESS);
  // Session 1 has used ids 1 and 2, so getting 3 shows that its two refused connects took none.
  EXPECT_EQ(f.connect(1, "\\\\h\\Vorn").tree_id, 3u);
  EXPECT_EQ(f.connect(1, "\\\\h\\Vorn").status, STATUS_INSUFFICIENT_RESOURCES);
  // Session 1 holds trees 2 and 3 at this point. Closing it leaves one tree of the three allowed,
  // so session 2 can add exactly two more.
  EXPECT_TRUE(run_sync(f.conn.close_session(1)));
  EXPECT_EQ(f.connect(2, "\\\\h\\Vorn").status, STATUS_SUCCESS);
  EXPECT_EQ(f.connect(2, "\\\\h\\Vorn").status, STATUS_SUCCESS);
  EXPECT_EQ(f.connect(2, "\\\\h\\Vorn").status, STATUS_INSUFFICIENT_RESOURCES);
}

TEST(TreeDisconnectTest, EndsTheTreeAndItsOpensOnce) {
  Fixture f;
  ASSERT_EQ(f.connect(1, "\\\\h\\Vorn").tree_id, 1u);
  ASSERT_EQ(f.connect(1, "\\\\h\\Vorn").tree_id, 2u);
  // This copy of the shared_ptr keeps the tree alive after the session drops it, so its opens can
  // still be examined.
  auto tree = f.conn.sessions.at(1)->trees.at(1);
  tree->opens.emplace(FileId{1, 1}, std::make_shared<Open>());

  const HandlerResponse r = f.disconnect(1, 1);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(to_hex(r.body), "04000000");
  EXPECT_TRUE(tree->opens.empty());
  EXPECT_FALSE(f.conn.sessions.at(1)->trees.contains(1));
  EXPECT_TRUE(f.conn.sessions.at(1)->trees.contains(2));

  // A tree already disconnected and an id never given out get the same answer. Session 2 has no
  // trees, so the live id 2 of session 1 means nothing there. An unknown session is reported ahead
  // of the tree.
  EXPECT_EQ(f.disconnect(1, 1).status, STATUS_NETWORK_NAME_DELETED);
  EXPECT_EQ(f.disconnect(1, 7).status, STATUS_NETWORK_NAME_DELETED);
  EXPECT_EQ(f.disconnect(2, 2).status, STATUS_NETWORK_NAME_DELETED);  // another session's id
  EXPECT_EQ(f.disconnect(9, 2).status, STATUS_USER_SESSION_DELETED);
  EXPECT_EQ(f.disconnect(0, 2).status, STATUS_USER_SESSION_DELETED);

  Smb2Header async = request_header(Command::TreeDisconnect, 3);
  async.session_id = 1;
  async.flags = flag_async_command;
  // An async header carries an async id where the tree id would be. This one equals the id of a
  // live tree, and the last check shows that the refused request left that tree alone.
  async.ids = AsyncIds{2};
  EXPECT_EQ(run_sync(handle_tree_disconnect(f.state, f.conn, async, Bytes{})).status,
            STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(f.conn.sessions.at(1)->trees.contains(2));
}

}  // namespace
}  // namespace vorn::smb_server
