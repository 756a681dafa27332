/*
 * Describes the wire form of the SMB2 bodies and reads or writes them through those descriptions.
 * Each constexpr layout lists a struct's members in wire order; `parse` hands a request's layout
 * to `parse_request`, and `write_to` hands a response's layout to `bin::write`. A length or count
 * member stands before the data it measures, because it must be known by the time the data is
 * read. Offsets inside messages count from the start of the SMB2 header while a body starts 64
 * bytes later: CREATE contexts at offset 136 begin at body byte 72.
 */
#include "proto/messages.h"

#include "vorn/codec/binary_record.h"

namespace vorn::smb_server {

namespace {

namespace bin = codec::binary;
using bin::array;
using bin::bytes;
using bin::Floor;
using bin::layout;
using bin::le;
using bin::skip_to;

// ---- requests -----------------------------------------------------------------------------

constexpr auto negotiate_request = layout<NegotiateRequest>(
    "NegotiateRequest", le<&NegotiateRequest::structure_size>("structure_size"),
    le<&NegotiateRequest::dialect_count>("dialect_count"),
    le<&NegotiateRequest::security_mode>("security_mode"), le<&NegotiateRequest::reserved>("reserved"),
    le<&NegotiateRequest::capabilities>("capabilities"), le<&NegotiateRequest::client_guid>("client_guid"),
    le<&NegotiateRequest::negotiate_context_offset_or_client_start_time>(
        "negotiate_context_offset_or_client_start_time"),
    array<&NegotiateRequest::dialects, &NegotiateRequest::dialect_count>("dialects"));

// The fixed part is 24 bytes, so the token normally starts at header offset 64 + 24 = 88. `bytes`
// is given the length but not the offset, so the token is taken from right behind
// `previous_session_id`.
constexpr auto session_setup_request = layout<SessionSetupRequest>(
    "SessionSetupRequest", le<&SessionSetupRequest::structure_size>("structure_size"),
    le<&SessionSetupRequest::flags>("flags"), le<&SessionSetupRequest::security_mode>("security_mode"),
    le<&SessionSetupRequest::capabilities>("capabilities"), le<&SessionSetupRequest::channel>("channel"),
    le<&SessionSetupRequest::security_buffer_offset>("security_buffer_offset"),
    le<&SessionSetupRequest::security_buffer_length>("security_buffer_length"),
    le<&SessionSetupRequest::previous_session_id>("previous_session_id"),
    bytes<&SessionSetupRequest::security_buffer, &SessionSetupRequest::security_buffer_length>(
        "security_buffer"));

// Eight fixed bytes, then the path as raw UTF-16LE. `path_length` counts bytes, not characters: a
// 12-character path has length 24. `path_str` turns it into text.
constexpr auto tree_connect_request = layout<TreeConnectRequest>(
    "TreeConnectRequest", le<&TreeConnectRequest::structure_size>("structure_size"),
    le<&TreeConnectRequest::flags>("flags"), le<&TreeConnectRequest::path_offset>("path_offset"),
    le<&TreeConnectRequest::path_length>("path_length"),
    bytes<&TreeConnectRequest::path, &TreeConnectRequest::path_length>("path"));

// Clients put the contexts 8-aligned after the name; the padding is skipped by their offset.
constexpr auto create_request = layout<CreateRequest>(
    "CreateRequest", le<&CreateRequest::structure_size>("structure_size"),
    le<&CreateRequest::security_flags>("security_flags"),
    le<&CreateRequest::requested_oplock_level>("requested_oplock_level"),
    le<&CreateRequest::impersonation_level>("impersonation_level"),
    le<&CreateRequest::smb_create_flags>("smb_create_flags"), le<&CreateRequest::reserved>("reserved"),
    le<&CreateRequest::desired_access>("desired_access"),
    le<&CreateRequest::file_attributes>("file_attributes"), le<&CreateRequest::share_access>("share_access"),
    le<&CreateRequest::create_disposition>("create_disposition"),
    le<&CreateRequest::create_options>("create_options"), le<&CreateRequest::name_offset>("name_offset"),
    le<&CreateRequest::name_length>("name_length"),
    le<&CreateRequest::create_contexts_offset>("create_contexts_offset"),
    le<&CreateRequest::create_contexts_length>("create_contexts_length"),
    bytes<&CreateRequest::name, &CreateRequest::name_length>("name"),
    skip_to<&CreateRequest::create_contexts_offset, &CreateRequest::create_contexts_length>(
        "create_contexts", smb2_header_bytes),
    bytes<&CreateRequest::create_contexts, &CreateRequest::create_contexts_length>("create_contexts"));

// The file id is one member of the struct but two fields on the wire, persistent half first. The
// member path `file_id, persistent` reaches into the nested struct, and the dotted name is what an
// error reports.
constexpr auto close_request = layout<CloseRequest>(
    "CloseRequest", le<&CloseRequest::structure_size>("structure_size"), le<&CloseRequest::flags>("flags"),
    le<&CloseRequest::reserved>("reserved"),
    le<&CloseRequest::file_id, &FileId::persistent>("file_id.persistent"),
    le<&CloseRequest::file_id, &FileId::volatile_>("file_id.volatile"));

// Here the two halves of the file id are separate members of the struct, unlike in the other
// requests; the wire order, persistent then volatile, is the same.
constexpr auto flush_request = layout<FlushRequest>(
    "FlushRequest", le<&FlushRequest::structure_size>("structure_size"),
    le<&FlushRequest::reserved1>("reserved1"), le<&FlushRequest::reserved2>("reserved2"),
    le<&FlushRequest::file_id_persistent>("file_id_persistent"),
    le<&FlushRequest::file_id_volatile>("file_id_volatile"));

// SMB2 counts one byte of the variable buffer into this request's StructureSize (49 for 48 fixed
// bytes), and clients send that byte even when there is no channel info. The floor setting deals
// with a `read_channel_info_length` of 0 in that case; it differs from the one WRITE uses, so the
// two are not interchangeable.
constexpr auto read_request = layout<ReadRequest>(
    "ReadRequest", le<&ReadRequest::structure_size>("structure_size"), le<&ReadRequest::padding>("padding"),
    le<&ReadRequest::flags>("flags"), le<&ReadRequest::length>("length"), le<&ReadRequest::offset>("offset"),
    le<&ReadRequest::file_id, &FileId::persistent>("file_id.persistent"),
    le<&ReadRequest::file_id, &FileId::volatile_>("file_id.volatile"),
    le<&ReadRequest::minimum_count>("minimum_count"), le<&ReadRequest::channel>("channel"),
    le<&ReadRequest::remaining_bytes>("remaining_bytes"),
    le<&ReadRequest::read_channel_info_offset>("read_channel_info_offset"),
    le<&ReadRequest::read_channel_info_length>("read_channel_info_length"),
    bytes<&ReadRequest::buffer, &ReadRequest::read_channel_info_length, Floor::OneByteKept>("buffer"));

// `length` measures the payload and sits near the front, while the payload itself comes after all
// the fixed fields, 48 bytes into the body (header offset 112). The channel info has an offset and
// a length here but no bytes of its own in the layout. The floor covers the one-byte minimum for a
// write whose `length` is 0.
constexpr auto write_request = layout<WriteRequest>(
    "WriteRequest", le<&WriteRequest::structure_size>("structure_size"),
    le<&WriteRequest::data_offset>("data_offset"), le<&WriteRequest::length>("length"),
    le<&WriteRequest::offset>("offset"), le<&WriteRequest::file_id, &FileId::persistent>("file_id.persistent"),
    le<&WriteRequest::file_id, &FileId::volatile_>("file_id.volatile"), le<&WriteRequest::channel>("channel"),
    le<&WriteRequest::remaining_bytes>("remaining_bytes"),
    le<&WriteRequest::write_channel_info_offset>("write_channel_info_offset"),
    le<&WriteRequest::write_channel_info_length>("write_channel_info_length"),
    le<&WriteRequest::flags>("flags"),
    bytes<&WriteRequest::data, &WriteRequest::length, Floor::OneByteSkipped>("data"));

// Input and output each have an offset, a count and a maximum, but only the input bytes are read,
// from right behind `reserved2`, 56 bytes into the body. `max_output_response` is the client's
// bound on the reply and measures nothing in this body.
constexpr auto ioctl_request = layout<IoctlRequest>(
    "IoctlRequest", le<&IoctlRequest::structure_size>("structure_size"), le<&IoctlRequest::reserved>("reserved"),
    le<&IoctlRequest::ctl_code>("ctl_code"), le<&IoctlRequest::file_id, &FileId::persistent>("file_id.persistent"),
    le<&IoctlRequest::file_id, &FileId::volatile_>("file_id.volatile"),
    le<&IoctlRequest::input_offset>("input_offset"), le<&IoctlRequest::input_count>("input_count"),
    le<&IoctlRequest::max_input_response>("max_input_response"),
    le<&IoctlRequest::output_offset>("output_offset"), le<&IoctlRequest::output_count>("output_count"),
    le<&IoctlRequest::max_output_response>("max_output_response"), le<&IoctlRequest::flags>("flags"),
    le<&IoctlRequest::reserved2>("reserved2"), bytes<&IoctlRequest::input, &IoctlRequest::input_count>("input"));

// `file_name_length` measures the search pattern that follows the 32 fixed bytes, in bytes of
// UTF-16LE: "*" has length 2. `output_buffer_length` comes after it and limits the reply, so it
// must not be taken for the length of the name.
constexpr auto query_directory_request = layout<QueryDirectoryRequest>(
    "QueryDirectoryRequest", le<&QueryDirectoryRequest::structure_size>("structure_size"),
    le<&QueryDirectoryRequest::file_information_class>("file_information_class"),
    le<&QueryDirectoryRequest::flags>("flags"), le<&QueryDirectoryRequest::file_index>("file_index"),
    le<&QueryDirectoryRequest::file_id, &FileId::persistent>("file_id.persistent"),
    le<&QueryDirectoryRequest::file_id, &FileId::volatile_>("file_id.volatile"),
    le<&QueryDirectoryRequest::file_name_offset>("file_name_offset"),
    le<&QueryDirectoryRequest::file_name_length>("file_name_length"),
    le<&QueryDirectoryRequest::output_buffer_length>("output_buffer_length"),
    bytes<&QueryDirectoryRequest::file_name, &QueryDirectoryRequest::file_name_length>("file_name"));

// Fixed size throughout, 32 bytes with nothing variable behind them; `output_buffer_length` speaks
// of the reply to come, not of data in this body.
constexpr auto change_notify_request = layout<ChangeNotifyRequest>(
    "ChangeNotifyRequest", le<&ChangeNotifyRequest::structure_size>("structure_size"),
    le<&ChangeNotifyRequest::flags>("flags"),
    le<&ChangeNotifyRequest::output_buffer_length>("output_buffer_length"),
    le<&ChangeNotifyRequest::file_id, &FileId::persistent>("file_id.persistent"),
    le<&ChangeNotifyRequest::file_id, &FileId::volatile_>("file_id.volatile"),
    le<&ChangeNotifyRequest::completion_filter>("completion_filter"),
    le<&ChangeNotifyRequest::reserved>("reserved"));

// Two lengths appear: `output_buffer_length` bounds the answer and `input_buffer_length` measures
// the trailing bytes. A reserved field lies between the input's offset and its length, and leaving
// it out would shift every later field, the file id included.
constexpr auto query_info_request = layout<QueryInfoRequest>(
    "QueryInfoRequest", le<&QueryInfoRequest::structure_size>("structure_size"),
    le<&QueryInfoRequest::info_type>("info_type"),
    le<&QueryInfoRequest::file_information_class>("file_information_class"),
    le<&QueryInfoRequest::output_buffer_length>("output_buffer_length"),
    le<&QueryInfoRequest::input_buffer_offset>("input_buffer_offset"),
    le<&QueryInfoRequest::reserved>("reserved"),
    le<&QueryInfoRequest::input_buffer_length>("input_buffer_length"),
    le<&QueryInfoRequest::additional_information>("additional_information"),
    le<&QueryInfoRequest::flags>("flags"),
    le<&QueryInfoRequest::file_id, &FileId::persistent>("file_id.persistent"),
    le<&QueryInfoRequest::file_id, &FileId::volatile_>("file_id.volatile"),
    bytes<&QueryInfoRequest::input_buffer, &QueryInfoRequest::input_buffer_length>("input_buffer"));

// The length comes before the offset here, the reverse of most other bodies. Swapping the two
// lines would still compile but would read a wrong length for `buffer`. The data to set follows
// the 32 fixed bytes.
constexpr auto set_info_request = layout<SetInfoRequest>(
    "SetInfoRequest", le<&SetInfoRequest::structure_size>("structure_size"),
    le<&SetInfoRequest::info_type>("info_type"),
    le<&SetInfoRequest::file_information_class>("file_information_class"),
    le<&SetInfoRequest::buffer_length>("buffer_length"), le<&SetInfoRequest::buffer_offset>("buffer_offset"),
    le<&SetInfoRequest::reserved>("reserved"),
    le<&SetInfoRequest::additional_information>("additional_information"),
    le<&SetInfoRequest::file_id, &FileId::persistent>("file_id.persistent"),
    le<&SetInfoRequest::file_id, &FileId::volatile_>("file_id.volatile"),
    bytes<&SetInfoRequest::buffer, &SetInfoRequest::buffer_length>("buffer"));

// ---- responses ----------------------------------------------------------------------------

constexpr auto error_response = layout<ErrorResponse>(
    "ErrorResponse", le<&ErrorResponse::structure_size>("structure_size"),
    le<&ErrorResponse::error_context_count>("error_context_count"), le<&ErrorResponse::reserved>("reserved"),
    le<&ErrorResponse::byte_count>("byte_count"),
    bytes<&ErrorResponse::error_data, &ErrorResponse::byte_count>("error_data"));

// A reply with no content beyond its own size: two 2-byte fields, four bytes in all, and no length
// that could disagree with anything.
constexpr auto four_byte_response =
    layout<FourByteResponse>("FourByteResponse", le<&FourByteResponse::structure_size>("structure_size"),
                             le<&FourByteResponse::reserved>("reserved"));

// The shortest body here: the 2-byte structure size is the whole reply, with no reserved field
// after it, which is why it cannot share the four-byte layout above.
constexpr auto set_info_response =
    layout<SetInfoResponse>("SetInfoResponse", le<&SetInfoResponse::structure_size>("structure_size"));

// The security token starts behind 64 fixed bytes, at header offset 128.
// `negotiate_context_offset` points at a list that is not part of this layout: it is encoded by
// `NegotiateContext::encode_list` and belongs after the token, on an 8-byte boundary. A 30-byte
// token ends at 158, so the list would start at 160.
constexpr auto negotiate_response = layout<NegotiateResponse>(
    "NegotiateResponse", le<&NegotiateResponse::structure_size>("structure_size"),
    le<&NegotiateResponse::security_mode>("security_mode"),
    le<&NegotiateResponse::dialect_revision>("dialect_revision"),
    le<&NegotiateResponse::negotiate_context_count>("negotiate_context_count"),
    le<&NegotiateResponse::server_guid>("server_guid"), le<&NegotiateResponse::capabilities>("capabilities"),
    le<&NegotiateResponse::max_transact_size>("max_transact_size"),
    le<&NegotiateResponse::max_read_size>("max_read_size"),
    le<&NegotiateResponse::max_write_size>("max_write_size"), le<&NegotiateResponse::system_time>("system_time"),
    le<&NegotiateResponse::server_start_time>("server_start_time"),
    le<&NegotiateResponse::security_buffer_offset>("security_buffer_offset"),
    le<&NegotiateResponse::security_buffer_length>("security_buffer_length"),
    le<&NegotiateResponse::negotiate_context_offset>("negotiate_context_offset"),
    bytes<&NegotiateResponse::buffer, &NegotiateResponse::security_buffer_length>("buffer"));

// An 8-byte head and then the data. `data_length` covers the data alone, neither the head nor the
// padding that separates one context from the next.
constexpr auto negotiate_context = layout<NegotiateContext>(
    "NegotiateContext", le<&NegotiateContext::context_type>("context_type"),
    le<&NegotiateContext::data_length>("data_length"), le<&NegotiateContext::reserved>("reserved"),
    bytes<&NegotiateContext::data, &NegotiateContext::data_length>("data"));

// Two counts come first and their data after, in the same order. The first counts 2-byte algorithm
// ids and the second counts bytes: one algorithm and a 32-byte salt make 4 + 2 + 32 = 38 bytes.
constexpr auto preauth_integrity_capabilities = layout<PreauthIntegrityCapabilities>(
    "PreauthIntegrityCapabilities",
    le<&PreauthIntegrityCapabilities::hash_algorithm_count>("hash_algorithm_count"),
    le<&PreauthIntegrityCapabilities::salt_length>("salt_length"),
    array<&PreauthIntegrityCapabilities::hash_algorithms, &PreauthIntegrityCapabilities::hash_algorithm_count>(
        "hash_algorithms"),
    bytes<&PreauthIntegrityCapabilities::salt, &PreauthIntegrityCapabilities::salt_length>("salt"));

// A count of ids, not of bytes: two algorithms make 2 + 2 * 2 = 6 bytes in all.
constexpr auto signing_capabilities = layout<SigningCapabilities>(
    "SigningCapabilities", le<&SigningCapabilities::signing_algorithm_count>("signing_algorithm_count"),
    array<&SigningCapabilities::signing_algorithms, &SigningCapabilities::signing_algorithm_count>(
        "signing_algorithms"));

// Eight fixed bytes, so the token lies at header offset 64 + 8 = 72. The same shape carries the
// challenge of the first leg and the final token of the second.
constexpr auto session_setup_response = layout<SessionSetupResponse>(
    "SessionSetupResponse", le<&SessionSetupResponse::structure_size>("structure_size"),
    le<&SessionSetupResponse::session_flags>("session_flags"),
    le<&SessionSetupResponse::security_buffer_offset>("security_buffer_offset"),
    le<&SessionSetupResponse::security_buffer_length>("security_buffer_length"),
    bytes<&SessionSetupResponse::buffer, &SessionSetupResponse::security_buffer_length>("buffer"));

// Sixteen fixed bytes and no variable part. The new tree's id is not among them: it travels in the
// SMB2 header, where the handler puts it.
constexpr auto tree_connect_response = layout<TreeConnectResponse>(
    "TreeConnectResponse", le<&TreeConnectResponse::structure_size>("structure_size"),
    le<&TreeConnectResponse::share_type>("share_type"), le<&TreeConnectResponse::reserved>("reserved"),
    le<&TreeConnectResponse::share_flags>("share_flags"), le<&TreeConnectResponse::capabilities>("capabilities"),
    le<&TreeConnectResponse::maximal_access>("maximal_access"));

// The block of times, sizes and attributes that CREATE and CLOSE replies have in common, 6 * 8 + 4
// = 52 bytes. It is written only nested inside those two and must be defined before them. A change
// here alters both replies.
constexpr auto open_attributes = layout<OpenAttributes>(
    "OpenAttributes", le<&OpenAttributes::creation_time>("creation_time"),
    le<&OpenAttributes::last_access_time>("last_access_time"),
    le<&OpenAttributes::last_write_time>("last_write_time"), le<&OpenAttributes::change_time>("change_time"),
    le<&OpenAttributes::allocation_size>("allocation_size"), le<&OpenAttributes::end_of_file>("end_of_file"),
    le<&OpenAttributes::file_attributes>("file_attributes"));

// The nested attributes end on a 4-byte field, and `reserved2` behind them brings the file id back
// to an 8-byte boundary: 8 + 52 + 4 = 64. The layout stops at the contexts' length, so context
// bytes are not part of what `write_to` produces from it.
constexpr auto create_response = layout<CreateResponse>(
    "CreateResponse", le<&CreateResponse::structure_size>("structure_size"),
    le<&CreateResponse::oplock_level>("oplock_level"), le<&CreateResponse::flags>("flags"),
    le<&CreateResponse::create_action>("create_action"),
    bin::nested<&CreateResponse::attributes>(open_attributes), le<&CreateResponse::reserved2>("reserved2"),
    le<&CreateResponse::file_id, &FileId::persistent>("file_id.persistent"),
    le<&CreateResponse::file_id, &FileId::volatile_>("file_id.volatile"),
    le<&CreateResponse::create_contexts_offset>("create_contexts_offset"),
    le<&CreateResponse::create_contexts_length>("create_contexts_length"));

// Eight bytes and the shared attributes, 60 in all. Unlike CREATE there is no reserved field after
// the attributes, since nothing follows them.
constexpr auto close_response = layout<CloseResponse>(
    "CloseResponse", le<&CloseResponse::structure_size>("structure_size"), le<&CloseResponse::flags>("flags"),
    le<&CloseResponse::reserved>("reserved"), bin::nested<&CloseResponse::attributes>(open_attributes));

// The data follows 16 fixed bytes, which places it at header offset 80. `data_length` measures the
// bytes in this reply; `data_remaining` is a separate field and does not affect how much is
// written.
constexpr auto read_response = layout<ReadResponse>(
    "ReadResponse", le<&ReadResponse::structure_size>("structure_size"),
    le<&ReadResponse::data_offset>("data_offset"), le<&ReadResponse::reserved>("reserved"),
    le<&ReadResponse::data_length>("data_length"), le<&ReadResponse::data_remaining>("data_remaining"),
    le<&ReadResponse::reserved2>("reserved2"), bytes<&ReadResponse::data, &ReadResponse::data_length>("data"));

// Reports how much was written in `count` and carries no data. The channel info is present as an
// offset and a length only, with no bytes behind them.
constexpr auto write_response = layout<WriteResponse>(
    "WriteResponse", le<&WriteResponse::structure_size>("structure_size"), le<&WriteResponse::reserved>("reserved"),
    le<&WriteResponse::count>("count"), le<&WriteResponse::remaining>("remaining"),
    le<&WriteResponse::write_channel_info_offset>("write_channel_info_offset"),
    le<&WriteResponse::write_channel_info_length>("write_channel_info_length"));

// Has offsets and counts for input and output, but output is the only data in the layout. It
// follows the 48 fixed bytes directly, at header offset 112, so an `output_offset` that is to
// match must assume no input bytes in front of it.
constexpr auto ioctl_response = layout<IoctlResponse>(
    "IoctlResponse", le<&IoctlResponse::structure_size>("structure_size"), le<&IoctlResponse::reserved>("reserved"),
    le<&IoctlResponse::ctl_code>("ctl_code"), le<&IoctlResponse::file_id, &FileId::persistent>("file_id.persistent"),
    le<&IoctlResponse::file_id, &FileId::volatile_>("file_id.volatile"),
    le<&IoctlResponse::input_offset>("input_offset"), le<&IoctlResponse::input_count>("input_count"),
    le<&IoctlResponse::output_offset>("output_offset"), le<&IoctlResponse::output_count>("output_count"),
    le<&IoctlResponse::flags>("flags"), le<&IoctlResponse::reserved2>("reserved2"),
    bytes<&IoctlResponse::output, &IoctlResponse::output_count>("output"));

// The level comes right after the size and the file id last, behind two reserved fields of
// different width (1 and 4 bytes) that bring the id to body offset 8.
constexpr auto oplock_break_response = layout<OplockBreakResponse>(
    "OplockBreakResponse", le<&OplockBreakResponse::structure_size>("structure_size"),
    le<&OplockBreakResponse::oplock_level>("oplock_level"), le<&OplockBreakResponse::reserved>("reserved"),
    le<&OplockBreakResponse::reserved2>("reserved2"),
    le<&OplockBreakResponse::file_id, &FileId::persistent>("file_id.persistent"),
    le<&OplockBreakResponse::file_id, &FileId::volatile_>("file_id.volatile"));

// A general shape for replies that are just one block of bytes: offset, length, data. Eight fixed
// bytes put the block at header offset 72. What the bytes mean depends on the request being
// answered, and nothing in the reply says it.
constexpr auto output_buffer_response = layout<OutputBufferResponse>(
    "OutputBufferResponse", le<&OutputBufferResponse::structure_size>("structure_size"),
    le<&OutputBufferResponse::output_buffer_offset>("output_buffer_offset"),
    le<&OutputBufferResponse::output_buffer_length>("output_buffer_length"),
    bytes<&OutputBufferResponse::output, &OutputBufferResponse::output_buffer_length>("output"));

// A request's reader: its fields, or the name of the first one the body cannot hold.
template <class T, class... Fs>
ProtoResult<T> parse_request(ByteView body, const bin::Layout<T, Fs...>& fields, T value = {}) {
  // Fills `value` in place, field by field in layout order. When a field does not fit, the partly
  // filled value is dropped and the caller sees the error alone.
  if (auto read = bin::read_into(value, body, fields); !read) {
    // The error carries the names given in the layout. A TREE_CONNECT body with `path_length` 20
    // but 12 bytes left reports "TreeConnectRequest" and "path".
    return std::unexpected(ProtoError{ProtoError::Codec{CodecError{read.error().record, read.error().field}}});
  }
  return value;
}

}  // namespace

// The parsers differ only in the layout they pass on. The body starts behind the SMB2 header, and
// success means that the fields fit, not that their values make sense: flags, levels and ids are
// left for the handler to judge.
ProtoResult<NegotiateRequest> NegotiateRequest::parse(ByteView body) { return parse_request(body, negotiate_request); }
ProtoResult<SessionSetupRequest> SessionSetupRequest::parse(ByteView body) {
  return parse_request(body, session_setup_request);
}
ProtoResult<TreeConnectRequest> TreeConnectRequest::parse(ByteView body) {
  return parse_request(body, tree_connect_request);
}
ProtoResult<CreateRequest> CreateRequest::parse(ByteView body) { return parse_request(body, create_request); }
ProtoResult<CloseRequest> CloseRequest::parse(ByteView body) { return parse_request(body, close_request); }
ProtoResult<FlushRequest> FlushRequest::parse(ByteView body) { return parse_request(body, flush_request); }
ProtoResult<ReadRequest> ReadRequest::parse(ByteView body) { return parse_request(body, read_request); }
ProtoResult<WriteRequest> WriteRequest::parse(ByteView body) { return parse_request(body, write_request); }
ProtoResult<IoctlRequest> IoctlRequest::parse(ByteView body) { return parse_request(body, ioctl_request); }
ProtoResult<QueryDirectoryRequest> QueryDirectoryRequest::parse(ByteView body) {
  return parse_request(body, query_directory_request);
}
ProtoResult<ChangeNotifyRequest> ChangeNotifyRequest::parse(ByteView body) {
  return parse_request(body, change_notify_request);
}
ProtoResult<QueryInfoRequest> QueryInfoRequest::parse(ByteView body) {
  return parse_request(body, query_info_request);
}
ProtoResult<SetInfoRequest> SetInfoRequest::parse(ByteView body) { return parse_request(body, set_info_request); }

// UTF-16LE uses two bytes per unit, so an odd length such as 5 cannot be text and gives none. An
// empty path passes this test. `handle_tree_connect` treats none like an empty path and answers
// that no such share exists.
std::optional<std::string> TreeConnectRequest::path_str() const {
  if (path.size() % 2 != 0) return std::nullopt;
  return utf16le_to_string(path);
}

// The writers mirror the parsers: each pairs its struct with the layout of the same body, so a
// field added to a struct reaches the wire only when its layout lists it too.
void ErrorResponse::write_to(Bytes& out) const { bin::write(*this, out, error_response); }
void FourByteResponse::write_to(Bytes& out) const { bin::write(*this, out, four_byte_response); }
void SetInfoResponse::write_to(Bytes& out) const { bin::write(*this, out, set_info_response); }
void NegotiateResponse::write_to(Bytes& out) const { bin::write(*this, out, negotiate_response); }
void NegotiateContext::encode_list(const std::vector<NegotiateContext>& contexts, Bytes& out) {
  // Contexts must start 8-aligned within the list. One with 38 data bytes takes 8 + 38 = 46, so
  // two bytes of padding follow and the next starts at 48; `data_length` still says 38.
  bin::write_aligned_list(std::span<const NegotiateContext>(contexts), 8, out, negotiate_context);
}
// Produces the data of a context, not a whole context: the type and length head comes from the
// `NegotiateContext` that wraps these bytes.
void PreauthIntegrityCapabilities::write_to(Bytes& out) const {
  bin::write(*this, out, preauth_integrity_capabilities);
}
void SigningCapabilities::write_to(Bytes& out) const { bin::write(*this, out, signing_capabilities); }
void SessionSetupResponse::write_to(Bytes& out) const { bin::write(*this, out, session_setup_response); }
// The connect handler sets the share type and the maximal access before calling this; the other
// fields go out with the values the struct starts with.
void TreeConnectResponse::write_to(Bytes& out) const { bin::write(*this, out, tree_connect_response); }
void CreateResponse::write_to(Bytes& out) const { bin::write(*this, out, create_response); }
void CloseResponse::write_to(Bytes& out) const { bin::write(*this, out, close_response); }
void ReadResponse::write_to(Bytes& out) const { bin::write(*this, out, read_response); }
void WriteResponse::write_to(Bytes& out) const { bin::write(*this, out, write_response); }
void IoctlResponse::write_to(Bytes& out) const { bin::write(*this, out, ioctl_response); }
void OplockBreakResponse::write_to(Bytes& out) const { bin::write(*this, out, oplock_break_response); }
void OutputBufferResponse::write_to(Bytes& out) const { bin::write(*this, out, output_buffer_response); }

}  // namespace vorn::smb_server
