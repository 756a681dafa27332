// What the rest of the server asks of change notification: a CANCEL to match against waiting
// requests, the end of the requests waiting on one open, and the end of all of a connection's.
// Change notification itself is not served yet, so nothing ever waits and these find nothing.
#pragma once

#include "state.h"

namespace vorn::smb_server::notify {

// A CANCEL: targets the AsyncId of an async header, else the MessageId.
void cancel(Connection& c, const Smb2Header& cancel_header);
// The open `id` was closed: its waiting requests complete with STATUS_NOTIFY_CLEANUP.
void closed(Connection& c, FileId id);
// The connection is ending: every waiting request completes.
void end_all(Connection& c);

}  // namespace vorn::smb_server::notify
