// What the metadata benchmarks share: their database files and the trees they run over.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn/base/check.h"
#include "vorn/kv/db.h"
#include "vorn/kv/file.h"
#include "vorn/kv/table.h"
#include "vorn/meta/store.h"
#include "vorn/meta/tree.h"
#include "vorn/meta/wal.h"

namespace vorn::bench {

// A database path for one case, under $VORN_BENCH_DIR when set, with nothing left there from
// an earlier run.
inline std::filesystem::path bench_file(const std::string& name) {
  const char* dir = std::getenv("VORN_BENCH_DIR");
  std::filesystem::path base = dir != nullptr ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
  auto p = base / ("vorn-bench-" + std::to_string(::getpid()) + "-" + name + ".db");
  (void)kv::remove_database(p);
  return p;
}

// A tree of `nodes` nodes: folders of 100 files each under the root. `folders`, when given,
// gets the folders' ids in the order they were made.
inline meta::Tree tree_of(std::size_t nodes, std::vector<meta::NodeId>* folders = nullptr) {
  meta::Tree t = meta::Tree::make(1);
  meta::NodeId folder;
  for (std::size_t i = 0; i + 1 < nodes; ++i) {
    if (i % 101 == 0) {
      folder = meta::NodeId::make();
      if (folders != nullptr) folders->push_back(folder);
      VORN_CHECK(t.apply({meta::WalRecord::CreateFolder{folder, meta::NodeId::ROOT, "folder " + std::to_string(i), 1}}),
                 "folder");
    } else {
      VORN_CHECK(t.apply({meta::WalRecord::CreateFile{meta::NodeId::make(), folder,
                                                      "file " + std::to_string(i) + ".txt", 1}}),
                 "file");
    }
  }
  return t;
}

// Makes a syncing store at `path` whose saved snapshot is `snapshot`, so that opening it loads
// that tree without committing a record per node.
inline void write_store_with(const std::filesystem::path& path, const std::vector<std::uint8_t>& snapshot) {
  static constexpr kv::Table<kv::Text, kv::Blob> snapshot_table{"snapshot"};
  {
    auto s = meta::MetaStore::open_inner(path, true);
    VORN_CHECK(s.has_value(), "create");
  }
  auto db = kv::Db::open(path);
  VORN_CHECK(db.has_value(), "open");
  auto w = db->write(kv::Durability::Durable);
  VORN_CHECK(w.has_value(), "write");
  VORN_CHECK(snapshot_table.put(*w, "tree", snapshot).has_value(), "snapshot");
  VORN_CHECK(w->commit().has_value(), "commit");
}

}  // namespace vorn::bench
