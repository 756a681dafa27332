#include "proto/spnego.h"

#include <algorithm>

#include "vorn/base/try.h"

namespace vorn::smb_server {

namespace {

constexpr std::uint8_t tag_application_0 = 0x60;
constexpr std::uint8_t tag_oid = 0x06;
constexpr std::uint8_t tag_octet_string = 0x04;
constexpr std::uint8_t tag_enumerated = 0x0A;
constexpr std::uint8_t tag_sequence = 0x30;
constexpr std::uint8_t tag_context_0 = 0xA0;
constexpr std::uint8_t tag_context_1 = 0xA1;
constexpr std::uint8_t tag_context_2 = 0xA2;
constexpr std::uint8_t tag_context_3 = 0xA3;

ProtoError der_error(std::string_view text) { return ProtoError{ProtoError::Auth{text}}; }

struct Element {
  std::uint8_t tag = 0;
  ByteView content;
};

// Reads elements one after the other from the bytes that enclose them.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  bool at_end() const { return pos_ == in_.size(); }

  // The next element, whatever its tag.
  ProtoResult<Element> next() { return read(std::nullopt); }
  // The next element, which must carry `tag`; the tag is checked before its length is read.
  ProtoResult<ByteView> expect(std::uint8_t tag) {
    VORN_TRY(auto e, read(tag));
    return e.content;
  }

 private:
  ProtoResult<Element> read(std::optional<std::uint8_t> required) {
    if (pos_ >= in_.size()) return std::unexpected(der_error("DER tag truncated"));
    const std::uint8_t tag = in_[pos_++];
    if (required && tag != *required) return std::unexpected(der_error("unexpected DER tag"));
    if (pos_ >= in_.size()) return std::unexpected(der_error("DER length truncated"));
    const std::uint8_t first = in_[pos_++];
    std::size_t length = first;
    if (first >= 0x80) {
      if (first == 0x80 || first > 0x84) {
        return std::unexpected(der_error("DER length form unsupported"));
      }
      const std::size_t n = first & 0x7Fu;
      if (in_.size() - pos_ < n) return std::unexpected(der_error("DER length truncated"));
      length = 0;
      for (std::size_t i = 0; i < n; ++i) length = (length << 8) | in_[pos_++];
    }
    if (length > in_.size() - pos_) return std::unexpected(der_error("DER content truncated"));
    Element e{tag, in_.subspan(pos_, length)};
    pos_ += length;
    return e;
  }

  ByteView in_;
  std::size_t pos_ = 0;
};

Bytes copy(ByteView b) { return Bytes(b.begin(), b.end()); }

// The content of `outer`'s single element with `tag`.
ProtoResult<ByteView> inner(ByteView outer, std::uint8_t tag) { return Reader(outer).expect(tag); }

ProtoResult<void> read_mech_types(ByteView content, std::vector<Bytes>& out) {
  VORN_TRY(auto seq, inner(content, tag_sequence));
  Reader r(seq);
  while (!r.at_end()) {
    VORN_TRY(auto oid, r.expect(tag_oid));
    out.push_back(copy(oid));
  }
  return {};
}

}  // namespace

ProtoResult<NegTokenInit> decode_init_token(ByteView token) {
  VORN_TRY(auto gss, Reader(token).expect(tag_application_0));
  Reader r(gss);
  VORN_TRY(auto oid, r.expect(tag_oid));
  if (!std::ranges::equal(oid, spnego_oid)) {
    return std::unexpected(der_error("not an SPNEGO token"));
  }
  VORN_TRY(auto body, r.expect(tag_context_0));
  return parse_neg_token_init_body(body);
}

ProtoResult<NegTokenInit> parse_neg_token_init_body(ByteView body) {
  VORN_TRY(auto seq, inner(body, tag_sequence));
  NegTokenInit out;
  Reader r(seq);
  while (!r.at_end()) {
    VORN_TRY(auto e, r.next());
    if (e.tag == tag_context_0) {
      VORN_TRY(read_mech_types(e.content, out.mech_types));
    } else if (e.tag == tag_context_2) {
      VORN_TRY(auto token, inner(e.content, tag_octet_string));
      out.mech_token = copy(token);
    }
  }
  return out;
}

ProtoResult<NegTokenResp> decode_resp_token(ByteView token) {
  VORN_TRY(auto resp, Reader(token).expect(tag_context_1));
  VORN_TRY(auto seq, inner(resp, tag_sequence));
  NegTokenResp out;
  Reader r(seq);
  while (!r.at_end()) {
    VORN_TRY(auto e, r.next());
    switch (e.tag) {
      case tag_context_0: {
        VORN_TRY(auto state, inner(e.content, tag_enumerated));
        if (state.size() != 1) {
          return std::unexpected(der_error("NegState ENUMERATED not 1 byte"));
        }
        if (state[0] >= 4) return std::unexpected(der_error("invalid NegState"));
        out.neg_state = static_cast<NegState>(state[0]);
        break;
      }
      case tag_context_1: {
        VORN_TRY(auto mech, inner(e.content, tag_oid));
        out.supported_mech = copy(mech);
        break;
      }
      case tag_context_2: {
        VORN_TRY(auto t, inner(e.content, tag_octet_string));
        out.response_token = copy(t);
        break;
      }
      case tag_context_3: {
        VORN_TRY(auto mic, inner(e.content, tag_octet_string));
        out.mech_list_mic = copy(mic);
        break;
      }
      default:
        break;
    }
  }
  return out;
}

void write_tlv(std::uint8_t tag, ByteView content, Bytes& out) {
  out.push_back(tag);
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    std::size_t bytes = 0;
    for (std::size_t v = n; v != 0; v >>= 8) ++bytes;
    out.push_back(static_cast<std::uint8_t>(0x80 | bytes));
    for (std::size_t i = bytes; i > 0; --i) {
      out.push_back(static_cast<std::uint8_t>((n >> (8 * (i - 1))) & 0xFF));
    }
  }
  out.insert(out.end(), content.begin(), content.end());
}

Bytes encode_resp_token(NegState neg_state, std::optional<ByteView> supported_mech,
                        std::optional<ByteView> response_token,
                        std::optional<ByteView> mech_list_mic) {
  Bytes fields;
  Bytes part;
  const std::uint8_t state[] = {static_cast<std::uint8_t>(neg_state)};
  write_tlv(tag_enumerated, state, part);
  write_tlv(tag_context_0, part, fields);
  auto field = [&](std::uint8_t context, std::uint8_t tag, std::optional<ByteView> value) {
    if (!value) return;
    part.clear();
    write_tlv(tag, *value, part);
    write_tlv(context, part, fields);
  };
  field(tag_context_1, tag_oid, supported_mech);
  field(tag_context_2, tag_octet_string, response_token);
  field(tag_context_3, tag_octet_string, mech_list_mic);
  Bytes seq;
  write_tlv(tag_sequence, fields, seq);
  Bytes out;
  write_tlv(tag_context_1, seq, out);
  return out;
}

Bytes encode_init_response() {
  Bytes oid;
  write_tlv(tag_oid, ntlmssp_oid, oid);
  Bytes list;
  write_tlv(tag_sequence, oid, list);
  Bytes mech_types;
  write_tlv(tag_context_0, list, mech_types);
  Bytes init;
  write_tlv(tag_sequence, mech_types, init);
  Bytes body;
  write_tlv(tag_oid, spnego_oid, body);
  write_tlv(tag_context_0, init, body);
  Bytes out;
  write_tlv(tag_application_0, body, out);
  return out;
}

}  // namespace vorn::smb_server
