// The request bodies the server reads and the response bodies it writes, field by field in the
// order of the SMB2 layouts. Each record's wire layout is described once (messages.cpp), and its
// reader and writer both follow that description. Readers check only that the body is long
// enough and read every variable part directly after its fixed part (the offset fields are kept,
// never followed, but for the padding before CREATE's contexts); writers compute nothing and add
// no padding: the handler fills every field. Writers cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/wire.h"

namespace vorn::smb_server {

struct FileId {
  std::uint64_t persistent = 0;
  std::uint64_t volatile_ = 0;  // the standard's Volatile
  bool operator==(const FileId&) const = default;
  auto operator<=>(const FileId&) const = default;
};

struct NegotiateRequest {
  std::uint16_t structure_size = 0;
  std::uint16_t dialect_count = 0;
  std::uint16_t security_mode = 0;
  std::uint16_t reserved = 0;
  std::uint32_t capabilities = 0;
  std::array<std::uint8_t, 16> client_guid{};
  // NegotiateContextOffset, Count and Reserved2 for 3.1.1, ClientStartTime otherwise.
  std::uint64_t negotiate_context_offset_or_client_start_time = 0;
  std::vector<std::uint16_t> dialects;
  [[nodiscard]] static ProtoResult<NegotiateRequest> parse(ByteView body);
};

struct SessionSetupRequest {
  std::uint16_t structure_size = 0;
  std::uint8_t flags = 0;
  std::uint8_t security_mode = 0;
  std::uint32_t capabilities = 0;
  std::uint32_t channel = 0;
  std::uint16_t security_buffer_offset = 0;
  std::uint16_t security_buffer_length = 0;
  std::uint64_t previous_session_id = 0;
  Bytes security_buffer;
  [[nodiscard]] static ProtoResult<SessionSetupRequest> parse(ByteView body);
};

struct TreeConnectRequest {
  std::uint16_t structure_size = 0;
  std::uint16_t flags = 0;
  std::uint16_t path_offset = 0;
  std::uint16_t path_length = 0;
  Bytes path;  // UTF-16LE
  [[nodiscard]] static ProtoResult<TreeConnectRequest> parse(ByteView body);
  // None for an odd byte count; otherwise the text, unpaired surrogates as U+FFFD.
  std::optional<std::string> path_str() const;
};

struct CreateRequest {
  std::uint16_t structure_size = 0;
  std::uint8_t security_flags = 0;
  std::uint8_t requested_oplock_level = 0;
  std::uint32_t impersonation_level = 0;
  std::uint64_t smb_create_flags = 0;
  std::uint64_t reserved = 0;
  std::uint32_t desired_access = 0;
  std::uint32_t file_attributes = 0;
  std::uint32_t share_access = 0;
  std::uint32_t create_disposition = 0;
  std::uint32_t create_options = 0;
  std::uint16_t name_offset = 0;
  std::uint16_t name_length = 0;
  std::uint32_t create_contexts_offset = 0;
  std::uint32_t create_contexts_length = 0;
  Bytes name;             // UTF-16LE, not converted here
  Bytes create_contexts;  // opaque: never walked
  [[nodiscard]] static ProtoResult<CreateRequest> parse(ByteView body);
};

struct CloseRequest {
  std::uint16_t structure_size = 0;
  std::uint16_t flags = 0;  // 0x0001 POSTQUERY_ATTRIB
  std::uint32_t reserved = 0;
  FileId file_id;
  [[nodiscard]] static ProtoResult<CloseRequest> parse(ByteView body);
};

struct FlushRequest {
  std::uint16_t structure_size = 0;
  std::uint16_t reserved1 = 0;
  std::uint32_t reserved2 = 0;
  std::uint64_t file_id_persistent = 0;
  std::uint64_t file_id_volatile = 0;
  [[nodiscard]] static ProtoResult<FlushRequest> parse(ByteView body);
};

struct ReadRequest {
  std::uint16_t structure_size = 0;
  std::uint8_t padding = 0;
  std::uint8_t flags = 0;
  std::uint32_t length = 0;
  std::uint64_t offset = 0;
  FileId file_id;
  std::uint32_t minimum_count = 0;
  std::uint32_t channel = 0;
  std::uint32_t remaining_bytes = 0;
  std::uint16_t read_channel_info_offset = 0;
  std::uint16_t read_channel_info_length = 0;
  Bytes buffer;  // max(read_channel_info_length, 1) bytes
  [[nodiscard]] static ProtoResult<ReadRequest> parse(ByteView body);
};

struct WriteRequest {
  std::uint16_t structure_size = 0;
  std::uint16_t data_offset = 0;
  std::uint32_t length = 0;
  std::uint64_t offset = 0;
  FileId file_id;
  std::uint32_t channel = 0;
  std::uint32_t remaining_bytes = 0;
  std::uint16_t write_channel_info_offset = 0;
  std::uint16_t write_channel_info_length = 0;
  std::uint32_t flags = 0;
  // The data where it sits in `body`, which must outlive the request: a WRITE's megabyte is
  // handed to the backend from the frame it came in, never copied out of it first.
  ByteView data;
  [[nodiscard]] static ProtoResult<WriteRequest> parse(ByteView body);
};

struct IoctlRequest {
  std::uint16_t structure_size = 0;
  std::uint16_t reserved = 0;
  std::uint32_t ctl_code = 0;
  FileId file_id;
  std::uint32_t input_offset = 0;
  std::uint32_t input_count = 0;
  std::uint32_t max_input_response = 0;
  std::uint32_t output_offset = 0;
  std::uint32_t output_count = 0;
  std::uint32_t max_output_response = 0;
  std::uint32_t flags = 0;
  std::uint32_t reserved2 = 0;
  Bytes input;
  [[nodiscard]] static ProtoResult<IoctlRequest> parse(ByteView body);
};

struct QueryDirectoryRequest {
  std::uint16_t structure_size = 0;
  std::uint8_t file_information_class = 0;
  std::uint8_t flags = 0;
  std::uint32_t file_index = 0;
  FileId file_id;
  std::uint16_t file_name_offset = 0;
  std::uint16_t file_name_length = 0;
  std::uint32_t output_buffer_length = 0;
  Bytes file_name;  // UTF-16LE search pattern
  [[nodiscard]] static ProtoResult<QueryDirectoryRequest> parse(ByteView body);
};

struct ChangeNotifyRequest {
  std::uint16_t structure_size = 0;
  std::uint16_t flags = 0;  // 0x0001 WATCH_TREE
  std::uint32_t output_buffer_length = 0;
  FileId file_id;
  std::uint32_t completion_filter = 0;
  std::uint32_t reserved = 0;
  [[nodiscard]] static ProtoResult<ChangeNotifyRequest> parse(ByteView body);
};

struct QueryInfoRequest {
  std::uint16_t structure_size = 0;
  std::uint8_t info_type = 0;
  std::uint8_t file_information_class = 0;
  std::uint32_t output_buffer_length = 0;
  std::uint16_t input_buffer_offset = 0;
  std::uint16_t reserved = 0;
  std::uint32_t input_buffer_length = 0;
  std::uint32_t additional_information = 0;
  std::uint32_t flags = 0;
  FileId file_id;
  Bytes input_buffer;
  [[nodiscard]] static ProtoResult<QueryInfoRequest> parse(ByteView body);
};

struct SetInfoRequest {
  std::uint16_t structure_size = 0;
  std::uint8_t info_type = 0;
  std::uint8_t file_information_class = 0;
  std::uint32_t buffer_length = 0;
  std::uint16_t buffer_offset = 0;
  std::uint16_t reserved = 0;
  std::uint32_t additional_information = 0;
  FileId file_id;
  Bytes buffer;
  [[nodiscard]] static ProtoResult<SetInfoRequest> parse(ByteView body);
};

// ---- responses ----------------------------------------------------------------------------

// The body of every error reply, the interim STATUS_PENDING reply and a cancelled notify:
// 09 00 00 00 00 00 00 00 00 (the one byte of error data goes out with ByteCount 0).
struct ErrorResponse {
  std::uint16_t structure_size = 9;
  std::uint8_t error_context_count = 0;
  std::uint8_t reserved = 0;
  std::uint32_t byte_count = 0;
  Bytes error_data = Bytes(1, 0);
  void write_to(Bytes& out) const;
};

// StructureSize 4 and Reserved 0: LOGOFF, TREE_DISCONNECT, FLUSH, LOCK and ECHO.
struct FourByteResponse {
  std::uint16_t structure_size = 4;
  std::uint16_t reserved = 0;
  void write_to(Bytes& out) const;
};
using LogoffResponse = FourByteResponse;
using TreeDisconnectResponse = FourByteResponse;
using FlushResponse = FourByteResponse;
using LockResponse = FourByteResponse;
using EchoResponse = FourByteResponse;

struct SetInfoResponse {
  std::uint16_t structure_size = 2;
  void write_to(Bytes& out) const;
};

struct NegotiateResponse {
  std::uint16_t structure_size = 65;
  std::uint16_t security_mode = 0x0001;
  std::uint16_t dialect_revision = 0;
  std::uint16_t negotiate_context_count = 0;
  std::array<std::uint8_t, 16> server_guid{};
  std::uint32_t capabilities = 0;
  std::uint32_t max_transact_size = 0;
  std::uint32_t max_read_size = 0;
  std::uint32_t max_write_size = 0;
  std::uint64_t system_time = 0;
  std::uint64_t server_start_time = 0;
  std::uint16_t security_buffer_offset = 128;
  std::uint16_t security_buffer_length = 0;
  std::uint32_t negotiate_context_offset = 0;
  Bytes buffer;  // the security blob
  void write_to(Bytes& out) const;
};

struct NegotiateContext {
  std::uint16_t context_type = 0;
  std::uint16_t data_length = 0;
  std::uint32_t reserved = 0;
  Bytes data;
  // Each context but the first starts 8-aligned from where the list starts in `out`; nothing
  // after the last. An empty list writes nothing.
  static void encode_list(const std::vector<NegotiateContext>& contexts, Bytes& out);
};
inline constexpr std::uint16_t context_preauth_integrity = 0x0001;
inline constexpr std::uint16_t context_signing = 0x0008;

struct PreauthIntegrityCapabilities {
  std::uint16_t hash_algorithm_count = 1;
  std::uint16_t salt_length = 32;
  std::vector<std::uint16_t> hash_algorithms{0x0001};  // SHA-512
  Bytes salt;
  void write_to(Bytes& out) const;
};

struct SigningCapabilities {
  std::uint16_t signing_algorithm_count = 1;
  std::vector<std::uint16_t> signing_algorithms{0x0001};  // AES-CMAC
  void write_to(Bytes& out) const;
};

struct SessionSetupResponse {
  std::uint16_t structure_size = 9;
  std::uint16_t session_flags = 0;
  std::uint16_t security_buffer_offset = 72;
  std::uint16_t security_buffer_length = 0;
  Bytes buffer;
  void write_to(Bytes& out) const;
};

struct TreeConnectResponse {
  std::uint16_t structure_size = 16;
  std::uint8_t share_type = 0x01;
  std::uint8_t reserved = 0;
  std::uint32_t share_flags = 0;
  std::uint32_t capabilities = 0;
  std::uint32_t maximal_access = 0;
  void write_to(Bytes& out) const;
};

// The times, sizes and attributes of an open item, as CREATE and CLOSE replies carry them.
struct OpenAttributes {
  std::uint64_t creation_time = 0;  // FILETIME
  std::uint64_t last_access_time = 0;
  std::uint64_t last_write_time = 0;
  std::uint64_t change_time = 0;
  std::uint64_t allocation_size = 0;
  std::uint64_t end_of_file = 0;
  std::uint32_t file_attributes = 0;
};

// 88 bytes: StructureSize says 89, but no create contexts are ever returned.
struct CreateResponse {
  std::uint16_t structure_size = 89;
  std::uint8_t oplock_level = 0;
  std::uint8_t flags = 0;
  std::uint32_t create_action = 0;
  OpenAttributes attributes;
  std::uint32_t reserved2 = 0;
  FileId file_id;
  std::uint32_t create_contexts_offset = 0;
  std::uint32_t create_contexts_length = 0;
  void write_to(Bytes& out) const;
};

struct CloseResponse {
  std::uint16_t structure_size = 60;
  std::uint16_t flags = 0;
  std::uint32_t reserved = 0;
  OpenAttributes attributes;  // with POSTQUERY_ATTRIB; zero otherwise
  void write_to(Bytes& out) const;
};

struct ReadResponse {
  std::uint16_t structure_size = 17;
  std::uint8_t data_offset = 80;
  std::uint8_t reserved = 0;
  std::uint32_t data_length = 0;
  std::uint32_t data_remaining = 0;
  std::uint32_t reserved2 = 0;
  Bytes data;
  void write_to(Bytes& out) const;
};

struct WriteResponse {
  std::uint16_t structure_size = 17;
  std::uint16_t reserved = 0;
  std::uint32_t count = 0;
  std::uint32_t remaining = 0;
  std::uint16_t write_channel_info_offset = 0;
  std::uint16_t write_channel_info_length = 0;
  void write_to(Bytes& out) const;
};

struct IoctlResponse {
  std::uint16_t structure_size = 49;
  std::uint16_t reserved = 0;
  std::uint32_t ctl_code = 0;
  FileId file_id;
  std::uint32_t input_offset = 0;
  std::uint32_t input_count = 0;
  std::uint32_t output_offset = 112;
  std::uint32_t output_count = 0;
  std::uint32_t flags = 0;
  std::uint32_t reserved2 = 0;
  Bytes output;
  void write_to(Bytes& out) const;
};

// The acknowledgement of an oplock break: no oplock is ever granted, so it names level 0 and a
// FileId of all ones.
struct OplockBreakResponse {
  std::uint16_t structure_size = 24;
  std::uint8_t oplock_level = 0;
  std::uint8_t reserved = 0;
  std::uint32_t reserved2 = 0;
  FileId file_id{~std::uint64_t{0}, ~std::uint64_t{0}};
  void write_to(Bytes& out) const;
};

// One layout for QUERY_DIRECTORY, QUERY_INFO and CHANGE_NOTIFY replies.
struct OutputBufferResponse {
  std::uint16_t structure_size = 9;
  std::uint16_t output_buffer_offset = 72;
  std::uint32_t output_buffer_length = 0;
  Bytes output;
  void write_to(Bytes& out) const;
};
struct QueryDirectoryResponse : OutputBufferResponse {};
struct QueryInfoResponse : OutputBufferResponse {};
struct ChangeNotifyResponse : OutputBufferResponse {};

}  // namespace vorn::smb_server
