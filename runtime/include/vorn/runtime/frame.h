// Length-prefixed frames over a byte stream: each frame is a u32 little-endian header length H, a
// u32 little-endian payload length P, H bytes of header and P raw payload bytes, back to back; no
// magic, version or checksum. The reader refuses a header or payload longer than its limit (64 MiB
// unless it is given a smaller one), checking the header's length first, and reads nothing of a
// frame past a refused length. The volume protocol and the mount helper speak this framing.
//
// Reading never sizes a buffer from a declared length: bytes are taken as they arrive, so the most
// memory a peer can make us hold is about twice what it actually sent. Reads go through an 8 KiB
// buffer; writes go through an 8 KiB buffer that the prefix, the header and a small payload share,
// so they leave in one write, and a large payload follows straight to the sink. Every frame ends
// with a flush.
//
// The reader and writer are templates over a byte source and sink (a socket, or memory in tests and
// fuzz targets); they hold no lock and belong to one task at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vorn/base/bytes.h"
#include "vorn/base/endian.h"

namespace vorn::runtime {

namespace asio = boost::asio;

// Largest header and largest payload of one frame, inclusive, unless a reader is given less.
inline constexpr std::uint32_t max_frame_part_bytes = 64u * 1024u * 1024u;
inline constexpr std::size_t frame_prefix_bytes = 8;
inline constexpr std::size_t frame_buffer_bytes = 8 * 1024;

// A payload as the reader hands it out by default: immutable, shared, handed between tasks
// without copying. A reader may hand out any type made from such a pointer (a slice of it, say).
using SharedPayload = std::shared_ptr<const base::Bytes>;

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
  std::string text() const;
  // The stream ended (the peer closed its side).
  bool is_end_of_stream() const;
};

struct FrameHead {
  std::uint32_t header_len = 0;
  std::uint32_t payload_len = 0;
  std::uint64_t cost() const { return std::uint64_t{header_len} + payload_len; }
};

template <class Payload = SharedPayload>
struct BasicFrame {
  std::string header;
  Payload payload;
};

// A source of bytes: `read_some` fills part of the span and says how much, or fails (an end of
// stream is asio::error::eof).
template <class S>
concept ByteSource = requires(S& s, std::span<std::uint8_t> out) {
  { s.read_some(out) } -> std::same_as<asio::awaitable<std::pair<boost::system::error_code, std::size_t>>>;
};

// A sink that takes all of the bytes it is given, or fails.
template <class S>
concept ByteSink = requires(S& s, std::span<const std::uint8_t> in) {
  { s.write_all(in) } -> std::same_as<asio::awaitable<boost::system::error_code>>;
};

// Reads frames from a source through an 8 KiB buffer, their payloads as `Payload`.
template <ByteSource Source, class Payload = SharedPayload>
class FrameReader {
 public:
  using Frame = BasicFrame<Payload>;

  explicit FrameReader(Source& source, std::uint32_t max_part_bytes = max_frame_part_bytes)
      : source_(source), max_part_bytes_(max_part_bytes) {}

  // Exactly `n` bytes appended to `out`, growing it only with bytes that arrived; an end of stream
  // before that is eof.
  template <class Buf>
  asio::awaitable<boost::system::error_code> read_exactly(std::size_t n, Buf& out) {
    std::size_t taken = 0;
    while (n > 0) {
      if (begin_ == end_) {
        // A large remainder skips the buffer and goes straight into the target, in steps that
        // grow with what has arrived (8 KiB, then as much as this call already took, at most
        // 256 KiB). Each step is sized once and filled by as many reads as it takes, so the memory
        // follows the bytes sent and a peer that trickles a byte per read does not make us resize
        // (and clear) a large step per byte.
        if (n >= buffer_.size()) {
          const std::size_t step = std::min({n, std::max(buffer_.size(), taken), max_direct_step_bytes});
          const std::size_t at = out.size();
          out.resize(at + step);
          std::size_t filled = 0;
          while (filled < step) {
            auto [ec, got] = co_await source_.read_some(
                std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()) + at + filled, step - filled));
            filled += got;
            if (filled < step && (ec || got == 0)) {
              out.resize(at + filled);
              co_return ec ? ec : boost::system::error_code(asio::error::eof);
            }
          }
          taken += step;
          n -= step;
          continue;
        }
        auto [ec, got] = co_await source_.read_some(std::span<std::uint8_t>(buffer_));
        begin_ = 0;
        end_ = got;
        if (got == 0) co_return ec ? ec : boost::system::error_code(asio::error::eof);
      }
      const std::size_t take = std::min(n, end_ - begin_);
      const auto* from = buffer_.data() + begin_;
      out.insert(out.end(), reinterpret_cast<const typename Buf::value_type*>(from),
                 reinterpret_cast<const typename Buf::value_type*>(from + take));
      begin_ += take;
      n -= take;
    }
    co_return boost::system::error_code{};
  }

  // The 8-byte prefix and its checks: the header length first, then the payload length.
  asio::awaitable<std::expected<FrameHead, FrameError>> read_head() {
    base::Bytes prefix;
    prefix.reserve(frame_prefix_bytes);
    const auto ec = co_await read_exactly(frame_prefix_bytes, prefix);
    if (ec) co_return std::unexpected(FrameError::io(ec));
    FrameHead head{base::load_le<std::uint32_t>(prefix.data()), base::load_le<std::uint32_t>(prefix.data() + 4)};
    if (head.header_len > max_part_bytes_) co_return std::unexpected(FrameError::too_large(head.header_len));
    if (head.payload_len > max_part_bytes_) co_return std::unexpected(FrameError::too_large(head.payload_len));
    co_return head;
  }

  // The header and payload a head announced.
  asio::awaitable<std::expected<Frame, FrameError>> read_body(FrameHead head) {
    Frame f;
    const auto hec = co_await read_exactly(head.header_len, f.header);
    if (hec) co_return std::unexpected(FrameError::io(hec));
    if (head.payload_len > 0) {
      auto bytes = std::make_shared<base::Bytes>();
      const auto pec = co_await read_exactly(head.payload_len, *bytes);
      if (pec) co_return std::unexpected(FrameError::io(pec));
      f.payload = Payload(std::move(bytes));
    }
    co_return f;
  }

  // One whole frame.
  asio::awaitable<std::expected<Frame, FrameError>> read_frame() {
    auto head = co_await read_head();
    if (!head) co_return std::unexpected(head.error());
    auto frame = co_await read_body(*head);
    co_return frame;
  }

  // Bytes already taken from the source and not yet handed out.
  std::size_t buffered() const { return end_ - begin_; }

 private:
  static constexpr std::size_t max_direct_step_bytes = 256 * 1024;

  Source& source_;
  std::uint32_t max_part_bytes_;
  std::array<std::uint8_t, frame_buffer_bytes> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Writes frames to a sink through an 8 KiB buffer; every frame is flushed whole.
template <ByteSink Sink>
class FrameWriter {
 public:
  explicit FrameWriter(Sink& sink) : sink_(sink) {}

  asio::awaitable<std::expected<void, FrameError>> write_frame(std::string_view header,
                                                               std::span<const std::uint8_t> payload) {
    const std::uint32_t h = saturate(header.size());
    const std::uint32_t p = saturate(payload.size());
    if (h > max_frame_part_bytes) co_return std::unexpected(FrameError::too_large(h));
    if (p > max_frame_part_bytes) co_return std::unexpected(FrameError::too_large(p));
    std::uint8_t prefix[frame_prefix_bytes];
    base::store_le<std::uint32_t>(prefix, h);
    base::store_le<std::uint32_t>(prefix + 4, p);
    auto ec = co_await put(std::span<const std::uint8_t>(prefix, sizeof prefix));
    if (!ec) ec = co_await put(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(header.data()),
                                                             header.size()));
    if (!ec && !payload.empty()) ec = co_await put(payload);
    if (!ec) ec = co_await flush();
    if (ec) co_return std::unexpected(FrameError::io(ec));
    co_return std::expected<void, FrameError>{};
  }

  // Sends what the buffer holds.
  asio::awaitable<boost::system::error_code> flush() {
    if (used_ == 0) co_return boost::system::error_code{};
    const std::size_t n = used_;
    used_ = 0;
    auto ec = co_await sink_.write_all(std::span<const std::uint8_t>(buffer_.data(), n));
    co_return ec;
  }

 private:
  static std::uint32_t saturate(std::size_t n) {
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
  }

  asio::awaitable<boost::system::error_code> put(std::span<const std::uint8_t> bytes) {
    if (bytes.size() <= buffer_.size() - used_) {
      std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
      co_return boost::system::error_code{};
    }
    auto ec = co_await flush();
    if (ec) co_return ec;
    if (bytes.size() <= buffer_.size()) {
      std::memcpy(buffer_.data(), bytes.data(), bytes.size());
      used_ = bytes.size();
      co_return boost::system::error_code{};
    }
    ec = co_await sink_.write_all(bytes);
    co_return ec;
  }

  Sink& sink_;
  std::array<std::uint8_t, frame_buffer_bytes> buffer_{};
  std::size_t used_ = 0;
};

}  // namespace vorn::runtime

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vorn::runtime {

// A socket (or any Asio stream) as a source and a sink of frames.
template <class Stream>
class StreamIo {
 public:
  explicit StreamIo(Stream& stream) : stream_(stream) {}
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<std::uint8_t> out) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(out.data(), out.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }
  asio::awaitable<boost::system::error_code> write_all(std::span<const std::uint8_t> in) {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(in.data(), in.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }

 private:
  Stream& stream_;
};

// Bytes in memory as a source: tests and the fuzz target read frames from it. `step` bytes at most
// per read, so reads that arrive in pieces are covered too.
class MemorySource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes, std::size_t step = 1 << 20)
      : bytes_(bytes), step_(step == 0 ? 1 : step) {}
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<std::uint8_t> out) {
    const std::size_t n = std::min({out.size(), bytes_.size() - at_, step_});
    if (n == 0) co_return std::pair{boost::system::error_code(asio::error::eof), std::size_t{0}};
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return std::pair{boost::system::error_code{}, n};
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

// Memory as a sink: what was written, in order.
class MemorySink {
 public:
  asio::awaitable<boost::system::error_code> write_all(std::span<const std::uint8_t> in) {
    bytes.insert(bytes.end(), in.begin(), in.end());
    ++writes;
    co_return boost::system::error_code{};
  }
  base::Bytes bytes;
  std::size_t writes = 0;
};

}  // namespace vorn::runtime
