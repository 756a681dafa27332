// The handlers `Daemon::handle` routes to, one function per operation, each over the daemon's
// public face (its engine, item ids and guards). Private to the room.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "vorn/fskit/request.h"
#include "vorn/fskit/server.h"

namespace vorn::fskit::handlers {

// The namespace: names, listings, attributes and paths.
Reply lookup(Daemon& d, const ops::Lookup& r);
Reply getattr(Daemon& d, const ops::Getattr& r);
Reply readdir(Daemon& d, const ops::Readdir& r);
Reply mkdir(Daemon& d, const ops::Mkdir& r);
Reply create(Daemon& d, const ops::Create& r);
boost::asio::awaitable<Reply> rename(Daemon& d, ops::Rename r);
Reply unlink(Daemon& d, const ops::Unlink& r);
Reply symlink(Daemon& d, const ops::Symlink& r);
Reply readlink(Daemon& d, const ops::Readlink& r);
Reply set_mode(Daemon& d, const ops::SetMode& r);
Reply set_times(Daemon& d, const ops::SetTimes& r);
Reply resolve(Daemon& d, const ops::Resolve& r);

// File contents and extended attributes.
boost::asio::awaitable<Reply> read(Daemon& d, ops::Read r);
boost::asio::awaitable<Reply> write(Daemon& d, ops::Write r, Payload payload);
boost::asio::awaitable<Reply> truncate(Daemon& d, ops::Truncate r);
boost::asio::awaitable<Reply> flush(Daemon& d, ops::Flush r);
boost::asio::awaitable<Reply> sync(Daemon& d, ops::Sync r);
Reply statfs(Daemon& d, const ops::Statfs& r);
Reply getxattr(Daemon& d, const ops::Getxattr& r);
Reply setxattr(Daemon& d, const ops::Setxattr& r, const Payload& value);
Reply removexattr(Daemon& d, const ops::Removexattr& r);
Reply listxattr(Daemon& d, const ops::Listxattr& r);

// Feeds, badge views and Keep Downloaded. A feed wait also ends when `closed` (the connection's
// end, may be null) is set, answered as at its deadline.
boost::asio::awaitable<Reply> changes(Daemon& d, ops::Changes r, runtime::Event* closed);
boost::asio::awaitable<Reply> state_changes(Daemon& d, ops::StateChanges r, runtime::Event* closed);
Reply item_states(Daemon& d, const ops::ItemStates& r);
Reply dir_states(Daemon& d, const ops::DirStates& r);
Reply pin(Daemon& d, const ops::Pin& r);
Reply pins(Daemon& d, const ops::Pins& r);
Reply pin_status(Daemon& d, const ops::PinStatus& r);
Reply free_up_space(Daemon& d, const ops::FreeUpSpace& r);
Reply clear_cache(Daemon& d, const ops::ClearCache& r);

// History, restores, the Trash list and conflicts.
Reply history(Daemon& d, const ops::History& r);
Reply trash(Daemon& d, const ops::Trash& r);
boost::asio::awaitable<Reply> read_version(Daemon& d, ops::ReadVersion r);
boost::asio::awaitable<Reply> restore_version(Daemon& d, ops::RestoreVersion r);
boost::asio::awaitable<Reply> restore_at(Daemon& d, ops::RestoreAt r);
boost::asio::awaitable<Reply> settle_branch(Daemon& d, ops::SettleBranch r);
boost::asio::awaitable<Reply> undelete(Daemon& d, ops::Undelete r);
Reply conflicts(Daemon& d, const ops::Conflicts& r);

// The upload queue and the copy of unsent files.
Reply uploads(Daemon& d, const ops::Uploads& r);
boost::asio::awaitable<Reply> uploads_cancel(Daemon& d, ops::UploadsCancel r);
Reply uploads_retry(Daemon& d, const ops::UploadsRetry& r);
boost::asio::awaitable<Reply> export_unsent(Daemon& d, ops::ExportUnsent r);

// The daemon as a whole: switches, limits, the token, the store and the statistics.
Reply connectivity(Daemon& d, const ops::Connectivity& r);
Reply pause(Daemon& d, const ops::Pause& r);
Reply set_limits(Daemon& d, const ops::SetLimits& r);
Reply set_token(Daemon& d, const ops::SetToken& r);
boost::asio::awaitable<Reply> verify(Daemon& d, ops::Verify r);
Reply stats(Daemon& d, const ops::Stats& r);

// Resealing under the drive's current key.
boost::asio::awaitable<Reply> reseal(Daemon& d, ops::Reseal r);

}  // namespace vorn::fskit::handlers
