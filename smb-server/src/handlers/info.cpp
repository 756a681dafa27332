#include "handlers/info.h"

#include "handlers/create.h"
#include "handlers/info_class.h"
#include "handlers/io.h"
#include "vorn/base/check.h"

namespace vorn::smb_server {

namespace ic = info_class;

namespace {

HandlerResponse output_buffer(Bytes bytes) {
  QueryInfoResponse resp;
  resp.output_buffer_length = static_cast<std::uint32_t>(bytes.size());
  resp.output = std::move(bytes);
  Bytes out;
  resp.write_to(out);
  return HandlerResponse::ok(std::move(out));
}

// The bytes of a file class, or the status that refuses it.
StatusOr<Bytes> file_class(std::uint8_t c, const FileInfo& info, FileId own_id,
                           const SmbResult<std::vector<std::pair<std::string, std::uint64_t>>>& streams) {
  const std::uint64_t index = info.file_id != 0 ? info.file_id : own_id.persistent;
  switch (c) {
    case 4: return ic::encode_file_basic_information(info);
    case 5: return ic::encode_file_standard_information(info);
    case 6: return ic::encode_file_internal_information(index);
    case 7: return ic::encode_file_ea_information();
    case 8: return ic::encode_file_access_information(ic::access_flags_all);
    case 9: return ic::encode_file_name_information(info.name);
    case 14: return ic::encode_file_position_information();
    case 15: return std::unexpected(STATUS_NO_EAS_ON_FILE);
    case 16: return ic::encode_file_mode_information(0);
    case 17: return ic::encode_file_alignment_information();
    case 18: return ic::encode_file_all_information(info, index, ic::access_flags_all);
    case 22:
      if (!streams) return std::unexpected(streams.error().to_nt_status());
      return ic::encode_file_stream_information(info, *streams);
    case 34: return ic::encode_file_network_open_information(info);
    default: return std::unexpected(STATUS_INVALID_INFO_CLASS);
  }
}

std::optional<std::uint64_t> given_time(std::uint64_t t) {
  if (t == 0 || t == ~std::uint64_t{0}) return std::nullopt;
  return t;
}

}  // namespace

asio::awaitable<HandlerResponse> handle_query_info(ServerState&, Connection& conn,
                                                   const Smb2Header& header, ByteView body) {
  auto req = QueryInfoRequest::parse(body);
  if (!req) co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  if (req->info_type < info_type_file || req->info_type > info_type_quota) {
    co_return HandlerResponse::err(STATUS_INVALID_INFO_CLASS);
  }
  auto found = co_await find_open(conn, header, req->file_id);
  if (!found) co_return HandlerResponse::err(found.error());
  auto& [tree, open] = *found;
  SmbResult<FileInfo> info = FileInfo{};
  SmbResult<std::vector<std::pair<std::string, std::uint64_t>>> streams =
      std::vector<std::pair<std::string, std::uint64_t>>{};
  {
    auto guard = co_await open->lock.read();
    if (!open->handle) co_return HandlerResponse::err(STATUS_FILE_CLOSED);
    info = co_await open->handle->stat();
    if (req->info_type == info_type_file && req->file_information_class == 22) {
      streams = co_await open->handle->streams();
    }
  }
  Bytes bytes;
  if (req->info_type == info_type_security) {
    bytes = ic::encode_minimal_security_descriptor();
  } else if (req->info_type == info_type_quota) {
    co_return HandlerResponse::err(STATUS_NOT_SUPPORTED);
  } else if (req->info_type == info_type_filesystem) {
    std::shared_ptr<ShareBackend> backend;
    {
      auto guard = co_await tree->lock.read();
      backend = tree->share->backend;
    }
    switch (req->file_information_class) {
      case 1:
        bytes = ic::encode_fs_volume_information(info ? info->creation_time : 0,
                                                 ic::volume_serial_number, ic::volume_label);
        break;
      case 3: {
        const auto [total, free] = backend->volume_size();
        bytes = ic::encode_fs_size_information(total, free);
        break;
      }
      case 4: bytes = ic::encode_fs_device_information(ic::device_type_disk, ic::device_remote); break;
      case 5: {
        const bool streams_cap = (backend->capabilities() & CAP_NAMED_STREAMS) != 0;
        bytes = ic::encode_fs_attribute_information(
            ic::fs_attributes | (streams_cap ? ic::fs_named_streams : 0),
            ic::fs_max_component_bytes, ic::fs_name);
        break;
      }
      case 7: {
        const auto [total, free] = backend->volume_size();
        bytes = ic::encode_fs_full_size_information(total, free);
        break;
      }
      default: co_return HandlerResponse::err(STATUS_INVALID_INFO_CLASS);
    }
  } else {
    if (!info) co_return HandlerResponse::err(info.error().to_nt_status());
    auto encoded = file_class(req->file_information_class, *info, open->file_id, streams);
    if (!encoded) co_return HandlerResponse::err(encoded.error());
    bytes = std::move(*encoded);
  }
  if (bytes.size() > req->output_buffer_length) {
    co_return HandlerResponse::err(STATUS_INFO_LENGTH_MISMATCH);
  }
  co_return output_buffer(std::move(bytes));
}

asio::awaitable<HandlerResponse> handle_set_info(ServerState&, Connection& conn,
                                                 const Smb2Header& header, ByteView body) {
  auto req = SetInfoRequest::parse(body);
  if (!req) co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  if (req->info_type >= info_type_filesystem && req->info_type <= info_type_quota) {
    co_return HandlerResponse::err(STATUS_NOT_SUPPORTED);
  }
  if (req->info_type != info_type_file) co_return HandlerResponse::err(STATUS_INVALID_INFO_CLASS);
  auto found = co_await find_open(conn, header, req->file_id);
  if (!found) co_return HandlerResponse::err(found.error());
  auto& [tree, open] = *found;
  std::shared_ptr<ShareBackend> backend;
  bool writable = false;
  {
    auto guard = co_await tree->lock.read();
    backend = tree->share->backend;
    writable = tree->writable;
  }
  const std::uint8_t c = req->file_information_class;
  const ByteView buf = req->buffer;
  if ((c == 4 || c == 10 || c == 13 || c == 20) && !writable) {
    co_return HandlerResponse::err(STATUS_ACCESS_DENIED);
  }
  switch (c) {
    case 4: {
      if (buf.size() < 36) co_return HandlerResponse::err(STATUS_INFO_LENGTH_MISMATCH);
      FileTimes times{given_time(*read_u64(buf, 0)), given_time(*read_u64(buf, 8)),
                      given_time(*read_u64(buf, 16)), given_time(*read_u64(buf, 24))};
      SmbResult<void> done{};
      {
        auto guard = co_await open->lock.read();
        if (!open->handle) co_return HandlerResponse::err(STATUS_FILE_CLOSED);
        done = co_await open->handle->set_times(times);
      }
      if (!done) co_return HandlerResponse::err(done.error().to_nt_status());
      break;
    }
    case 10: {
      if (buf.size() < 20) co_return HandlerResponse::err(STATUS_INFO_LENGTH_MISMATCH);
      const std::uint32_t name_length = *read_u32(buf, 16);
      if (buf.size() - 20 < name_length) co_return HandlerResponse::err(STATUS_INFO_LENGTH_MISMATCH);
      auto units = utf16le_to_units(buf.subspan(20, name_length));
      if (!units) co_return HandlerResponse::err(STATUS_OBJECT_NAME_INVALID);
      auto to = SmbPath::from_utf16(*units);
      if (!to) co_return HandlerResponse::err(STATUS_OBJECT_NAME_INVALID);
      const bool replace = buf[0] != 0;
      SmbPath from;
      {
        auto guard = co_await open->lock.read();
        from = open->path;
      }
      auto renamed = co_await backend->rename_replacing(from, *to, replace);
      if (!renamed) co_return HandlerResponse::err(renamed.error().to_nt_status());
      auto guard = co_await open->lock.write();
      open->path = std::move(*to);
      break;
    }
    case 13: {
      if (buf.empty()) co_return HandlerResponse::err(STATUS_INFO_LENGTH_MISMATCH);
      auto guard = co_await open->lock.write();
      open->delete_on_close = buf[0] != 0;
      break;
    }
    case 19: break;
    case 20: {
      if (buf.size() < 8) co_return HandlerResponse::err(STATUS_INFO_LENGTH_MISMATCH);
      const std::uint64_t end_of_file = *read_u64(buf, 0);
      if (!file_range_ok(end_of_file, 0)) co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
      SmbResult<void> done{};
      {
        auto guard = co_await open->lock.read();
        if (!open->handle) co_return HandlerResponse::err(STATUS_FILE_CLOSED);
        done = co_await open->handle->truncate(end_of_file);
      }
      if (!done) co_return HandlerResponse::err(done.error().to_nt_status());
      break;
    }
    default: co_return HandlerResponse::err(STATUS_NOT_SUPPORTED);
  }
  Bytes out;
  SetInfoResponse{}.write_to(out);
  co_return HandlerResponse::ok(std::move(out));
}

HandlerResponse handle_oplock_break() {
  Bytes out;
  OplockBreakResponse{}.write_to(out);
  return HandlerResponse::ok(std::move(out));
}

}  // namespace vorn::smb_server
