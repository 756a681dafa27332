#include "vorn/smb_server/messages.h"

#include <algorithm>
#include <cstring>

namespace vorn::smb_server {

namespace {

// Reads fields front to back; the first field the body cannot hold fails the record with its
// name. Variable parts are copied only once the body is known to hold them.
class Reader {
 public:
  Reader(ByteView body, std::string_view record) : body_(body), record_(record) {}

  template <class T>
  bool num(T& v, std::string_view field) {
    if (!fail_.empty() || body_.size() - at_ < sizeof(T)) return fail(field);
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) x |= static_cast<std::uint64_t>(body_[at_ + i]) << (8 * i);
    v = static_cast<T>(x);
    at_ += sizeof(T);
    return true;
  }
  bool file_id(FileId& f, std::string_view persistent, std::string_view volatile_field) {
    return num(f.persistent, persistent) && num(f.volatile_, volatile_field);
  }
  template <std::size_t N>
  bool raw(std::array<std::uint8_t, N>& a, std::string_view field) {
    if (!fail_.empty() || body_.size() - at_ < N) return fail(field);
    std::memcpy(a.data(), body_.data() + at_, N);
    at_ += N;
    return true;
  }
  // `take` bytes are checked and consumed; the first `keep` of them are copied.
  bool var(Bytes& out, std::size_t take, std::size_t keep, std::string_view field) {
    if (!fail_.empty() || body_.size() - at_ < take) return fail(field);
    out.assign(body_.begin() + static_cast<std::ptrdiff_t>(at_),
               body_.begin() + static_cast<std::ptrdiff_t>(at_ + keep));
    at_ += take;
    return true;
  }
  bool var(Bytes& out, std::size_t n, std::string_view field) { return var(out, n, n, field); }
  // Skips the padding up to `body_offset` when it lies ahead (clients align a part that follows
  // a variable one to 8 bytes); an offset behind the position changes nothing.
  bool skip_to(std::size_t body_offset, std::string_view field) {
    if (!fail_.empty()) return false;
    if (body_offset <= at_) return true;
    if (body_offset > body_.size()) return fail(field);
    at_ = body_offset;
    return true;
  }

  template <class T>
  ProtoResult<T> done(T&& value) const {
    if (!fail_.empty()) {
      return std::unexpected(ProtoError{ProtoError::Codec{CodecError{record_, fail_}}});
    }
    return std::move(value);
  }

 private:
  bool fail(std::string_view field) {
    if (fail_.empty()) fail_ = field;
    return false;
  }
  ByteView body_;
  std::string_view record_;
  std::size_t at_ = 0;
  std::string_view fail_;
};

ProtoResult<void> append(Bytes& out, const Bytes& tmp) {
  out.insert(out.end(), tmp.begin(), tmp.end());
  return {};
}

}  // namespace

void FileId::write(Bytes& out) const {
  put_u64(out, persistent);
  put_u64(out, volatile_);
}

ProtoResult<NegotiateRequest> NegotiateRequest::parse(ByteView body) {
  Reader r(body, "NegotiateRequest");
  NegotiateRequest q;
  r.num(q.structure_size, "structure_size") && r.num(q.dialect_count, "dialect_count") &&
      r.num(q.security_mode, "security_mode") && r.num(q.reserved, "reserved") &&
      r.num(q.capabilities, "capabilities") && r.raw(q.client_guid, "client_guid") &&
      r.num(q.negotiate_context_offset_or_client_start_time,
            "negotiate_context_offset_or_client_start_time");
  Bytes dialects;
  if (r.var(dialects, std::size_t{q.dialect_count} * 2, "dialects")) {
    q.dialects.resize(q.dialect_count);
    for (std::size_t i = 0; i < q.dialect_count; ++i) {
      q.dialects[i] = static_cast<std::uint16_t>(dialects[2 * i] | (dialects[2 * i + 1] << 8));
    }
  }
  return r.done(std::move(q));
}

ProtoResult<SessionSetupRequest> SessionSetupRequest::parse(ByteView body) {
  Reader r(body, "SessionSetupRequest");
  SessionSetupRequest q;
  r.num(q.structure_size, "structure_size") && r.num(q.flags, "flags") &&
      r.num(q.security_mode, "security_mode") && r.num(q.capabilities, "capabilities") &&
      r.num(q.channel, "channel") && r.num(q.security_buffer_offset, "security_buffer_offset") &&
      r.num(q.security_buffer_length, "security_buffer_length") &&
      r.num(q.previous_session_id, "previous_session_id") &&
      r.var(q.security_buffer, q.security_buffer_length, "security_buffer");
  return r.done(std::move(q));
}

ProtoResult<TreeConnectRequest> TreeConnectRequest::parse(ByteView body) {
  Reader r(body, "TreeConnectRequest");
  TreeConnectRequest q;
  r.num(q.structure_size, "structure_size") && r.num(q.flags, "flags") &&
      r.num(q.path_offset, "path_offset") && r.num(q.path_length, "path_length") &&
      r.var(q.path, q.path_length, "path");
  return r.done(std::move(q));
}

std::optional<std::string> TreeConnectRequest::path_str() const {
  if (path.size() % 2 != 0) return std::nullopt;
  return utf16le_to_string(path);
}

ProtoResult<CreateRequest> CreateRequest::parse(ByteView body) {
  Reader r(body, "CreateRequest");
  CreateRequest q;
  r.num(q.structure_size, "structure_size") && r.num(q.security_flags, "security_flags") &&
      r.num(q.requested_oplock_level, "requested_oplock_level") &&
      r.num(q.impersonation_level, "impersonation_level") &&
      r.num(q.smb_create_flags, "smb_create_flags") && r.num(q.reserved, "reserved") &&
      r.num(q.desired_access, "desired_access") && r.num(q.file_attributes, "file_attributes") &&
      r.num(q.share_access, "share_access") && r.num(q.create_disposition, "create_disposition") &&
      r.num(q.create_options, "create_options") && r.num(q.name_offset, "name_offset") &&
      r.num(q.name_length, "name_length") &&
      r.num(q.create_contexts_offset, "create_contexts_offset") &&
      r.num(q.create_contexts_length, "create_contexts_length") &&
      r.var(q.name, q.name_length, "name") &&
      r.skip_to(q.create_contexts_length == 0 || q.create_contexts_offset < smb2_header_bytes
                    ? 0
                    : q.create_contexts_offset - smb2_header_bytes,
                "create_contexts") &&
      r.var(q.create_contexts, q.create_contexts_length, "create_contexts");
  return r.done(std::move(q));
}

ProtoResult<CloseRequest> CloseRequest::parse(ByteView body) {
  Reader r(body, "CloseRequest");
  CloseRequest q;
  r.num(q.structure_size, "structure_size") && r.num(q.flags, "flags") &&
      r.num(q.reserved, "reserved") &&
      r.file_id(q.file_id, "file_id.persistent", "file_id.volatile");
  return r.done(std::move(q));
}

ProtoResult<FlushRequest> FlushRequest::parse(ByteView body) {
  Reader r(body, "FlushRequest");
  FlushRequest q;
  r.num(q.structure_size, "structure_size") && r.num(q.reserved1, "reserved1") &&
      r.num(q.reserved2, "reserved2") && r.num(q.file_id_persistent, "file_id_persistent") &&
      r.num(q.file_id_volatile, "file_id_volatile");
  return r.done(std::move(q));
}

ProtoResult<ReadRequest> ReadRequest::parse(ByteView body) {
  Reader r(body, "ReadRequest");
  ReadRequest q;
  r.num(q.structure_size, "structure_size") && r.num(q.padding, "padding") &&
      r.num(q.flags, "flags") && r.num(q.length, "length") && r.num(q.offset, "offset") &&
      r.file_id(q.file_id, "file_id.persistent", "file_id.volatile") &&
      r.num(q.minimum_count, "minimum_count") && r.num(q.channel, "channel") &&
      r.num(q.remaining_bytes, "remaining_bytes") &&
      r.num(q.read_channel_info_offset, "read_channel_info_offset") &&
      r.num(q.read_channel_info_length, "read_channel_info_length") &&
      r.var(q.buffer, std::max<std::size_t>(q.read_channel_info_length, 1), "buffer");
  return r.done(std::move(q));
}

ProtoResult<WriteRequest> WriteRequest::parse(ByteView body, Bytes data_storage) {
  Reader r(body, "WriteRequest");
  WriteRequest q;
  q.data = std::move(data_storage);
  q.data.clear();
  r.num(q.structure_size, "structure_size") && r.num(q.data_offset, "data_offset") &&
      r.num(q.length, "length") && r.num(q.offset, "offset") &&
      r.file_id(q.file_id, "file_id.persistent", "file_id.volatile") &&
      r.num(q.channel, "channel") && r.num(q.remaining_bytes, "remaining_bytes") &&
      r.num(q.write_channel_info_offset, "write_channel_info_offset") &&
      r.num(q.write_channel_info_length, "write_channel_info_length") &&
      r.num(q.flags, "flags") &&
      r.var(q.data, std::max<std::size_t>(q.length, 1), q.length, "data");
  return r.done(std::move(q));
}

ProtoResult<IoctlRequest> IoctlRequest::parse(ByteView body) {
  Reader r(body, "IoctlRequest");
  IoctlRequest q;
  r.num(q.structure_size, "structure_size") && r.num(q.reserved, "reserved") &&
      r.num(q.ctl_code, "ctl_code") &&
      r.file_id(q.file_id, "file_id.persistent", "file_id.volatile") &&
      r.num(q.input_offset, "input_offset") && r.num(q.input_count, "input_count") &&
      r.num(q.max_input_response, "max_input_response") &&
      r.num(q.output_offset, "output_offset") && r.num(q.output_count, "output_count") &&
      r.num(q.max_output_response, "max_output_response") && r.num(q.flags, "flags") &&
      r.num(q.reserved2, "reserved2") && r.var(q.input, q.input_count, "input");
  return r.done(std::move(q));
}

ProtoResult<QueryDirectoryRequest> QueryDirectoryRequest::parse(ByteView body) {
  Reader r(body, "QueryDirectoryRequest");
  QueryDirectoryRequest q;
  r.num(q.structure_size, "structure_size") &&
      r.num(q.file_information_class, "file_information_class") && r.num(q.flags, "flags") &&
      r.num(q.file_index, "file_index") &&
      r.file_id(q.file_id, "file_id.persistent", "file_id.volatile") &&
      r.num(q.file_name_offset, "file_name_offset") &&
      r.num(q.file_name_length, "file_name_length") &&
      r.num(q.output_buffer_length, "output_buffer_length") &&
      r.var(q.file_name, q.file_name_length, "file_name");
  return r.done(std::move(q));
}

ProtoResult<ChangeNotifyRequest> ChangeNotifyRequest::parse(ByteView body) {
  Reader r(body, "ChangeNotifyRequest");
  ChangeNotifyRequest q;
  r.num(q.structure_size, "structure_size") && r.num(q.flags, "flags") &&
      r.num(q.output_buffer_length, "output_buffer_length") &&
      r.file_id(q.file_id, "file_id.persistent", "file_id.volatile") &&
      r.num(q.completion_filter, "completion_filter") && r.num(q.reserved, "reserved");
  return r.done(std::move(q));
}

ProtoResult<QueryInfoRequest> QueryInfoRequest::parse(ByteView body) {
  Reader r(body, "QueryInfoRequest");
  QueryInfoRequest q;
  r.num(q.structure_size, "structure_size") && r.num(q.info_type, "info_type") &&
      r.num(q.file_information_class, "file_information_class") &&
      r.num(q.output_buffer_length, "output_buffer_length") &&
      r.num(q.input_buffer_offset, "input_buffer_offset") && r.num(q.reserved, "reserved") &&
      r.num(q.input_buffer_length, "input_buffer_length") &&
      r.num(q.additional_information, "additional_information") && r.num(q.flags, "flags") &&
      r.file_id(q.file_id, "file_id.persistent", "file_id.volatile") &&
      r.var(q.input_buffer, q.input_buffer_length, "input_buffer");
  return r.done(std::move(q));
}

ProtoResult<SetInfoRequest> SetInfoRequest::parse(ByteView body) {
  Reader r(body, "SetInfoRequest");
  SetInfoRequest q;
  r.num(q.structure_size, "structure_size") && r.num(q.info_type, "info_type") &&
      r.num(q.file_information_class, "file_information_class") &&
      r.num(q.buffer_length, "buffer_length") && r.num(q.buffer_offset, "buffer_offset") &&
      r.num(q.reserved, "reserved") &&
      r.num(q.additional_information, "additional_information") &&
      r.file_id(q.file_id, "file_id.persistent", "file_id.volatile") &&
      r.var(q.buffer, q.buffer_length, "buffer");
  return r.done(std::move(q));
}

// ---- writers ------------------------------------------------------------------------------

ProtoResult<void> ErrorResponse::write_to(Bytes& out) const {
  Bytes t;
  put_u16(t, structure_size);
  t.push_back(error_context_count);
  t.push_back(reserved);
  put_u32(t, byte_count);
  t.insert(t.end(), error_data.begin(), error_data.end());
  return append(out, t);
}

ProtoResult<void> FourByteResponse::write_to(Bytes& out) const {
  Bytes t;
  put_u16(t, structure_size);
  put_u16(t, reserved);
  return append(out, t);
}

ProtoResult<void> SetInfoResponse::write_to(Bytes& out) const {
  Bytes t;
  put_u16(t, structure_size);
  return append(out, t);
}

ProtoResult<void> NegotiateResponse::write_to(Bytes& out) const {
  Bytes t;
  put_u16(t, structure_size);
  put_u16(t, security_mode);
  put_u16(t, dialect_revision);
  put_u16(t, negotiate_context_count);
  t.insert(t.end(), server_guid.begin(), server_guid.end());
  put_u32(t, capabilities);
  put_u32(t, max_transact_size);
  put_u32(t, max_read_size);
  put_u32(t, max_write_size);
  put_u64(t, system_time);
  put_u64(t, server_start_time);
  put_u16(t, security_buffer_offset);
  put_u16(t, security_buffer_length);
  put_u32(t, negotiate_context_offset);
  t.insert(t.end(), buffer.begin(), buffer.end());
  return append(out, t);
}

ProtoResult<void> NegotiateContext::encode_list(const std::vector<NegotiateContext>& contexts,
                                                Bytes& out) {
  if (contexts.empty()) return {};
  const std::size_t start = out.size();
  bool first = true;
  for (const auto& c : contexts) {
    if (!first) {
      while ((out.size() - start) % 8 != 0) out.push_back(0);
    }
    first = false;
    put_u16(out, c.context_type);
    put_u16(out, c.data_length);
    put_u32(out, c.reserved);
    out.insert(out.end(), c.data.begin(), c.data.end());
  }
  return {};
}

ProtoResult<void> PreauthIntegrityCapabilities::write_to(Bytes& out) const {
  Bytes t;
  put_u16(t, hash_algorithm_count);
  put_u16(t, salt_length);
  for (auto a : hash_algorithms) put_u16(t, a);
  t.insert(t.end(), salt.begin(), salt.end());
  return append(out, t);
}

ProtoResult<void> SigningCapabilities::write_to(Bytes& out) const {
  Bytes t;
  put_u16(t, signing_algorithm_count);
  for (auto a : signing_algorithms) put_u16(t, a);
  return append(out, t);
}

ProtoResult<void> SessionSetupResponse::write_to(Bytes& out) const {
  Bytes t;
  put_u16(t, structure_size);
  put_u16(t, session_flags);
  put_u16(t, security_buffer_offset);
  put_u16(t, security_buffer_length);
  t.insert(t.end(), buffer.begin(), buffer.end());
  return append(out, t);
}

ProtoResult<void> TreeConnectResponse::write_to(Bytes& out) const {
  Bytes t;
  put_u16(t, structure_size);
  t.push_back(share_type);
  t.push_back(reserved);
  put_u32(t, share_flags);
  put_u32(t, capabilities);
  put_u32(t, maximal_access);
  return append(out, t);
}

ProtoResult<void> CreateResponse::write_to(Bytes& out) const {
  Bytes t;
  put_u16(t, structure_size);
  t.push_back(oplock_level);
  t.push_back(flags);
  put_u32(t, create_action);
  put_u64(t, creation_time);
  put_u64(t, last_access_time);
  put_u64(t, last_write_time);
  put_u64(t, change_time);
  put_u64(t, allocation_size);
  put_u64(t, end_of_file);
  put_u32(t, file_attributes);
  put_u32(t, reserved2);
  file_id.write(t);
  put_u32(t, create_contexts_offset);
  put_u32(t, create_contexts_length);
  return append(out, t);
}

ProtoResult<void> CloseResponse::write_to(Bytes& out) const {
  Bytes t;
  put_u16(t, structure_size);
  put_u16(t, flags);
  put_u32(t, reserved);
  put_u64(t, creation_time);
  put_u64(t, last_access_time);
  put_u64(t, last_write_time);
  put_u64(t, change_time);
  put_u64(t, allocation_size);
  put_u64(t, end_of_file);
  put_u32(t, file_attributes);
  return append(out, t);
}

ProtoResult<void> ReadResponse::write_to(Bytes& out) const {
  Bytes t;
  t.reserve(16 + data.size());
  put_u16(t, structure_size);
  t.push_back(data_offset);
  t.push_back(reserved);
  put_u32(t, data_length);
  put_u32(t, data_remaining);
  put_u32(t, reserved2);
  t.insert(t.end(), data.begin(), data.end());
  return append(out, t);
}

ProtoResult<void> WriteResponse::write_to(Bytes& out) const {
  Bytes t;
  put_u16(t, structure_size);
  put_u16(t, reserved);
  put_u32(t, count);
  put_u32(t, remaining);
  put_u16(t, write_channel_info_offset);
  put_u16(t, write_channel_info_length);
  return append(out, t);
}

ProtoResult<void> IoctlResponse::write_to(Bytes& out) const {
  Bytes t;
  put_u16(t, structure_size);
  put_u16(t, reserved);
  put_u32(t, ctl_code);
  file_id.write(t);
  put_u32(t, input_offset);
  put_u32(t, input_count);
  put_u32(t, output_offset);
  put_u32(t, output_count);
  put_u32(t, flags);
  put_u32(t, reserved2);
  t.insert(t.end(), output.begin(), output.end());
  return append(out, t);
}

ProtoResult<void> OutputBufferResponse::write_to(Bytes& out) const {
  Bytes t;
  put_u16(t, structure_size);
  put_u16(t, output_buffer_offset);
  put_u32(t, output_buffer_length);
  t.insert(t.end(), output.begin(), output.end());
  return append(out, t);
}

}  // namespace vorn::smb_server
