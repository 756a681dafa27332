// The tree's refusal texts, the rules on names, targets and extended attributes, and `folded`.
#include <array>
#include <cstdio>
#include <string>

#include "vorn/base/quote.h"
#include "vorn/base/utf8.h"
#include "vorn/codec/cbor.h"
#include "vorn/meta/siphash.h"
#include "vorn/meta/tree.h"

namespace vorn::meta {
namespace {

// Shared by text() and debug(), so a stale base shows an absent version as "None" in both.
std::string found_text(const std::optional<VersionId>& found) {
  return found ? "Some(" + found->debug() + ")" : std::string("None");
}

// Inherits from every lambda handed in and merges their call operators into one overload set, from
// which std::visit picks by the alternative's type. An alternative without a handler does not
// compile, so a new error kind needs one in both text() and debug().
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} deduce its bases from the lambdas, whose types cannot be written out.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string TreeError::text() const {
  // std::visit requires the same return type from every handler. That is why a fixed message is
  // wrapped in std::string: a bare literal would return a pointer and break the build.
  return std::visit(
      Overload{
          [](const NotFound& e) { return "no node " + e.id.text(); },
          [](const DuplicateId& e) { return "node " + e.id.text() + " already exists"; },
          [](const NotAFolder& e) { return e.id.text() + " is not a folder"; },
          [](const NotAFile& e) { return e.id.text() + " is not a file"; },
          [](const NameTaken& e) { return e.parent.text() + " already has a child named " + base::debug_quoted(e.name); },
          [](const InvalidName& e) { return "invalid name " + base::debug_quoted(e.name); },
          [](const InvalidTarget& e) { return "invalid symlink target " + base::debug_quoted(e.target); },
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
            // Both sides are written with debug(), and `found` may be empty, which reads "found
            // None".
            return e.file.text() + " moved on since the write began: expected " + e.expected.debug() +
                   ", found " + found_text(e.found);
          },
          [](const NoXattr& e) { return e.node.text() + " has no extended attribute " + base::debug_quoted(e.name); },
          [](const InvalidXattr& e) { return "invalid extended attribute " + base::debug_quoted(e.name) + ": " + e.why; },
          [](const InvalidManifest& e) { return e.file.text() + " carries an invalid manifest: " + e.why; },
          [](const InvalidLabel& e) { return "invalid device label " + base::debug_quoted(e.who); },
      },
      v);
}

// Names the alternative and its fields rather than explaining the refusal: a single value goes in
// parentheses, as in NotEmpty(id), and several go in braces with their field names.
std::string TreeError::debug() const {
  return std::visit(
      Overload{
          [](const NotFound& e) { return "NotFound(" + e.id.debug() + ")"; },
          [](const DuplicateId& e) { return "DuplicateId(" + e.id.debug() + ")"; },
          [](const NotAFolder& e) { return "NotAFolder(" + e.id.debug() + ")"; },
          [](const NotAFile& e) { return "NotAFile(" + e.id.debug() + ")"; },
          [](const NameTaken& e) {
            return "NameTaken { parent: " + e.parent.debug() + ", name: " + base::debug_quoted(e.name) + " }";
          },
          [](const InvalidName& e) { return "InvalidName(" + base::debug_quoted(e.name) + ")"; },
          [](const InvalidTarget& e) { return "InvalidTarget(" + base::debug_quoted(e.target) + ")"; },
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
          [](const NoXattr& e) { return "NoXattr { node: " + e.node.debug() + ", name: " + base::debug_quoted(e.name) + " }"; },
          [](const InvalidXattr& e) {
            // Here `why` is quoted as well, unlike in text(), so that it stays distinct from the
            // surrounding braces and commas.
            return "InvalidXattr { name: " + base::debug_quoted(e.name) + ", why: " + base::debug_quoted(e.why) + " }";
          },
          [](const InvalidLabel& e) { return "InvalidLabel(" + base::debug_quoted(e.who) + ")"; },
          [](const InvalidManifest& e) {
            return "InvalidManifest { file: " + e.file.debug() + ", why: " + base::debug_quoted(e.why) + " }";
          },
      },
      v);
}

// Names, targets and attribute names are written as CBOR and JSON text, which must be UTF-8: one
// that is not would make the log and the snapshot holding it unreadable, so it never gets in.
bool valid_name(std::string_view name) {
  // The limit counts bytes, not characters, so a name of two-byte letters reaches it with half as
  // many. "." and ".." are refused because paths give them a meaning of their own; "..." passes.
  if (name.empty() || name.size() > max_name_bytes || name == "." || name == "..") return false;
  // path_of joins names with '/', so a name containing one would read as two steps. The UTF-8 scan
  // comes last, after the cheaper tests.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         base::utf8::valid(name);
}

bool valid_target(std::string_view target) {
  // A target is a path and not a single name, so '/', "." and ".." are allowed: "../a" passes.
  // Whether it leads anywhere is not checked.
  return !target.empty() && target.size() <= max_target_bytes && target.find('\0') == std::string_view::npos &&
         base::utf8::valid(target);
}

TreeResult<void> validate_xattr(std::string_view name, std::optional<std::span<const std::uint8_t>> value) {
  // Every refusal carries the attribute's name and a reason, which text() prints after a colon.
  auto refuse = [&](std::string why) {
    return std::unexpected(TreeError{TreeError::InvalidXattr{std::string(name), std::move(why)}});
  };
  // The order decides which reason is reported: a name that is both overlong and holds a NUL is
  // "too long".
  if (name.empty()) return refuse("empty");
  if (name.size() > max_xattr_name_bytes) return refuse("too long");
  if (name.find('\0') != std::string_view::npos) return refuse("contains NUL");
  if (!base::utf8::valid(name)) return refuse("not UTF-8");
  // An absent value means that only the name is checked. An empty value passes, as does one of
  // exactly max_xattr_value_bytes; one byte more is refused with both sizes in the message.
  if (value && value->size() > max_xattr_value_bytes)
    return refuse(std::to_string(value->size()) + " bytes, more than " + std::to_string(max_xattr_value_bytes));
  return {};
}

// Hashes the name with its ASCII capitals lowered, so names differing only in such case give the
// same number. The reverse does not hold, as unrelated names may collide; a match is a hint and
// not proof.
std::uint64_t folded(std::string_view name) {
  static constexpr SipKey zero_key{};
  auto lower = [](char c) {
    // Plain char may be signed, so the byte is made unsigned before the range test.
    const auto b = static_cast<unsigned char>(c);
    // 'A' (0x41) becomes 0x61, 'a'. The bytes of multi-byte UTF-8 characters are all 0x80 or above
    // and pass unchanged, so "É" and "é" stay different.
    return static_cast<std::uint8_t>(b >= 0x41 && b <= 0x5a ? b + 0x20 : b);
  };
  // Names are at most 255 bytes; anything longer (a caller's probe) takes the slow road.
  std::array<std::uint8_t, 256> buf;
  if (name.size() <= buf.size()) {
    for (std::size_t i = 0; i < name.size(); ++i) buf[i] = lower(name[i]);
    // The span covers just the name's own bytes; the rest of the buffer is uninitialised and must
    // not reach the hash.
    return siphash13(std::span<const std::uint8_t>(buf.data(), name.size()), zero_key);
  }
  // Reached from 257 bytes on. It must lower and hash exactly as the short path does, so that the
  // result depends on the name alone.
  std::vector<std::uint8_t> big(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) big[i] = lower(name[i]);
  return siphash13(std::span<const std::uint8_t>(big), zero_key);
}

}  // namespace vorn::meta
