/*
 * Recycles large message buffers through one mutex-guarded list: a returned buffer is emptied and
 * stored, and a later request takes the first stored one that is large enough, or allocates.
 */
#include "conn/buffers.h"

#include <mutex>
#include <vector>

namespace vorn::smb_server {

namespace {

struct Pool {
  std::mutex mutex;
  std::vector<Bytes> kept;  // guarded by `mutex`
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: buffers may come back while the process ends
  return *p;
}

}  // namespace

Bytes take_buffer(std::size_t capacity) {
  if (capacity >= pooled_min_bytes && capacity <= pooled_max_bytes) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    for (auto it = p.kept.begin(); it != p.kept.end(); ++it) {
      // First fit, not best fit: a 64 KiB request may leave with a 2 MiB buffer.
      if (it->capacity() < capacity) continue;
      Bytes out = std::move(*it);
      p.kept.erase(it);
      return out;
    }
  }
  Bytes out;
  out.reserve(capacity);
  return out;
}

void give_buffer(Bytes&& buffer) {
  Bytes b = std::move(buffer);
  if (b.capacity() < pooled_min_bytes || b.capacity() > pooled_max_bytes) return;
  b.clear();
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  // With 8 already kept, b is freed on return, after the lock, which was declared later, is
  // released.
  if (p.kept.size() < pooled_buffers) p.kept.push_back(std::move(b));
}

}  // namespace vorn::smb_server
