// Database files come back from disk after crashes, power cuts and damage: whatever the bytes,
// opening and reading the tables must give rows or errors, never crash, hang or allocate without
// bound. The input is the whole database file (seeds: small valid files of three tables).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "vorn/kv/db.h"
#include "vorn/kv/file.h"
#include "vorn/kv/table.h"

namespace {

using namespace vorn::kv;

constexpr Table<U64, Blob> wal{"wal"};
constexpr Table<Text, U64> meta{"meta"};
constexpr Table<Blob, Blob> versions{"versions"};

// Kept for the whole run (never destroyed), so the exit hook below can still use it.
const std::filesystem::path& file() {
  static const auto* p = [] {
    auto* path = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                           ("vorn-kv-fuzz-" + std::to_string(::getpid()) + ".db"));
    // libFuzzer may end the process between inputs; leave no file behind.
    std::atexit([] { (void)remove_database(file()); });
    return path;
  }();
  return *p;
}

template <class K, class V>
void read_all(Txn& t, const Table<K, V>& table) {
  std::size_t seen = 0;
  auto r = table.scan(t, Range<K>::all(), [&](typename K::Ref, typename V::Ref) { return ++seen < 10000; });
  if (!r) (void)r.error().text();
  (void)table.count(t);
  (void)table.last_key(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)remove_database(file());
  if (std::FILE* f = std::fopen(file().c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  Options o;
  o.create = false;
  o.busy_timeout_ms = 0;
  {
    auto db = Db::open(file(), o);
    if (!db) {
      (void)db.error().text();
      return 0;
    }
    if (auto t = db->read()) {
      read_all(*t, wal);
      read_all(*t, meta);
      read_all(*t, versions);
      (void)meta.get(*t, "key3");
      (void)wal.get(*t, 3);
    }
    (void)db->check_integrity();
  }
  (void)remove_database(file());
  return 0;
}
