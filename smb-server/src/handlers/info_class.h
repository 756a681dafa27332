// The byte layouts of the information classes the server answers: directory entries for
// QUERY_DIRECTORY, file and file-system classes for QUERY_INFO, and the one security descriptor
// it ever shows. Every encoder is a pure function of its arguments; all integers little-endian,
// names UTF-16LE without a terminator.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/wire.h"
#include "vorn/smb_server/backend.h"

namespace vorn::smb_server::info_class {

inline constexpr std::uint32_t attribute_directory = 0x10;
inline constexpr std::uint32_t attribute_normal = 0x80;
inline constexpr std::uint32_t access_flags_all = 0x001F01FF;
inline constexpr std::uint32_t volume_serial_number = 0xCAFEBABE;
inline constexpr std::string_view volume_label = "smb-server";
inline constexpr std::uint32_t fs_attributes = 0x0080001F;
inline constexpr std::uint32_t fs_named_streams = 0x00040000;
inline constexpr std::uint32_t fs_max_component_bytes = 255;
inline constexpr std::string_view fs_name = "NTFS";
inline constexpr std::uint32_t device_type_disk = 7;
inline constexpr std::uint32_t device_remote = 0x10;
inline constexpr std::uint64_t allocation_unit_bytes = 4096;

// 0x10 for a folder, 0x80 for anything else: no other attribute is ever reported.
inline std::uint32_t attributes_of(bool is_directory) {
  return is_directory ? attribute_directory : attribute_normal;
}

// Directory classes: 1, 2, 3, 12, 37, 38.
bool is_dir_class(std::uint8_t info_class);
// One entry in the class's layout, not padded; NextEntryOffset 0. FileIndex takes the low 32 bits
// of `file_index` and FileId (classes 37, 38) the whole. No bytes for a class outside the six.
Bytes encode_dir_entry(std::uint8_t info_class, const DirEntry& entry, std::uint64_t file_index);

Bytes encode_file_basic_information(const FileInfo& info);             // 40 bytes
Bytes encode_file_standard_information(const FileInfo& info);          // 24
Bytes encode_file_internal_information(std::uint64_t index_number);    // 8
Bytes encode_file_ea_information();                                    // 4 zero bytes
Bytes encode_file_access_information(std::uint32_t access_flags);      // 4
Bytes encode_file_name_information(std::string_view name);             // 4 + name
Bytes encode_file_position_information();                              // 8 zero bytes
Bytes encode_file_mode_information(std::uint32_t mode);                // 4
Bytes encode_file_alignment_information();                             // 4 zero bytes
// The eight fixed parts, then the name part; never shorter than 101 bytes (an empty name is
// followed by one zero byte).
Bytes encode_file_all_information(const FileInfo& info, std::uint64_t index_number,
                                  std::uint32_t access_flags);
Bytes encode_file_network_open_information(const FileInfo& info);      // 56
// "::$DATA" first for a non-folder, then ":<name>:$DATA" per named stream; every entry but the
// last padded to 8 from the buffer's start. Empty for a folder without named streams.
Bytes encode_file_stream_information(
    const FileInfo& info, const std::vector<std::pair<std::string, std::uint64_t>>& streams);
// Self-relative, 60 bytes: owner Everyone, a DACL granting Everyone everything.
Bytes encode_minimal_security_descriptor();

Bytes encode_fs_volume_information(std::uint64_t creation_time, std::uint32_t serial,
                                   std::string_view label);
Bytes encode_fs_attribute_information(std::uint32_t attributes, std::uint32_t max_component,
                                      std::string_view name);
Bytes encode_fs_device_information(std::uint32_t device_type, std::uint32_t characteristics);
Bytes encode_fs_size_information(std::uint64_t total_bytes, std::uint64_t free_bytes);
Bytes encode_fs_full_size_information(std::uint64_t total_bytes, std::uint64_t free_bytes);

}  // namespace vorn::smb_server::info_class
