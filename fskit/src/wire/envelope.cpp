/*
 * Builds the JSON text of replies and reads the sequence number out of a request header. A reply
 * is one object holding the request's seq and either an "ok" value or an "error" object, and the
 * error part is produced by WireError::json. The seq reader is separate from the full request
 * reader and looks at nothing else in the header, so a refused request can still be matched to its
 * reply.
 */
#include "vorn/fskit/envelope.h"

#include <limits>

#include "vorn/codec/json.h"
#include "vorn/codec/record.h"

namespace vorn::fskit {

// The enum value is used as an index without a check, so errno_names must list its names in the
// order of Errno.
std::string_view errno_name(Errno e) { return errno_names[static_cast<std::size_t>(e)]; }

// The reverse of errno_name, relying on the same order. An unknown name gives nullopt.
std::optional<Errno> errno_from_name(std::string_view name) {
  for (std::size_t i = 0; i < errno_names.size(); ++i)
    if (errno_names[i] == name) return static_cast<Errno>(i);
  return std::nullopt;
}

WireError WireError::stale(std::uint64_t item) { return {Errno::Stale, "unknown item " + std::to_string(item)}; }

WireError WireError::bad_request(std::string_view reader_text) {
  return {Errno::Invalid, "bad request: " + std::string(reader_text)};
}

WireError WireError::not_supported(std::string_view op) {
  return {Errno::NotSup, "this daemon does not serve " + std::string(op) + " yet"};
}

// Only the message is escaped. The name is copied between the quotes as it is, so the entries of
// errno_names must not hold characters that JSON escapes.
std::string WireError::json() const {
  std::string out;
  out.reserve(32 + message.size());
  out += "{\"errno\":\"";
  out += errno_name(code);
  out += "\",\"message\":";
  codec::append_json_string(out, message);
  out += '}';
  return out;
}

// Gives nullopt, without a reason, for an empty tape, an unusable number, a missing seq or a
// repeated one.
std::optional<std::uint64_t> read_seq(const codec::Tape& tape) {
  if (tape.empty()) return std::nullopt;
  const codec::Val root = tape.root();
  const codec::Ctx ctx{codec::Format::Json, false};
  auto as_seq = [&](codec::Val v) -> std::optional<std::uint64_t> {
    auto r = codec::read_uint(v, ctx, std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!r) return std::nullopt;
    return *r;
  };
  // The number may also stand alone in an array: [7] gives 7, while [7,1] gives nullopt.
  if (root.kind() == codec::Kind::Array) {
    if (root.size() != 1) return std::nullopt;
    return as_seq(root.first());
  }
  if (root.kind() != codec::Kind::Map) return std::nullopt;
  std::optional<std::uint64_t> seq;
  codec::Val k = root.first();
  for (std::uint32_t i = 0; i < root.size(); ++i) {
    // Keys and values lie in turn on the tape, so the step after a key is its value and the step
    // after that value is the next key.
    const codec::Val value = k.after();
    if (k.kind() == codec::Kind::Text && k.text() == "seq") {
      // With two seq keys there is no telling which one the sender will match the reply to, so
      // neither is used.
      if (seq) return std::nullopt;
      seq = as_seq(value);
      if (!seq) return std::nullopt;
    }
    k = value.after();
  }
  return seq;
}

std::optional<std::uint64_t> read_seq(std::string_view header) {
  codec::Tape tape;
  if (!codec::parse_json(header, tape)) return std::nullopt;
  return read_seq(tape);
}

namespace {
// Leaves the object open; the caller adds its own member and the closing brace.
void begin_reply(std::string& out, std::uint64_t seq) {
  out += "{\"seq\":";
  out += std::to_string(seq);
}
}  // namespace

// The result is spliced in unescaped, so ok_json must be one complete JSON value. Seq 7 with {}
// gives {"seq":7,"ok":{}}, and an empty string would leave the reply malformed.
std::string encode_ok(std::uint64_t seq, std::string_view ok_json) {
  std::string out;
  out.reserve(std::max<std::size_t>(128, ok_json.size() + 32));
  begin_reply(out, seq);
  out += ",\"ok\":";
  out += ok_json;
  out += '}';
  return out;
}

std::string encode_error(std::uint64_t seq, const WireError& error) {
  std::string out;
  out.reserve(128);
  begin_reply(out, seq);
  out += ",\"error\":";
  out += error.json();
  out += '}';
  return out;
}

namespace server::connection {
std::string failed(std::uint64_t seq, std::string_view message) {
  return encode_error(seq, WireError{Errno::Io, std::string(message)});
}
}  // namespace server::connection

}  // namespace vorn::fskit
