#include "vorn/smb/names.h"

#include <array>
#include <limits>

#include "vorn/base/arith.h"
#include "vorn/base/endian.h"
#include "vorn/base/try.h"
#include "vorn/base/utf8.h"
#include "vorn/smb/error.h"

namespace vorn::smb {

namespace sfm {

namespace {

// The ASCII characters SMB forbids anywhere, in the order of their private-use characters from
// U+F020.
constexpr std::array<char, 8> forbidden = {'"', '*', ':', '<', '>', '?', '\\', '|'};

// The UTF-8 form of U+F000 + low is EF 80 (0x80 + low) for low below 0x40.
constexpr std::uint8_t private_lead = 0xEF;
constexpr std::uint8_t private_second = 0x80;

}  // namespace

std::uint32_t wire(std::uint32_t c, bool last) {
  if (c >= 0x01 && c <= 0x1F) return 0xF000 | c;
  for (std::size_t i = 0; i < forbidden.size(); ++i) {
    if (c == static_cast<std::uint32_t>(forbidden[i])) return 0xF020 + static_cast<std::uint32_t>(i);
  }
  if (last && c == ' ') return 0xF028;
  if (last && c == '.') return 0xF029;
  return c;
}

std::uint32_t real(std::uint32_t c) {
  if (c >= 0xF001 && c <= 0xF01F) return c & 0xFF;
  if (c >= 0xF020 && c <= 0xF027) return static_cast<std::uint8_t>(forbidden[c - 0xF020]);
  if (c == 0xF028) return ' ';
  if (c == 0xF029) return '.';
  return c;
}

MappedName to_wire(std::string_view stored) {
  if (stored == "." || stored == "..") return MappedName(stored);
  // Only ASCII characters map, so the name is scanned byte by byte; a byte of a longer UTF-8
  // sequence is never below 0x80 and passes.
  const auto changes = [&](std::size_t i) {
    const auto b = static_cast<std::uint8_t>(stored[i]);
    return b < 0x80 && wire(b, i + 1 == stored.size()) != b;
  };
  std::size_t first = 0;
  while (first < stored.size() && !changes(first)) ++first;
  if (first == stored.size()) return MappedName(stored);
  std::string out(stored.substr(0, first));
  out.reserve(stored.size() + 8);
  for (std::size_t i = first; i < stored.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(stored[i]);
    if (changes(i)) {
      base::utf8::append(out, wire(b, i + 1 == stored.size()));
    } else {
      out.push_back(stored[i]);
    }
  }
  return MappedName(std::move(out));
}

MappedName from_wire(std::string_view name) {
  // A mapped character is EF 80 xx with xx from 0x81 (U+F001) to 0xA9 (U+F029).
  const auto mapped_at = [&](std::size_t i) {
    if (i + 3 > name.size()) return false;
    const auto b0 = static_cast<std::uint8_t>(name[i]);
    const auto b1 = static_cast<std::uint8_t>(name[i + 1]);
    const auto b2 = static_cast<std::uint8_t>(name[i + 2]);
    return b0 == private_lead && b1 == private_second && b2 >= 0x81 && b2 <= 0xA9;
  };
  std::size_t first = 0;
  while (first < name.size() && !mapped_at(first)) ++first;
  if (first == name.size()) return MappedName(name);
  std::string out(name.substr(0, first));
  for (std::size_t i = first; i < name.size();) {
    if (mapped_at(i)) {
      const std::uint32_t c = 0xF000 | (static_cast<std::uint8_t>(name[i + 2]) - private_second);
      out.push_back(static_cast<char>(real(c)));
      i += 3;
    } else {
      out.push_back(name[i]);
      ++i;
    }
  }
  return MappedName(std::move(out));
}

}  // namespace sfm

namespace wire {

std::uint64_t file_id(const meta::NodeId& id) {
  const auto& b = id.uuid.bytes;
  std::array<std::uint8_t, 8> folded{};
  for (std::size_t i = 0; i < 8; ++i) folded[i] = static_cast<std::uint8_t>(b[i] ^ b[i + 8]);
  const std::uint64_t n = base::load_be<std::uint64_t>(folded.data());
  return n == 0 ? root_file_id : n;
}

namespace {
constexpr std::uint64_t epoch_gap_ms = 11'644'473'600'000ULL;  // 1601-01-01 to 1970-01-01
constexpr std::uint64_t ticks_per_ms = 10'000;
}  // namespace

std::uint64_t filetime(std::uint64_t ms) {
  return base::saturating_mul(base::saturating_add(ms, epoch_gap_ms), ticks_per_ms);
}

std::uint64_t unix_ms(std::uint64_t ft) {
  const std::uint64_t ms = ft / ticks_per_ms;
  return ms < epoch_gap_ms ? 0 : ms - epoch_gap_ms;
}

namespace {

// The Unicode scalar values of a name; a byte that starts no UTF-8 sequence counts as one value
// of its own, above every scalar value so it equals only itself.
std::vector<std::uint32_t> scalars(std::string_view s) {
  std::vector<std::uint32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = base::utf8::decode_at(s, i);
    if (d.length == 0) {
      out.push_back(0x110000u + static_cast<std::uint8_t>(s[i]));
      ++i;
    } else {
      out.push_back(d.code_point);
      i += d.length;
    }
  }
  return out;
}

std::uint32_t fold(std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

}  // namespace

bool glob_match(std::string_view pattern_text, std::string_view name_text) {
  const auto p = scalars(pattern_text);
  const auto n = scalars(name_text);
  std::size_t pi = 0;
  if (!n.empty()) {
    std::size_t ni = 0;
    std::optional<std::pair<std::size_t, std::size_t>> star;  // (pattern index after it, name index)
    for (;;) {
      if (pi < p.size()) {
        const std::uint32_t c = p[pi++];
        if (c == '?' || fold(c) == fold(n[ni])) {
          // A star that matched a literal star of the name stays a wildcard to fall back on.
          if (c == '*') star = std::pair{pi, ni};
          if (++ni == n.size()) break;
          continue;
        }
        if (c == '*') {
          star = std::pair{pi, ni};
          continue;
        }
      }
      if (!star) return false;
      ni = star->second + 1;
      pi = star->first;
      if (ni == n.size()) break;
      star = std::pair{pi, ni};
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

FileInfo file_info(std::string_view stored, const engine::Attr& attr) {
  FileInfo info;
  info.name = sfm::to_wire(stored).owned();
  info.is_directory = attr.kind == engine::Kind::Directory;
  info.end_of_file = info.is_directory ? 0 : attr.size;
  info.allocation_size = info.is_directory ? 0 : attr.alloc_size;
  info.creation_time = filetime(attr.created_ms != 0 ? attr.created_ms : attr.modified_ms);
  info.last_access_time = info.last_write_time = info.change_time = filetime(attr.modified_ms);
  info.file_id = file_id(attr.id);
  return info;
}

}  // namespace wire

SmbResult<std::optional<meta::NodeId>> Drive::lookup(const meta::NodeId& folder, std::string_view name) const {
  calls->lookups.fetch_add(1, std::memory_order_relaxed);
  auto found = engine->lookup(folder, name);
  if (!found) return wire::refuse(found.error());
  return *found;
}

SmbResult<engine::Attr> Drive::getattr(const meta::NodeId& id) const {
  calls->getattrs.fetch_add(1, std::memory_order_relaxed);
  auto attr = engine->getattr(id);
  if (!attr) return wire::refuse(attr.error());
  return std::move(*attr);
}

SmbResult<std::vector<std::pair<std::string, engine::Attr>>> Drive::readdir(const meta::NodeId& folder) const {
  calls->readdirs.fetch_add(1, std::memory_order_relaxed);
  auto entries = engine->readdir(folder);
  if (!entries) return wire::refuse(entries.error());
  return std::move(*entries);
}

SmbResult<std::optional<meta::NodeId>> lookup_wire(const Drive& drive, const meta::NodeId& folder,
                                                   std::string_view wire_name) {
  const MappedName stored = sfm::from_wire(wire_name);
  VORN_TRY(auto found, drive.lookup(folder, stored.view()));
  if (found || !stored.copied()) return found;
  return drive.lookup(folder, wire_name);
}

SmbResult<std::string> stored_name(const Drive& drive, const meta::NodeId& folder, std::string_view wire_name) {
  MappedName stored = sfm::from_wire(wire_name);
  if (!stored.copied()) return stored.owned();
  VORN_TRY(auto mapped, drive.lookup(folder, stored.view()));
  if (mapped) return stored.owned();
  VORN_TRY(auto raw, drive.lookup(folder, wire_name));
  return raw ? std::string(wire_name) : stored.owned();
}

std::vector<std::uint64_t> folder_ids(const Drive& drive, const meta::NodeId& node) {
  std::vector<std::uint64_t> ids{wire::file_id(node)};
  meta::NodeId at = node;
  // A cycle cannot happen in the tree, but a walk bounded by the tree's depth limit costs nothing.
  for (std::size_t depth = 0; depth < 4096; ++depth) {
    auto attr = drive.getattr(at);
    if (!attr || !attr->parent) break;
    at = *attr->parent;
    ids.push_back(wire::file_id(at));
  }
  return ids;
}

}  // namespace vorn::smb
