// Arbitrary frames through dispatch on one connection that holds a session and trees over a real
// folder: splitting chains, related context, the SMB1 upgrade, signatures against a known
// session, and every command handler down to the share backend never crash or hang, and what
// comes back is a chain of whole replies that fits one frame.
//
// Each input starts from the same state: session 1 (signing key 01 00 ..), tree 1 writable and
// tree 2 read-only on a share over a temporary folder holding the file "f" and the folder "d"
// with the file "d\g", tree 3 on IPC$; on tree 1 the opens {1,1} (the root), {2,2} ("f") and
// {3,3} ("d"), on tree 2 the open {1,1} (the root). A related request's all-ones FileId reaches
// whatever the chain's CREATE opened.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "dispatch.h"
#include "vorn/smb_server/testing/folder_backend.h"
#include "handlers/notify.h"
#include "log.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vorn::smb_server;

Bytes create_body(std::string_view name, std::uint32_t access, std::uint32_t options) {
  const Bytes units = utf16le(name);
  Bytes b;
  put_u16(b, 57);
  b.push_back(0);
  b.push_back(0);
  put_u32(b, 2);
  put_u64(b, 0);
  put_u64(b, 0);
  put_u32(b, access);
  put_u32(b, 0x80);
  put_u32(b, 7);  // share everything
  put_u32(b, 1);  // FILE_OPEN
  put_u32(b, options);
  put_u16(b, 120);
  put_u16(b, static_cast<std::uint16_t>(units.size()));
  put_u32(b, 0);
  put_u32(b, 0);
  b.insert(b.end(), units.begin(), units.end());
  if (units.empty()) b.push_back(0);
  return b;
}

struct World {
  fs::path root;
  std::shared_ptr<testing::FolderBackend> backend;
  std::shared_ptr<ShareBindings> share;
  ServerState state;

  World() {
    log::set_level(spdlog::level::off);
    std::random_device rd;
    root = fs::temp_directory_path() / ("vorn-smb-frame-fuzz-" + std::to_string(rd()));
    fs::create_directories(root);
    backend = std::make_shared<testing::FolderBackend>(root);
    share = std::make_shared<ShareBindings>();
    share->name = "Vorn";
    share->backend = backend;
    share->users = {{"u", Access::ReadWrite}};
    state.shares.by_name.emplace("vorn", share);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The folder as every input first sees it.
  void reset_folder() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) fs::remove_all(entry.path(), ec);
    std::ofstream(root / "f") << "hello, fuzz";
    fs::create_directory(root / "d", ec);
    std::ofstream(root / "d" / "g") << "g";
  }

  std::shared_ptr<Connection> connection() {
    auto conn = std::make_shared<Connection>(std::array<std::uint8_t, 16>{}, 1 << 20, 1 << 20);
    // Signed requests reach the verifier with this key; unsigned ones pass (signing is not
    // required), so every handler is reachable.
    auto session = std::make_shared<Session>(Identity{Identity::User{"u", ""}}, 1, Key16{},
                                             Key16{1});
    session->trees.emplace(1, std::make_shared<TreeConnect>(share, 1, true));
    session->trees.emplace(2, std::make_shared<TreeConnect>(share, 2, false));
    session->trees.emplace(3, std::make_shared<TreeConnect>(ShareBindings::ipc(), 3, false));
    session->next_tree_id = 4;
    conn->sessions.emplace(1, session);
    return conn;
  }
};

asio::awaitable<void> open_fixed(ServerState& state, Connection& conn) {
  struct Fixed {
    std::uint32_t tree;
    std::string_view name;
    std::uint32_t access;
    std::uint32_t options;
  };
  constexpr std::uint32_t read = 0x80000000;
  constexpr std::uint32_t read_write = 0xC0000000;
  constexpr std::uint32_t directory = 0x1;
  const Fixed fixed[] = {{1, "", read, directory},
                         {1, "f", read_write, 0},
                         {1, "d", read, directory},
                         {2, "", read, directory}};
  std::uint64_t mid = 1'000'000;
  for (const auto& o : fixed) {
    Smb2Header h;
    h.command = Command::Create;
    h.message_id = mid++;
    h.session_id = 1;
    h.ids = SyncIds{0, o.tree};
    const Bytes body = create_body(o.name, o.access, o.options);
    const HandlerResponse r = co_await dispatch_command(state, conn, ByteView{}, h, body);  // lint: co_await-ok an empty view owns nothing
    if (r.status != STATUS_SUCCESS) {
      std::fprintf(stderr, "setup CREATE of \"%s\" on tree %u: 0x%08x\n", std::string(o.name).c_str(),
                   o.tree, r.status);
      std::abort();
    }
  }
}

// Takes what the interim and final replies of CHANGE_NOTIFY queue, until the queue closes.
asio::awaitable<void> drain(WriterReceiver rx) {
  for (;;) {
    auto reply = co_await rx.recv();
    if (!reply) break;
  }
}

asio::awaitable<DispatchOutcome> run_input(ByteView frame, ServerState& state,
                                           std::shared_ptr<Connection> conn) {
  co_await open_fixed(state, *conn);
  DispatchOutcome out = co_await dispatch_frame(frame, state, *conn);
  // End what is still waiting, then close the queue so the drain ends.
  notify::end_all(*conn);
  {
    std::lock_guard lock(conn->async_tx_mutex);
    conn->async_tx.reset();
  }
  co_return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  world.reset_folder();
  DispatchOutcome out;
  {
    auto conn = world.connection();
    auto [tx, rx] = vorn::runtime::make_queue<Bytes>(64);
    conn->async_tx = std::move(tx);
    asio::io_context io;
    asio::co_spawn(io, drain(std::move(rx)), asio::detached);
    auto f = asio::co_spawn(io, run_input(ByteView(data, size), world.state, conn),
                            asio::use_future);
    io.run();
    out = f.get();
  }
  if (out.reply) {
    if (out.reply->size() > max_frame_payload_bytes) std::abort();
    // Every reply in the chain has a header that parses, and NextCommand walks to the end.
    std::size_t at = 0;
    while (true) {
      auto h = Smb2Header::parse(ByteView(*out.reply).subspan(at));
      if (!h) std::abort();
      if (h->header.next_command == 0) break;
      if (h->header.next_command % 8 != 0) std::abort();
      at += h->header.next_command;
      if (at >= out.reply->size()) std::abort();
    }
  }
  return 0;
}
