// The SMB server's lowest layer: Direct-TCP framing, the 64-byte SMB2 header, the error of the
// wire, authentication and signing code, and the clock, random and UTF-16LE helpers every other
// layer shares. Everything here is a pure function of its arguments (the clock and the random
// source aside) and keeps no state.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/base/bytes.h"

namespace vorn::smb_server {

using base::Bytes;
using ByteView = std::span<const std::uint8_t>;

// Direct TCP: one type byte (always 0), then a 24-bit big-endian payload length.
inline constexpr std::size_t frame_header_bytes = 4;
inline constexpr std::size_t max_frame_payload_bytes = (std::size_t{1} << 24) - 1;
inline constexpr std::size_t smb2_header_bytes = 64;
inline constexpr std::uint32_t smb2_protocol_id = 0x424D53FE;  // FE 'S' 'M' 'B'

// Header flags this server looks at.
inline constexpr std::uint32_t flag_server_to_redir = 0x00000001;
inline constexpr std::uint32_t flag_async_command = 0x00000002;
inline constexpr std::uint32_t flag_related_operations = 0x00000004;
inline constexpr std::uint32_t flag_signed = 0x00000008;

// The command codes the server knows. A header may name any other 16-bit code: it parses, keeps
// the code (which the reply echoes) and is answered as a command the server does not know.
enum class Command : std::uint16_t {
  Negotiate = 0x00,
  SessionSetup = 0x01,
  Logoff = 0x02,
  TreeConnect = 0x03,
  TreeDisconnect = 0x04,
  Create = 0x05,
  Close = 0x06,
  Flush = 0x07,
  Read = 0x08,
  Write = 0x09,
  Lock = 0x0A,
  Ioctl = 0x0B,
  Cancel = 0x0C,
  Echo = 0x0D,
  QueryDirectory = 0x0E,
  ChangeNotify = 0x0F,
  QueryInfo = 0x10,
  SetInfo = 0x11,
  OplockBreak = 0x12,
};
inline constexpr std::uint16_t command_count = 19;

// The variant's name, as the debug form shows it ("Negotiate", "OplockBreak"); "Unknown" for a
// code past them.
std::string_view command_name(Command c);
inline constexpr bool is_known_command(Command c) {
  return static_cast<std::uint16_t>(c) < command_count;
}

// The record codec's refusal: a body that ends before the named field of the named record.
struct CodecError {
  std::string_view record;
  std::string_view field;
  std::string message() const;
  bool operator==(const CodecError&) const = default;
};

struct [[nodiscard]] ProtoError {
  struct Malformed {
    std::string_view text;
    bool operator==(const Malformed&) const = default;
  };
  struct UnsupportedDialect {
    std::uint16_t dialect;
    bool operator==(const UnsupportedDialect&) const = default;
  };
  struct Auth {
    std::string_view text;
    bool operator==(const Auth&) const = default;
  };
  struct Crypto {
    std::string_view text;
    bool operator==(const Crypto&) const = default;
  };
  // An operating-system I/O error: its code (the kind) and its own text.
  struct Io {
    std::error_code code;
    std::string text;
    bool operator==(const Io&) const = default;
  };
  struct Codec {
    CodecError error;
    bool operator==(const Codec&) const = default;
  };
  std::variant<Malformed, UnsupportedDialect, Auth, Crypto, Io, Codec> v;

  // "malformed wire frame: bad SMB2 magic", "unsupported dialect: 0x0311", ...
  std::string text() const;
  // The variant name and its payload in parentheses: Malformed("bad SMB2 magic").
  std::string debug() const;
  bool operator==(const ProtoError&) const = default;
};

template <class T>
using ProtoResult = std::expected<T, ProtoError>;

// The eight bytes at offset 32, by the async flag.
struct SyncIds {
  std::uint32_t reserved = 0;  // the process id of older clients
  std::uint32_t tree_id = 0;
  bool operator==(const SyncIds&) const = default;
};
struct AsyncIds {
  std::uint64_t async_id = 0;
  bool operator==(const AsyncIds&) const = default;
};

struct Smb2Header {
  std::uint16_t credit_charge = 0;
  std::uint32_t status = 0;  // ChannelSequence/Reserved in requests, the NTSTATUS in responses
  Command command = Command::Negotiate;
  std::uint16_t credit = 0;  // CreditRequest in requests, CreditResponse in responses
  std::uint32_t flags = 0;
  std::uint32_t next_command = 0;
  std::uint64_t message_id = 0;
  std::variant<SyncIds, AsyncIds> ids = SyncIds{};
  std::uint64_t session_id = 0;
  std::array<std::uint8_t, 16> signature{};

  bool is_async() const { return std::holds_alternative<AsyncIds>(ids); }
  // TreeId of the sync form; 0 for the async form.
  std::uint32_t tree_id() const;

  // Reads the first 64 bytes; the rest is everything after them. Checks only the magic, the
  // structure size and the command code, in that order, after the length.
  struct Parsed;
  [[nodiscard]] static ProtoResult<Parsed> parse(ByteView bytes);
  // Appends the 64-byte wire form, every field as held (no flag is set, no signature computed).
  void write(Bytes& out) const;
  bool operator==(const Smb2Header&) const = default;
};
struct Smb2Header::Parsed {
  Smb2Header header;
  ByteView rest;
};

// Appends the frame header for `payload` and then the payload. The payload must be shorter than
// 16 MiB; a longer one is a caller's fault and stops the process.
void encode_frame(ByteView payload, Bytes& out);

// The payload length the four frame-header bytes announce, or the invalid-data error
// (`frame_type_error`) when the type byte is not 0.
[[nodiscard]] std::expected<std::size_t, std::error_code> frame_length(std::span<const std::uint8_t, 4> head);
// The display of the bad-type-byte refusal, which the connection logs as its read error.
std::string frame_type_error_text();

// Fills `buffer` from the system's random source in pieces of at most 256 bytes. On a failure
// the whole buffer is zeroed and false is returned. An empty buffer is left alone (true).
[[nodiscard]] bool fill_random(std::span<std::uint8_t> buffer);

// The current time as a FILETIME (100 ns units since 1601-01-01 UTC); 0 for a clock before 1970.
std::uint64_t now_filetime();
// The FILETIME of a distance from the Unix epoch; 0 for a negative one.
std::uint64_t filetime_from_unix(std::int64_t seconds, std::uint32_t nanoseconds);

// Text to UTF-16LE, no byte-order mark and no terminator. Invalid UTF-8 is repaired first.
Bytes utf16le(std::string_view text);
// UTF-16LE bytes to code units; none for an odd byte count.
std::optional<std::vector<std::uint16_t>> utf16le_to_units(ByteView bytes);
// UTF-16LE bytes to text, an unpaired surrogate as U+FFFD; empty for an odd byte count.
std::string utf16le_to_string(ByteView bytes);
// Code units to text, an unpaired surrogate as U+FFFD.
std::string units_to_string(std::span<const std::uint16_t> units);

// Little-endian readers and writers on byte slices, shared by the codecs and dispatch.
std::optional<std::uint32_t> read_u32(ByteView bytes, std::size_t at);
std::optional<std::uint64_t> read_u64(ByteView bytes, std::size_t at);
void put_u16(Bytes& out, std::uint16_t v);
void put_u32(Bytes& out, std::uint32_t v);
void put_u64(Bytes& out, std::uint64_t v);
void store_u32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t v);
void store_u64(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t v);

}  // namespace vorn::smb_server
