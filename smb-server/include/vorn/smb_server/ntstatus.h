// The NTSTATUS codes this server answers with, by their Windows names: every reply status, the
// mapping of share-backend errors and the handlers' own refusals come from this one list.
#pragma once

#include <cstdint>

namespace vorn::smb_server {

// Success and informational codes.
inline constexpr std::uint32_t STATUS_SUCCESS = 0x00000000;
// The top two bits of a code hold its severity. They are clear here, so a test for errors alone
// takes an unfinished request for a success; compare with this value itself.
inline constexpr std::uint32_t STATUS_PENDING = 0x00000103;
inline constexpr std::uint32_t STATUS_NOTIFY_CLEANUP = 0x0000010B;
// Tells the client that something changed without listing what, so it has to read the directory
// again.
inline constexpr std::uint32_t STATUS_NOTIFY_ENUM_DIR = 0x0000010C;

// Warnings.
inline constexpr std::uint32_t STATUS_NO_MORE_FILES = 0x80000006;

// Errors.
inline constexpr std::uint32_t STATUS_INVALID_INFO_CLASS = 0xC0000003;
// 0xC0000004 >> 30 is 3, an error, while 0x80000006 above gives 2, a warning.
inline constexpr std::uint32_t STATUS_INFO_LENGTH_MISMATCH = 0xC0000004;
inline constexpr std::uint32_t STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr std::uint32_t STATUS_NO_SUCH_FILE = 0xC000000F;
inline constexpr std::uint32_t STATUS_END_OF_FILE = 0xC0000011;
// Has error severity, yet during SESSION_SETUP it means the exchange goes on with another round.
inline constexpr std::uint32_t STATUS_MORE_PROCESSING_REQUIRED = 0xC0000016;
inline constexpr std::uint32_t STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr std::uint32_t STATUS_OBJECT_NAME_INVALID = 0xC0000033;
inline constexpr std::uint32_t STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
// A directory on the way to the name is missing, not the last component itself.
inline constexpr std::uint32_t STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
inline constexpr std::uint32_t STATUS_SHARING_VIOLATION = 0xC0000043;
inline constexpr std::uint32_t STATUS_NO_EAS_ON_FILE = 0xC0000052;
inline constexpr std::uint32_t STATUS_LOGON_FAILURE = 0xC000006D;
inline constexpr std::uint32_t STATUS_DISK_FULL = 0xC000007F;
inline constexpr std::uint32_t STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
inline constexpr std::uint32_t STATUS_DEVICE_DATA_ERROR = 0xC000009C;
inline constexpr std::uint32_t STATUS_MEDIA_WRITE_PROTECTED = 0xC00000A2;
inline constexpr std::uint32_t STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA;
inline constexpr std::uint32_t STATUS_NOT_SUPPORTED = 0xC00000BB;
inline constexpr std::uint32_t STATUS_NETWORK_NAME_DELETED = 0xC00000C9;
// Answers a share name that cannot be found; the code above concerns a tree connection that no
// longer exists.
inline constexpr std::uint32_t STATUS_BAD_NETWORK_NAME = 0xC00000CC;
inline constexpr std::uint32_t STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101;
// Shares its low 16 bits with STATUS_PENDING (0x00000103), so codes must be compared over all 32
// bits.
inline constexpr std::uint32_t STATUS_NOT_A_DIRECTORY = 0xC0000103;
inline constexpr std::uint32_t STATUS_CANCELLED = 0xC0000120;
inline constexpr std::uint32_t STATUS_FILE_CLOSED = 0xC0000128;
inline constexpr std::uint32_t STATUS_FS_DRIVER_REQUIRED = 0xC000019C;
inline constexpr std::uint32_t STATUS_USER_SESSION_DELETED = 0xC0000203;

}  // namespace vorn::smb_server
