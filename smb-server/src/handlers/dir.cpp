#include "handlers/dir.h"

#include <algorithm>

#include "handlers/create.h"
#include "handlers/info_class.h"
#include "vorn/base/check.h"

namespace vorn::smb_server {

Bytes fill_dir_page(DirCursor& cursor, std::uint8_t info_class, std::size_t limit, bool single) {
  Bytes out;
  std::optional<std::size_t> previous;
  while (cursor.position < cursor.entries.size()) {
    const DirEntry& entry = cursor.entries[cursor.position];
    const Bytes bytes = info_class::encode_dir_entry(info_class, entry, entry.file_id);
    if (bytes.empty()) {
      ++cursor.position;
      continue;
    }
    const std::size_t start = out.size();
    const std::size_t end = start + ((bytes.size() + 7) & ~std::size_t{7});
    if (start != 0 && end > limit) break;
    if (previous) store_u32(out, *previous, static_cast<std::uint32_t>(start - *previous));
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.resize(end, 0);
    previous = start;
    ++cursor.position;
    if (single) break;
  }
  return out;
}

asio::awaitable<HandlerResponse> handle_query_directory(ServerState&, Connection& conn,
                                                        const Smb2Header& header, ByteView body) {
  auto req = QueryDirectoryRequest::parse(body);
  if (!req) co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  if (!info_class::is_dir_class(req->file_information_class)) {
    co_return HandlerResponse::err(STATUS_INVALID_INFO_CLASS);
  }
  auto found = co_await find_open(conn, header, req->file_id);
  if (!found) co_return HandlerResponse::err(found.error());
  Open& open = *found->second;
  std::string pattern = utf16le_to_string(req->file_name);
  // A pattern matches names in the open folder: a path separator or a stream's colon makes it
  // something else, which no backend is asked to resolve.
  if (pattern.find_first_of("\\/:") != std::string::npos) {
    co_return HandlerResponse::err(STATUS_OBJECT_NAME_INVALID);
  }
  std::optional<std::string> filter;
  if (!pattern.empty() && pattern != "*") filter = std::move(pattern);
  const bool restart = (req->flags & (query_restart_scans | query_reopen)) != 0;
  const bool single = (req->flags & query_return_single_entry) != 0;
  bool fresh = false;
  {
    auto guard = co_await open.lock.write();
    if (!open.is_directory) co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
    if (!open.dir_cursor || restart) {
      fresh = true;
      if (!open.handle) co_return HandlerResponse::err(STATUS_FILE_CLOSED);
      auto listed = co_await open.handle->list_dir(std::move(filter));
      if (!listed) co_return HandlerResponse::err(listed.error().to_nt_status());
      open.dir_cursor = std::make_shared<DirCursor>(DirCursor{std::move(*listed), 0});
    }
  }
  // Clients ask 64 KiB; a larger ask is held to what one reply may carry.
  const std::size_t limit = std::min<std::size_t>(req->output_buffer_length, conn.max_read.load());
  Bytes page;
  bool listed_nothing = false;
  {
    auto guard = co_await open.lock.write();
    page = fill_dir_page(*open.dir_cursor, req->file_information_class, limit, single);
    listed_nothing = fresh && open.dir_cursor->entries.empty();
  }
  // A scan that finds nothing at all says no such file, one that has run out says no more files,
  // as Windows and Samba answer. No "." or ".." is listed here, so an empty folder's first
  // listing is such a scan; clients that take STATUS_NO_MORE_FILES for the end of entries they
  // were already given (smbtorture's tree removal reads a list it never got) depend on this.
  if (page.empty()) {
    co_return HandlerResponse::err(listed_nothing ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES);
  }
  QueryDirectoryResponse resp;
  resp.output_buffer_length = static_cast<std::uint32_t>(page.size());
  resp.output = std::move(page);
  Bytes out;
  resp.write_to(out);
  co_return HandlerResponse::ok(std::move(out));
}

}  // namespace vorn::smb_server
