#include "handlers/notify.h"

namespace vorn::smb_server::notify {

// Nothing waits yet: CHANGE_NOTIFY answers STATUS_NOT_SUPPORTED, so there is nothing to match.
void cancel(Connection&, const Smb2Header&) {}
void closed(Connection&, FileId) {}
void end_all(Connection&) {}

}  // namespace vorn::smb_server::notify
