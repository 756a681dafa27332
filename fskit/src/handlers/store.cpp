// The daemon as a whole: the network and sync switches, bandwidth limits, the device token,
// checking the store, and the statistics reply.
#include "handlers.h"
#include "vorn/base/arith.h"
#include "vorn/base/overloaded.h"
#include "vorn/model/token.h"
#include "vorn/runtime/log.h"
#include "vorn/storage/credentials/device_token.h"
#include "vorn/storage/credentials/server.h"
#include "vorn/storage/edge.h"

namespace vorn::fskit {

namespace {

std::unexpected<WireError> failed(const engine::EngineError& e) { return std::unexpected(server::to_wire(e)); }

// The static reference means the logger is looked up once, on first use.
spdlog::logger& log() {
  static spdlog::logger& l = runtime::log::target("fskit::server");
  return l;
}

// Counts the uploads by state and adds up what is left to send. With a chunk size of 4, an entry
// with 10 bytes in total and 3 done has 7 left, which adds 7 bytes and 2 chunks.
wire::UploadsSummary summary_of(const std::vector<engine::UploadEntry>& entries, std::uint32_t chunk_size) {
  using S = engine::UploadStatus;
  // Guards the division below: a chunk size of zero is taken as 1, and the pending chunks then
  // equal the pending bytes.
  const std::uint64_t chunk = chunk_size == 0 ? 1 : chunk_size;
  wire::UploadsSummary out;
  for (const auto& e : entries) {
    // The visit answers a reference to the matching counter in `out`, which is then raised by one.
    // The written return types are needed: without them the lambdas would return copies, and a
    // copy cannot bind to this reference.
    std::uint64_t& count = std::visit(Overloaded{
                                          [&](const S::Waiting&) -> std::uint64_t& { return out.waiting; },
                                          [&](const S::Hashing&) -> std::uint64_t& { return out.hashing; },
                                          [&](const S::Uploading&) -> std::uint64_t& { return out.uploading; },
                                          [&](const S::Failed&) -> std::uint64_t& { return out.failed; },
                                          [&](const S::Parked&) -> std::uint64_t& { return out.parked; },
                                          [&](const S::Recorded&) -> std::uint64_t& { return out.recorded; },
                                      },
                                      e.state.v);
    ++count;
    // Saturates at zero, so an entry whose done bytes exceed its total adds nothing instead of
    // wrapping to a huge number.
    const std::uint64_t left = base::saturating_sub(e.bytes_total, e.bytes_done);
    out.bytes_pending = base::saturating_add(out.bytes_pending, left);
    // Rounded up per file and not over the sum, since files do not share a chunk here: two files
    // with 1 byte left each count as 2 chunks.
    out.chunks_pending = base::saturating_add(out.chunks_pending, base::ceil_div(left, chunk));
  }
  return out;
}

}  // namespace

// Builds the whole statistics reply from the engine and the mount state. The figures are gathered
// by one call after another, so they need not belong to the same instant. `ledger` adds the upload
// summary, the ledger counts and the local-only figures; without it those fields stay unset.
wire::Stats Daemon::stats(bool ledger) {
  engine::Engine& e = *engine_;
  wire::Stats s;
  s.pending_files = e.pending().size();
  s.conflicted_copies = e.conflicted_copies();
  s.parked_files = e.parked().size();
  s.restart_safe = e.restart_safe();
  s.meta_stalled = e.meta_stalled();
  s.local_space_low = e.local_space_low();
  s.staging_recreated = e.staging_recreated();
  const auto [dirty_files, dirty_bytes] = e.dirty_summary();
  s.dirty_files = dirty_files;
  s.dirty_bytes = dirty_bytes;
  s.metadata_in_flight = e.metadata_in_flight();
  if (ledger) {
    s.uploads = summary_of(e.upload_entries(), e.chunk_size());
    // Must follow the line above, which fills `s.uploads`. Only hashing and uploading entries
    // count as in flight: 3 and 2 give 5, however many are waiting or parked.
    s.in_flight_total = s.uploads->hashing + s.uploads->uploading;
  }
  const auto cache = e.cache_stats();
  // Pin totals are sent only when there is a cache; otherwise the field stays null instead of
  // showing zeros.
  if (cache) {
    const engine::PinTotals p = e.pin_totals();
    s.pins = wire::PinTotals{p.roots, p.files, p.total_bytes, p.on_disk_bytes, p.hydrating};
  }
  // One copy of the mount state is taken, so `mounted`, `mountpoint` and the error agree with each
  // other. Whether a mount is wanted is read separately and can differ from it, for example after
  // an eject was asked for.
  const MountState m = mount_state();
  s.mounted = m.mounted;
  s.mountpoint = m.mountpoint;
  s.mount_error = m.error;
  s.mount_wanted = mount_wanted();
  s.adapter = adapter();
  s.volume_access_denied = volume_access_denied();
  if (cache) s.cache = server::cache_stats(*cache);
  if (auto dir = e.cache_dir()) s.cache_dir = dir->string();
  const auto sync = e.sync_stats();
  // Without sync statistics `s.sync` stays null and the three sync counters under `s.api` keep
  // their defaults. The same `sync` value is used again for `held_for_space` near the end.
  if (sync) {
    s.sync = wire::SyncStats{.pending = sync->pending,
                             .cursor = sync->cursor,
                             .records_sent = sync->sent,
                             .remote_applied = sync->remote_applied,
                             .rebases = sync->rebases,
                             .conflicts = sync->conflicts,
                             .parked = sync->parked,
                             .errors = sync->errors,
                             .paused = sync->paused,
                             .unreachable_since_ms = sync->unreachable_since_ms};
    s.api.sync_pushes = sync->pushes;
    s.api.sync_pulls = sync->pages;
    s.api.sync_heads = sync->heads;
  }
  s.api.credentials = storage::server_creds::fetches();
  if (ledger) {
    // A count the store cannot make leaves the field null; the rest of the reply stands.
    if (auto l = e.ledger_stats()) {
      s.ledger = wire::LedgerStats{.current_versions = l->current_versions,
                                   .retired_versions = l->retired_versions,
                                   .deleted_versions = l->deleted_versions,
                                   .referenced_chunks = l->referenced_chunks,
                                   .unreferenced_chunks = l->unreferenced_chunks,
                                   .chunks_deleted = e.chunks_deleted()};
    }
  }
  const auto remote = e.remote_stats();
  // Filled by position, as are the edge, bandwidth, pin and local-only structs: the values must
  // follow the order of the fields. Two swapped counters of the same type would still compile and
  // be reported under the wrong names.
  s.remote = wire::RemoteStats{remote.puts,     remote.gets,       remote.heads,  remote.deletes,
                               remote.bytes_up, remote.bytes_down, remote.misses, remote.errors};
  if (auto edge = storage::edge::sample()) {
    s.edge = wire::EdgeStats{edge->hits,   edge->fills,    edge->misses, edge->refused, edge->errors,
                             edge->verify_failures, edge->bypassed, edge->bytes, edge->resting};
  }
  std::optional<std::string> failed_path;
  bool failed_damaged = false;
  // The damaged flag is taken even when the item no longer has a path, so the reply can report
  // damage without naming a file.
  if (auto last = e.last_failed_read()) {
    failed_damaged = last->damaged;
    if (auto path = e.path_of(last->id)) failed_path = std::move(*path);
  }
  s.io = server::io_stats(e.io_stats(), std::move(failed_path), failed_damaged, e.pending_bytes());
  const auto b = e.bandwidth();
  s.bandwidth = wire::BandwidthStats{b.up_bps,         b.down_bps,         b.up_bytes,  b.down_bytes,
                                     b.throttle_waits, b.throttle_wait_us, b.cooldowns, b.cooldown_remaining_ms};
  if (ledger) {
    if (auto lo = e.local_only_stats()) {
      const auto dir = e.local_only_dir();
      s.local_only = wire::LocalOnlyStats{lo->rules, lo->files, lo->folders, lo->bytes, dir ? dir->string() : std::string()};
    }
  }
  const engine::StorageSample st = e.storage_sample();
  // `held_for_space` comes from the sync statistics, not from the storage sample, and is 0 when
  // there are none.
  s.storage = wire::StorageStats{.capacity_bytes = st.capacity_bytes,
                                 .used_bytes = st.used_bytes,
                                 .view_only = st.view_only,
                                 .held_for_space = sync ? sync->held : 0};
  return s;
}

namespace handlers {

Reply connectivity(Daemon& d, const ops::Connectivity& r) {
  d.engine()->set_network(r.online);
  return server::ok(wire::Empty{});
}

Reply pause(Daemon& d, const ops::Pause& r) {
  d.engine()->set_paused(r.paused);
  return server::ok(wire::Empty{});
}

// A limit the client leaves out keeps its present value. With 100 up and 200 down, a request for
// only 50 up sets 50 and 200. The reply carries the resulting pair, so the client also learns the
// limit it did not send.
Reply set_limits(Daemon& d, const ops::SetLimits& r) {
  const auto now = d.engine()->bandwidth();
  const std::uint64_t up = r.max_upload_bps.value_or(now.up_bps);
  const std::uint64_t down = r.max_download_bps.value_or(now.down_bps);
  // A request that changes neither limit succeeds without calling the engine.
  if (up != now.up_bps || down != now.down_bps) {
    if (auto set = d.engine()->set_bandwidth(up, down); !set) return failed(set.error());
  }
  return server::ok(wire::Limits{up, down});
}

// The daemon is not used: the token belongs to the storage layer. Neither the refusals nor the log
// line quote the token, unlike other Invalid replies that repeat the bad text; keep it so, as it
// is a secret.
Reply set_token(Daemon&, const ops::SetToken& r) {
  const std::string& token = r.token.expose();
  if (token.size() < model::device_token_prefix.size() || !token.starts_with(model::device_token_prefix))
    return std::unexpected(WireError::make(Errno::Invalid, "not a device token"));
  // Compared before the replacement, because afterwards the held token would equal the new one
  // anyway. A client sending the same token again still succeeds but logs no rotation.
  const auto held = storage::device_token();
  const bool same = held && held->get() == token;
  if (!storage::replace_device_token(token))
    return std::unexpected(WireError::make(Errno::NotSup, "this daemon was started without a device token"));
  if (!same) log().info("device token rotated");
  return server::ok(wire::Empty{});
}

// `repair` decides in the engine whether anything is changed; the reply has the same fields in
// both cases. Lost files are a successful result and are listed in the reply, while only a check
// that itself fails gives an error.
boost::asio::awaitable<Reply> verify(Daemon& d, ops::Verify r) {
  auto found = co_await d.engine()->verify(r.repair);
  if (!found) co_return failed(found.error());
  wire::VerifyReport out{.metadata = std::move(found->metadata),
                         .files = found->files,
                         .chunks = found->chunks,
                         .missing = found->missing,
                         .repaired = found->repaired,
                         .unchecked = found->unchecked,
                         .lost = {}};
  out.lost.reserve(found->lost.size());
  // Node ids mean little to a reader, so each is turned into its path, or its id text when it has
  // none.
  for (const auto& id : found->lost) out.lost.push_back(server::store::path_or_id(*d.engine(), id));
  co_return server::ok(out);
}

Reply stats(Daemon& d, const ops::Stats& r) { return server::ok(d.stats(r.ledger)); }

}  // namespace handlers
}  // namespace vorn::fskit
