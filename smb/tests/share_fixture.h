// A real engine on a temporary drive root with a local-directory store, served through one
// `VornBackend`, and short ways to open, read, write and list through it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/smb/backend.h"

namespace vorn::smb::testing {

using smb_server::ByteView;
using smb_server::Handle;
using smb_server::OpenIntent;
using smb_server::OpenOptions;

// A text that does not parse fails the test but does not stop it, since gtest's fatal assertions
// need a void function; the caller then goes on with a default-constructed path.
inline SmbPath path(std::string_view text) {
  auto p = SmbPath::from_str(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : SmbPath{};
}

// Borrows the characters without copying, so the string behind it must stay alive until the
// operation given the view has finished.
inline ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

class ShareFixture : public engine::testing::EngineFixture {
 protected:
  // A failed open returns here with `engine` and `backend` still null, which is why `TearDown`
  // tests `engine` before shutting it down.
  void SetUp() override {
    auto h = host();
    auto opened = rt.block_on(engine::Engine::open(config(), store(), std::move(h)));
    ASSERT_TRUE(opened) << opened.error().text();
    engine = *opened;
    backend = std::make_shared<VornBackend>(engine, rt.executor(), clock);
  }
  void TearDown() override {
    // The backend was built on the engine, so it is released before the engine shuts down, and the
    // fixture's own engine pointer goes last.
    backend.reset();
    if (engine) (void)rt.block_on(engine->shutdown());
    engine.reset();
  }

  static OpenOptions opts(OpenIntent intent, bool directory = false, bool non_directory = false) {
    OpenOptions o;
    o.read = true;
    // Each intent but `Open` also asks for write access, so `opts(OpenIntent::Open)` gives a
    // read-only open.
    o.write = intent != OpenIntent::Open;
    o.intent = intent;
    o.directory = directory;
    o.non_directory = non_directory;
    return o;
  }

  SmbResult<std::unique_ptr<Handle>> open(std::string_view p, OpenOptions o) { return run(backend->open(path(p), o)); }
  std::unique_ptr<Handle> must_open(std::string_view p, OpenOptions o) {
    auto h = open(p, o);
    EXPECT_TRUE(h) << p << ": " << (h ? "" : h.error().text());
    // Null after a failed open, which has already been reported; callers check for it before using
    // the handle.
    return h ? std::move(*h) : nullptr;
  }
  SmbResult<void> close(std::unique_ptr<Handle> h) { return run(Handle::close(std::move(h))); }

  // A file made through the share with these bytes, closed.
  void put(std::string_view p, std::string_view bytes) {
    // This intent lets a second `put` to the same path replace the earlier content instead of
    // failing.
    auto h = must_open(p, opts(OpenIntent::OverwriteOrCreate, false, true));
    ASSERT_TRUE(h);
    auto n = run(h->write(0, view(bytes)));
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_TRUE(close(std::move(h)));
  }
  std::string get(std::string_view p) {
    auto h = must_open(p, opts(OpenIntent::Open));
    if (!h) return {};
    // Asks for at most 1,048,576 bytes in one read, so a longer file would come back cut.
    auto bytes = run(h->read(0, 1 << 20));
    EXPECT_TRUE(bytes) << bytes.error().text();
    (void)close(std::move(h));
    return bytes ? text(**bytes) : std::string();
  }
  std::vector<std::string> names(std::string_view folder, std::optional<std::string> pattern = std::nullopt) {
    auto h = must_open(folder, opts(OpenIntent::Open, true));
    if (!h) return {};
    auto listed = run(h->list_dir(pattern));
    EXPECT_TRUE(listed) << listed.error().text();
    (void)close(std::move(h));
    std::vector<std::string> out;
    if (listed) {
      for (const auto& e : *listed) out.push_back(e.name);
    }
    return out;
  }
  meta::NodeId id_of(std::string_view p) {
    meta::NodeId at = meta::NodeId::ROOT;
    // Goes down from the root one component at a time, each lookup starting at the node found
    // before; a path without components gives the root itself.
    for (const auto& c : path(p).components) {
      auto found = engine->lookup(at, c);
      EXPECT_TRUE(found && *found) << p;
      // `EXPECT_TRUE` does not stop the walk, so this return keeps a failed lookup or a missing
      // name from being dereferenced below.
      if (!found || !*found) return {};
      at = **found;
    }
    return at;
  }
  const EngineCalls& calls() const { return *backend->drive().calls; }

  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<VornBackend> backend;
};

}  // namespace vorn::smb::testing
