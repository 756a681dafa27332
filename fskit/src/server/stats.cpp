// Engine figures as the statistics reply names them.
#include "vorn/fskit/server.h"

namespace vorn::fskit::server {

// Copies the sample's figures under their reply names, while the failed-read details and the
// pending bytes come from the arguments. Nothing is converted: read and write times stay in the
// sample's _us fields and durable times in its _ms fields, so a change of unit there would pass
// straight into the reply.
wire::IoStats io_stats(const engine::MetricsSample& m, std::optional<std::string> read_failed_path,
                       bool read_failed_damaged, std::uint64_t pending_bytes) {
  // Designated initialisers must follow the declaration order of wire::IoStats. A member left out
  // would quietly keep its default value, so a new figure has to be added here as well to be
  // reported.
  return wire::IoStats{.reads = m.reads,
                       .reads_cold = m.reads_cold,
                       .reads_failed = m.reads_failed,
                       .read_failed_path = std::move(read_failed_path),
                       .read_failed_damaged = read_failed_damaged,
                       .bytes_read = m.bytes_read,
                       .writes = m.writes,
                       .bytes_written = m.bytes_written,
                       .files_durable = m.files_durable,
                       .pending_bytes = pending_bytes,
                       .early_chunks = m.early_chunks,
                       .early_bytes = m.early_bytes,
                       .read_warm_p50_us = m.warm_p50_us,
                       .read_warm_p95_us = m.warm_p95_us,
                       .read_cold_p50_us = m.cold_p50_us,
                       .read_cold_p95_us = m.cold_p95_us,
                       .read_cold_max_us = m.cold_max_us,
                       .write_p50_us = m.write_p50_us,
                       .write_p95_us = m.write_p95_us,
                       .durable_p50_ms = m.durable_p50_ms,
                       .durable_p95_ms = m.durable_p95_ms,
                       .durable_max_ms = m.durable_max_ms};
}

// Copies the cache's counters one to one except for verify_failures, which adds the failures found
// in data from the origin to those found in l2. With 2 from the origin and 3 from l2 the reply
// says 5, and the split between them cannot be recovered from it.
wire::CacheStats cache_stats(const storage::CacheStats& c) {
  return wire::CacheStats{.l1_hits = c.l1_hits,
                          .l2_hits = c.l2_hits,
                          .origin_fetches = c.origin_fetches,
                          .l1_bytes = c.l1_bytes,
                          .l2_bytes = c.l2_bytes,
                          .l2_max_bytes = c.l2_max_bytes,
                          .l2_entries = c.l2_entries,
                          .l1_evictions = c.l1_evictions,
                          .l2_evictions = c.l2_evictions,
                          .coalesced = c.coalesced,
                          .prefetches = c.prefetches,
                          .prefetch_useful = c.prefetch_useful,
                          .prefetch_skips = c.prefetch_skips,
                          .prefetch_unread = c.prefetch_unread,
                          .verify_failures = c.origin_verify_failures + c.l2_verify_failures,
                          .pinned_bytes = c.pinned_bytes,
                          .pinned_entries = c.pinned_entries,
                          .pins_over_budget = c.pins_over_budget};
}

}  // namespace vorn::fskit::server
