// The daemon's knowledge of its own mount, the default port, and whether a path lies under the
// mount.
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "vorn/base/utf8.h"
#include "vorn/fskit/server.h"

namespace vorn::fskit {

std::uint16_t app_port(std::uint32_t uid) {
  // Unsigned 32-bit arithmetic on purpose: user ids below 501 wrap around.
  const std::uint32_t offset = (uid - 501u) % 1000u;
  return static_cast<std::uint16_t>(11150u + offset);
}

std::uint16_t app_port() { return app_port(static_cast<std::uint32_t>(::getuid())); }

namespace server {

namespace {
std::optional<std::string> below(std::string_view m, std::string_view text) {
  if (!text.starts_with(m)) return std::nullopt;
  if (text.size() == m.size()) return std::string();
  if (text[m.size()] != '/') return std::nullopt;
  std::string_view rest = text.substr(m.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}
}  // namespace

std::optional<std::string> under_mount(const std::string& mp, std::string_view text) {
  const std::string m = base::utf8::lossy(mp);
  if (auto r = below(m, text)) return r;
  const std::filesystem::path p(mp);
  std::error_code ec;
  const auto folder = std::filesystem::canonical(p.parent_path(), ec);
  if (ec) return std::nullopt;
  const std::string canonical = base::utf8::lossy((folder / p.filename()).string());
  return below(canonical, text);
}

}  // namespace server

}  // namespace vorn::fskit
