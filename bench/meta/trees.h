// The trees the metadata benchmarks run over.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vorn/base/check.h"
#include "vorn/meta/tree.h"
#include "vorn/meta/wal.h"

namespace vorn::bench {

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

}  // namespace vorn::bench
