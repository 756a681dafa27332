#include "row_skim.h"

#include <array>
#include <cstring>
#include <string_view>

#include "vorn/base/utf8.h"

namespace vorn::meta::skim {

namespace {

// Far below the parser's limit: rows nest a few levels, and deeper ones go the long way.
constexpr int max_depth = 16;

// Keys and most names are ASCII, which is UTF-8 as it stands: eight bytes are tested at once,
// and only a text with a byte above 0x7f goes to the full check.
bool valid_text(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= b.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, b.data() + i, 8);
    high |= w;
  }
  for (; i < b.size(); ++i) high |= b[i];
  if ((high & 0x8080808080808080ull) == 0) return true;
  return base::utf8::valid(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : p_(b.data()), end_(b.data() + b.size()) {}

  struct Head {
    std::uint8_t major = 0;
    std::uint8_t info = 0;
    std::uint64_t arg = 0;
  };

  // One item's head; false for an indefinite length, a reserved value, a tag or a cut.
  bool head(Head& h) {
    if (p_ == end_) return false;
    const std::uint8_t b = *p_++;
    h.major = static_cast<std::uint8_t>(b >> 5);
    h.info = static_cast<std::uint8_t>(b & 0x1f);
    if (h.major == 6) return false;
    if (h.info < 24) {
      h.arg = h.info;
    } else if (h.info <= 27) {
      const std::size_t n = std::size_t{1} << (h.info - 24);
      if (static_cast<std::size_t>(end_ - p_) < n) return false;
      h.arg = 0;
      for (std::size_t i = 0; i < n; ++i) h.arg = (h.arg << 8) | *p_++;
    } else {
      return false;
    }
    if (h.major == 7) {
      // false, true, null, undefined, and the floats; the parser refuses the other simple values.
      if (h.info < 20 || h.info == 24) return false;
    }
    return true;
  }

  // The payload of a string head: that many bytes, when they are there.
  bool payload(const Head& h, std::span<const std::uint8_t>& out) {
    if (h.arg > static_cast<std::uint64_t>(end_ - p_)) return false;
    out = {p_, static_cast<std::size_t>(h.arg)};
    p_ += h.arg;
    return true;
  }

  bool text(std::string_view& out) { return key(out) && valid_text(as_bytes(out)); }

  // A text not yet checked for UTF-8: a map key, which needs no check when it is one of the
  // (ASCII) names looked for, and `checked` before anything else is done with it.
  bool key(std::string_view& out) {
    Head h;
    std::span<const std::uint8_t> b;
    if (!head(h) || h.major != 3 || !payload(h, b)) return false;
    out = {reinterpret_cast<const char*>(b.data()), b.size()};
    return true;
  }
  static bool checked(std::string_view key) { return valid_text(as_bytes(key)); }

  bool uint(std::uint64_t& out) {
    Head h;
    if (!head(h) || h.major != 0) return false;
    out = h.arg;
    return true;
  }

  bool id(std::array<std::uint8_t, 16>& out) {
    Head h;
    std::span<const std::uint8_t> b;
    if (!head(h) || h.major != 2 || !payload(h, b) || b.size() != 16) return false;
    std::memcpy(out.data(), b.data(), 16);
    return true;
  }

  // Takes a null or undefined if one comes next.
  bool take_null() {
    if (p_ != end_ && (*p_ == 0xf6 || *p_ == 0xf7)) {
      ++p_;
      return true;
    }
    return false;
  }

  // A map head, giving its pair count.
  bool map(std::uint64_t& pairs) {
    Head h;
    if (!head(h) || h.major != 5) return false;
    pairs = h.arg;
    return true;
  }

  // Steps over one whole item at nesting level `depth`, walking its insides with a count of the
  // items still to come at each open level rather than by recursion.
  bool skip(int depth) {
    std::uint64_t left[max_depth + 1];
    int top = 0;
    left[0] = 1;
    for (;;) {
      while (left[top] == 0) {
        if (top == 0) return true;
        --top;
      }
      --left[top];
      Head h;
      if (!head(h)) return false;
      std::span<const std::uint8_t> b;
      std::uint64_t items = 0;
      switch (h.major) {
        case 2:
          if (!payload(h, b)) return false;
          continue;
        case 3:
          if (!payload(h, b) || !valid_text(b)) return false;
          continue;
        case 4:
          // Every item takes a byte at least: a count beyond the bytes left is a cut.
          if (h.arg > static_cast<std::uint64_t>(end_ - p_)) return false;
          items = h.arg;
          break;
        case 5:
          if (h.arg > static_cast<std::uint64_t>(end_ - p_) / 2) return false;
          items = 2 * h.arg;
          break;
        default:  // integers; the simple values `head` takes, and floats, whose bytes it read
          continue;
      }
      if (items == 0) continue;
      if (depth + top + 1 > max_depth) return false;
      left[++top] = items;
    }
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// A retirement in its written form: a map of "why" and "at_ms", with "parent" and "name" for
// an unlinked file, nothing else.
bool retired(Cursor& c, std::optional<Retired>& out) {
  std::uint64_t pairs = 0;
  if (!c.map(pairs) || pairs > 4) return false;
  std::optional<std::size_t> why;
  std::optional<std::uint64_t> at_ms;
  std::optional<std::array<std::uint8_t, 16>> parent;
  std::optional<std::string_view> name;
  for (std::uint64_t i = 0; i < pairs; ++i) {
    std::string_view key;
    if (!c.text(key)) return false;
    if (key == "why") {
      std::string_view w;
      if (why || !c.text(w)) return false;
      for (std::size_t k = 0; k < Retired::names.size(); ++k)
        if (Retired::names[k] == w) why = k;
      if (!why) return false;
    } else if (key == "at_ms") {
      std::uint64_t v = 0;
      if (at_ms || !c.uint(v)) return false;
      at_ms = v;
    } else if (key == "parent") {
      std::array<std::uint8_t, 16> p{};
      if (parent || !c.id(p)) return false;
      parent = p;
    } else if (key == "name") {
      std::string_view n;
      if (name || !c.text(n)) return false;
      name = n;
    } else {
      return false;
    }
  }
  if (!why || !at_ms) return false;
  const bool unlinked = Retired::names[*why] == "unlinked";
  if (unlinked != (parent && name)) return false;
  if (!unlinked && (parent || name)) return false;
  switch (*why) {
    case 0:
      out = Retired{Retired::Superseded{*at_ms}};
      return true;
    case 1: {
      NodeId p;
      std::memcpy(p.uuid.bytes.data(), parent->data(), 16);
      out = Retired{Retired::Unlinked{*at_ms, p, std::string(*name)}};
      return true;
    }
    case 2:
      out = Retired{Retired::Dropped{*at_ms}};
      return true;
    default:
      out = Retired{Retired::Branched{*at_ms}};
      return true;
  }
}

}  // namespace

std::optional<EntryGlance> entry(std::span<const std::uint8_t> bytes) {
  static_assert(Retired::names[0] == "superseded" && Retired::names[1] == "unlinked" &&
                Retired::names[2] == "dropped" && Retired::names[3] == "branched");
  Cursor c(bytes);
  std::uint64_t pairs = 0;
  if (!c.map(pairs)) return std::nullopt;
  EntryGlance out;
  bool have_version = false, have_retired = false;
  for (std::uint64_t i = 0; i < pairs; ++i) {
    std::string_view key;
    if (!c.key(key)) return std::nullopt;
    if (key == "version") {
      if (have_version) return std::nullopt;
      std::uint64_t fields = 0;
      if (!c.map(fields)) return std::nullopt;
      bool have_id = false;
      for (std::uint64_t f = 0; f < fields; ++f) {
        std::string_view k;
        if (!c.key(k)) return std::nullopt;
        if (k == "id") {
          if (have_id || !c.id(out.version.uuid.bytes)) return std::nullopt;
          have_id = true;
        } else if (!Cursor::checked(k) || !c.skip(2)) {
          return std::nullopt;
        }
      }
      if (!have_id) return std::nullopt;
      have_version = true;
    } else if (key == "retired") {
      if (have_retired) return std::nullopt;
      have_retired = true;
      if (!c.take_null() && !retired(c, out.retired)) return std::nullopt;
    } else if (!Cursor::checked(key) || !c.skip(1)) {
      return std::nullopt;
    }
  }
  if (!have_version) return std::nullopt;
  return out;
}

std::optional<RefGlance> ref_row(std::span<const std::uint8_t> bytes) {
  Cursor c(bytes);
  std::uint64_t pairs = 0;
  if (!c.map(pairs)) return std::nullopt;
  RefGlance out;
  bool have_count = false, have_zero = false;
  for (std::uint64_t i = 0; i < pairs; ++i) {
    std::string_view key;
    if (!c.key(key)) return std::nullopt;
    if (key == "count") {
      if (have_count || !c.uint(out.count)) return std::nullopt;
      have_count = true;
    } else if (key == "zero_since_ms") {
      if (have_zero) return std::nullopt;
      have_zero = true;
      if (!c.take_null()) {
        std::uint64_t v = 0;
        if (!c.uint(v)) return std::nullopt;
        out.zero_since_ms = v;
      }
    } else if (!Cursor::checked(key) || !c.skip(1)) {
      return std::nullopt;
    }
  }
  if (!have_count) return std::nullopt;
  return out;
}

}  // namespace vorn::meta::skim
