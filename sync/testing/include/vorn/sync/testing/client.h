// A sync client's shared state over a real metadata store, for tests of the outbox rules, the
// pull and the cycle: one device's store in a fresh folder, its `client::Inner`, a runtime to run
// the client's requests on, and an observer that keeps what it is told.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/inner.h"
#include "vorn/engine/meta_cell.h"
#include "vorn/meta/store.h"
#include "vorn/net/http.h"
#include "vorn/runtime/runtime.h"
#include "vorn/sync/observer.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::sync::testing {

class KeptChanges final : public ChangeObserver {
 public:
  void changed(const RemoteChange& change) override {
    std::lock_guard lock(mutex_);
    changes_.push_back(change);
  }
  std::vector<RemoteChange> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(changes_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<RemoteChange> changes_;
};

// One device: its store (minted, so it syncs) and its client over `server`.
class Device {
 public:
  Device(runtime::Runtime& rt, const std::string& folder, const std::string& server, const std::string& drive,
         std::shared_ptr<std::function<bool(const meta::NodeId&)>> uploading = nullptr,
         std::function<void(SyncConfig&)> configure = nullptr)
      : folder_(folder) {
    std::filesystem::create_directories(folder_);
    auto s = meta::MetaStore::open_inner(folder_ + "/meta.db", true, settings());
    if (!s) ADD_FAILURE() << s.error().text();
    cell = std::make_shared<engine::MetaCell>(std::move(*s));
    SyncConfig c = SyncConfig::make(server);
    c.drive = drive;
    c.uploading = std::move(uploading);
    if (configure) configure(c);
    auto http = net::Client::make(rt.executor(), net::Settings{});
    if (!http) ADD_FAILURE() << http.error().text();
    inner = std::make_shared<client::Inner>(std::move(c), cell, std::move(*http), nullptr);
    inner->observe(observer);
  }
  meta::MetaStore& store() { return cell->store; }
  // Reopens the store from its file (a restart), with a fresh client.
  meta::MetaStore reopened() {
    auto s = meta::MetaStore::open_inner(folder_ + "/meta.db", true, settings());
    if (!s) ADD_FAILURE() << s.error().text();
    return std::move(*s);
  }

  std::shared_ptr<engine::MetaCell> cell;
  std::shared_ptr<client::Inner> inner;
  std::shared_ptr<KeptChanges> observer = std::make_shared<KeptChanges>();

 private:
  // Every device reads one fixed clock, so that trees made on two devices compare equal.
  static meta::OpenSettings settings() {
    meta::OpenSettings s;
    s.now_ms = [] { return std::uint64_t{1'700'000'000'000}; };
    return s;
  }
  std::string folder_;
};

}  // namespace vorn::sync::testing
