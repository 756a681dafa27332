/*
 * Converts between a set of extended attributes and the bytes of one AppleDouble file, keeping no
 * state between calls. Encoding first sums the sizes of all parts, then allocates one buffer and
 * fills each part at an offset worked out from those sums. Decoding walks the same layout, checks
 * each range against the bytes before reading it, and keeps what it has gathered when a later part
 * does not fit. Both directions must agree on how attribute entries are rounded and on value
 * offsets counting from the start of the file.
 */
#include "vorn/smb/appledouble.h"

#include <algorithm>
#include <cstring>

#include "vorn/base/endian.h"
#include "vorn/base/utf8.h"

namespace vorn::smb::appledouble {

namespace {

void put_u32(base::Bytes& out, std::size_t at, std::uint32_t v) { base::store_be(out.data() + at, v); }

constexpr std::size_t max_name_bytes = 255;

// Size of one attribute entry: 11 fixed bytes, the name and its closing zero, rounded up to a
// multiple of 4. A 5-byte name needs 17 bytes and takes 20. The step at the end of the attribute
// loop in decode must give the same result.
std::size_t entry_size(std::size_t name_bytes) { return (name_bytes + 12 + 3) / 4 * 4; }

}  // namespace

// The size is tested first, so the comparisons never read past a short input.
bool has_header(std::span<const std::uint8_t> b) {
  return b.size() >= 8 && std::equal(magic, magic + 4, b.begin()) && std::equal(version, version + 4, b.begin() + 4);
}

std::optional<base::Bytes> encode(const Attributes& attributes) {
  const auto finder = attributes.find(finder_info_name);
  const auto fork = attributes.find(resource_fork_name);
  // Views and pointers into the caller's map, valid because the map is not changed during the
  // call. The map's order makes the entries come out sorted by name.
  std::vector<std::pair<std::string_view, const base::Bytes*>> others;
  for (const auto& [name, value] : attributes) {
    // An entry's name length is one byte that counts the closing zero too.
    if (name != finder_info_name && name != resource_fork_name && name.size() < max_name_bytes) {
      others.emplace_back(name, &value);
    }
  }
  if (finder == attributes.end() && fork == attributes.end() && others.empty()) return std::nullopt;

  // The Finder information entry is written even when that attribute is missing, because the other
  // attributes live inside it. It therefore starts at byte 38 without a resource fork and at byte
  // 50 with one.
  const std::size_t entries = fork != attributes.end() ? 2 : 1;
  const std::size_t info_at = header_bytes + descriptor_bytes * entries;
  std::size_t info_len = finder_info_bytes;
  std::size_t entry_bytes = 0, value_bytes = 0;
  if (!others.empty()) {
    for (const auto& [name, value] : others) {
      entry_bytes += entry_size(name.size());
      value_bytes += value->size();
    }
    // With other attributes the entry grows from 32 bytes to 70 plus entries and values. One
    // 5-byte name with a 3-byte value gives 70 + 20 + 3 = 93.
    info_len = 2 + finder_info_bytes + attr_header_bytes + entry_bytes + value_bytes;
  }
  const std::size_t fork_len = fork != attributes.end() ? fork->second.size() : 0;
  // The zero fill matters: the filler, the padding, the closing zero of each name and the rest of
  // a short Finder information are not written later.
  base::Bytes out(info_at + info_len + fork_len, 0);

  std::copy(magic, magic + 4, out.begin());
  std::copy(version, version + 4, out.begin() + 4);
  base::store_be(out.data() + 24, static_cast<std::uint16_t>(entries));
  put_u32(out, 26, finder_info_id);
  put_u32(out, 30, static_cast<std::uint32_t>(info_at));
  put_u32(out, 34, static_cast<std::uint32_t>(info_len));
  if (fork != attributes.end()) {
    put_u32(out, 38, resource_fork_id);
    // The fork comes last, right behind the whole Finder information entry. With no other
    // attributes it starts at 50 + 32 = 82.
    put_u32(out, 42, static_cast<std::uint32_t>(info_at + info_len));
    put_u32(out, 46, static_cast<std::uint32_t>(fork_len));
    std::copy(fork->second.begin(), fork->second.end(), out.begin() + static_cast<std::ptrdiff_t>(info_at + info_len));
  }
  if (finder != attributes.end()) {
    const std::size_t n = std::min(finder->second.size(), finder_info_bytes);
    std::copy_n(finder->second.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(info_at));
  }
  if (!others.empty()) {
    const std::size_t attr_at = info_at + attr_header_at;
    std::memcpy(out.data() + attr_at, "ATTR", 4);
    // debug tag stays 0
    put_u32(out, attr_at + 8, static_cast<std::uint32_t>(info_at + info_len));  // the file without the fork
    // Values follow the last entry back to back, without alignment. In the example without a fork,
    // they start at 38 + 34 + 36 + 20 = 128.
    const std::size_t data_start = attr_at + attr_header_bytes + entry_bytes;
    put_u32(out, attr_at + 12, static_cast<std::uint32_t>(data_start));
    put_u32(out, attr_at + 16, static_cast<std::uint32_t>(value_bytes));
    base::store_be(out.data() + attr_at + 34, static_cast<std::uint16_t>(others.size()));
    std::size_t entry_at = attr_at + attr_header_bytes;
    std::size_t value_at = data_start;
    for (const auto& [name, value] : others) {
      // The offset counts from the start of the file, not from the start of the Finder information
      // entry.
      put_u32(out, entry_at, static_cast<std::uint32_t>(value_at));
      put_u32(out, entry_at + 4, static_cast<std::uint32_t>(value->size()));
      // flags stay 0
      out[entry_at + 10] = static_cast<std::uint8_t>(name.size() + 1);
      std::memcpy(out.data() + entry_at + 11, name.data(), name.size());
      std::copy(value->begin(), value->end(), out.begin() + static_cast<std::ptrdiff_t>(value_at));
      entry_at += entry_size(name.size());
      value_at += value->size();
    }
  }
  return out;
}

Attributes decode(std::span<const std::uint8_t> b) {
  Attributes out;
  const std::size_t n = b.size();
  // The signature check covers only 8 bytes, but the entry count lies in bytes 24 and 25, so the
  // full header has to be there.
  if (n < header_bytes || !has_header(b)) return out;
  const std::size_t count = base::load_be<std::uint16_t>(b.data() + 24);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = header_bytes + descriptor_bytes * i;
    if (at + descriptor_bytes > n) break;
    const std::uint32_t id = base::load_be<std::uint32_t>(b.data() + at);
    // Offset and length are widened to 64 bits so that the sum of two 32-bit values cannot wrap
    // and slip past the range check.
    const std::uint64_t offset = base::load_be<std::uint32_t>(b.data() + at + 4);
    const std::uint64_t length = base::load_be<std::uint32_t>(b.data() + at + 8);
    if (offset + length > n) continue;
    const auto entry = b.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    // A fork of length zero counts as none. If an id occurs twice, the later usable entry replaces
    // the earlier one.
    if (id == resource_fork_id && length > 0) {
      out.insert_or_assign(std::string(resource_fork_name), base::to_bytes(entry));
    } else if (id == finder_info_id && length >= finder_info_bytes) {
      const auto info = entry.first(finder_info_bytes);
      if (std::any_of(info.begin(), info.end(), [](std::uint8_t c) { return c != 0; })) {
        out.insert_or_assign(std::string(finder_info_name), base::to_bytes(info));
      }
      // Finder information without an attribute header is complete as it is, so the walk goes on
      // with the next descriptor.
      if (entry.size() < attr_header_at + attr_header_bytes ||
          std::memcmp(entry.data() + attr_header_at, "ATTR", 4) != 0) {
        continue;
      }
      const std::size_t attrs = base::load_be<std::uint16_t>(entry.data() + attr_count_at);
      // This position is relative to the Finder information entry and starts at 34 + 36 = 70.
      std::size_t e = attr_header_at + attr_header_bytes;
      for (std::size_t k = 0; k < attrs; ++k) {
        if (e + attr_entry_header_bytes > entry.size()) break;
        const std::uint64_t value_at = base::load_be<std::uint32_t>(entry.data() + e);
        const std::uint64_t value_len = base::load_be<std::uint32_t>(entry.data() + e + 4);
        const std::size_t name_len = entry[e + 10];
        // The name length decides where the next entry begins, so once a name runs past the end
        // nothing behind it can be located.
        if (e + attr_entry_header_bytes + name_len > entry.size()) break;
        std::string name = base::utf8::lossy(
            std::string_view(reinterpret_cast<const char*>(entry.data() + e + attr_entry_header_bytes), name_len));
        while (!name.empty() && name.back() == '\0') name.pop_back();
        // A name no attribute can have (empty, holding a zero byte, or one of the two names the
        // file keeps in entries of their own) is left out: storing it would clobber those.
        const bool usable = !name.empty() && name.find('\0') == std::string::npos && name != finder_info_name &&
                            name != resource_fork_name;
        // The value is checked against the whole file and taken from it, since its offset is a
        // file offset.
        if (usable && value_at + value_len <= n) {
          out.insert_or_assign(std::move(name),
                               base::to_bytes(b.subspan(static_cast<std::size_t>(value_at),
                                                        static_cast<std::size_t>(value_len))));
        }
        // The step uses the length byte, which includes the closing zero, not the size of the
        // converted and trimmed name. For a length of 6 it is (11 + 6 + 3) / 4 * 4 = 20.
        e += (attr_entry_header_bytes + name_len + 3) / 4 * 4;
      }
    }
  }
  return out;
}

}  // namespace vorn::smb::appledouble
