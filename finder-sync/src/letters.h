// The Unicode letter property, for readers whose syntax turns on "any letter".
#pragma once

namespace vorn::finder_sync {

// True when `c` is a letter of any script (general category L).
bool isLetterCodePoint(char32_t c);

}  // namespace vorn::finder_sync
