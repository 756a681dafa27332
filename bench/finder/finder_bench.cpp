// The Finder extension's folder loads: a feed taking a folder of 10,000 items from the daemon's
// "dir_states" reply body and computing every badge, beside the shared decoder alone on the same
// body (the limit: the feed should cost at most half as much again).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <string>

#include "vorn/finder_sync/records.h"
#include "vorn/finder_sync/state_feed.h"

namespace {

using namespace vorn::finder_sync;

constexpr std::size_t folder_items = 10000;

std::string folderReply(std::size_t n) {
  static constexpr const char* states[] = {"synced", "uploading", "local", "problem", "incoming"};
  static constexpr const char* pins[] = {"none", "pinned", "hydrating"};
  std::string out = R"({"entries":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    out += R"({"name":"file-)" + std::to_string(i) + R"(.txt","id":)" + std::to_string(1000 + i) +
           R"(,"kind":")" + (i % 10 == 0 ? "directory" : "file") + R"(","state":")" + states[i % 5] +
           R"(","pin":")" + pins[i % 3] + R"(")" + (i % 4 == 0 ? R"(,"status":"on_this_mac","kept":true)" : "") + "}";
  }
  out += "]}";
  return out;
}

void BM_LimitDecode(benchmark::State& state) {
  const std::string body = folderReply(folder_items);
  for (auto _ : state) {
    auto reply = decodeReply<WireDirStates>(body);
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(folder_items));
}

void BM_FeedDirStates(benchmark::State& state) {
  const std::string body = folderReply(folder_items);
  boost::asio::io_context io;
  std::size_t badges = 0;
  for (auto _ : state) {
    // A fresh feed each time, so every child is new to it and every badge is computed and reported.
    auto feed = StateFeed::make(StateFeed::Options{.port = 1,
                                                   .host = "127.0.0.1",
                                                   .client = {},
                                                   .clock = vorn::runtime::real_clock(),
                                                   .executor = io.get_executor(),
                                                   .blocking = nullptr});
    feed->setCallbacks([&badges](const std::string&, std::optional<Badge>, bool) { ++badges; }, nullptr);
    auto reply = decodeReply<WireDirStates>(body);
    if (!reply) state.SkipWithError("the reply does not decode");
    feed->takeFolder("/Volumes/Drive/Folder", *reply);
  }
  benchmark::DoNotOptimize(badges);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(folder_items));
}

}  // namespace

BENCHMARK(BM_FeedDirStates)->Name("feed/dir_states/10k")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitDecode)->Name("limit/decode/10k")->Unit(benchmark::kMillisecond);
