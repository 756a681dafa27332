/*
 * Maps backend errors to text and NT status, turns client names into checked paths, and gives the
 * fallback behaviour of handles and backends. A name passes from UTF-16 through the surrogate
 * check into the text parser, which yields components and an optional stream, or one invalid-name
 * error for whatever it refuses. The fallbacks build on the calls a backend supplies itself, such
 * as a read into a buffer made from a plain read. Nothing here keeps state between calls.
 */
#include "vorn/smb_server/backend.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "proto/wire.h"
#include "vorn/base/overloaded.h"
#include "vorn/base/try.h"
#include "vorn/base/utf8.h"
#include "vorn/smb_server/ntstatus.h"

namespace vorn::smb_server {

namespace {

// Each variant's text and status side by side, chosen by type: a reordered variant keeps both.
// `Io` has the prefix of its text here; the system's own text follows it.
struct Described {
  std::string_view text;
  std::uint32_t status;
};
// The visit needs an arm for every variant, so a new error kind does not compile until it has a
// text and a status here. The texts are literals, so the returned view outlives `e`.
Described describe(const SmbError& e) {
  auto fixed = [](std::string_view text, std::uint32_t status) { return Described{text, status}; };
  return std::visit(
      Overloaded{
          [&](const SmbError::NotFound&) { return fixed("not found", STATUS_NO_SUCH_FILE); },
          [&](const SmbError::PathNotFound&) {
            return fixed("path not found", STATUS_OBJECT_PATH_NOT_FOUND);
          },
          [&](const SmbError::AccessDenied&) { return fixed("access denied", STATUS_ACCESS_DENIED); },
          [&](const SmbError::Exists&) { return fixed("exists", STATUS_OBJECT_NAME_COLLISION); },
          [&](const SmbError::NotEmpty&) { return fixed("not empty", STATUS_DIRECTORY_NOT_EMPTY); },
          [&](const SmbError::IsADirectory&) {
            return fixed("is a directory", STATUS_FILE_IS_A_DIRECTORY);
          },
          [&](const SmbError::NotADirectory&) {
            return fixed("not a directory", STATUS_NOT_A_DIRECTORY);
          },
          [&](const SmbError::InvalidName&) {
            return fixed("name too long / invalid", STATUS_OBJECT_NAME_INVALID);
          },
          [&](const SmbError::SharingViolation&) {
            return fixed("sharing violation", STATUS_SHARING_VIOLATION);
          },
          [&](const SmbError::NotSupported&) { return fixed("not supported", STATUS_NOT_SUPPORTED); },
          [&](const SmbError::DiskFull&) { return fixed("disk full", STATUS_DISK_FULL); },
          [&](const SmbError::WriteProtected&) {
            return fixed("write protected", STATUS_MEDIA_WRITE_PROTECTED);
          },
          [&](const SmbError::Io&) { return fixed("io: ", STATUS_DEVICE_DATA_ERROR); },
      },
      e.v);
}

}  // namespace

// An EIO taken through `from_errno` reads "io: " followed by the system's message; the other
// variants have their fixed text alone.
std::string SmbError::text() const {
  std::string text(describe(*this).text);
  if (const auto* io = std::get_if<Io>(&v)) text += io->text;
  return text;
}

std::uint32_t SmbError::to_nt_status() const { return describe(*this).status; }

// Codes without a case of their own, 0 included, become `Io`, which keeps the code and the
// system's message. ENOENT does not tell whether the last name or a directory above it is missing,
// so it gives `NotFound` and `PathNotFound` is not produced here.
SmbError SmbError::from_errno(int err) {
  switch (err) {
    case ENOENT: return {NotFound{}};
    case EACCES:
    case EPERM:
    case ELOOP: return {AccessDenied{}};
    case EEXIST: return {Exists{}};
    case ENOTEMPTY: return {NotEmpty{}};
    case EISDIR: return {IsADirectory{}};
    case ENOTDIR: return {NotADirectory{}};
    case ENAMETOOLONG: return {InvalidName{}};
    case ENOSPC: return {DiskFull{}};
    case EROFS: return {WriteProtected{}};
    case ENOTSUP: return {NotSupported{}};
    default: return {Io{std::error_code(err, std::generic_category()), std::strerror(err)}};
  }
}

std::string_view intent_name(OpenIntent i) {
  switch (i) {
    case OpenIntent::Open: return "Open";
    case OpenIntent::Create: return "Create";
    case OpenIntent::OpenOrCreate: return "OpenOrCreate";
    case OpenIntent::OverwriteOrCreate: return "OverwriteOrCreate";
    case OpenIntent::Truncate: return "Truncate";
  }
  // Reached only by a value outside the enumerators; with no default label, the compiler can warn
  // when a new intent lacks its case.
  return "?";
}

namespace {

SmbResult<SmbPath> invalid() { return std::unexpected(SmbError{SmbError::InvalidName{}}); }

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and pass for
// a control character. Separators are absent from the list because `from_str` splits on them.
bool forbidden_in_path(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' ||
         c == '|';
}
// Unlike in a path, both separators are refused. The colon needs no entry: `from_str` cuts the
// name at the second colon, so none is left in it.
bool forbidden_in_stream(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || c == '"' || c == '*' || c == '/' || c == '<' || c == '>' || c == '?' ||
         c == '\\' || c == '|';
}

// ASCII only and independent of the locale; bytes of multi-byte characters pass through unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Looks at the part before the last dot, without regard to case: "aux.txt" gives "AUX" and is
// reserved, while "COM0" and "COM10" are not.
bool reserved_device(std::string_view piece) {
  const auto dot = piece.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? piece : piece.substr(0, dot);
  std::string s;
  for (char c : stem) s.push_back(upper(c));
  if (s == "CON" || s == "PRN" || s == "AUX" || s == "NUL") return true;
  if (s.size() == 4 && (s.starts_with("COM") || s.starts_with("LPT")) && s[3] >= '1' &&
      s[3] <= '9') {
    return true;
  }
  return false;
}

bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

}  // namespace

// Example: "\dir\file:s:$DATA" gives the components "dir" and "file" and the stream "s". An empty
// text or a lone separator is the share's root, with no components. One leading separator is
// dropped; a second one leaves an empty piece, which is refused.
SmbResult<SmbPath> SmbPath::from_str(std::string_view text) {
  if (!text.empty() && (text.front() == '\\' || text.front() == '/')) text.remove_prefix(1);
  SmbPath out;
  std::string_view path_part = text;
  const auto colon = text.find(':');
  if (colon != std::string_view::npos) {
    path_part = text.substr(0, colon);
    const std::string_view spec = text.substr(colon + 1);
    if (spec.find_first_of("\\/") != std::string_view::npos) return invalid();
    std::string_view name = spec;
    const auto second = spec.find(':');
    if (second != std::string_view::npos) {
      // The only stream type taken is $DATA, in either case. A third colon ends up in the compared
      // text and so fails here too.
      if (!iequal_ascii(spec.substr(second + 1), "$DATA")) return invalid();
      name = spec.substr(0, second);
    } else if (spec.empty()) {
      // "file:" names neither a stream nor a type, so it is refused, whereas "file::$DATA" is
      // accepted.
      return invalid();
    }
    for (char c : name) {
      if (forbidden_in_stream(c)) return invalid();
    }
    // An empty name with an explicit type, as in "file::$DATA", means the file's own data, so the
    // stream stays unset.
    if (!name.empty()) out.stream = std::string(name);
  }
  for (char c : path_part) {
    if (forbidden_in_path(c)) return invalid();
  }
  // Must come before the loop, which would see one empty piece and refuse the root, or a stream on
  // the root such as ":s".
  if (path_part.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const auto sep = path_part.find_first_of("\\/", start);
    const std::string_view piece = path_part.substr(
        start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    // "a\.\b" becomes "a" and "b". ".." is refused rather than resolved, so no component can climb
    // towards a parent. A trailing separator leaves an empty last piece and is refused as well.
    if (piece == ".") {
      // skipped
    } else if (piece.empty() || piece == ".." || reserved_device(piece)) {
      return invalid();
    } else {
      out.components.emplace_back(piece);
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return out;
}

// Unpaired surrogates have no UTF-8 form, so they are refused before the conversion. D83D DE00
// passes as one pair and the loop skips its second half; D83D alone, or DE00 first, is an invalid
// name.
SmbResult<SmbPath> SmbPath::from_utf16(std::span<const std::uint16_t> units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        return invalid();
      }
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return invalid();
    }
  }
  return from_str(units_to_string(units));
}

// The stream is dropped along with the last component: "a\b:s" gives "a", and "a" gives the root.
// The root itself has no parent.
std::optional<SmbPath> SmbPath::parent() const {
  if (components.empty()) return std::nullopt;
  SmbPath p{components, std::nullopt};
  p.components.pop_back();
  return p;
}

// The root shows as a lone separator; other paths have no leading one, as in "a\b:s".
std::string SmbPath::display() const {
  std::string out;
  if (components.empty() && !stream) return "\\";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i) out.push_back('\\');
    out += components[i];
  }
  if (stream) out += ":" + *stream;
  return out;
}

// Fallback that reads through `read` and copies. A null result counts as 0 bytes, and the smaller
// of the two sizes is copied, so a backend returning more than was asked cannot overrun `into`.
SmbTask<std::uint32_t> Handle::read_into(std::uint64_t offset, std::span<std::uint8_t> into) {
  VORN_CO_TRY(const SharedBytes data, co_await read(offset, static_cast<std::uint32_t>(into.size())));
  const std::size_t n = data ? std::min(data->size(), into.size()) : 0;
  if (n != 0) std::memcpy(into.data(), data->data(), n);
  co_return static_cast<std::uint32_t>(n);
}

// `data` is only a view, so the caller keeps the bytes alive until the task has finished.
SmbTask<std::uint32_t> Handle::write_owned(std::uint64_t offset, ByteView data) {
  auto written = co_await write(offset, data);
  co_return written;
}

// Takes ownership and closes a null handle as a success. The handle is destroyed only after
// `close_self` has finished, since that task runs on the object; a failed close destroys it too.
SmbTask<void> Handle::close(std::unique_ptr<Handle> handle) {
  if (!handle) co_return SmbResult<void>{};
  auto result = co_await handle->close_self();
  handle.reset();
  co_return result;
}

SmbTask<std::vector<std::pair<std::string, std::uint64_t>>> Handle::streams() {
  co_return std::vector<std::pair<std::string, std::uint64_t>>{};
}

// The flag is not looked at: both values lead to the plain rename, whose result is returned as it
// is.
SmbTask<void> ShareBackend::rename_replacing(const SmbPath& from, const SmbPath& to, bool) {
  co_return co_await rename(from, to);
}

// `handle_create` passes this error on to the client as STATUS_NOT_SUPPORTED.
SmbTask<std::unique_ptr<Handle>> NotSupportedBackend::open(const SmbPath&, OpenOptions) {
  co_return std::unexpected(SmbError{SmbError::NotSupported{}});
}
SmbTask<void> NotSupportedBackend::unlink(const SmbPath&) {
  co_return std::unexpected(SmbError{SmbError::NotSupported{}});
}
SmbTask<void> NotSupportedBackend::rename(const SmbPath&, const SmbPath&) {
  co_return std::unexpected(SmbError{SmbError::NotSupported{}});
}

}  // namespace vorn::smb_server
