// Large message buffers kept for reuse. A READ or WRITE of up to `max_read`/`max_write` (1 MiB)
// takes a buffer of that size for its frame or its reply; allocating each afresh lets the
// allocator hand the memory back to the system and fault it in again, page by page, on every
// request, which costs more than the copies themselves. Buffers below `pooled_min_bytes` are
// left to the allocator, which keeps such sizes anyway.
//
// One pool per process, guarded by its own mutex (held only to push or pop a buffer; never
// across a wait). It keeps at most `pooled_buffers` buffers of at most `pooled_max_bytes` each,
// so it never holds more than 16 MiB.
#pragma once

#include <cstddef>

#include "vorn/base/bytes.h"

namespace vorn::smb_server {

using base::Bytes;

inline constexpr std::size_t pooled_min_bytes = 64 * 1024;
inline constexpr std::size_t pooled_max_bytes = 2 * 1024 * 1024;
inline constexpr std::size_t pooled_buffers = 8;

// An empty buffer whose capacity is at least `capacity`: a kept one when one is large enough.
[[nodiscard]] Bytes take_buffer(std::size_t capacity);
// Hands a buffer back once its bytes are no longer needed; kept when the pool has room and its
// capacity is in the pooled range, else freed. Its contents are never read again.
void give_buffer(Bytes&& buffer);

}  // namespace vorn::smb_server
