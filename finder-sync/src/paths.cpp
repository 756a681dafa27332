/*
 * Handles paths purely as text, so links on disk are not resolved. The comparisons expect
 * standardized input: a leading slash and none at the end.
 */
#include "vorn/finder_sync/paths.h"

#include <vector>

namespace vorn::finder_sync {

// "/a//b/../c/" becomes "/a/c". A ".." at the top is dropped, and empty input gives "/".
std::string standardizedPath(std::string_view url) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= url.size()) {
    const std::size_t j = std::min(url.find('/', i), url.size());
    const std::string_view part = url.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return out.empty() ? std::string("/") : out;
}

std::string parentPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string lastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string childPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The slash test keeps "/a/bc" from counting as below "/a/b", and the size test demands a name
// after that slash. "/" is handled apart because it already ends in the slash.
bool pathBelow(std::string_view path, std::string_view root) {
  if (root == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

bool pathWithin(std::string_view path, std::string_view root) { return path == root || pathBelow(path, root); }

}  // namespace vorn::finder_sync
