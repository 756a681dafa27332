// Arbitrary bodies through the file commands' arms on a session with a tree over an in-memory
// backend that holds a folder, a file and a stream: CREATE, CLOSE, READ, WRITE, FLUSH, LOCK,
// IOCTL, QUERY_DIRECTORY, CHANGE_NOTIFY, QUERY_INFO, SET_INFO and OPLOCK_BREAK never crash, and
// every success carries a body. The first input byte picks the command, the second the open.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dispatch.h"
#include "log.h"

namespace {

using namespace vorn::smb_server;

// Runs one SMB command per input against an in-memory share and aborts when the handler returns an
// empty body without marking it as no reply. The connection, session, tree and backend are built
// once and live across inputs, while the tree's opens are rebuilt before each command. Input bytes
// choose the command and may patch an open's id into the body; the dispatcher then runs as a
// coroutine on an io_context of its own.
class MemoryHandle final : public Handle {
 public:
  explicit MemoryHandle(bool dir) : dir_(dir) {}
  SmbTask<SharedBytes> read(std::uint64_t offset, std::uint32_t length) override {
    auto out = std::make_shared<Bytes>();
    if (offset < data_.size()) {
      // Clamps to what is held: with 10 bytes stored, a read of 100 at offset 6 returns 4. At or
      // past the end the buffer stays empty.
      const std::size_t n = std::min<std::size_t>(length, data_.size() - offset);
      out->assign(data_.begin() + static_cast<std::ptrdiff_t>(offset),
                  data_.begin() + static_cast<std::ptrdiff_t>(offset + n));
    }
    co_return SharedBytes(std::move(out));
  }
  SmbTask<std::uint32_t> write(std::uint64_t offset, ByteView data) override {
    // Checked before the sum below, so the addition cannot wrap and the buffer stays within 1 MiB
    // plus the size of one write.
    if (offset > 1 << 20) co_return std::unexpected(SmbError{SmbError::DiskFull{}});
    // Only ever grows the data: 4 bytes written at offset 8 of an empty file leave 12, the first 8
    // of them zero.
    if (data_.size() < offset + data.size()) data_.resize(offset + data.size());
    std::copy(data.begin(), data.end(), data_.begin() + static_cast<std::ptrdiff_t>(offset));
    co_return static_cast<std::uint32_t>(data.size());
  }
  SmbTask<void> flush() override { co_return SmbResult<void>{}; }
  SmbTask<FileInfo> stat() override {
    FileInfo info;
    info.name = dir_ ? "" : "f";
    info.is_directory = dir_;
    info.end_of_file = data_.size();
    info.file_id = dir_ ? 1 : 2;
    co_return info;
  }
  SmbTask<void> set_times(FileTimes) override { co_return SmbResult<void>{}; }
  SmbTask<void> truncate(std::uint64_t eof) override {
    if (eof > 1 << 20) co_return std::unexpected(SmbError{SmbError::DiskFull{}});
    data_.resize(eof);
    co_return SmbResult<void>{};
  }
  SmbTask<std::vector<DirEntry>> list_dir(std::optional<std::string> pattern) override {
    if (!dir_) co_return std::unexpected(SmbError{SmbError::NotADirectory{}});
    std::vector<DirEntry> out;
    for (int i = 0; i < 40; ++i) {
      DirEntry e;
      // The pattern is not matched but used as the stem of the names, so "*" lists "*0" to "*39".
      // The ids run from 10 to 49, clear of the 1 and 2 that stat reports.
      e.name = pattern.value_or("entry") + std::to_string(i);
      e.file_id = static_cast<std::uint64_t>(i) + 10;
      out.push_back(std::move(e));
    }
    co_return out;
  }
  SmbTask<std::vector<std::pair<std::string, std::uint64_t>>> streams() override {
    co_return std::vector<std::pair<std::string, std::uint64_t>>{{"AFP_AfpInfo", 60}};
  }

 protected:
  SmbTask<void> close_self() override { co_return SmbResult<void>{}; }

 private:
  bool dir_;
  Bytes data_;
};

class MemoryBackend final : public ShareBackend {
 public:
  SmbTask<std::unique_ptr<Handle>> open(const SmbPath& path, OpenOptions) override {
    // An empty path is the root of the share and becomes the folder; other paths become a new,
    // empty file, so two opens of one path share no data.
    co_return std::make_unique<MemoryHandle>(path.components.empty());
  }
  SmbTask<void> unlink(const SmbPath&) override { co_return SmbResult<void>{}; }
  SmbTask<void> rename(const SmbPath&, const SmbPath&) override { co_return SmbResult<void>{}; }
  std::uint32_t capabilities() const override { return CAP_NAMED_STREAMS; }
  std::pair<std::uint64_t, std::uint64_t> volume_size() const override { return {1 << 30, 1 << 20}; }
  std::optional<ChangeSubscription> watch() override { return changes_.subscribe(); }

 private:
  vorn::runtime::Broadcast<Changed> changes_{256};
};

// The position in this table decides what a saved input means: a first byte of 14 is 2 modulo 12
// and picks Read. Reordering or adding commands changes what existing inputs run.
constexpr Command commands[] = {Command::Create,   Command::Close,          Command::Read,
                                Command::Write,    Command::Flush,          Command::Lock,
                                Command::Ioctl,    Command::QueryDirectory, Command::ChangeNotify,
                                Command::QueryInfo, Command::SetInfo,       Command::OplockBreak};

struct World {
  ServerState state;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<TreeConnect> tree;
  World() {
    log::set_level(spdlog::level::off);
    conn = std::make_shared<Connection>(std::array<std::uint8_t, 16>{}, 1 << 16, 1 << 16);
    auto share = std::make_shared<ShareBindings>();
    share->name = "Vorn";
    share->backend = std::make_shared<MemoryBackend>();
    auto session = std::make_shared<Session>(Identity{Identity::User{"u", ""}}, 1, Key16{}, Key16{});
    tree = std::make_shared<TreeConnect>(share, 1, true);
    // Tree and session are both filed under 1, matching the ids the entry point puts into the
    // header.
    session->trees.emplace(1, tree);
    conn->sessions.emplace(1, session);
  }
  // Opens 1 (the folder) and 2 (a file) exist before every input.
  void reset_opens() {
    // An earlier command may have added, closed or written to opens, so they are dropped and made
    // anew with empty data.
    tree->opens.clear();
    for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{2}}) {
      auto open = std::make_shared<Open>();
      open->file_id = FileId{n, n};
      open->is_directory = n == 1;
      open->handle = std::make_unique<MemoryHandle>(n == 1);
      if (n == 2) open->path.components = {"f"};
      tree->opens.emplace(open->file_id, open);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size < 2) return 0;
  world.reset_opens();
  Smb2Header h;
  h.command = commands[data[0] % std::size(commands)];
  h.session_id = 1;
  h.message_id = data[1];
  h.ids = SyncIds{0, 1};
  Bytes body(data + 2, data + size);
  // Let the body name an open that exists when it carries a FileId at the usual place.
  if (const auto at = file_id_offset(h.command); at && body.size() >= *at - 64 + 16 && (data[1] & 1)) {
    // Bit 0 of the second byte switches the patch on and the remaining bits pick 0, 1 or 2: a byte
    // of 5 names the file, while 1 gives id 0, which reset_opens never creates. The offset counts
    // from the start of the message, so the 64-byte SMB2 header is subtracted, and both halves get
    // the same number because the opens are keyed that way.
    const std::uint64_t n = (data[1] >> 1) % 3;
    store_u64(body, *at - 64, n);
    store_u64(body, *at - 64 + 8, n);
  }
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, dispatch_command(world.state, *world.conn, ByteView{}, h, body),
                                 boost::asio::use_future);
  // Has to come before get(): nothing else drives the coroutine, so waiting on the future first
  // would block forever. An exception that leaves the coroutine is rethrown by get().
  io.run();
  const HandlerResponse r = f.get();
  if (r.body.empty() && !r.no_reply) std::abort();
  return 0;
}
