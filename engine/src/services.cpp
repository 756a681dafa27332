// The small services the engine core leans on: fixed Trash ids, Keep Downloaded roots, the import
// journal's folder and the record of chunk keys sent recently.
#include "vorn/engine/services.h"

#include <unistd.h>

#include <system_error>

namespace vorn::engine {

meta::NodeId trashes_id() {
  static const meta::NodeId id{meta::uuid_v5(codec::Uuid::nil(), ".Trashes")};
  return id;
}

namespace trash {

std::string uid_name() { return std::to_string(::getuid()); }

meta::NodeId uid_dir_id() {
  static const meta::NodeId id{meta::uuid_v5(codec::Uuid::nil(), ".Trashes/" + uid_name())};
  return id;
}

}  // namespace trash

Pins::Pins(std::vector<std::pair<meta::NodeId, std::uint64_t>> roots) {
  for (auto& [id, at] : roots) roots_.emplace(id, at);
}

bool Pins::any() const {
  std::lock_guard lock(mutex_);
  return !roots_.empty();
}

bool Pins::is_root(const meta::NodeId& id) const {
  std::lock_guard lock(mutex_);
  return roots_.contains(id);
}

bool Pins::is_covered(const meta::NodeId& id) const {
  std::lock_guard lock(mutex_);
  return roots_.contains(id) || covered_.contains(id);
}

void Pins::add_root(const meta::NodeId& id, std::uint64_t at_ms) {
  std::lock_guard lock(mutex_);
  roots_.emplace(id, at_ms);
}

void Pins::remove_root(const meta::NodeId& id) {
  std::lock_guard lock(mutex_);
  roots_.erase(id);
}

void Pins::set_covered(std::set<meta::NodeId> covered) {
  std::lock_guard lock(mutex_);
  covered_ = std::move(covered);
}

std::vector<meta::NodeId> Pins::roots() const {
  std::lock_guard lock(mutex_);
  std::vector<meta::NodeId> out;
  out.reserve(roots_.size());
  for (const auto& [id, at] : roots_) out.push_back(id);
  return out;
}

EngineResult<ImportJournal> ImportJournal::open(std::filesystem::path dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  return ImportJournal(std::move(dir));
}

bool ImportJournal::is_empty() const {
  std::error_code ec;
  return std::filesystem::directory_iterator(dir_, ec) == std::filesystem::directory_iterator();
}

bool SentKeys::contains(const model::ShardKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = sent_.find(key);
  return it != sent_.end() && clock_->now() - it->second < keep;
}

void SentKeys::note(const model::ShardKey& key) {
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  // Old entries go when the record grows, so it stays bounded by what was sent within `keep`.
  if (sent_.size() >= 4096) std::erase_if(sent_, [&](const auto& kv) { return now - kv.second >= keep; });
  sent_[key] = now;
}

}  // namespace vorn::engine
