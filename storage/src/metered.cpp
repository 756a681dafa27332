/*
 * Forwards each store call to `inner_` and tallies it in `counters_`. A request is counted before
 * the inner store is awaited, so failed ones are included, while downloaded bytes are added only
 * once a result has arrived.
 */
#include "vorn/storage/metered.h"

namespace vorn::storage {

Task<void> MeteredStore::put(model::ShardKey key, SharedBytes bytes) {
  counters_->puts += 1;
  // Read before `bytes` is moved into the inner call; a null buffer adds zero, and a put that
  // later fails still adds its size.
  counters_->bytes_up += bytes ? bytes->size() : 0;
  co_return counted(co_await inner_->put(key, std::move(bytes)));
}

Task<SharedBytes> MeteredStore::get(model::ShardKey key) {
  counters_->gets += 1;
  auto r = counted(co_await inner_->get(key));
  if (r) counters_->bytes_down += (*r)->size();
  co_return r;
}

Task<SharedBytes> MeteredStore::get_origin(model::ShardKey key) {
  counters_->gets += 1;
  auto r = counted(co_await inner_->get_origin(key));
  if (r) counters_->bytes_down += (*r)->size();
  co_return r;
}

Task<std::optional<std::uint64_t>> MeteredStore::head(model::ShardKey key) {
  counters_->heads += 1;
  co_return counted(co_await inner_->head(key));
}

Task<std::optional<std::uint64_t>> MeteredStore::head_origin(model::ShardKey key) {
  counters_->heads += 1;
  co_return counted(co_await inner_->head_origin(key));
}

Task<void> MeteredStore::delete_(model::ShardKey key) {
  counters_->deletes += 1;
  co_return counted(co_await inner_->delete_(key));
}

}  // namespace vorn::storage
