// Looking after what this Mac has not sent yet: the upload queue, cancelling and retrying
// uploads, and copying the unsent files out to a folder outside the drive.
#include <filesystem>
#include <system_error>

#include "handlers.h"
#include "vorn/base/overloaded.h"

namespace vorn::fskit {

namespace {

namespace fs = std::filesystem;

std::unexpected<WireError> failed(const engine::EngineError& e) { return std::unexpected(server::to_wire(e)); }

// The folder a path reaches on this Mac: its deepest existing ancestor (itself, when it exists)
// resolved through every link, with the components below it appended as written. None when not
// even the root can be resolved.
std::optional<std::string> reached(const std::string& dir) {
  fs::path existing(dir);
  fs::path below;
  for (;;) {
    std::error_code ec;
    if (fs::symlink_status(existing, ec).type() != fs::file_type::not_found && !ec) break;
    if (!existing.has_relative_path()) return std::nullopt;
    below = below.empty() ? existing.filename() : existing.filename() / below;
    existing = existing.parent_path();
  }
  std::error_code ec;
  const fs::path resolved = fs::canonical(existing, ec);
  if (ec) return std::nullopt;
  return (below.empty() ? resolved : resolved / below).string();
}

}  // namespace

wire::Upload Daemon::upload(const engine::UploadEntry& e) {
  using S = engine::UploadStatus;
  wire::Upload out{.id = ids_.id(e.id),
                   .path = e.path,
                   .state = std::string(e.state.name()),
                   .error = std::nullopt,
                   .bytes_done = e.bytes_done,
                   .bytes_total = e.bytes_total,
                   .failures = 0,
                   .due_in_ms = std::nullopt,
                   .permanent = false};
  std::visit(Overloaded{
                 [&](const S::Waiting& w) { out.due_in_ms = w.due_in_ms; },
                 [&](const S::Failed& f) {
                   out.error = f.error;
                   out.failures = f.failures;
                   out.due_in_ms = f.due_in_ms;
                 },
                 [&](const S::Parked& p) {
                   out.error = p.reason;
                   out.permanent = p.permanent;
                 },
                 [](const auto&) {},
             },
             e.state.v);
  return out;
}

namespace handlers {

Reply uploads(Daemon& d, const ops::Uploads&) {
  wire::Uploads out;
  for (const auto& e : d.engine()->uploads()) out.entries.push_back(d.upload(e));
  out.restart_safe = d.engine()->restart_safe();
  return server::ok(out);
}

boost::asio::awaitable<Reply> uploads_cancel(Daemon& d, ops::UploadsCancel r) {
  if (r.id) {
    auto node = d.ids().node(*r.id);
    if (!node) co_return std::unexpected(node.error());
    auto done = co_await d.engine()->cancel_upload(*node);
    if (!done) co_return failed(done.error());
    co_return server::ok(wire::Cancelled{*done ? 1u : 0u});
  }
  auto all = co_await d.engine()->cancel_all_uploads();
  if (!all) co_return failed(all.error());
  co_return server::ok(wire::Cancelled{*all});
}

Reply uploads_retry(Daemon& d, const ops::UploadsRetry& r) {
  std::optional<meta::NodeId> scope;
  if (r.id) {
    VORN_TRY(auto node, d.ids().node(*r.id));
    scope = node;
  }
  return server::ok(wire::Retried{d.engine()->unpark(scope)});
}

boost::asio::awaitable<Reply> export_unsent(Daemon& d, ops::ExportUnsent r) {
  const auto refused = [&] {
    return std::unexpected(WireError::make(Errno::Invalid, r.dir + " is not a folder outside the drive"));
  };
  if (!fs::path(r.dir).is_absolute()) co_return refused();
  if (auto mp = d.mountpoint()) {
    if (server::under_mount(*mp, r.dir)) co_return refused();
    // The text may reach the volume through a link (to the mount, or to a folder above it):
    // judge the place the copy would really land.
    const auto real = reached(r.dir);
    if (!real || server::under_mount(*mp, *real)) co_return refused();
  }
  auto copied = co_await d.engine()->export_unsent(fs::path(r.dir));
  if (!copied) co_return failed(copied.error());
  co_return server::ok(wire::Exported{copied->first, copied->second});
}

}  // namespace handlers
}  // namespace vorn::fskit
