/*
 * Keeps settings and pins in a key-value database, both keyed by text. Opening it creates both
 * tables in one durable commit before a LocalState is handed out, so the other methods use them
 * without creating them. Each method then runs its own transaction, and a failure from the
 * database goes back to the caller as the error of the Result.
 */
#include "vorn/engine/local_state.h"

#include "vorn/base/try.h"
#include "vorn/kv/table.h"

namespace vorn::engine {
namespace {

constexpr kv::Table<kv::Text, kv::Text> settings_table("settings");
constexpr kv::Table<kv::Text, kv::U64> pins_table("pins");

}  // namespace

std::optional<std::uint64_t> parse_setting_u64(std::string_view text) {
  // One leading plus is allowed: "+7" gives 7, while "+" alone is left empty and "++7" stops at
  // the second plus, both giving nullopt.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With n
    // at 1844674407370955161, a next digit of 5 just fits UINT64_MAX, but for 6 the limit drops to
    // 1844674407370955160 and the text is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

LocalState::Result<LocalState> LocalState::open(const std::filesystem::path& path, const kv::Options& options) {
  auto db = kv::Db::open(path, options);
  if (!db) return std::unexpected(std::move(db.error()));
  auto t = db->write(kv::Durability::Durable);
  if (!t) return std::unexpected(std::move(t.error()));
  VORN_TRY(settings_table.create(*t));
  VORN_TRY(pins_table.create(*t));
  VORN_TRY(t->commit());
  return LocalState(std::move(*db));
}

LocalState::Result<void> LocalState::set_setting(std::string_view key, std::string_view value) {
  auto t = db_.write(kv::Durability::Durable);
  if (!t) return std::unexpected(std::move(t.error()));
  VORN_TRY(settings_table.put(*t, key, value));
  return t->commit();
}

LocalState::Result<std::optional<std::uint64_t>> LocalState::setting_u64(std::string_view key) {
  auto t = db_.read();
  if (!t) return std::unexpected(std::move(t.error()));
  auto v = settings_table.get(*t, key);
  if (!v) return std::unexpected(std::move(v.error()));
  // A key that is not set is no error. It gives the same empty optional as a value that does not
  // parse, so callers cannot tell the two apart.
  if (!*v) return std::optional<std::uint64_t>{};
  return parse_setting_u64(**v);
}

LocalState::Result<std::vector<std::pair<meta::NodeId, std::uint64_t>>> LocalState::pins() {
  auto t = db_.read();
  if (!t) return std::unexpected(std::move(t.error()));
  std::vector<std::pair<meta::NodeId, std::uint64_t>> out;
  auto ok = pins_table.scan(*t, kv::Range<kv::Text>::all(), [&](std::string_view key, std::uint64_t at) {
    // A key that does not parse as a node id is left out of the list rather than failing the whole
    // call.
    if (auto id = meta::NodeId::parse(key)) out.emplace_back(*id, at);
    return true;
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

LocalState::Result<void> LocalState::add_pin(const meta::NodeId& node, std::uint64_t at_ms) {
  auto t = db_.write(kv::Durability::Durable);
  if (!t) return std::unexpected(std::move(t.error()));
  VORN_TRY(pins_table.put(*t, node.text(), at_ms));
  return t->commit();
}

LocalState::Result<void> LocalState::remove_pin(const meta::NodeId& node) {
  auto t = db_.write(kv::Durability::Durable);
  if (!t) return std::unexpected(std::move(t.error()));
  VORN_TRY(pins_table.remove(*t, node.text()));
  return t->commit();
}

}  // namespace vorn::engine
