// File contents and extended attributes: read, write, truncate, flush, sync, statfs and the four
// attribute operations. The engine's write and truncate choose the copy that is changed and
// survive the flusher retiring a staged copy; these handlers only turn ids and results.
#include <algorithm>

#include "handlers.h"
#include "vorn/runtime/runtime.h"

namespace vorn::fskit::handlers {

namespace {

std::unexpected<WireError> failed(const engine::EngineError& e) { return std::unexpected(server::to_wire(e)); }

Reply attr_reply(Daemon& d, const engine::EngineResult<engine::Attr>& a) {
  if (!a) return failed(a.error());
  return server::ok(d.attr(*a));
}

Reply empty_or(const engine::EngineResult<void>& done) {
  if (!done) return failed(done.error());
  return server::ok(wire::Empty{});
}

}  // namespace

boost::asio::awaitable<Reply> read(Daemon& d, ops::Read r) {
  auto node = d.ids().node(r.id);
  if (!node) co_return std::unexpected(node.error());
  // Every reply must fit one frame, whatever the client asks for.
  const std::uint64_t len = std::min<std::uint64_t>(r.len, max_frame_part_bytes);
  auto bytes = co_await d.engine()->read(*node, r.offset, len);
  if (!bytes) co_return failed(bytes.error());
  co_return server::bytes_reply(std::move(*bytes));
}

boost::asio::awaitable<Reply> write(Daemon& d, ops::Write r, Payload payload) {
  auto node = d.ids().node(r.id);
  if (!node) co_return std::unexpected(node.error());
  // The payload stays alive in this frame until the reply is made: the engine reads it in place.
  auto a = co_await d.engine()->write(*node, r.offset, payload.span());
  co_return attr_reply(d, a);
}

boost::asio::awaitable<Reply> truncate(Daemon& d, ops::Truncate r) {
  auto node = d.ids().node(r.id);
  if (!node) co_return std::unexpected(node.error());
  // A truncate the coherence follower made on our own mount only drops the kernel's cached size.
  if (d.take_guard(Guard::size(r.id, r.size))) co_return attr_reply(d, d.engine()->getattr(*node));
  auto a = co_await d.engine()->truncate(*node, r.size);
  co_return attr_reply(d, a);
}

boost::asio::awaitable<Reply> flush(Daemon& d, ops::Flush r) {
  auto node = d.ids().node(r.id);
  if (!node) co_return std::unexpected(node.error());
  if (!r.wait) {
    d.engine()->flush_soon(*node);
    co_return server::ok(wire::Empty{});
  }
  auto done = co_await d.engine()->flush(*node);
  co_return empty_or(done);
}

boost::asio::awaitable<Reply> sync(Daemon& d, ops::Sync r) {
  if (!r.wait) {
    d.engine()->sync_soon();
    co_return server::ok(wire::Empty{});
  }
  // Syncing holds its thread until the disk answers: the blocking pool's, not a runtime thread.
  engine::Engine* engine = d.engine().get();
  auto job = [engine] { return engine->sync_all(); };
  auto done = co_await runtime::run_blocking(d.engine()->blocking_pool(), std::move(job));
  co_return empty_or(done);
}

Reply statfs(Daemon& d, const ops::Statfs&) {
  const engine::Space s = d.engine()->space();
  return server::ok(wire::Statfs{.total_bytes = s.total_bytes,
                                 .free_bytes = s.free_bytes,
                                 .files = s.files,
                                 .used_bytes = s.used_bytes,
                                 .unused_bytes = s.unused_bytes});
}

Reply getxattr(Daemon& d, const ops::Getxattr& r) {
  VORN_TRY(auto node, d.ids().node(r.id));
  auto value = d.engine()->xattr(node, r.name);
  if (!value) return failed(value.error());
  return server::bytes_reply(Payload(std::make_shared<base::Bytes>(std::move(*value))));
}

Reply setxattr(Daemon& d, const ops::Setxattr& r, const Payload& value) {
  VORN_TRY(auto node, d.ids().node(r.id));
  return empty_or(d.engine()->set_xattr(node, r.name, value.span(), r.policy));
}

Reply removexattr(Daemon& d, const ops::Removexattr& r) {
  VORN_TRY(auto node, d.ids().node(r.id));
  return empty_or(d.engine()->remove_xattr(node, r.name));
}

Reply listxattr(Daemon& d, const ops::Listxattr& r) {
  VORN_TRY(auto node, d.ids().node(r.id));
  auto names = d.engine()->xattr_names(node);
  if (!names) return failed(names.error());
  return server::ok(wire::Names{std::move(*names)});
}

}  // namespace vorn::fskit::handlers
