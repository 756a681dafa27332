// `ImportJournal`: the drive's folder of imports in progress (`imports/` under the drive root).
#pragma once

#include <filesystem>
#include <utility>

#include "vorn/engine/error.h"

namespace vorn::engine {

class ImportJournal {
 public:
  // Makes the folder when missing.
  [[nodiscard]] static EngineResult<ImportJournal> open(std::filesystem::path dir);
  bool is_empty() const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  explicit ImportJournal(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace vorn::engine
