// The server logs through the process's log targets, each named "smb_server::<part>".
#pragma once

#include "vorn/runtime/log.h"

namespace vorn::smb_server {
namespace log = runtime::log;
}  // namespace vorn::smb_server
