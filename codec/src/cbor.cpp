/*
 * Encodes CBOR item heads in their shortest form and parses one CBOR item, with everything nested
 * in it, into a tape. The parser is a recursive descent over a single cursor, `pos_`: `value`
 * reads a head, pushes an item, recurses for children and closes the subtree, so items land in
 * pre-order. Each step checks the bytes left before reading, and a failure passes straight up
 * through `VORN_TRY`, leaving the tape partly filled and `finish` uncalled. Bytes after the first
 * item are not an error; the count passed to `finish` tells the caller where it ended.
 */
#include "vorn/codec/cbor.h"

#include "vorn/base/endian.h"
#include "vorn/base/try.h"
#include "vorn/base/utf8.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace vorn::codec {

// The major type fills the top three bits; the low five hold a value below 24, or 24 to 27 for 1,
// 2, 4 or 8 big-endian bytes to follow. Major 0 with 500 (0x1f4) gives 19 01 f4.
void CborWriter::head(std::uint8_t major, std::uint64_t v) {
  auto& o = out();
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (v < 24) {
    o.push_back(static_cast<std::uint8_t>(m | v));
  } else if (v <= 0xff) {
    o.push_back(m | 24);
    o.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xffff) {
    o.push_back(m | 25);
    o.push_back(static_cast<std::uint8_t>(v >> 8));
    o.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xffffffffu) {
    o.push_back(m | 26);
    for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<std::uint8_t>(v >> s));
  } else {
    o.push_back(m | 27);
    for (int s = 56; s >= 0; s -= 8) o.push_back(static_cast<std::uint8_t>(v >> s));
  }
}

namespace {

class Parser {
 public:
  Parser(std::span<const std::uint8_t> in, Tape& tape, CborLimits limits)
      : in_(in),
        builder_(tape, Format::Cbor, std::string_view(reinterpret_cast<const char*>(in.data()), in.size())),
        limits_(limits) {}

  Result<void> run() {
    VORN_TRY(value(0));
    builder_.finish(pos_);
    return {};
  }

 private:
  // The offset is wherever `pos_` stands at the call, so callers decide what it points at by when
  // they advance.
  Error fault(std::string_view what, ErrorKind kind = ErrorKind::Malformed) const {
    return Error(std::string(what) + " at offset " + std::to_string(pos_), kind);
  }
  Error eof() const { return fault("unexpected end of input", ErrorKind::Truncated); }

  // Cannot wrap, because `pos_` moves forward only after a check that the bytes are there.
  std::size_t left() const { return in_.size() - pos_; }

  // Reads the number belonging to a head whose first byte is already consumed. Values 28 to 31 are
  // refused, so callers that accept an indefinite length must handle 31 first. Longer encodings
  // than needed are accepted: 18 05 reads as 5.
  Result<std::uint64_t> argument(std::uint8_t ai) {
    if (ai < 24) return ai;
    int n = ai == 24 ? 1 : ai == 25 ? 2 : ai == 26 ? 4 : ai == 27 ? 8 : 0;
    if (n == 0) return std::unexpected(fault("invalid additional information"));
    if (left() < static_cast<std::size_t>(n)) return std::unexpected(eof());
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | in_[pos_++];
    return v;
  }

  // A string of major type 2 or 3; indefinite strings are joined into the arena.
  Result<void> string(Item& item, std::uint8_t major, std::uint8_t ai) {
    item.kind = major == 2 ? Kind::Bytes : Kind::Text;
    if (ai == 31) {
      item.flag = true;
      std::size_t start = pos_;
      std::string joined;
      for (;;) {
        if (left() == 0) return std::unexpected(eof());
        std::uint8_t b = in_[pos_];
        if (b == 0xff) {
          ++pos_;
          break;
        }
        // Chunks must be definite strings of the same major type, so indefinite strings do not
        // nest.
        if ((b >> 5) != major || (b & 31) == 31)
          return std::unexpected(fault("an indefinite string holds a chunk of another kind"));
        ++pos_;
        VORN_TRY(auto len, argument(b & 31));
        if (len > left()) return std::unexpected(eof());
        std::string_view chunk(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(len));
        // Each chunk is checked by itself, so a character split across two chunks is refused even
        // if the joined text would be valid.
        if (major == 3 && !base::utf8::valid(chunk)) return std::unexpected(fault("invalid UTF-8 in a text string"));
        joined.append(chunk);
        pos_ += static_cast<std::size_t>(len);
      }
      (void)start;
      // `joined` dies on return, so the item has to point at the arena copy.
      item.p = builder_.keep(joined);
      item.size = static_cast<std::uint32_t>(joined.size());
      return {};
    }
    VORN_TRY(auto len, argument(ai));
    // Compared as 64 bits before any narrowing or addition: a huge length can neither wrap `pos_`
    // nor be cut down to a plausible size.
    if (len > left()) return std::unexpected(eof());
    item.p = reinterpret_cast<const char*>(in_.data() + pos_);
    item.size = static_cast<std::uint32_t>(len);
    if (major == 3 && !base::utf8::valid(std::string_view(item.p, item.size)))
      return std::unexpected(fault("invalid UTF-8 in a text string"));
    pos_ += static_cast<std::size_t>(len);
    return {};
  }

  // Widens a half float exactly. 0x3c00 has e = 15 and m = 0, giving 1024 * 2^-10 = 1; e = 0
  // covers zero and the subnormals, in steps of 2^-24. Negating at the end keeps the sign of -0.0.
  // NaN payloads are dropped.
  static double half(std::uint16_t h) {
    int e = (h >> 10) & 0x1f;
    int m = h & 0x3ff;
    double v;
    if (e == 0) v = std::ldexp(m, -24);
    else if (e != 31) v = std::ldexp(m + 1024, e - 25);
    else v = m == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    return (h & 0x8000) ? -v : v;
  }

  // `depth` counts the arrays and maps around this value. Tags are read in a loop and add no
  // depth, so a long run of them costs no stack.
  Result<void> value(std::uint32_t depth) {
    // Tags stand in front of the value; each becomes an item whose subtree is the tagged value.
    std::uint32_t tags_open = 0;
    std::uint32_t first_tag = builder_.count();
    std::uint8_t b;
    for (;;) {
      if (left() == 0) return std::unexpected(eof());
      b = in_[pos_];
      if ((b >> 5) != 6) break;
      ++pos_;
      VORN_TRY(auto tag, argument(b & 31));
      Item t;
      t.kind = Kind::Tag;
      t.u = tag;
      builder_.push(t);
      ++tags_open;
    }
    ++pos_;
    const std::uint8_t major = b >> 5;
    const std::uint8_t ai = b & 31;
    Item item;
    switch (major) {
      case 0:
      case 1: {
        VORN_TRY(auto v, argument(ai));
        item.kind = major == 0 ? Kind::Uint : Kind::Nint;
        item.u = v;
        builder_.push(item);
        break;
      }
      case 2:
      case 3: {
        VORN_TRY(string(item, major, ai));
        builder_.push(item);
        break;
      }
      case 4:
      case 5: {
        // The outermost container counts as 1: with `max_depth` 1, [1] parses and [[1]] fails.
        if (depth + 1 > limits_.max_depth) return std::unexpected(fault("arrays and maps nest too deep", ErrorKind::TooDeep));
        item.kind = major == 4 ? Kind::Array : Kind::Map;
        // A map is read as alternating keys and values. Keys may be of any kind, and duplicates
        // are kept in order.
        const std::uint32_t per = major == 4 ? 1 : 2;
        std::uint32_t at;
        if (ai == 31) {
          item.flag = true;
          // Pushed before its children to keep pre-order, with the count filled in at the end. It
          // is held by index because pushing children may reallocate the items.
          at = builder_.push(item);
          std::uint32_t n = 0;
          for (;;) {
            if (left() == 0) return std::unexpected(eof());
            if (in_[pos_] == 0xff) {
              ++pos_;
              break;
            }
            for (std::uint32_t k = 0; k < per; ++k) {
              // Catches bf 01 ff, where the break stands in place of a value; `value` would
              // otherwise report it as an unexpected break code.
              if (k == 1 && left() > 0 && in_[pos_] == 0xff) return std::unexpected(fault("a map ends after a key"));
              VORN_TRY(value(depth + 1));
            }
            ++n;
          }
          builder_.set_size(at, n);
        } else {
          // The check below divides instead of multiplying, so a count near 2^64 cannot wrap; once
          // it passes, `n * per` is at most the bytes left.
          VORN_TRY(auto n, argument(ai));
          // Every element takes at least one byte: a count beyond what is left cannot be met.
          if (n > left() / per) return std::unexpected(eof());
          item.size = static_cast<std::uint32_t>(n);
          at = builder_.push(item);
          for (std::uint64_t i = 0; i < n * per; ++i)
            VORN_TRY(value(depth + 1));
        }
        builder_.close(at);
        break;
      }
      case 7: {
        // These values sit in the head byte itself. The two-byte form (24) ends in the last
        // branch, whatever value follows.
        if (ai == 20 || ai == 21) {
          item.kind = Kind::Bool;
          item.flag = ai == 21;
        } else if (ai == 22) {
          item.kind = Kind::Null;
        } else if (ai == 23) {
          item.kind = Kind::Undefined;
        } else if (ai == 25) {
          if (left() < 2) return std::unexpected(eof());
          const auto h = base::load_be<std::uint16_t>(in_.data() + pos_);
          pos_ += 2;
          item.kind = Kind::Float;
          item.f = half(h);
        } else if (ai == 26) {
          if (left() < 4) return std::unexpected(eof());
          const auto w = base::load_be<std::uint32_t>(in_.data() + pos_);
          pos_ += 4;
          item.kind = Kind::Float;
          item.f = static_cast<double>(std::bit_cast<float>(w));
        } else if (ai == 27) {
          if (left() < 8) return std::unexpected(eof());
          const auto w = base::load_be<std::uint64_t>(in_.data() + pos_);
          pos_ += 8;
          item.kind = Kind::Float;
          item.f = std::bit_cast<double>(w);
        } else if (ai == 31) {
          // Steps back so that the offset names the offending byte.
          --pos_;
          return std::unexpected(fault("unexpected break code"));
        } else {
          --pos_;
          return std::unexpected(fault("unsupported simple value"));
        }
        builder_.push(item);
        break;
      }
      // Major type 6 never gets here, since the loop above consumes all tags.
      default:
        break;
    }
    // All tags in front of a value end where it ends. For two tags at 0 and 1 before an integer at
    // 2, both get `next` = 3.
    for (std::uint32_t t = tags_open; t > 0; --t) builder_.close(first_tag + t - 1);
    return {};
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  TapeBuilder builder_;
  CborLimits limits_;
};

}  // namespace

Result<void> parse_cbor(std::span<const std::uint8_t> input, Tape& tape, CborLimits limits) {
  // Each item takes at least one input byte, so this bound also keeps item indexes, counts and
  // string lengths within the tape's 32-bit fields.
  if (input.size() >= 0xffffffffu) return std::unexpected(Error("input too large", ErrorKind::TooLarge));
  return Parser(input, tape, limits).run();
}

}  // namespace vorn::codec
