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

}  // namespace vorn::fskit::handlers
