#include "vorn/smb_server/testing/handler_fixture.h"

#include <fstream>
#include <random>

#include "vorn/smb_server/testing/async_support.h"
#include "vorn/smb_server/testing/test_support.h"
#include "vorn/base/check.h"

namespace vorn::smb_server::testing {

TempDir::TempDir() {
  std::random_device rd;
  path = std::filesystem::temp_directory_path() /
         ("vorn-smb-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

namespace {

void put_id(Bytes& b, FileId id) {
  put_u64(b, id.persistent);
  put_u64(b, id.volatile_);
}

}  // namespace

Bytes create_body_raw(ByteView name, std::uint32_t access, std::uint32_t disposition,
                      std::uint32_t options) {
  Bytes b;
  put_u16(b, 57);
  b.push_back(0);
  b.push_back(0);
  put_u32(b, 2);  // impersonation
  put_u64(b, 0);
  put_u64(b, 0);
  put_u32(b, access);
  put_u32(b, 0x80);  // attributes
  put_u32(b, 7);     // share access
  put_u32(b, disposition);
  put_u32(b, options);
  put_u16(b, 120);
  put_u16(b, static_cast<std::uint16_t>(name.size()));
  put_u32(b, 0);
  put_u32(b, 0);
  b.insert(b.end(), name.begin(), name.end());
  if (name.empty()) b.push_back(0);
  return b;
}

Bytes create_body(const CreateArgs& a) {
  return create_body_raw(utf16le(a.name), a.access, a.disposition, a.options);
}

Bytes close_body(FileId id, std::uint16_t flags) {
  Bytes b;
  put_u16(b, 24);
  put_u16(b, flags);
  put_u32(b, 0);
  put_id(b, id);
  return b;
}

Bytes read_body(FileId id, std::uint64_t offset, std::uint32_t length) {
  Bytes b;
  put_u16(b, 49);
  b.push_back(80);
  b.push_back(0);
  put_u32(b, length);
  put_u64(b, offset);
  put_id(b, id);
  put_u32(b, 0);
  put_u32(b, 0);
  put_u32(b, 0);
  put_u16(b, 0);
  put_u16(b, 0);
  b.push_back(0);
  return b;
}

Bytes write_body(FileId id, std::uint64_t offset, ByteView data) {
  Bytes b;
  put_u16(b, 49);
  put_u16(b, 112);
  put_u32(b, static_cast<std::uint32_t>(data.size()));
  put_u64(b, offset);
  put_id(b, id);
  put_u32(b, 0);
  put_u32(b, 0);
  put_u16(b, 0);
  put_u16(b, 0);
  put_u32(b, 0);
  b.insert(b.end(), data.begin(), data.end());
  if (data.empty()) b.push_back(0);
  return b;
}

Bytes flush_body(FileId id) {
  Bytes b;
  put_u16(b, 24);
  put_u16(b, 0);
  put_u32(b, 0);
  put_id(b, id);
  return b;
}

Bytes ioctl_body(FileId id, std::uint32_t ctl_code) {
  Bytes b;
  put_u16(b, 57);
  put_u16(b, 0);
  put_u32(b, ctl_code);
  put_id(b, id);
  for (int i = 0; i < 8; ++i) put_u32(b, 0);
  return b;
}

Bytes query_directory_body(FileId id, std::uint8_t info_class, std::uint8_t flags,
                           std::string_view pattern, std::uint32_t output_length) {
  const Bytes name = utf16le(pattern);
  Bytes b;
  put_u16(b, 33);
  b.push_back(info_class);
  b.push_back(flags);
  put_u32(b, 0);
  put_id(b, id);
  put_u16(b, 96);
  put_u16(b, static_cast<std::uint16_t>(name.size()));
  put_u32(b, output_length);
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

Bytes change_notify_body(FileId id, std::uint16_t flags) {
  Bytes b;
  put_u16(b, 32);
  put_u16(b, flags);
  put_u32(b, 4096);
  put_id(b, id);
  put_u32(b, 0x17);
  put_u32(b, 0);
  return b;
}

Bytes query_info_body(FileId id, std::uint8_t info_type, std::uint8_t info_class,
                      std::uint32_t output_length) {
  Bytes b;
  put_u16(b, 41);
  b.push_back(info_type);
  b.push_back(info_class);
  put_u32(b, output_length);
  put_u16(b, 0);
  put_u16(b, 0);
  put_u32(b, 0);
  put_u32(b, 0);
  put_u32(b, 0);
  put_id(b, id);
  return b;
}

Bytes set_info_body(FileId id, std::uint8_t info_type, std::uint8_t info_class, ByteView buffer) {
  Bytes b;
  put_u16(b, 33);
  b.push_back(info_type);
  b.push_back(info_class);
  put_u32(b, static_cast<std::uint32_t>(buffer.size()));
  put_u16(b, 96);
  put_u16(b, 0);
  put_u32(b, 0);
  put_id(b, id);
  b.insert(b.end(), buffer.begin(), buffer.end());
  return b;
}

HandlerFixture::HandlerFixture(bool writable, std::uint32_t capabilities)
    : backend(std::make_shared<FolderBackend>(dir.path, capabilities)),
      conn(std::make_shared<Connection>(std::array<std::uint8_t, 16>{0x11, 0x22}, 1 << 20,
                                        1 << 20)) {
  auto share = std::make_shared<ShareBindings>();
  share->name = "Vorn";
  share->backend = backend;
  share->users = {{"vorn", Access::ReadWrite}};
  state.shares.by_name.emplace("vorn", share);
  session = std::make_shared<Session>(Identity{Identity::User{"vorn", ""}}, 1, Key16{}, Key16{});
  tree = std::make_shared<TreeConnect>(share, 1, writable);
  session->trees.emplace(1, tree);
  conn->sessions.emplace(1, session);
}

Smb2Header HandlerFixture::header(Command command, std::uint64_t message_id) const {
  Smb2Header h = request_header(command, message_id);
  h.session_id = 1;
  h.ids = SyncIds{0, 1};
  return h;
}

HandlerResponse HandlerFixture::run(const Smb2Header& h, ByteView body) {
  return run_sync(dispatch_command(state, *conn, ByteView{}, h, body));
}

HandlerResponse HandlerFixture::run(Command command, ByteView body) {
  return run(header(command), body);
}

StatusOr<FileId> HandlerFixture::create(const CreateArgs& a) {
  const HandlerResponse r = run(Command::Create, create_body(a));
  if (r.status != STATUS_SUCCESS) return std::unexpected(r.status);
  VORN_CHECK(r.body.size() >= 80, "a CREATE reply holds its FileId");
  return FileId{*read_u64(r.body, 64), *read_u64(r.body, 72)};
}

std::uint32_t HandlerFixture::close(FileId id) {
  return run(Command::Close, close_body(id)).status;
}

void HandlerFixture::put_file(const std::filesystem::path& rel, std::string_view text) const {
  std::filesystem::create_directories((dir.path / rel).parent_path());
  std::ofstream out(dir.path / rel, std::ios::binary);
  out << text;
}

}  // namespace vorn::smb_server::testing
