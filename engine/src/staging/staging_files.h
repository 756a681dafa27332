// What opening, filling and freezing staged files share.
#pragma once

#include <string>

#include "vorn/platform/fs.h"

namespace vorn::engine::staging_files {

// Opens for reading and writing, never following a link.
platform::IoResult<platform::UniqueFd> open_rw(platform::Fs& disk, const std::string& path, int extra);

}  // namespace vorn::engine::staging_files
