/*
 * Stores a staged file's state as text in extended attributes on the file itself, so the state
 * travels with the file through a rename. Each kind of note has a function to make the text and
 * one to parse it, wrapped by read and write functions that work by path. Reading treats a
 * missing, malformed or non-UTF-8 note as absent, except that an odd base token becomes an unknown
 * base. The writers by path drop errors, while write_note hands them back.
 */
#include "vorn/engine/staging/notes.h"

#include "vorn/base/utf8.h"
#include "vorn/platform/xattr.h"

namespace vorn::engine::notes {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Takes one leading plus: "+12" gives 12, while "+", "12a" and an empty text give nothing.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the product could wrap: 18446744073709551615 still fits, and
    // the same number ending in 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

// Works on an open descriptor, so a note can be set while the file still has a temporary name, and
// a failure can stop the caller.
platform::IoResult<void> write_note(int fd, std::string_view attr, std::string_view value, platform::Fs& disk) {
  return disk.set_xattr(fd, attr, bytes_of(value));
}

std::optional<std::string> read_text(const std::string& path, std::string_view attr) {
  auto v = platform::read_xattr(path, attr);
  if (!v) return std::nullopt;
  std::string text(v->begin(), v->end());
  if (!base::utf8::valid(text)) return std::nullopt;
  return text;
}

std::optional<std::string> read_text(int fd, std::string_view attr) {
  auto v = platform::get_xattr(fd, attr);
  if (!v) return std::nullopt;
  std::string text(v->begin(), v->end());
  if (!base::utf8::valid(text)) return std::nullopt;
  return text;
}

// Joins the bases with single spaces, a version by its id and any other base by its name;
// parse_bases splits on white space, so order and count survive.
std::string bases_text(std::span<const meta::Base> bases) {
  std::string out;
  for (const auto& b : bases) {
    if (!out.empty()) out += ' ';
    if (auto id = b.version_id()) out += id->text();
    else out += b.name();
  }
  return out;
}

std::vector<meta::Base> parse_bases(std::string_view text) {
  std::vector<meta::Base> out;
  for (std::string_view token : base::utf8::split_white_space(text)) {
    if (token == "unknown") {
      out.push_back(meta::Base::unknown());
    } else if (token == "empty") {
      out.push_back(meta::Base::empty());
    } else if (auto id = meta::VersionId::parse(token)) {
      out.push_back(meta::Base::version(*id));
    } else {
      // An unreadable token becomes an unknown base instead of being dropped, so the file does not
      // seem to have fewer bases than were noted.
      out.push_back(meta::Base::unknown());
    }
  }
  return out;
}

std::string origin_text(const Origin& o) { return o.parent.text() + "\t" + o.name; }

// Splits at the first tab only, so a name that itself holds tabs comes back whole.
std::optional<Origin> parse_origin(std::string_view text) {
  const std::size_t tab = text.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  auto parent = meta::NodeId::parse(text.substr(0, tab));
  if (!parent) return std::nullopt;
  return Origin{*parent, std::string(text.substr(tab + 1))};
}

// Time, flag and reason, separated by tabs. Tabs and newlines inside the reason become spaces, so
// it cannot be mistaken for further fields.
std::string parked_text(const Parked& p) {
  std::string reason = p.reason;
  for (char& c : reason)
    if (c == '\t' || c == '\n') c = ' ';
  return std::to_string(p.at_ms) + "\t" + (p.permanent ? "1" : "0") + "\t" + reason;
}

// The time and one tab are required, the rest may be missing: 1700, a tab and 1 give a permanent
// parking with an empty reason. Any flag but "1" reads as not permanent.
std::optional<Parked> parse_parked(std::string_view text) {
  const std::size_t first = text.find('\t');
  if (first == std::string_view::npos) return std::nullopt;
  auto at = parse_decimal(text.substr(0, first));
  if (!at) return std::nullopt;
  std::string_view rest = text.substr(first + 1);
  const std::size_t second = rest.find('\t');
  const std::string_view flag = rest.substr(0, second);
  const std::string_view reason = second == std::string_view::npos ? std::string_view{} : rest.substr(second + 1);
  return Parked{std::string(reason), *at, flag == "1"};
}

// No note gives an empty list, which is not the same as a list holding an unknown base.
std::vector<meta::Base> read_bases(const std::string& path) {
  auto t = read_text(path, base_attr);
  return t ? parse_bases(*t) : std::vector<meta::Base>{};
}

void write_bases(const std::string& path, std::span<const meta::Base> bases, platform::Fs& disk) {
  (void)disk.set_xattr(path, base_attr, bytes_of(bases_text(bases)));
}

std::optional<Origin> read_origin(const std::string& path) {
  auto t = read_text(path, origin_attr);
  return t ? parse_origin(*t) : std::nullopt;
}

void write_origin(const std::string& path, const Origin& origin, platform::Fs& disk) {
  (void)disk.set_xattr(path, origin_attr, bytes_of(origin_text(origin)));
}

std::optional<Parked> read_parked(const std::string& path) {
  auto t = read_text(path, parked_attr);
  return t ? parse_parked(*t) : std::nullopt;
}

void write_parked(const std::string& path, const Parked& parked, platform::Fs& disk) {
  (void)disk.set_xattr(path, parked_attr, bytes_of(parked_text(parked)));
}

void remove_xattr(const std::string& path, std::string_view attr, platform::Fs& disk) {
  (void)disk.remove_xattr(path, attr);
}

}  // namespace vorn::engine::notes
