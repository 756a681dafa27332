// `SyncError`: a failure of the sync client, as the engine carries it. A stand-in for the sync
// client's own error until that client lands; nothing in the engine depends on its insides.
#pragma once

#include <string>
#include <variant>

namespace vorn::engine {

struct [[nodiscard]] SyncError {
  struct Failed {
    std::string text;
    bool unreachable = false;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Failed> v;

  std::string text() const { return std::get<Failed>(v).text; }
  bool is_unreachable() const { return std::get<Failed>(v).unreachable; }
  friend bool operator==(const SyncError&, const SyncError&) = default;
};

}  // namespace vorn::engine
