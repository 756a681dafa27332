// Reading any manifest's bytes through the engine's chunk store, and which content of an item is
// durable enough to read.
#include <spdlog/spdlog.h>

#include "engine/state.h"
#include "vorn/engine/engine.h"

namespace vorn::engine {

namespace asio = boost::asio;

// Reads a range of a manifest's bytes with the keys held at that moment, and decides which
// manifest of an item may be read; `durable_manifest` returns a copy, so reading from it needs no
// metadata lock.
asio::awaitable<std::expected<Bytes, ReadError>> Engine::read_manifest(model::Manifest manifest, std::uint64_t start,
                                                                       std::uint64_t end) {
  // Kept in a local across the wait, since `read_range` is handed the keyring itself and not this
  // pointer.
  auto keyring = s_->keys_->keyring();
  auto r = co_await storage::read_range(s_->store_, std::move(manifest), start, end, *keyring);
  if (!r) {
    if (const auto* missing = std::get_if<ReadError::NoKey>(&r.error().v)) {
      spdlog::warn("a file is sealed with a key this Mac does not hold; asking for it event=key_missing version={}",
                   missing->version);
      // The call still returns NoKey; a key that arrives later helps only a later read.
      s_->keys_->want();
    }
  }
  co_return r;
}

EngineResult<std::optional<model::Manifest>> Engine::durable_manifest(const meta::NodeId& id) {
  return s_->with_meta([&](const meta::MetaStore& s) -> EngineResult<std::optional<model::Manifest>> {
    auto node = s.tree().get(id);
    if (!node) return std::unexpected(EngineError::from(node.error()));
    const meta::Node& n = **node;
    if (n.kind.is_folder()) return std::unexpected(EngineError{EngineError::IsADirectory{id}});
    const meta::Content* content = n.content();
    // A node without content is a success with no manifest, unlike content that is not yet
    // durable, which is refused as NotReadable.
    if (content == nullptr) return std::nullopt;
    if (content->state != model::WriteState::ContentDurable) {
      return std::unexpected(EngineError{EngineError::NotReadable{id}});
    }
    return content->version.manifest;
  });
}

EngineResult<void> Engine::refuse_symlink(const meta::NodeId& id) {
  return s_->with_meta([&](const meta::MetaStore& s) -> EngineResult<void> {
    auto node = s.tree().get(id);
    // An id the tree does not hold passes here; `durable_manifest` is where it becomes an error.
    if (node && (*node)->kind.is_symlink()) return std::unexpected(EngineError{EngineError::IsASymlink{id}});
    return {};
  });
}

}  // namespace vorn::engine
