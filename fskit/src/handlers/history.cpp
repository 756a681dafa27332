// A file's past on the wire: its versions, the deleted files the drive remembers, reading any
// recorded version, restoring a version or a past time, bringing a deleted file back, and the
// conflicts with the settling of one branch.
#include <algorithm>
#include <chrono>

#include "handlers.h"
#include "vorn/base/overloaded.h"
#include "vorn/base/quote.h"

namespace vorn::fskit {

namespace {

std::unexpected<WireError> failed(const engine::EngineError& e) { return std::unexpected(server::to_wire(e)); }

// An entry without a retirement is the file's current version; for the others the alternative held
// in `retired` picks the word. The visit names each alternative, so a new kind of retirement fails
// to compile until it gets a word here. The words go out in `wire::Version::status`, so changing
// one changes what clients read.
std::string_view status_of(const meta::VersionEntry& e) {
  if (!e.retired) return "current";
  return std::visit(Overloaded{
                        [](const meta::Retired::Superseded&) { return std::string_view("superseded"); },
                        [](const meta::Retired::Unlinked&) { return std::string_view("deleted"); },
                        [](const meta::Retired::Dropped&) { return std::string_view("dropped"); },
                        [](const meta::Retired::Branched&) { return std::string_view("branch"); },
                    },
                    e.retired->v);
}

// The trailing space matters: `settle_branch` appends the quoted word it was sent.
constexpr std::string_view keep_refused = "keep is branch, current or both, not ";

}  // namespace

namespace server::history {

// Turns a client's version text into an id, or into an Invalid reply that quotes the text. The
// handlers below that take a version call this before they ask the engine for anything about it,
// so malformed text ends here.
std::expected<meta::VersionId, WireError> parse_version(std::string_view text) {
  auto id = meta::VersionId::parse(text);
  if (!id) return std::unexpected(WireError::make(Errno::Invalid, "bad version id " + base::debug_quoted(text)));
  return *id;
}

}  // namespace server::history

// `status` and `retired_ms` both follow from `e.retired`, so "current" goes with a null
// `retired_ms` and every other status with a time. `folder` is left null: `trash` fills it in
// afterwards, `history` sends it as it is.
wire::Version Daemon::version(const meta::VersionEntry& e) {
  return wire::Version{.file = e.file.text(),
                       .version = e.version.id.text(),
                       .name = e.name,
                       .len = e.version.manifest.len,
                       .installed_ms = e.installed_ms,
                       .status = std::string(status_of(e)),
                       .retired_ms = e.retired ? std::optional<std::uint64_t>(e.retired->at_ms()) : std::nullopt,
                       .folder = std::nullopt};
}

namespace handlers {

Reply history(Daemon& d, const ops::History& r) {
  VORN_TRY(auto node, d.ids().node(r.id));
  auto rows = d.engine()->history(node);
  if (!rows) return failed(rows.error());
  wire::Versions out;
  out.versions.reserve(rows->size());
  for (const auto& e : *rows) out.versions.push_back(Daemon::version(e));
  return server::ok(out);
}

Reply trash(Daemon& d, const ops::Trash&) {
  auto rows = d.engine()->trash();
  if (!rows) return failed(rows.error());
  wire::Versions out;
  out.versions.reserve(rows->size());
  // Asked once for the whole list. The loop pairs `folders[i]` with row `i`, so the answer must
  // have one element per row, in the same order.
  auto folders = d.engine()->put_back_paths(*rows);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    wire::Version v = Daemon::version((*rows)[i]);
    v.folder = std::move(folders[i]);
    out.versions.push_back(std::move(v));
  }
  // Whole days, rounded down: a retention of 36 hours is 129'600 seconds and gives 1, and anything
  // under a day gives 0. Zero or a negative retention is caught before the cast, because a
  // negative count cast to unsigned would turn into a huge number of days.
  const auto held = std::chrono::duration_cast<std::chrono::seconds>(d.engine()->version_retention()).count();
  out.kept_days = held <= 0 ? 0 : static_cast<std::uint64_t>(held) / 86'400;
  return server::ok(out);
}

boost::asio::awaitable<Reply> read_version(Daemon& d, ops::ReadVersion r) {
  auto node = d.ids().node(r.id);
  if (!node) co_return std::unexpected(node.error());
  auto version = server::history::parse_version(r.version);
  if (!version) co_return std::unexpected(version.error());
  // A reply must fit one frame, whatever length is asked for; the engine answers fewer bytes
  // at the end of the version.
  const std::uint64_t len = std::min<std::uint64_t>(r.len, max_frame_part_bytes);
  // The request was taken by value, so its fields live in the coroutine's frame and stay valid
  // while the read is awaited.
  auto bytes = co_await d.engine()->read_version(*node, *version, r.offset, len);
  if (!bytes) co_return failed(bytes.error());
  co_return server::bytes_reply(std::move(*bytes));
}

boost::asio::awaitable<Reply> restore_version(Daemon& d, ops::RestoreVersion r) {
  auto node = d.ids().node(r.id);
  if (!node) co_return std::unexpected(node.error());
  auto version = server::history::parse_version(r.version);
  if (!version) co_return std::unexpected(version.error());
  auto a = co_await d.engine()->restore_version(*node, *version);
  if (!a) co_return failed(a.error());
  co_return server::ok(d.attr(*a));
}

// `dry_run` is handed to the engine and the reply has the same shape either way. Steps and skipped
// items are moved out of the report, which is not used again.
boost::asio::awaitable<Reply> restore_at(Daemon& d, ops::RestoreAt r) {
  auto node = d.ids().node(r.id);
  if (!node) co_return std::unexpected(node.error());
  auto report = co_await d.engine()->restore_at(*node, r.at_ms, r.dry_run);
  if (!report) co_return failed(report.error());
  co_return server::ok(wire::RestoreReport{.applied = report->applied,
                                           .approximate_names = report->approximate_names,
                                           .steps = std::move(report->steps),
                                           .skipped = std::move(report->skipped)});
}

// Settles one branch by the word in `keep`: "both" calls `branch_beside`, "current" calls
// `drop_branch` and "branch" calls `keep_branch`. Each answers with a name, which becomes the
// reply. The comparison is exact, so "Both" or an empty word is refused as Invalid and the engine
// changes nothing.
boost::asio::awaitable<Reply> settle_branch(Daemon& d, ops::SettleBranch r) {
  auto node = d.ids().node(r.id);
  if (!node) co_return std::unexpected(node.error());
  auto version = server::history::parse_version(r.version);
  if (!version) co_return std::unexpected(version.error());
  // Only a starting value, as the result must hold something before the choice. Each branch that
  // reaches the check below assigns it and the last one returns, so this error is not what a
  // client sees.
  engine::EngineResult<std::string> name = std::unexpected(engine::EngineError{engine::EngineError::Unsupported{}});
  if (r.keep == "both") {
    name = d.engine()->branch_beside(*node, *version);
  } else if (r.keep == "current") {
    name = d.engine()->drop_branch(*node, *version);
  } else if (r.keep == "branch") {
    auto kept = co_await d.engine()->keep_branch(*node, *version);
    name = std::move(kept);
  } else {
    co_return std::unexpected(WireError::make(Errno::Invalid, std::string(keep_refused) + base::debug_quoted(r.keep)));
  }
  if (!name) co_return failed(name.error());
  co_return server::ok(wire::Kept{std::move(*name)});
}

// The file is named by its node id text, not by one of the daemon's item ids as in the handlers
// above. The order of steps matters: find the recorded entry, check that writing is allowed, check
// that the content is still stored, and only then bring the file back.
boost::asio::awaitable<Reply> undelete(Daemon& d, ops::Undelete r) {
  auto file = meta::NodeId::parse(r.file);
  if (!file) co_return std::unexpected(WireError::make(Errno::Invalid, "bad file id " + base::debug_quoted(r.file)));
  auto version = server::history::parse_version(r.version);
  if (!version) co_return std::unexpected(version.error());
  const auto& engine = d.engine();
  auto row = engine->version_entry(*file, *version);
  if (!row) co_return failed(row.error());
  // Asked before the awaited storage check, so an engine that cannot write refuses without that
  // wait.
  if (auto writable = engine->ensure_writable(); !writable) co_return failed(writable.error());
  std::vector<std::pair<meta::VersionId, model::Manifest>> asked{{row->version.id, row->version.manifest}};
  // Exactly one version is asked about, so a non-empty answer can only mean this one. Undeleting
  // first would bring back a name whose content can no longer be read.
  auto gone = co_await engine->not_stored(std::move(asked));
  if (!gone.empty()) co_return failed(engine::EngineError{engine::EngineError::NoLongerStored{*file}});
  auto back = engine->undelete(*row);
  if (!back) co_return failed(back.error());
  // The file is already back here: an error from this read becomes the reply but does not undo the
  // undelete.
  auto a = engine->getattr(*back);
  if (!a) co_return failed(a.error());
  co_return server::ok(d.attr(*a));
}

// The engine's conflicts carry node ids; `ids().id` turns each into the item id that clients use
// in later requests. There is no error path, so having no conflicts gives an empty list.
Reply conflicts(Daemon& d, const ops::Conflicts&) {
  wire::Conflicts out;
  // The loop moves the strings out of each entry, so it relies on `conflicts()` answering a list
  // made for this call.
  for (auto& c : d.engine()->conflicts()) {
    out.conflicts.push_back(wire::ConflictInfo{.id = d.ids().id(c.id),
                                               .path = std::move(c.path),
                                               .kind = std::move(c.kind),
                                               .who = std::move(c.who),
                                               .original = std::move(c.original),
                                               .size = c.size,
                                               .modified_ms = c.modified_ms,
                                               .version = c.version ? std::optional(c.version->text()) : std::nullopt,
                                               .mine = c.mine});
  }
  return server::ok(out);
}

}  // namespace handlers
}  // namespace vorn::fskit
