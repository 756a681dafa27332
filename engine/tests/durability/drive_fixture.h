// The durability tests' engines: each call opens a drive of its own below the fixture's folder
// (its chunk cache inside it), tasks stopped, no disk reserve, with the sync client double when
// asked, after `change` has adjusted the settings.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vorn/engine/testing/disk_fixture.h"
#include "vorn/engine/testing/sync_double.h"

namespace vorn::engine::testing {

class DriveFixture : public DiskFixture {
 protected:
  std::shared_ptr<Engine> open_drive(bool with_sync = false, const std::function<void(EngineConfig&)>& change = {}) {
    auto c = config();
    c.root = root() / ("drive" + std::to_string(++drives_));
    if (c.cache) c.cache->dir = c.root / "cache";
    c.local_reserve = 0;
    if (change) change(c);
    auto h = host();
    if (with_sync) {
      c.sync = sync::SyncConfig{.server = "http://127.0.0.1:1"};
      h.start_sync = SyncDouble::starter(sync);
    }
    auto e = try_open(c, h);
    EXPECT_TRUE(e) << e.error().text();
    return e ? *e : nullptr;
  }

  std::shared_ptr<SyncDouble> sync = std::make_shared<SyncDouble>();

 private:
  int drives_ = 0;
};

}  // namespace vorn::engine::testing
