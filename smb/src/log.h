// The share backend logs through the process's log targets, each named "smb::<part>".
#pragma once

#include "vorn/runtime/log.h"

namespace vorn::smb {

inline spdlog::logger& backend_log() { return runtime::log::target("smb::backend"); }
inline spdlog::logger& handle_log() { return runtime::log::target("smb::handles"); }

}  // namespace vorn::smb
