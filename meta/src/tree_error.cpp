// The tree's refusal texts, the rules on names, targets and extended attributes, and `folded`.
#include <array>
#include <cstdio>
#include <string>

#include "vorn/codec/cbor.h"
#include "vorn/meta/siphash.h"
#include "vorn/meta/tree.h"

namespace vorn::meta {
namespace {

void append_code_point(std::string& out, std::uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
  out += buf;
}

// Characters that show nothing or move text around when printed: C0 and C1 controls, and the
// invisible formatting, separator, private-use and non-character code points. A name holding one
// is shown with the code point instead, so two names that print alike can still be told apart.
bool shown_as_code_point(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  if (cp == 0xad || (cp >= 0x600 && cp <= 0x605) || cp == 0x61c || cp == 0x6dd || cp == 0x70f || cp == 0x180e)
    return true;
  if ((cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) ||
      (cp >= 0x2066 && cp <= 0x206f))
    return true;
  if (cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb)) return true;
  if ((cp >= 0xe000 && cp <= 0xf8ff) || cp >= 0xf0000) return true;   // private use
  if ((cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe) return true;  // non-characters
  if (cp >= 0xe0000 && cp <= 0xe0fff) return true;                    // tags and variation selectors
  return false;
}

// The length of the UTF-8 sequence at `s[i]` and its code point, or 0 when it is not valid
// (overlong, surrogate, past U+10FFFF, cut short).
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1fu, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0fu, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3fu);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

std::string found_text(const std::optional<VersionId>& found) {
  return found ? "Some(" + found->debug() + ")" : std::string("None");
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (shown_as_code_point(cp)) append_code_point(out, cp);
        else out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string TreeError::text() const {
  return std::visit(
      Overload{
          [](const NotFound& e) { return "no node " + e.id.text(); },
          [](const DuplicateId& e) { return "node " + e.id.text() + " already exists"; },
          [](const NotAFolder& e) { return e.id.text() + " is not a folder"; },
          [](const NotAFile& e) { return e.id.text() + " is not a file"; },
          [](const NameTaken& e) { return e.parent.text() + " already has a child named " + quoted_form(e.name); },
          [](const InvalidName& e) { return "invalid name " + quoted_form(e.name); },
          [](const InvalidTarget& e) { return "invalid symlink target " + quoted_form(e.target); },
          [](const NotEmpty& e) { return "folder " + e.id.text() + " is not empty"; },
          [](const IsRoot&) { return std::string("the root cannot be moved, renamed or removed"); },
          [](const WouldCreateCycle& e) {
            return "moving " + e.id.text() + " into " + e.into.text() + " would put it inside itself";
          },
          [](const VersionNotFound& e) { return e.file.text() + " has no version " + e.version.text(); },
          [](const DuplicateBranch& e) { return e.file.text() + " already holds version " + e.version.text(); },
          [](const TooManyBranches& e) {
            return e.file.text() + " already holds as many branches as a file keeps";
          },
          [](const StaleBase& e) {
            return e.file.text() + " moved on since the write began: expected " + e.expected.debug() +
                   ", found " + found_text(e.found);
          },
          [](const NoXattr& e) { return e.node.text() + " has no extended attribute " + quoted_form(e.name); },
          [](const InvalidXattr& e) { return "invalid extended attribute " + quoted_form(e.name) + ": " + e.why; },
          [](const InvalidManifest& e) { return e.file.text() + " carries an invalid manifest: " + e.why; },
      },
      v);
}

std::string TreeError::debug() const {
  return std::visit(
      Overload{
          [](const NotFound& e) { return "NotFound(" + e.id.debug() + ")"; },
          [](const DuplicateId& e) { return "DuplicateId(" + e.id.debug() + ")"; },
          [](const NotAFolder& e) { return "NotAFolder(" + e.id.debug() + ")"; },
          [](const NotAFile& e) { return "NotAFile(" + e.id.debug() + ")"; },
          [](const NameTaken& e) {
            return "NameTaken { parent: " + e.parent.debug() + ", name: " + quoted_form(e.name) + " }";
          },
          [](const InvalidName& e) { return "InvalidName(" + quoted_form(e.name) + ")"; },
          [](const InvalidTarget& e) { return "InvalidTarget(" + quoted_form(e.target) + ")"; },
          [](const NotEmpty& e) { return "NotEmpty(" + e.id.debug() + ")"; },
          [](const IsRoot&) { return std::string("IsRoot"); },
          [](const WouldCreateCycle& e) {
            return "WouldCreateCycle { id: " + e.id.debug() + ", into: " + e.into.debug() + " }";
          },
          [](const VersionNotFound& e) {
            return "VersionNotFound { file: " + e.file.debug() + ", version: " + e.version.debug() + " }";
          },
          [](const DuplicateBranch& e) {
            return "DuplicateBranch { file: " + e.file.debug() + ", version: " + e.version.debug() + " }";
          },
          [](const TooManyBranches& e) { return "TooManyBranches(" + e.file.debug() + ")"; },
          [](const StaleBase& e) {
            return "StaleBase { file: " + e.file.debug() + ", expected: " + e.expected.debug() +
                   ", found: " + found_text(e.found) + " }";
          },
          [](const NoXattr& e) { return "NoXattr { node: " + e.node.debug() + ", name: " + quoted_form(e.name) + " }"; },
          [](const InvalidXattr& e) {
            return "InvalidXattr { name: " + quoted_form(e.name) + ", why: " + quoted_form(e.why) + " }";
          },
          [](const InvalidManifest& e) {
            return "InvalidManifest { file: " + e.file.debug() + ", why: " + quoted_form(e.why) + " }";
          },
      },
      v);
}

// Names, targets and attribute names are written as CBOR and JSON text, which must be UTF-8: one
// that is not would make the log and the snapshot holding it unreadable, so it never gets in.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > max_name_bytes || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         codec::valid_utf8(name);
}

bool valid_target(std::string_view target) {
  return !target.empty() && target.size() <= max_target_bytes && target.find('\0') == std::string_view::npos &&
         codec::valid_utf8(target);
}

TreeResult<void> validate_xattr(std::string_view name, std::optional<std::span<const std::uint8_t>> value) {
  auto refuse = [&](std::string why) {
    return std::unexpected(TreeError{TreeError::InvalidXattr{std::string(name), std::move(why)}});
  };
  if (name.empty()) return refuse("empty");
  if (name.size() > max_xattr_name_bytes) return refuse("too long");
  if (name.find('\0') != std::string_view::npos) return refuse("contains NUL");
  if (!codec::valid_utf8(name)) return refuse("not UTF-8");
  if (value && value->size() > max_xattr_value_bytes)
    return refuse(std::to_string(value->size()) + " bytes, more than " + std::to_string(max_xattr_value_bytes));
  return {};
}

std::uint64_t folded(std::string_view name) {
  static constexpr SipKey zero_key{};
  auto lower = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return static_cast<std::uint8_t>(b >= 0x41 && b <= 0x5a ? b + 0x20 : b);
  };
  // Names are at most 255 bytes; anything longer (a caller's probe) takes the slow road.
  std::array<std::uint8_t, 256> buf;
  if (name.size() <= buf.size()) {
    for (std::size_t i = 0; i < name.size(); ++i) buf[i] = lower(name[i]);
    return siphash13(std::span<const std::uint8_t>(buf.data(), name.size()), zero_key);
  }
  std::vector<std::uint8_t> big(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) big[i] = lower(name[i]);
  return siphash13(std::span<const std::uint8_t>(big), zero_key);
}

}  // namespace vorn::meta
