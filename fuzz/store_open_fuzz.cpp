// A metadata store is opened from whatever a crash, an older build or damage left in its tables:
// log rows, a snapshot, counters and an identity. Whatever those bytes are, opening must give a
// store or a `StoreError`, never crash, hang or allocate without bound; an opened store must take
// a local change and reopen.
//
// The input is a list of cells, each a kind byte, a two-byte little-endian length and the bytes:
// kind 0 a log row (its key one more than the previous row's, plus the cell's first byte),
// 1 the snapshot, 2 a counter ("meta" key chosen by the first byte, the value from the next eight),
// 3 the device id text, 4 the device label. The very first byte chooses whether to mint a device.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "vorn/kv/db.h"
#include "vorn/kv/file.h"
#include "vorn/kv/table.h"
#include "vorn/meta/store.h"

namespace {

using namespace vorn;

constexpr kv::Table<kv::U64, kv::Blob> wal{"wal"};
constexpr kv::Table<kv::Text, kv::Blob> snapshot{"snapshot"};
constexpr kv::Table<kv::Text, kv::U64> meta_table{"meta"};
constexpr kv::Table<kv::Text, kv::Text> text{"text"};

constexpr std::array<std::string_view, 9> meta_keys = {"store_format", "ledger_version", "created_ms",
                                                       "snapshot_seq", "names_since_ms", "names_seq",
                                                       "remote_cursor", "echoed_through", "local_floor"};

const std::filesystem::path& file() {
  static const std::filesystem::path p =
      std::filesystem::temp_directory_path() / ("vorn-store-fuzz-" + std::to_string(::getpid()) + ".db");
  return p;
}

bool fill(std::span<const std::uint8_t> in) {
  auto db = kv::Db::open(file());
  if (!db) return false;
  auto t = db->write(kv::Durability::Relaxed);
  if (!t) return false;
  if (!wal.create(*t) || !snapshot.create(*t) || !meta_table.create(*t) || !text.create(*t)) return false;
  std::uint64_t key = 0;
  std::size_t at = 1;
  while (at + 3 <= in.size()) {
    const std::uint8_t kind = in[at];
    const std::size_t len = std::size_t{in[at + 1]} | (std::size_t{in[at + 2]} << 8);
    at += 3;
    const auto cell = in.subspan(at, std::min(len, in.size() - at));
    at += cell.size();
    switch (kind % 5) {
      case 0:
        key += 1 + (cell.empty() ? 0 : cell[0]);
        (void)wal.put(*t, key, cell);
        break;
      case 1: (void)snapshot.put(*t, "tree", cell); break;
      case 2:
        if (!cell.empty()) {
          std::uint64_t v = 0;
          std::memcpy(&v, cell.data() + 1, std::min<std::size_t>(8, cell.size() - 1));
          (void)meta_table.put(*t, meta_keys[cell[0] % meta_keys.size()], v);
        }
        break;
      case 3:
      case 4:
        (void)text.put(*t, kind % 5 == 3 ? "device" : "device_label",
                       std::string_view(reinterpret_cast<const char*>(cell.data()), cell.size()));
        break;
    }
  }
  return t->commit().has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  (void)kv::remove_database(file());
  if (!fill(std::span(data, size))) return 0;
  const bool mint = (data[0] & 1) != 0;
  {
    auto s = meta::MetaStore::open_inner(file(), mint);
    if (!s) {
      (void)s.error().text();
      return 0;
    }
    (void)s->mkdir(meta::NodeId::ROOT, "fuzzed");
    (void)s->log_len();
  }
  auto again = meta::MetaStore::open_inner(file(), mint);
  if (again) (void)again->tree().node_count();
  return 0;
}
