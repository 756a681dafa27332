// One frame of the helper's wire, in the volume protocol's shape: a u32 little-endian header
// length, a u32 little-endian payload length, the header, the payload; no magic, version or
// checksum. The reader checks the header length before the payload length and reads nothing more
// of a frame past its limit; it never sizes a buffer from a declared length, so a peer makes it
// hold only what it actually sent. The writer sends a frame whole, in one gathered write.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/base/endian.h"
#include "vorn/base/overloaded.h"

namespace vorn::mount_helper {

namespace asio = boost::asio;

inline constexpr std::size_t frame_prefix_bytes = 8;
// The volume protocol's own limit on a header and on a payload, inclusive.
inline constexpr std::uint32_t max_frame_part_bytes = 64u * 1024u * 1024u;

struct [[nodiscard]] FrameError {
  struct Io {
    boost::system::error_code error;
  };
  struct TooLarge {
    std::uint32_t len = 0;
  };
  std::variant<Io, TooLarge> v;

  static FrameError io(boost::system::error_code e) { return {Io{e}}; }
  static FrameError too_large(std::uint32_t len) { return {TooLarge{len}}; }

  // "io: <the error's text>" or "frame too large: <len> bytes".
  std::string text() const {
    return std::visit(Overloaded{
                          [](const Io& e) { return "io: " + e.error.message(); },
                          [](const TooLarge& e) { return "frame too large: " + std::to_string(e.len) + " bytes"; },
                      },
                      v);
  }
};

struct Frame {
  std::string header;
  std::string payload;
};

// Appends exactly `n` bytes of `stream` to `out`, growing it by what each read brings; an end of
// the stream first is eof.
template <class Stream>
asio::awaitable<boost::system::error_code> read_exactly(Stream& stream, std::size_t n, std::string& out) {
  constexpr std::size_t step = 8 * 1024;
  while (n > 0) {
    const std::size_t at = out.size();
    const std::size_t want = std::min(n, step);
    out.resize(at + want);
    auto [ec, got] = co_await stream.async_read_some(asio::buffer(out.data() + at, want),
                                                     asio::as_tuple(asio::use_awaitable));
    out.resize(at + got);
    n -= got;
    if (n == 0) break;
    if (ec) co_return ec;
    if (got == 0) co_return asio::error::eof;
  }
  co_return boost::system::error_code{};
}

// One frame whose header and payload each hold at most `max_part_bytes`.
template <class Stream>
asio::awaitable<std::expected<Frame, FrameError>> read_frame(Stream& stream, std::uint32_t max_part_bytes) {
  std::string prefix;
  const auto pec = co_await read_exactly(stream, frame_prefix_bytes, prefix);
  if (pec) co_return std::unexpected(FrameError::io(pec));
  const auto* p = reinterpret_cast<const std::uint8_t*>(prefix.data());
  const auto header_len = base::load_le<std::uint32_t>(p);
  const auto payload_len = base::load_le<std::uint32_t>(p + 4);
  if (header_len > max_part_bytes) co_return std::unexpected(FrameError::too_large(header_len));
  if (payload_len > max_part_bytes) co_return std::unexpected(FrameError::too_large(payload_len));
  Frame frame;
  const auto hec = co_await read_exactly(stream, header_len, frame.header);
  if (hec) co_return std::unexpected(FrameError::io(hec));
  const auto bec = co_await read_exactly(stream, payload_len, frame.payload);
  if (bec) co_return std::unexpected(FrameError::io(bec));
  co_return frame;
}

template <class Stream>
asio::awaitable<std::expected<void, FrameError>> write_frame(Stream& stream, std::string_view header,
                                                             std::span<const std::uint8_t> payload = {}) {
  auto saturate = [](std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
  };
  const std::uint32_t h = saturate(header.size());
  const std::uint32_t p = saturate(payload.size());
  if (h > max_frame_part_bytes) co_return std::unexpected(FrameError::too_large(h));
  if (p > max_frame_part_bytes) co_return std::unexpected(FrameError::too_large(p));
  std::array<std::uint8_t, frame_prefix_bytes> prefix{};
  base::store_le<std::uint32_t>(prefix.data(), h);
  base::store_le<std::uint32_t>(prefix.data() + 4, p);
  const std::array<asio::const_buffer, 3> parts{asio::buffer(prefix), asio::buffer(header.data(), header.size()),
                                                asio::buffer(payload.data(), payload.size())};
  auto [ec, n] = co_await asio::async_write(stream, parts, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::unexpected(FrameError::io(ec));
  co_return std::expected<void, FrameError>{};
}

}  // namespace vorn::mount_helper
