#include "state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <fstream>
#include <unistd.h>

#include "vorn/smb_server/testing/async_support.h"
#include "vorn/smb_server/testing/folder_backend.h"

namespace vorn::smb_server {
namespace {

using testing::FolderBackend;
using testing::run_sync;

// A connection with one session over a counting folder backend.
struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<FolderBackend> backend;
  std::shared_ptr<ShareBindings> share = std::make_shared<ShareBindings>();
  std::shared_ptr<Connection> conn = std::make_shared<Connection>(std::array<std::uint8_t, 16>{}, 1 << 20, 1 << 20);

  Fixture() {
    dir = std::filesystem::temp_directory_path() /
          ("vorn-smb-state-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir / "d");
    for (const char* f : {"a", "b", "c"}) std::ofstream(dir / f) << "x";
    backend = std::make_shared<FolderBackend>(dir);
    share->name = "Vorn";
    share->backend = backend;
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  asio::awaitable<std::shared_ptr<Session>> add_session() {
    auto s = std::make_shared<Session>(Identity{Identity::User{"vorn", ""}}, conn->new_session_id(),
                                       Key16{}, Key16{});
    auto guard = co_await conn->sessions_lock.write();
    conn->sessions.emplace(s->session_id, s);
    co_return s;
  }
  asio::awaitable<std::shared_ptr<TreeConnect>> add_tree(Session& s) {
    auto t = std::make_shared<TreeConnect>(share, s.new_tree_id(), true);
    auto guard = co_await s.trees_lock.write();
    s.trees.emplace(t->tree_id, t);
    co_return t;
  }
  asio::awaitable<FileId> add_open(TreeConnect& t, std::string name) {
    auto open = std::make_shared<Open>();
    open->path.components.push_back(name);
    OpenOptions read;
    read.read = true;
    auto handle = co_await backend->open(open->path, read);
    EXPECT_TRUE(handle.has_value());
    open->handle = std::move(*handle);
    open->file_id = t.new_file_id();
    auto guard = co_await t.opens_lock.write();
    t.opens.emplace(open->file_id, open);
    co_return open->file_id;
  }

  static inline int counter = 0;
};

TEST(StateTest, ADroppedSessionLeavesNoKeyInItsStorage) {
  const Key16 session_key = {0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60, 0x61,
                             0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69};
  const Key16 signing_key = {0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98,
                             0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f, 0xa0};
  alignas(Session) std::array<std::uint8_t, sizeof(Session)> raw{};
  const auto holds = [&](const Key16& k) {
    return std::search(raw.begin(), raw.end(), k.begin(), k.end()) != raw.end();
  };
  Session* s = std::construct_at(reinterpret_cast<Session*>(raw.data()),
                                 Identity{Identity::User{"vorn", ""}}, 1, session_key, signing_key);
  ASSERT_TRUE(holds(session_key));
  ASSERT_TRUE(holds(signing_key));
  std::destroy_at(s);
  EXPECT_FALSE(holds(session_key));
  EXPECT_FALSE(holds(signing_key));
}

TEST(StateTest, IdentifiersStartAtOneInTheirScope) {
  Fixture f;
  run_sync([&]() -> asio::awaitable<void> {
    auto s = co_await f.add_session();
    EXPECT_EQ(s->session_id, 1u);
    auto t1 = co_await f.add_tree(*s);
    EXPECT_EQ(t1->tree_id, 1u);
    EXPECT_EQ(co_await f.add_open(*t1, "a"), (FileId{1, 1}));  // lint: co_await-ok a file id is two integers
    EXPECT_EQ(co_await f.add_open(*t1, "b"), (FileId{2, 2}));  // lint: co_await-ok a file id is two integers
    auto t2 = co_await f.add_tree(*s);
    EXPECT_EQ(t2->tree_id, 2u);
    EXPECT_EQ(co_await f.add_open(*t2, "a"), (FileId{1, 1}));  // per tree  // lint: co_await-ok a file id is two integers
    EXPECT_EQ((co_await f.add_session())->session_id, 2u);
    // A second session's trees count from 1 again.
    auto s3 = co_await f.add_session();
    EXPECT_EQ((co_await f.add_tree(*s3))->tree_id, 1u);
  }());
}

TEST(StateTest, LookupsAnswerTheirStatuses) {
  Fixture f;
  run_sync([&]() -> asio::awaitable<void> {
    auto s = co_await f.add_session();
    auto t = co_await f.add_tree(*s);
    const FileId id = co_await f.add_open(*t, "a");

    EXPECT_EQ((co_await lookup_session(*f.conn, 0)).error(), STATUS_USER_SESSION_DELETED);
    EXPECT_EQ((co_await lookup_session(*f.conn, 7)).error(), STATUS_USER_SESSION_DELETED);
    EXPECT_EQ(*co_await lookup_session(*f.conn, 1), s);

    Smb2Header h;
    h.session_id = 1;
    h.ids = SyncIds{0, 1};
    EXPECT_EQ(*co_await lookup_session_tree(*f.conn, h), t);
    h.ids = AsyncIds{1};
    EXPECT_EQ((co_await lookup_session_tree(*f.conn, h)).error(), STATUS_INVALID_PARAMETER);
    h.ids = SyncIds{0, 9};
    EXPECT_EQ((co_await lookup_session_tree(*f.conn, h)).error(), STATUS_NETWORK_NAME_DELETED);
    h.session_id = 5;
    EXPECT_EQ((co_await lookup_session_tree(*f.conn, h)).error(), STATUS_USER_SESSION_DELETED);

    EXPECT_NE(co_await lookup_open(*t, id), nullptr);
    EXPECT_EQ(co_await lookup_open(*t, FileId{id.persistent, id.volatile_ + 1}), nullptr);  // lint: co_await-ok a file id is two integers

    co_await f.conn->close_tree(s, 1);
    h.session_id = 1;
    h.ids = SyncIds{0, 1};
    EXPECT_EQ((co_await lookup_session_tree(*f.conn, h)).error(), STATUS_NETWORK_NAME_DELETED);
  }());
}

TEST(StateTest, ClosingATreeClosesEachOpenInTurn) {
  Fixture f;
  run_sync([&]() -> asio::awaitable<void> {
    auto s = co_await f.add_session();
    auto t = co_await f.add_tree(*s);
    for (const char* n : {"a", "b", "c"}) co_await f.add_open(*t, n);
    EXPECT_EQ(f.backend->counters()->opens.load(), 3);
    co_await f.conn->close_tree(s, t->tree_id);
    EXPECT_EQ(f.backend->counters()->closes.load(), 3);
    EXPECT_TRUE(t->opens.empty());
    EXPECT_TRUE(s->trees.empty());
  }());
}

TEST(StateTest, LogoffClosesEveryTreeOfTheSession) {
  Fixture f;
  run_sync([&]() -> asio::awaitable<void> {
    auto s = co_await f.add_session();
    auto t1 = co_await f.add_tree(*s);
    auto t2 = co_await f.add_tree(*s);
    co_await f.add_open(*t1, "a");
    co_await f.add_open(*t2, "b");
    EXPECT_TRUE(co_await f.conn->close_session(s->session_id));
    EXPECT_EQ(f.backend->counters()->closes.load(), 2);
    EXPECT_FALSE(co_await f.conn->close_session(s->session_id));
    EXPECT_EQ((co_await lookup_session(*f.conn, s->session_id)).error(), STATUS_USER_SESSION_DELETED);
  }());
}

TEST(StateTest, ADroppedConnectionClosesNothing) {
  Fixture f;
  run_sync([&]() -> asio::awaitable<void> {
    auto s = co_await f.add_session();
    auto t = co_await f.add_tree(*s);
    co_await f.add_open(*t, "a");
    co_await f.add_open(*t, "b");
  }());
  f.conn.reset();
  EXPECT_EQ(f.backend->counters()->opens.load(), 2);
  EXPECT_EQ(f.backend->counters()->closes.load(), 0);
}

SmbPath path_of(std::vector<std::string> components) {
  return SmbPath{std::move(components), std::nullopt};
}

TEST(FolderBackendTest, NoLinkLeadsOutOfTheFolder) {
  Fixture f;
  std::filesystem::create_directory_symlink("/etc", f.dir / "out");
  std::filesystem::create_symlink("/etc/passwd", f.dir / "pw");
  const SmbPath through_link = path_of({"out", "passwd"});
  const SmbPath link = path_of({"pw"});
  const SmbPath fresh = path_of({"d", "new"});
  const SmbPath folder = path_of({"d"});
  const SmbPath missing = path_of({"nope", "x"});
  OpenOptions read;
  read.read = true;
  OpenOptions create;
  create.write = true;
  create.intent = OpenIntent::Create;
  OpenOptions file_only;
  file_only.non_directory = true;
  run_sync([&]() -> asio::awaitable<void> {
    auto a = co_await f.backend->open(through_link, read);
    EXPECT_FALSE(a.has_value());
    auto b = co_await f.backend->open(link, read);
    EXPECT_FALSE(b.has_value());
    auto made = co_await f.backend->open(fresh, create);
    EXPECT_TRUE(made.has_value());
    auto again = co_await f.backend->open(fresh, create);
    EXPECT_EQ(again.error(), SmbError{SmbError::Exists{}});
    auto dir = co_await f.backend->open(folder, file_only);
    EXPECT_EQ(dir.error(), SmbError{SmbError::IsADirectory{}});
    auto gone = co_await f.backend->open(missing, read);
    EXPECT_EQ(gone.error(), SmbError{SmbError::PathNotFound{}});
    auto stat = co_await (*made)->stat();
    EXPECT_EQ(stat->name, "new");
    EXPECT_FALSE(stat->is_directory);
  }());
}

TEST(FolderBackendTest, EveryIntent) {
  Fixture f;
  struct Case {
    const char* name;
    std::vector<std::string> path;
    OpenIntent intent;
    std::optional<SmbError> error;
    std::uintmax_t size_after;  // of the file, when the open succeeds
  };
  const Case cases[] = {
      {"open an existing file", {"a"}, OpenIntent::Open, std::nullopt, 1},
      {"open a missing file", {"zz"}, OpenIntent::Open, SmbError{SmbError::NotFound{}}, 0},
      {"create a new file", {"new"}, OpenIntent::Create, std::nullopt, 0},
      {"create over an existing one", {"b"}, OpenIntent::Create, SmbError{SmbError::Exists{}}, 0},
      {"open or create, existing", {"b"}, OpenIntent::OpenOrCreate, std::nullopt, 1},
      {"open or create, missing", {"new2"}, OpenIntent::OpenOrCreate, std::nullopt, 0},
      {"overwrite or create, existing", {"c"}, OpenIntent::OverwriteOrCreate, std::nullopt, 0},
      {"truncate an existing file", {"a"}, OpenIntent::Truncate, std::nullopt, 0},
      {"truncate a missing file", {"zz"}, OpenIntent::Truncate, SmbError{SmbError::NotFound{}}, 0},
  };
  for (const auto& c : cases) {
    const SmbPath path = path_of(c.path);
    OpenOptions options;
    options.write = true;
    options.intent = c.intent;
    auto opened = run_sync(f.backend->open(path, options));
    if (c.error) {
      ASSERT_FALSE(opened.has_value()) << c.name;
      EXPECT_EQ(opened.error(), *c.error) << c.name << ": " << opened.error().text();
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error().text();
    EXPECT_EQ(std::filesystem::file_size(f.dir / c.path.back()), c.size_after) << c.name;
    EXPECT_TRUE(run_sync(Handle::close(std::move(*opened))).has_value());
  }
  // A directory made by a create that asks for one.
  OpenOptions mkdir;
  mkdir.directory = true;
  mkdir.intent = OpenIntent::Create;
  const SmbPath folder = path_of({"made"});
  auto made = run_sync(f.backend->open(folder, mkdir));
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(run_sync((*made)->stat())->is_directory);
  EXPECT_TRUE(std::filesystem::is_directory(f.dir / "made"));
}

}  // namespace
}  // namespace vorn::smb_server
