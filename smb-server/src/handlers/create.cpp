/*
 * Opens and closes files for a connection and keeps the table of opens that the other FileId
 * commands look up. CREATE checks the request, takes a place in the connection's quota, opens
 * through the share's backend and only then publishes the open under a new id. CLOSE runs the
 * other way: it takes the open out of the table, gives the place back, closes the handle and
 * carries out a pending delete. Both take the tree's lock before its table lock, an order that
 * other code holding the two must follow to avoid a deadlock.
 */
#include "handlers/create.h"

#include "handlers/info_class.h"
#include "handlers/notify.h"
#include "log.h"
#include "vorn/base/check.h"
#include "vorn/base/quote.h"
#include "vorn/base/try.h"

namespace vorn::smb_server {

namespace {

// The logger is looked up on the first call and the reference is kept for later ones.
spdlog::logger& clog() {
  static spdlog::logger& logger = log::target("smb_server::handlers::create");
  return logger;
}

// Shared by the CREATE and CLOSE replies. The values are matched by position, so their order must
// follow the fields of `OpenAttributes`.
OpenAttributes open_attributes(const FileInfo& info) {
  return OpenAttributes{info.creation_time,   info.last_access_time, info.last_write_time,
                        info.change_time,     info.allocation_size,  info.end_of_file,
                        info_class::attributes_of(info.is_directory)};
}

}  // namespace

// 0 and 5 lead to the same intent, so the backend cannot tell them apart. Values above 5 give
// nothing, which `handle_create` answers with STATUS_INVALID_PARAMETER.
std::optional<OpenIntent> intent_of_disposition(std::uint32_t disposition) {
  switch (disposition) {
    case 0: return OpenIntent::OverwriteOrCreate;
    case 1: return OpenIntent::Open;
    case 2: return OpenIntent::Create;
    case 3: return OpenIntent::OpenOrCreate;
    case 4: return OpenIntent::Truncate;
    case 5: return OpenIntent::OverwriteOrCreate;
    default: return std::nullopt;
  }
}

OpenOptions open_options(std::uint32_t desired_access, std::uint32_t create_options,
                         OpenIntent intent) {
  OpenOptions o;
  o.write = (desired_access & write_access_mask) != 0;
  // At least one of read and write is always set: an access mask with no write bits opens for
  // reading even if it has no read bits either, while write bits alone open for writing only.
  o.read = !o.write || (desired_access & read_access_mask) != 0;
  o.directory = (create_options & file_directory_file) != 0;
  o.non_directory = (create_options & file_non_directory_file) != 0;
  o.delete_on_close = (create_options & file_delete_on_close) != 0;
  o.intent = intent;
  return o;
}

// Returns the tree along with the open, so the caller's shared pointers keep both alive even if a
// CLOSE takes the open out of the table meanwhile.
asio::awaitable<StatusOr<std::pair<std::shared_ptr<TreeConnect>, std::shared_ptr<Open>>>>
find_open(Connection& conn, const Smb2Header& header, FileId id) {
  VORN_CO_TRY(auto tree, co_await lookup_session_tree(conn, header));
  auto open = co_await lookup_open(*tree, id);
  if (!open) co_return std::unexpected(STATUS_FILE_CLOSED);
  co_return std::pair{std::move(tree), std::move(open)};
}

asio::awaitable<HandlerResponse> handle_create(ServerState& state, Connection& conn,
                                               const Smb2Header& header, ByteView body) {
  auto req = CreateRequest::parse(body);
  if (!req) co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  auto found = co_await lookup_session_tree(conn, header);
  if (!found) co_return HandlerResponse::err(found.error());
  TreeConnect& tree = **found;
  bool writable = false;
  std::shared_ptr<ShareBackend> backend;
  {
    // Both values are copied so that the lock is free again before the slow backend calls; the
    // shared pointer keeps the backend alive without it.
    auto guard = co_await tree.lock.read();
    writable = tree.writable;
    backend = tree.share->backend;
  }
  auto units = utf16le_to_units(req->name);
  if (!units) co_return HandlerResponse::err(STATUS_OBJECT_NAME_INVALID);
  auto path = SmbPath::from_utf16(*units);
  if (!path) {
    clog().debug("create name refused name={} error={}",
                 base::debug_quoted(units_to_string(*units)), path.error().text());
    co_return HandlerResponse::err(STATUS_OBJECT_NAME_INVALID);
  }
  // Refused before the quota and the backend are touched, so a backend without named streams is
  // not handed a stream path from here.
  if (path->stream && (backend->capabilities() & CAP_NAMED_STREAMS) == 0) {
    co_return HandlerResponse::err(STATUS_OBJECT_NAME_INVALID);
  }
  const auto intent = intent_of_disposition(req->create_disposition);
  if (!intent) co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  const OpenOptions options = open_options(req->desired_access, req->create_options, *intent);
  if (!writable) {
    if (options.write) {
      clog().warn("write open on read-only tree path={}", base::debug_quoted(path->display()));
      co_return HandlerResponse::err(STATUS_ACCESS_DENIED);
    }
    // Disposition 1 is the plain open of an existing item; the other ones may create or empty a
    // file, even when only read access is asked for. Delete-on-close would change the share too.
    if (req->create_disposition != 1 || options.delete_on_close) {
      co_return HandlerResponse::err(STATUS_ACCESS_DENIED);
    }
  }
  if (options.directory && options.non_directory) {
    co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  }
  // The place is taken before the backend opens anything, so CREATEs running side by side cannot
  // all pass the check and exceed the limit together.
  if (!conn.opens_held.try_take(state.limits.opens_per_connection)) {
    clog().warn("CREATE refused: the connection holds its limit of opens limit={}",
                state.limits.opens_per_connection);
    co_return HandlerResponse::err(STATUS_INSUFFICIENT_RESOURCES);
  }
  // Holds the place until `keep` is called; the error returns below leave without calling it.
  QuotaPlace place(conn.opens_held);
  auto handle = co_await backend->open(*path, options);
  if (!handle) {
    clog().debug("backend open failed error={} path={}", handle.error().text(),
                 base::debug_quoted(path->display()));
    co_return HandlerResponse::err(handle.error().to_nt_status());
  }
  auto info = co_await (*handle)->stat();
  // The open is not in the table yet, so no CLOSE could reach this handle; it is closed here, and
  // the client gets the error of the stat, not that of the close.
  if (!info) {
    (void)co_await Handle::close(std::move(*handle));
    co_return HandlerResponse::err(info.error().to_nt_status());
  }
  // [MS-SMB2] answers FILE_CREATED whenever the item was made, also by OPEN_IF and OVERWRITE_IF;
  // clients tell a new file by it.
  const bool created = *intent == OpenIntent::Create || (*handle)->created();
  // Filled in before it enters the table, while no other request can see it, so its own lock is
  // not needed.
  auto open = std::make_shared<Open>();
  open->path = std::move(*path);
  open->handle = std::move(*handle);
  open->is_directory = info->is_directory;
  open->delete_on_close = options.delete_on_close;
  {
    auto t_guard = co_await tree.lock.write();
    open->file_id = tree.new_file_id();
    auto o_guard = co_await tree.opens_lock.write();
    tree.opens.emplace(open->file_id, open);
    // From here on the table owns the open, and `handle_close` gives the place back.
    place.keep();
  }
  CreateResponse resp;
  resp.create_action = created ? 2 : 1;
  resp.attributes = open_attributes(*info);
  resp.file_id = open->file_id;
  Bytes out;
  resp.write_to(out);
  co_return HandlerResponse::ok(std::move(out));
}

asio::awaitable<HandlerResponse> handle_close(ServerState&, Connection& conn,
                                              const Smb2Header& header, ByteView body) {
  auto req = CloseRequest::parse(body);
  if (!req) co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
  auto found = co_await lookup_session_tree(conn, header);
  if (!found) co_return HandlerResponse::err(found.error());
  TreeConnect& tree = **found;
  std::shared_ptr<Open> open;
  {
    // Finding and removing happen under one hold of the locks, so of two CLOSEs for the same id
    // one gets the open and the other STATUS_FILE_CLOSED.
    auto t_guard = co_await tree.lock.write();
    auto o_guard = co_await tree.opens_lock.write();
    auto it = tree.opens.find(req->file_id);
    if (it != tree.opens.end()) {
      open = std::move(it->second);
      tree.opens.erase(it);
    }
  }
  if (!open) co_return HandlerResponse::err(STATUS_FILE_CLOSED);
  // Past the check above, so a CLOSE with an unknown id does not free a place it never held.
  conn.opens_held.give();
  std::unique_ptr<Handle> handle;
  SmbPath path;
  bool delete_on_close = false;
  {
    // Requests that looked the open up earlier may still hold it. Moving the handle out under its
    // write lock leaves them a null handle, and the path and flag are copied for use after the
    // lock is released.
    auto guard = co_await open->lock.write();
    handle = std::move(open->handle);
    notify::closed(conn, *open);
    path = open->path;
    delete_on_close = open->delete_on_close;
  }
  CloseResponse resp;
  resp.flags = req->flags & close_flag_postquery_attrib;
  // Has to come before the close, which consumes the handle. A failed stat does not fail the
  // CLOSE.
  if (resp.flags != 0 && handle) {
    auto info = co_await handle->stat();
    if (info) {
      resp.attributes = open_attributes(*info);
    }
  }
  SmbResult<void> closed{};
  if (handle) closed = co_await Handle::close(std::move(handle));
  // The unlink waits until the handle is closed, and it is tried even when that close failed. If
  // both fail, the client gets the unlink's status, because the close's result is looked at last.
  if (delete_on_close) {
    std::shared_ptr<ShareBackend> backend;
    {
      auto guard = co_await tree.lock.read();
      backend = tree.share->backend;
    }
    auto unlinked = co_await backend->unlink(path);
    if (!unlinked) {
      clog().debug("delete-on-close unlink failed error={}", unlinked.error().text());
      co_return HandlerResponse::err(unlinked.error().to_nt_status());
    }
  }
  if (!closed) co_return HandlerResponse::err(closed.error().to_nt_status());
  Bytes out;
  resp.write_to(out);
  co_return HandlerResponse::ok(std::move(out));
}

}  // namespace vorn::smb_server
