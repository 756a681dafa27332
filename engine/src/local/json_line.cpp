#include "local/json_line.h"

#include <limits>

#include "vorn/codec/json.h"

namespace vorn::engine {

JsonLine::JsonLine(std::string_view line, std::span<const std::string_view> known) {
  if (!codec::parse_json(line, tape_)) return;
  const codec::Val root(&tape_, 0);
  if (root.kind() != codec::Kind::Map) return;
  codec::Val k = root.first();
  for (std::uint32_t i = 0; i < root.size(); ++i) {
    const codec::Val v = k.after();
    if (k.kind() != codec::Kind::Text) return;
    const std::string_view key = k.text();
    bool is_known = false;
    for (const auto kn : known) is_known = is_known || kn == key;
    if (is_known && !fields_.emplace(key, v).second) return;
    k = v.after();
  }
  ok_ = true;
}

std::optional<codec::Val> JsonLine::field(std::string_view key) const {
  auto it = fields_.find(key);
  if (it == fields_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> JsonLine::text(std::string_view key) const {
  auto v = field(key);
  if (!v || v->kind() != codec::Kind::Text) return std::nullopt;
  return std::string(v->text());
}

std::optional<std::uint64_t> JsonLine::uint(std::string_view key) const {
  auto v = field(key);
  if (!v || v->kind() != codec::Kind::Uint) return std::nullopt;
  return v->uint();
}

std::optional<std::int64_t> JsonLine::int64(std::string_view key) const {
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto v = field(key);
  if (!v) return std::nullopt;
  if (v->kind() == codec::Kind::Uint) {
    if (v->uint() > most) return std::nullopt;
    return static_cast<std::int64_t>(v->uint());
  }
  if (v->kind() == codec::Kind::Nint) {
    // The value is -1 - n; the smallest one, -1 - most, still fits.
    if (v->uint() > most) return std::nullopt;
    return -1 - static_cast<std::int64_t>(v->uint());
  }
  return std::nullopt;
}

std::optional<codec::Uuid> JsonLine::uuid(std::string_view key) const {
  auto v = field(key);
  if (!v || v->kind() != codec::Kind::Text || v->text().size() != 36) return std::nullopt;
  auto u = codec::Uuid::parse(v->text());
  if (!u) return std::nullopt;
  return *u;
}

}  // namespace vorn::engine
