#include "handlers/io.h"

#include <algorithm>
#include <span>

#include "conn/buffers.h"
#include "handlers/create.h"
#include "vorn/base/check.h"

namespace vorn::smb_server {

Bytes validate_negotiate_output(const std::array<std::uint8_t, 16>& server_guid,
                                std::uint16_t dialect) {
  Bytes out;
  put_u32(out, 0x00000007);
  out.insert(out.end(), server_guid.begin(), server_guid.end());
  put_u16(out, 0x0001);
  put_u16(out, dialect);
  return out;
}

asio::awaitable<HandlerResponse> handle_read(ServerState&, Connection& conn,
                                             const Smb2Header& header, ByteView body) {
  auto req = ReadRequest::parse(body);
  if (!req) co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  if (req->length > conn.max_read.load() || !file_range_ok(req->offset, req->length)) {
    co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  }
  auto found = co_await find_open(conn, header, req->file_id);
  if (!found) co_return HandlerResponse::err(found.error());
  Open& open = *found->second;
  // The reply is built around the data: room for the reply header and the 16 bytes of the READ
  // reply, then the backend reads straight into the rest. Nothing of it is copied or moved after.
  constexpr std::size_t data_at = smb2_header_bytes + 16;
  Bytes out = take_buffer(data_at + req->length);
  out.resize(data_at + req->length);
  SmbResult<std::uint32_t> got = std::unexpected(SmbError{SmbError::NotSupported{}});
  {
    auto guard = co_await open.lock.read();
    if (!open.handle) {
      give_buffer(std::move(out));
      co_return HandlerResponse::err(STATUS_FILE_CLOSED);
    }
    got = co_await open.handle->read_into(req->offset, std::span(out).subspan(data_at));
  }
  if (!got || (*got == 0 && req->length != 0)) {
    give_buffer(std::move(out));
    if (!got) co_return HandlerResponse::err(got.error().to_nt_status());
    co_return HandlerResponse::err(STATUS_END_OF_FILE);
  }
  const std::uint32_t n = std::min(*got, req->length);
  out.resize(data_at + n);
  ReadResponse resp;
  resp.data_length = n;
  Bytes fixed;
  resp.write_to(fixed);
  VORN_CHECK(fixed.size() == 16, "a READ reply's fixed part is 16 bytes");
  std::copy(fixed.begin(), fixed.end(), out.begin() + smb2_header_bytes);
  co_return HandlerResponse::ok_after_header_room(std::move(out));
}

asio::awaitable<HandlerResponse> handle_write(ServerState&, Connection& conn,
                                              const Smb2Header& header, ByteView body) {
  // The data stays in the request's frame (kept by the frame's task until the reply is built)
  // and reaches the backend from there: no copy of the megabyte, and no second buffer for it.
  auto req = WriteRequest::parse(body);
  if (!req) co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  if (req->length > conn.max_write.load() || !file_range_ok(req->offset, req->length)) {
    co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  }
  auto tree = co_await lookup_session_tree(conn, header);
  if (!tree) co_return HandlerResponse::err(tree.error());
  {
    auto guard = co_await (*tree)->lock.read();
    if (!(*tree)->writable) co_return HandlerResponse::err(STATUS_ACCESS_DENIED);
  }
  auto open = co_await lookup_open(**tree, req->file_id);
  if (!open) co_return HandlerResponse::err(STATUS_FILE_CLOSED);
  SmbResult<std::uint32_t> count = 0u;
  {
    auto guard = co_await open->lock.read();
    if (!open->handle) co_return HandlerResponse::err(STATUS_FILE_CLOSED);
    count = co_await open->handle->write_owned(req->offset, req->data);
  }
  if (!count) co_return HandlerResponse::err(count.error().to_nt_status());
  WriteResponse resp;
  resp.count = *count;
  Bytes out;
  resp.write_to(out);
  co_return HandlerResponse::ok(std::move(out));
}

asio::awaitable<HandlerResponse> handle_flush(ServerState&, Connection& conn,
                                              const Smb2Header& header, ByteView body) {
  auto req = FlushRequest::parse(body);
  if (!req) co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  auto found =
      co_await find_open(conn, header, FileId{req->file_id_persistent, req->file_id_volatile});  // lint: co_await-ok a file id is two integers
  if (!found) co_return HandlerResponse::err(found.error());
  Open& open = *found->second;
  SmbResult<void> flushed{};
  {
    auto guard = co_await open.lock.read();
    if (!open.handle) co_return HandlerResponse::err(STATUS_FILE_CLOSED);
    flushed = co_await open.handle->flush();
  }
  if (!flushed) co_return HandlerResponse::err(flushed.error().to_nt_status());
  Bytes out;
  FlushResponse{}.write_to(out);
  co_return HandlerResponse::ok(std::move(out));
}

HandlerResponse handle_lock() {
  Bytes out;
  LockResponse{}.write_to(out);
  return HandlerResponse::ok(std::move(out));
}

asio::awaitable<HandlerResponse> handle_ioctl(ServerState&, Connection& conn, const Smb2Header&,
                                              ByteView body) {
  auto req = IoctlRequest::parse(body);
  if (!req) co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  if (req->ctl_code == fsctl_dfs_get_referrals || req->ctl_code == fsctl_dfs_get_referrals_ex) {
    co_return HandlerResponse::err(STATUS_FS_DRIVER_REQUIRED);
  }
  if (req->ctl_code != fsctl_validate_negotiate_info) {
    co_return HandlerResponse::err(STATUS_NOT_SUPPORTED);
  }
  std::uint16_t dialect = 0;
  {
    auto guard = co_await conn.dialect_lock.read();
    if (conn.dialect) dialect = static_cast<std::uint16_t>(*conn.dialect);
  }
  IoctlResponse resp;
  resp.ctl_code = req->ctl_code;
  resp.file_id = req->file_id;
  resp.output = validate_negotiate_output(conn.server_guid, dialect);
  resp.output_count = static_cast<std::uint32_t>(resp.output.size());
  Bytes out;
  resp.write_to(out);
  co_return HandlerResponse::ok(std::move(out));
}

}  // namespace vorn::smb_server
