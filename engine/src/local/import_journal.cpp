// The import journal's folder.
#include "vorn/engine/import_journal.h"

#include <system_error>

namespace vorn::engine {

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

}  // namespace vorn::engine
