// reseal: counts the files whose current version is unsealed or sealed with an older key, and with
// apply rewrites them under the current key; the files that failed are named for people.
#include "handlers.h"

namespace vorn::fskit::handlers {

boost::asio::awaitable<Reply> reseal(Daemon& d, ops::Reseal r) {
  auto engine = d.engine();
  auto report = co_await engine->reseal(r.apply);
  if (!report) co_return std::unexpected(server::to_wire(report.error()));
  wire::ResealReport out{.key_version = report->key_version,
                         .due = report->due,
                         .due_bytes = report->due_bytes,
                         .sealed = report->sealed,
                         .skipped = report->skipped,
                         .failed = {}};
  out.failed.reserve(report->failed.size());
  for (const meta::NodeId& id : report->failed) out.failed.push_back(server::store::path_or_id(*engine, id));
  co_return server::ok(out);
}

}  // namespace vorn::fskit::handlers
