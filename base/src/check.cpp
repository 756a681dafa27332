/*
 * Both ways of stopping work alike: one line goes to standard error, then the process aborts, so
 * neither returns to its caller.
 */
#include "vorn/base/check.h"

#include <cstdio>
#include <cstdlib>

namespace vorn::base {

void fatal(std::string_view text, std::source_location where) {
  // A string_view need not end in NUL, so the precision bounds how much is read.
  std::fprintf(stderr, "fatal: %.*s (%s:%u)\n", static_cast<int>(text.size()), text.data(),
               where.file_name(), static_cast<unsigned>(where.line()));
  std::fflush(stderr);
  std::abort();
}

void check_failed(std::string_view condition, std::string_view text, std::source_location where) {
  std::fprintf(stderr, "fatal: %.*s (check `%.*s` failed at %s:%u)\n", static_cast<int>(text.size()),
               text.data(), static_cast<int>(condition.size()), condition.data(), where.file_name(),
               static_cast<unsigned>(where.line()));
  std::fflush(stderr);
  std::abort();
}

}  // namespace vorn::base
