/*
 * Turns a FrameError's variant into readable text and tells a stream that reached its end from
 * other failures; an oversized frame never counts as an end.
 */
#include "vorn/runtime/frame.h"

#include "vorn/base/overloaded.h"

namespace vorn::runtime {

std::string FrameError::text() const {
  return std::visit(Overloaded{
                        [](const Io& e) { return "io: " + e.error.message(); },
                        [](const TooLarge& e) { return "frame too large: " + std::to_string(e.len) + " bytes"; },
                    },
                    v);
}

bool FrameError::is_end_of_stream() const {
  const auto* io = std::get_if<Io>(&v);
  return io != nullptr && io->error == asio::error::eof;
}

}  // namespace vorn::runtime
