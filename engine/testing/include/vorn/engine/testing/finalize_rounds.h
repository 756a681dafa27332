// The finalize crash rounds, over any chunk store: a child process writes, truncates and finalizes
// files through an engine whose flusher finalizes too, reporting each step once the engine has
// answered it, and is killed at a random moment: in the middle of a freeze, a hash, a record, an
// upload, a mark, a checkpoint or a retirement. The engine opened again over the same folder and
// store must read back every answered step, every version it holds as content-durable must have
// its chunks in the store, and finalizing makes the rest durable.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorn/engine/engine.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/kill_rounds.h"
#include "vorn/runtime/runtime.h"

namespace vorn::engine::testing::finalize_rounds {

inline constexpr int file_count = 3;
inline constexpr std::uint64_t most_len = 1'500'000;
inline constexpr std::uint64_t steps = 400;  // more than a child gets through before its kill

// Step j works on file j % file_count: every fifth a truncate, every fourth a finalize, the rest
// a write of bytes that differ with the step and the offset.
enum class Kind { Write, Truncate, Flush };
struct Step {
  int file;
  Kind kind;
  std::uint64_t at;   // write offset, or the truncated size
  std::uint64_t len;  // write length
};

inline Step step_of(std::uint64_t j) {
  Step s{static_cast<int>(j % file_count), Kind::Write, 0, 0};
  if (j % 5 == 4) {
    s.kind = Kind::Truncate;
    s.at = (j * 104'729) % most_len;
  } else if (j % 4 == 3) {
    s.kind = Kind::Flush;
  } else {
    s.at = (j * 7'919 * 61) % most_len;
    s.len = 4096 + (j * 65'537) % 300'000;
  }
  return s;
}

// Over a store that outlives the round (moto's bucket, `store` given) each round's bytes differ
// with its folder, so the store holds none of its chunks beforehand; over the round's own
// local-directory store the bytes are the same every round.
inline std::uint64_t salt_of(const std::filesystem::path& root, bool shared_store) {
  return shared_store ? std::hash<std::string>{}(root.filename().string()) : 0;
}

inline base::Bytes bytes_of(std::uint64_t j, std::uint64_t at, std::uint64_t len, std::uint64_t salt) {
  base::Bytes out(static_cast<std::size_t>(len));
  for (std::uint64_t i = 0; i < len; ++i)
    out[static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>((at + i) * 131 + j * 29 + ((at + i) >> 11) + (salt >> (8 * ((at + i) % 8))));
  return out;
}

inline void apply(std::vector<base::Bytes>& files, std::uint64_t j, std::uint64_t salt) {
  const Step s = step_of(j);
  base::Bytes& f = files[static_cast<std::size_t>(s.file)];
  if (s.kind == Kind::Truncate) {
    f.resize(static_cast<std::size_t>(s.at), 0);
  } else if (s.kind == Kind::Write) {
    if (f.size() < s.at + s.len) f.resize(static_cast<std::size_t>(s.at + s.len), 0);
    const base::Bytes b = bytes_of(j, s.at, s.len, salt);
    std::copy(b.begin(), b.end(), f.begin() + static_cast<std::ptrdiff_t>(s.at));
  }
}

inline std::string name_of(int k) { return "f" + std::to_string(k); }

// Small chunks, so a file is several; a flusher that finalizes soon after each write.
inline void adjust(EngineConfig& c) {
  c.chunk_size = 256 << 10;
  c.flush_after = std::chrono::milliseconds(20);
  c.flush_poll = std::chrono::milliseconds(10);
  c.local_reserve = 0;
}

// The engine over a round's folder; `store` makes its chunk store there (the local-directory store
// under root/"blobs" when empty).
using StoreFor = std::function<storage::SharedStore(const std::filesystem::path& root, storage::SharedStore local)>;

inline CrashEngine engine_setup(const std::filesystem::path& root, const StoreFor& store) {
  CrashEngine how{.adjust = adjust};
  if (store) how.wrap = [root, store](storage::SharedStore local) { return store(root, std::move(local)); };
  return how;
}

// Every chunk of `m` is in the store below every cache, at least as long as its plain bytes.
inline void expect_stored(runtime::Runtime& rt, Engine& e, const model::Manifest& m) {
  const storage::SharedStore& store = EngineProbe::store(e);
  for (const auto& c : m.chunk_list()) {
    const model::ShardKey key{m.algorithm, c.hash};
    auto size = rt.block_on(store->head_origin(key));
    ASSERT_TRUE(size) << key.path() << ": " << size.error().text();
    ASSERT_TRUE(size->has_value()) << "a recorded chunk is not in the store: " << key.path();
    EXPECT_GE(**size, c.len) << key.path();
  }
}

[[noreturn]] inline void child(const std::filesystem::path& root, kv::testing::Acks& acks, const StoreFor& store = {}) {
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 2, .blocking_threads = 2}};
  auto e = open_crash_engine(rt, root, engine_setup(root, store));
  if (!e) _exit(2);
  std::vector<meta::NodeId> ids;
  for (int k = 0; k < file_count; ++k) {
    auto id = e->create(meta::NodeId::ROOT, name_of(k));
    if (!id) _exit(3);
    ids.push_back(*id);
  }
  if (!e->sync_all()) _exit(4);
  acks.ack(0);  // the names are on the disk
  for (std::uint64_t j = 0; j < steps; ++j) {
    const Step s = step_of(j);
    const meta::NodeId id = ids[static_cast<std::size_t>(s.file)];
    bool ok = true;
    if (s.kind == Kind::Write) {
      ok = rt.block_on(e->write(id, s.at, bytes_of(j, s.at, s.len, salt_of(root, bool(store))))).has_value();
    } else if (s.kind == Kind::Truncate) {
      ok = rt.block_on(e->truncate(id, s.at)).has_value();
    } else {
      ok = rt.block_on(e->flush(id)).has_value();
    }
    if (!ok) _exit(5);
    acks.ack(j + 1);
  }
  for (;;) ::pause();
}

// What the engine answers a read of the whole file with.
inline std::optional<base::Bytes> read_whole(runtime::Runtime& rt, Engine& e, const meta::NodeId& id) {
  auto attr = e.getattr(id);
  if (!attr) return std::nullopt;
  auto bytes = rt.block_on(e.read(id, 0, attr->size + 1));
  if (!bytes) return std::nullopt;
  return base::Bytes(bytes->span().begin(), bytes->span().end());
}

inline void check(const std::filesystem::path& root, const kv::testing::ChildRun& run, const StoreFor& store = {}) {
  std::uint64_t answered = 0;
  for (const auto& a : run.acks) answered = std::max(answered, a.n);
  // The files as the answered steps left them; the step under way when the kill came may or may
  // not have landed, on its file alone.
  std::vector<base::Bytes> files(file_count), with_next;
  const std::uint64_t salt = salt_of(root, bool(store));
  for (std::uint64_t j = 0; j < answered; ++j) apply(files, j, salt);
  with_next = files;
  apply(with_next, answered, salt);
  const int next_file = step_of(answered).file;

  runtime::Runtime rt{runtime::Runtime::Options{.threads = 2, .blocking_threads = 2}};
  auto e = open_crash_engine(rt, root, engine_setup(root, store));
  ASSERT_TRUE(e) << "the engine does not open again";
  for (int k = 0; k < file_count; ++k) {
    SCOPED_TRACE(::testing::Message() << "file " << k << " after step " << answered);
    auto found = e->lookup(meta::NodeId::ROOT, name_of(k));
    ASSERT_TRUE(found && found->has_value()) << "the name is lost";
    const meta::NodeId id = **found;
    auto content = EngineProbe::with_meta(*e, [&](const meta::MetaStore& m) -> std::optional<meta::Content> {
      auto n = m.tree().get(id);
      if (!n || !(*n)->content()) return std::nullopt;
      return *(*n)->content();
    });
    // A version marked content-durable has every chunk in the store, whole.
    if (content && content->state == model::WriteState::ContentDurable) {
      const auto& m = content->version.manifest;
      auto stored = rt.block_on(e->read_manifest(m, 0, m.len));
      ASSERT_TRUE(stored) << "a content-durable version cannot be read from the store: " << stored.error().text();
      EXPECT_EQ(stored->size(), m.len);
      expect_stored(rt, *e, m);
    }
    auto now = read_whole(rt, *e, id);
    ASSERT_TRUE(now) << "the file cannot be read";
    const base::Bytes& want = files[static_cast<std::size_t>(k)];
    const bool as_answered = *now == want;
    const bool as_next = k == next_file && *now == with_next[static_cast<std::size_t>(k)];
    // A write under way may have landed in part (a kill inside its pwrite): outside its range the
    // file still holds what was answered, and it is no longer than the write would make it.
    const Step s = step_of(answered);
    bool torn = false;
    if (k == next_file && s.kind == Kind::Write && now->size() <= with_next[static_cast<std::size_t>(k)].size()) {
      torn = true;
      for (std::size_t i = 0; i < now->size() && torn; ++i) {
        if (i >= s.at && i < s.at + s.len) continue;
        torn = i < want.size() ? (*now)[i] == want[i] : (*now)[i] == 0;
      }
    }
    ASSERT_TRUE(as_answered || as_next || torn) << "read back " << now->size() << " bytes, answered " << want.size();

    // Finalizing makes the rest durable, with the bytes read back.
    ASSERT_TRUE(rt.block_on(e->flush(id)));
    auto after = EngineProbe::with_meta(*e, [&](const meta::MetaStore& m) -> std::optional<meta::Content> {
      auto n = m.tree().get(id);
      if (!n || !(*n)->content()) return std::nullopt;
      return *(*n)->content();
    });
    if (now->empty() && !after) continue;  // never written: nothing to record
    ASSERT_TRUE(after) << "no content after the finalize";
    EXPECT_EQ(after->state, model::WriteState::ContentDurable);
    auto durable = rt.block_on(e->read_manifest(after->version.manifest, 0, after->version.manifest.len));
    ASSERT_TRUE(durable) << durable.error().text();
    expect_stored(rt, *e, after->version.manifest);
    EXPECT_TRUE(base::Bytes(durable->span().begin(), durable->span().end()) == *now) << "the durable bytes differ";
  }
  EXPECT_TRUE(EngineProbe::staging(*e).dirty().empty());
  (void)rt.block_on(e->shutdown());
}

}  // namespace vorn::engine::testing::finalize_rounds
