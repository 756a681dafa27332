// Frames of the volume protocol: the length-prefixed frames of runtime/frame.h at their full 64 MiB
// limit, under the names the protocol's code uses. A payload is a shared slice of bytes, handed
// between tasks without copying.
#pragma once

#include "vorn/runtime/frame.h"
#include "vorn/storage/reader.h"

namespace vorn::fskit {

namespace asio = boost::asio;

using Payload = storage::ByteSlice;
using Frame = runtime::BasicFrame<Payload>;

using runtime::ByteSink;
using runtime::ByteSource;
using runtime::frame_buffer_bytes;
using runtime::frame_prefix_bytes;
using runtime::FrameError;
using runtime::FrameHead;
using runtime::FrameWriter;
using runtime::max_frame_part_bytes;
using runtime::MemorySink;
using runtime::MemorySource;
using runtime::StreamIo;

// The reader of the protocol's frames, their payloads as slices.
template <ByteSource Source>
class FrameReader : public runtime::FrameReader<Source, Payload> {
 public:
  explicit FrameReader(Source& source) : runtime::FrameReader<Source, Payload>(source) {}
};
template <class Source>
FrameReader(Source&) -> FrameReader<Source>;

}  // namespace vorn::fskit
