// File URLs as the extension handles them: absolute "/"-separated paths. A standardized path has
// no "." or ".." components, no repeated "/" and no trailing "/" (except the root itself).
#pragma once

#include <string>
#include <string_view>

namespace vorn::finder_sync {

std::string standardizedPath(std::string_view url);
// The folder of a standardized path ("/" for "/a" and for "/").
std::string parentPath(std::string_view path);
// The last component of a standardized path (empty for "/").
std::string lastComponent(std::string_view path);
// `folder` with `name` appended.
std::string childPath(std::string_view folder, std::string_view name);
// Whether `path` is `root` or lies below it (both standardized); "/a/bc" is not below "/a/b".
bool pathWithin(std::string_view path, std::string_view root);
// Whether `path` lies strictly below `root`.
bool pathBelow(std::string_view path, std::string_view root);

}  // namespace vorn::finder_sync
