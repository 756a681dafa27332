// Results of calls into the operating system: the value, or the system's error as it came
// (std::system_category, so `.value()` is the errno). Every function here may block the calling
// thread on the disk; callers on the runtime run them on the blocking pool.
#pragma once

#include <cerrno>
#include <expected>
#include <system_error>

namespace vorn::platform {

template <class T>
using IoResult = std::expected<T, std::error_code>;

inline std::unexpected<std::error_code> sys_error(int code) {
  return std::unexpected(std::error_code(code, std::system_category()));
}
inline std::unexpected<std::error_code> last_error() { return sys_error(errno); }

}  // namespace vorn::platform
