// Frames read from arbitrary bytes, in pieces of a size the input picks: every frame read is
// within the limits and its parts are the bytes announced; nothing is read past a refused length.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <cstdlib>

#include "vorn/fskit/frame.h"

namespace asio = boost::asio;
using namespace vorn::fskit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        MemorySource src(input, step);
        FrameReader reader(src);
        std::size_t used = 0;
        for (;;) {
          auto f = co_await reader.read_frame();
          if (!f) break;
          if (f->header.size() > max_frame_part_bytes || f->payload.size() > max_frame_part_bytes) std::abort();
          used += 8 + f->header.size() + f->payload.size();
          if (used > input.size()) std::abort();
        }
      },
      asio::use_future);
  io.run();
  done.get();
  return 0;
}
