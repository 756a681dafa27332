// The one fatal check. It stays in every build (NDEBUG does not remove it): it guards conditions
// whose failure means memory or stored data would be wrong if the process went on, so it stops
// the process with a text that says what broke and where.
#pragma once

#include <source_location>
#include <string_view>

namespace vorn::base {

// Writes "fatal: <text>" with the place to standard error and aborts.
[[noreturn]] void fatal(std::string_view text,
                        std::source_location where = std::source_location::current());

// As `fatal`, naming the condition that did not hold.
[[noreturn]] void check_failed(std::string_view condition, std::string_view text,
                               std::source_location where);

}  // namespace vorn::base

// VORN_CHECK(cond, text): aborts with `text` (anything a std::string_view takes) when `cond` is
// false. The text is only evaluated on failure.
#define VORN_CHECK(cond, text)                                                              \
  do {                                                                                      \
    if (!(cond)) [[unlikely]]                                                               \
      ::vorn::base::check_failed(#cond, (text), ::std::source_location::current());          \
  } while (false)

// VORN_FATAL(text): a state the code rules out was reached.
#define VORN_FATAL(text) ::vorn::base::fatal((text), ::std::source_location::current())
