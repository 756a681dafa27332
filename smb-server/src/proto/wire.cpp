#include "proto/wire.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "vorn/base/check.h"
#include "vorn/base/endian.h"
#include "vorn/base/overloaded.h"
#include "vorn/base/quote.h"
#include "vorn/base/utf8.h"

namespace vorn::smb_server {

namespace {

using base::load_le;
using base::store_le;

template <class T>
void append_le(Bytes& out, T v) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le<T>(out.data() + at, v);
}

constexpr std::string_view bad_type_byte =
    "NetBIOS session-message type byte must be 0x00 for Direct-TCP";

}  // namespace

std::string_view command_name(Command c) {
  static constexpr std::string_view names[] = {
      "Negotiate", "SessionSetup",   "Logoff",       "TreeConnect", "TreeDisconnect",
      "Create",    "Close",          "Flush",        "Read",        "Write",
      "Lock",      "Ioctl",          "Cancel",       "Echo",        "QueryDirectory",
      "ChangeNotify", "QueryInfo",   "SetInfo",      "OplockBreak"};
  const auto i = static_cast<std::size_t>(c);
  if (i >= std::size(names)) return "Unknown";
  return names[i];
}

std::string CodecError::message() const {
  return fmt::format("body ends before field `{}` of {}", field, record);
}

std::string ProtoError::text() const {
  return std::visit(
      Overloaded{
          [](const Malformed& e) { return fmt::format("malformed wire frame: {}", e.text); },
          [](const UnsupportedDialect& e) {
            return fmt::format("unsupported dialect: 0x{:04x}", e.dialect);
          },
          [](const Auth& e) { return fmt::format("auth failure: {}", e.text); },
          [](const Crypto& e) { return fmt::format("crypto failure: {}", e.text); },
          [](const Io& e) { return fmt::format("io error: {}", e.text); },
          [](const Codec& e) { return fmt::format("request codec: {}", e.error.message()); },
      },
      v);
}

std::string ProtoError::debug() const {
  return std::visit(
      Overloaded{
          [](const Malformed& e) { return "Malformed(" + base::debug_quoted(e.text) + ")"; },
          [](const UnsupportedDialect& e) {
            return fmt::format("UnsupportedDialect({})", e.dialect);
          },
          [](const Auth& e) { return "Auth(" + base::debug_quoted(e.text) + ")"; },
          [](const Crypto& e) { return "Crypto(" + base::debug_quoted(e.text) + ")"; },
          [](const Io& e) { return "Io(" + base::debug_quoted(e.text) + ")"; },
          [](const Codec& e) { return "Codec(" + base::debug_quoted(e.error.message()) + ")"; },
      },
      v);
}

std::uint32_t Smb2Header::tree_id() const {
  if (const auto* s = std::get_if<SyncIds>(&ids)) return s->tree_id;
  return 0;
}

ProtoResult<Smb2Header::Parsed> Smb2Header::parse(ByteView b) {
  auto malformed = [](std::string_view t) {
    return std::unexpected(ProtoError{ProtoError::Malformed{t}});
  };
  if (b.size() < smb2_header_bytes) return malformed("short SMB2 header");
  const std::uint32_t magic = load_le<std::uint32_t>(b, 0);
  const std::uint16_t structure_size = load_le<std::uint16_t>(b, 4);
  Smb2Header h;
  h.credit_charge = load_le<std::uint16_t>(b, 6);
  h.status = load_le<std::uint32_t>(b, 8);
  const std::uint16_t command = load_le<std::uint16_t>(b, 12);
  h.credit = load_le<std::uint16_t>(b, 14);
  h.flags = load_le<std::uint32_t>(b, 16);
  h.next_command = load_le<std::uint32_t>(b, 20);
  h.message_id = load_le<std::uint64_t>(b, 24);
  if (magic != smb2_protocol_id) return malformed("bad SMB2 magic");
  if (structure_size != 64) return malformed("SMB2 header structure_size != 64");
  h.command = static_cast<Command>(command);
  if (h.flags & flag_async_command) {
    h.ids = AsyncIds{load_le<std::uint64_t>(b, 32)};
  } else {
    h.ids = SyncIds{load_le<std::uint32_t>(b, 32), load_le<std::uint32_t>(b, 36)};
  }
  h.session_id = load_le<std::uint64_t>(b, 40);
  std::memcpy(h.signature.data(), b.data() + 48, 16);
  return Parsed{h, b.subspan(smb2_header_bytes)};
}

void Smb2Header::write(Bytes& out) const {
  const std::size_t start = out.size();
  out.resize(start + smb2_header_bytes);
  std::uint8_t* p = out.data() + start;
  store_le<std::uint32_t>(p, smb2_protocol_id);
  store_le<std::uint16_t>(p + 4, 64);
  store_le<std::uint16_t>(p + 6, credit_charge);
  store_le<std::uint32_t>(p + 8, status);
  store_le<std::uint16_t>(p + 12, static_cast<std::uint16_t>(command));
  store_le<std::uint16_t>(p + 14, credit);
  store_le<std::uint32_t>(p + 16, flags);
  store_le<std::uint32_t>(p + 20, next_command);
  store_le<std::uint64_t>(p + 24, message_id);
  std::visit(Overloaded{[&](const SyncIds& s) {
                          store_le<std::uint32_t>(p + 32, s.reserved);
                          store_le<std::uint32_t>(p + 36, s.tree_id);
                        },
                        [&](const AsyncIds& a) { store_le<std::uint64_t>(p + 32, a.async_id); }},
             ids);
  store_le<std::uint64_t>(p + 40, session_id);
  std::memcpy(p + 48, signature.data(), signature.size());
}

void encode_frame(ByteView payload, Bytes& out) {
  VORN_CHECK(payload.size() <= max_frame_payload_bytes, "SMB frame payload must fit 24 bits");
  const auto n = payload.size();
  out.reserve(out.size() + n + frame_header_bytes);
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>((n >> 16) & 0xff));
  out.push_back(static_cast<std::uint8_t>((n >> 8) & 0xff));
  out.push_back(static_cast<std::uint8_t>(n & 0xff));
  out.insert(out.end(), payload.begin(), payload.end());
}

std::expected<std::size_t, std::error_code> frame_length(std::span<const std::uint8_t, 4> head) {
  if (head[0] != 0) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return (static_cast<std::size_t>(head[1]) << 16) | (static_cast<std::size_t>(head[2]) << 8) |
         static_cast<std::size_t>(head[3]);
}

std::string frame_type_error_text() {
  return ProtoError{ProtoError::Malformed{bad_type_byte}}.text();
}

bool fill_random(std::span<std::uint8_t> buffer) {
  std::size_t at = 0;
  while (at < buffer.size()) {
    const std::size_t piece = std::min<std::size_t>(256, buffer.size() - at);
    const ssize_t got = ::getrandom(buffer.data() + at, piece, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(piece)) {
      std::memset(buffer.data(), 0, buffer.size());
      return false;
    }
    at += piece;
  }
  return true;
}

std::uint64_t filetime_from_unix(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 10'000'000ULL + nanoseconds / 100 +
         116'444'736'000'000'000ULL;
}

std::uint64_t now_filetime() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return 0;
  return filetime_from_unix(ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
}

Bytes utf16le(std::string_view text) {
  const std::string repaired = base::utf8::valid(text) ? std::string(text) : base::utf8::lossy(text);
  Bytes out;
  out.reserve(repaired.size() * 2);
  auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xff));
    out.push_back(static_cast<std::uint8_t>((u >> 8) & 0xff));
  };
  for (std::size_t i = 0; i < repaired.size();) {
    const auto d = base::utf8::decode_at(repaired, i);
    VORN_CHECK(d.length > 0, "repaired UTF-8 decodes");
    if (d.code_point >= 0x10000) {
      const std::uint32_t c = d.code_point - 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3ff));
    } else {
      unit(d.code_point);
    }
    i += d.length;
  }
  return out;
}

std::optional<std::vector<std::uint16_t>> utf16le_to_units(ByteView bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint16_t> units(bytes.size() / 2);
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = load_le<std::uint16_t>(bytes, 2 * i);
  return units;
}

std::string units_to_string(std::span<const std::uint16_t> units) {
  std::string out;
  out.reserve(units.size());
  auto put = [&](std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      put(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

std::string utf16le_to_string(ByteView bytes) {
  const auto units = utf16le_to_units(bytes);
  if (!units) return {};
  return units_to_string(*units);
}

std::optional<std::uint32_t> read_u32(ByteView bytes, std::size_t at) {
  if (at > bytes.size() || bytes.size() - at < 4) return std::nullopt;
  return load_le<std::uint32_t>(bytes, at);
}
std::optional<std::uint64_t> read_u64(ByteView bytes, std::size_t at) {
  if (at > bytes.size() || bytes.size() - at < 8) return std::nullopt;
  return load_le<std::uint64_t>(bytes, at);
}

void put_u16(Bytes& out, std::uint16_t v) { append_le(out, v); }
void put_u32(Bytes& out, std::uint32_t v) { append_le(out, v); }
void put_u64(Bytes& out, std::uint64_t v) { append_le(out, v); }
void store_u32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t v) {
  VORN_CHECK(at + 4 <= bytes.size(), "u32 store stays inside the message");
  store_le(bytes.data() + at, v);
}
void store_u64(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t v) {
  VORN_CHECK(at + 8 <= bytes.size(), "u64 store stays inside the message");
  store_le(bytes.data() + at, v);
}

}  // namespace vorn::smb_server
