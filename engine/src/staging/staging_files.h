// What opening, filling and freezing staged files share.
#pragma once

#include <string>

namespace vorn::engine::staging_files {

// open(2) for reading and writing, never following a link, retried on EINTR; -1 with errno set.
int open_rw(const std::string& path, int extra);

}  // namespace vorn::engine::staging_files
