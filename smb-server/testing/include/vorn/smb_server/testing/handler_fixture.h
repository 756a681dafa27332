// A connection with one session (id 1) and one tree (id 1) on a share served by `FolderBackend`
// over a fresh temporary folder, and the request bodies of the file commands, for the handler
// tests. Requests go through the dispatcher's command arms.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "dispatch.h"
#include "vorn/smb_server/testing/folder_backend.h"

namespace vorn::smb_server::testing {

// A folder under the system's temporary folder, removed with everything in it.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline constexpr std::uint32_t generic_read = 0x80000000;
inline constexpr std::uint32_t generic_write = 0x40000000;
inline constexpr std::uint32_t file_read_data = 0x00000001;
inline constexpr std::uint32_t file_write_data = 0x00000002;
inline constexpr std::uint32_t file_read_attributes = 0x00000080;
inline constexpr std::uint32_t delete_access = 0x00010000;

struct CreateArgs {
  std::string name;
  std::uint32_t access = generic_read;
  std::uint32_t disposition = 1;  // FILE_OPEN
  std::uint32_t options = 0;
};

Bytes create_body(const CreateArgs& a);
// Name bytes as given (odd counts included).
Bytes create_body_raw(ByteView name, std::uint32_t access, std::uint32_t disposition,
                      std::uint32_t options);
Bytes close_body(FileId id, std::uint16_t flags = 0);
Bytes read_body(FileId id, std::uint64_t offset, std::uint32_t length);
Bytes write_body(FileId id, std::uint64_t offset, ByteView data);
Bytes flush_body(FileId id);
Bytes ioctl_body(FileId id, std::uint32_t ctl_code);
Bytes query_directory_body(FileId id, std::uint8_t info_class, std::uint8_t flags,
                           std::string_view pattern, std::uint32_t output_length);
Bytes change_notify_body(FileId id, std::uint16_t flags);
Bytes query_info_body(FileId id, std::uint8_t info_type, std::uint8_t info_class,
                      std::uint32_t output_length);
Bytes set_info_body(FileId id, std::uint8_t info_type, std::uint8_t info_class, ByteView buffer);

class HandlerFixture {
 public:
  // `writable`: the tree's granted access is ReadWrite (else Read).
  explicit HandlerFixture(bool writable = true, std::uint32_t capabilities = CAP_NAMED_STREAMS);

  TempDir dir;
  std::shared_ptr<FolderBackend> backend;
  ServerState state;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Session> session;
  std::shared_ptr<TreeConnect> tree;

  Smb2Header header(Command command, std::uint64_t message_id = 5) const;
  // One request through the command arm, run to completion on a fresh io_context.
  HandlerResponse run(Command command, ByteView body);
  HandlerResponse run(const Smb2Header& header, ByteView body);
  // CREATE: the FileId of a success, else the status.
  StatusOr<FileId> create(const CreateArgs& a);
  std::uint32_t close(FileId id);
  // Writes `text` into a new file at `rel` below the share's folder.
  void put_file(const std::filesystem::path& rel, std::string_view text) const;
};

}  // namespace vorn::smb_server::testing
