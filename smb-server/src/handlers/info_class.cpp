#include "handlers/info_class.h"

namespace vorn::smb_server::info_class {

namespace {

void put_times(Bytes& out, const FileInfo& e) {
  put_u64(out, e.creation_time);
  put_u64(out, e.last_access_time);
  put_u64(out, e.last_write_time);
  put_u64(out, e.change_time);
}

void put_zeros(Bytes& out, std::size_t n) { out.insert(out.end(), n, 0); }

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

bool is_dir_class(std::uint8_t c) {
  return c == 1 || c == 2 || c == 3 || c == 12 || c == 37 || c == 38;
}

Bytes encode_dir_entry(std::uint8_t info_class, const DirEntry& entry, std::uint64_t file_index) {
  Bytes out;
  if (!is_dir_class(info_class)) return out;
  const Bytes name = utf16le(entry.name);
  const auto name_bytes = static_cast<std::uint32_t>(name.size());
  put_u32(out, 0);
  put_u32(out, static_cast<std::uint32_t>(file_index));
  if (info_class == 12) {
    put_u32(out, name_bytes);
  } else {
    put_times(out, entry);
    put_u64(out, entry.end_of_file);
    put_u64(out, entry.allocation_size);
    put_u32(out, attributes_of(entry.is_directory));
    put_u32(out, name_bytes);
    if (info_class != 1) put_u32(out, 0);  // EaSize
    if (info_class == 3 || info_class == 37) put_zeros(out, 26);  // short name parts
    if (info_class == 37) put_u16(out, 0);
    if (info_class == 38) put_u32(out, 0);
    if (info_class == 37 || info_class == 38) put_u64(out, file_index);
  }
  append(out, name);
  return out;
}

Bytes encode_file_basic_information(const FileInfo& info) {
  Bytes out;
  put_times(out, info);
  put_u32(out, attributes_of(info.is_directory));
  put_u32(out, 0);
  return out;
}

Bytes encode_file_standard_information(const FileInfo& info) {
  Bytes out;
  put_u64(out, info.allocation_size);
  put_u64(out, info.end_of_file);
  put_u32(out, 1);  // NumberOfLinks
  out.push_back(0);  // DeletePending
  out.push_back(info.is_directory ? 1 : 0);
  put_u16(out, 0);
  return out;
}

Bytes encode_file_internal_information(std::uint64_t index_number) {
  Bytes out;
  put_u64(out, index_number);
  return out;
}

Bytes encode_file_ea_information() { return Bytes(4, 0); }

Bytes encode_file_access_information(std::uint32_t access_flags) {
  Bytes out;
  put_u32(out, access_flags);
  return out;
}

Bytes encode_file_name_information(std::string_view name) {
  const Bytes units = utf16le(name);
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(units.size()));
  append(out, units);
  return out;
}

Bytes encode_file_position_information() { return Bytes(8, 0); }

Bytes encode_file_mode_information(std::uint32_t mode) {
  Bytes out;
  put_u32(out, mode);
  return out;
}

Bytes encode_file_alignment_information() { return Bytes(4, 0); }

Bytes encode_file_all_information(const FileInfo& info, std::uint64_t index_number,
                                  std::uint32_t access_flags) {
  Bytes out;
  append(out, encode_file_basic_information(info));
  append(out, encode_file_standard_information(info));
  append(out, encode_file_internal_information(index_number));
  append(out, encode_file_ea_information());
  append(out, encode_file_access_information(access_flags));
  append(out, encode_file_position_information());
  append(out, encode_file_mode_information(0));
  append(out, encode_file_alignment_information());
  append(out, encode_file_name_information(info.name));
  if (info.name.empty()) out.push_back(0);
  return out;
}

Bytes encode_file_network_open_information(const FileInfo& info) {
  Bytes out;
  put_times(out, info);
  put_u64(out, info.allocation_size);
  put_u64(out, info.end_of_file);
  put_u32(out, attributes_of(info.is_directory));
  put_u32(out, 0);
  return out;
}

Bytes encode_file_stream_information(
    const FileInfo& info, const std::vector<std::pair<std::string, std::uint64_t>>& streams) {
  struct Stream {
    std::string name;
    std::uint64_t size;
    std::uint64_t allocation;
  };
  std::vector<Stream> list;
  if (!info.is_directory) list.push_back({"::$DATA", info.end_of_file, info.allocation_size});
  for (const auto& [name, size] : streams) list.push_back({":" + name + ":$DATA", size, size});
  Bytes out;
  std::size_t previous = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) {
      while (out.size() % 8 != 0) out.push_back(0);
      store_u32(out, previous, static_cast<std::uint32_t>(out.size() - previous));
    }
    previous = out.size();
    const Bytes name = utf16le(list[i].name);
    put_u32(out, 0);
    put_u32(out, static_cast<std::uint32_t>(name.size()));
    put_u64(out, list[i].size);
    put_u64(out, list[i].allocation);
    append(out, name);
  }
  return out;
}

Bytes encode_minimal_security_descriptor() {
  Bytes out;
  const auto everyone = [](Bytes& b) {
    b.push_back(1);  // revision
    b.push_back(1);  // one sub-authority
    const std::uint8_t authority[6] = {0, 0, 0, 0, 0, 1};
    b.insert(b.end(), std::begin(authority), std::end(authority));
    put_u32(b, 0);
  };
  out.push_back(1);
  out.push_back(0);
  put_u16(out, 0x8004);
  put_u32(out, 20);  // owner
  put_u32(out, 0);   // group
  put_u32(out, 0);   // SACL
  put_u32(out, 32);  // DACL
  everyone(out);
  out.push_back(2);  // AclRevision
  out.push_back(0);
  put_u16(out, 28);  // AclSize
  put_u16(out, 1);   // AceCount
  put_u16(out, 0);
  out.push_back(0);  // ACCESS_ALLOWED
  out.push_back(0);
  put_u16(out, 20);
  put_u32(out, access_flags_all);
  everyone(out);
  return out;
}

Bytes encode_fs_volume_information(std::uint64_t creation_time, std::uint32_t serial,
                                   std::string_view label) {
  const Bytes units = utf16le(label);
  Bytes out;
  put_u64(out, creation_time);
  put_u32(out, serial);
  put_u32(out, static_cast<std::uint32_t>(units.size()));
  out.push_back(0);  // SupportsObjects
  out.push_back(0);
  append(out, units);
  return out;
}

Bytes encode_fs_attribute_information(std::uint32_t attributes, std::uint32_t max_component,
                                      std::string_view name) {
  const Bytes units = utf16le(name);
  Bytes out;
  put_u32(out, attributes);
  put_u32(out, max_component);
  put_u32(out, static_cast<std::uint32_t>(units.size()));
  append(out, units);
  return out;
}

Bytes encode_fs_device_information(std::uint32_t device_type, std::uint32_t characteristics) {
  Bytes out;
  put_u32(out, device_type);
  put_u32(out, characteristics);
  return out;
}

Bytes encode_fs_size_information(std::uint64_t total_bytes, std::uint64_t free_bytes) {
  Bytes out;
  put_u64(out, total_bytes / allocation_unit_bytes);
  put_u64(out, free_bytes / allocation_unit_bytes);
  put_u32(out, 1);
  put_u32(out, static_cast<std::uint32_t>(allocation_unit_bytes));
  return out;
}

Bytes encode_fs_full_size_information(std::uint64_t total_bytes, std::uint64_t free_bytes) {
  Bytes out;
  put_u64(out, total_bytes / allocation_unit_bytes);
  put_u64(out, free_bytes / allocation_unit_bytes);
  put_u64(out, free_bytes / allocation_unit_bytes);
  put_u32(out, 1);
  put_u32(out, static_cast<std::uint32_t>(allocation_unit_bytes));
  return out;
}

}  // namespace vorn::smb_server::info_class
