// `WalRecord`: one metadata change, as the tree checks and applies it.
//
// Every change of a drive's namespace is one of thirteen kinds, each carrying `at_ms`, the time of
// the change in ms since the Unix epoch. A record is an immutable value that can be copied (the
// manifests inside share their chunk lists, so copies are cheap); the tree borrows a record and
// copies what it keeps. How records are encoded, logged and exchanged lives with the metadata log.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn/base/labels.h"
#include "vorn/meta/ids.h"
#include "vorn/meta/node.h"
#include "vorn/meta/version.h"
#include "vorn/model/token.h"

namespace vorn::meta {

// The thirteen kinds of record, one structure each. They live in their own namespace (and are
// named inside `WalRecord` as well) so that they are complete types, default members included,
// before the variant over them is declared.
namespace records {

struct CreateFolder {
  static constexpr std::string_view label = "create-folder";
  NodeId id;
  NodeId parent;
  std::string name;
  std::uint64_t at_ms = 0;
  friend bool operator==(const CreateFolder&, const CreateFolder&) = default;
};
struct CreateFile {
  static constexpr std::string_view label = "create-file";
  NodeId id;
  NodeId parent;
  std::string name;
  std::uint64_t at_ms = 0;
  friend bool operator==(const CreateFile&, const CreateFile&) = default;
};
// A file made again with given content.
struct Restore {
  static constexpr std::string_view label = "restore";
  NodeId id;
  NodeId parent;
  std::string name;
  FileVersion version;
  model::WriteState state = model::WriteState::RecordDurable;
  std::uint64_t at_ms = 0;
  Xattrs xattrs;
  friend bool operator==(const Restore&, const Restore&) = default;
};
struct CreateSymlink {
  static constexpr std::string_view label = "create-symlink";
  NodeId id;
  NodeId parent;
  std::string name;
  std::string target;
  std::uint64_t at_ms = 0;
  friend bool operator==(const CreateSymlink&, const CreateSymlink&) = default;
};
struct SetContent {
  static constexpr std::string_view label = "set-content";
  NodeId file;
  FileVersion version;
  model::WriteState state = model::WriteState::RecordDurable;
  std::uint64_t at_ms = 0;
  Base base;  // `Unknown` when the record gives none
  friend bool operator==(const SetContent&, const SetContent&) = default;
};
// Kept beside the current content, not made current.
struct Branch {
  static constexpr std::string_view label = "branch";
  NodeId file;
  FileVersion version;
  model::WriteState state = model::WriteState::RecordDurable;
  Base base;
  DeviceId device;
  std::optional<std::string> who;
  std::uint64_t at_ms = 0;
  friend bool operator==(const Branch&, const Branch&) = default;
};
struct DropBranch {
  static constexpr std::string_view label = "drop-branch";
  NodeId file;
  VersionId version;
  std::uint64_t at_ms = 0;
  friend bool operator==(const DropBranch&, const DropBranch&) = default;
};
struct SetContentState {
  static constexpr std::string_view label = "set-content-state";
  NodeId file;
  VersionId version;
  model::WriteState state = model::WriteState::RecordDurable;
  std::uint64_t at_ms = 0;
  friend bool operator==(const SetContentState&, const SetContentState&) = default;
};
struct Rename {
  static constexpr std::string_view label = "rename";
  NodeId id;
  NodeId new_parent;
  std::string new_name;
  std::uint64_t at_ms = 0;
  friend bool operator==(const Rename&, const Rename&) = default;
};
struct Unlink {
  static constexpr std::string_view label = "unlink";
  NodeId id;
  std::uint64_t at_ms = 0;
  friend bool operator==(const Unlink&, const Unlink&) = default;
};
struct SetXattr {
  static constexpr std::string_view label = "set-xattr";
  NodeId id;
  std::string name;
  std::optional<std::vector<std::uint8_t>> value;  // absent: remove the attribute
  std::uint64_t at_ms = 0;
  friend bool operator==(const SetXattr&, const SetXattr&) = default;
};
struct SetTimes {
  static constexpr std::string_view label = "set-times";
  NodeId id;
  std::optional<std::uint64_t> modified_ms;
  std::optional<std::uint64_t> created_ms;
  std::uint64_t at_ms = 0;
  friend bool operator==(const SetTimes&, const SetTimes&) = default;
};
struct SetMode {
  static constexpr std::string_view label = "set-mode";
  NodeId id;
  std::uint32_t mode = 0;
  std::uint64_t at_ms = 0;
  friend bool operator==(const SetMode&, const SetMode&) = default;
};

}  // namespace records

struct WalRecord {
  using CreateFolder = records::CreateFolder;
  using CreateFile = records::CreateFile;
  using Restore = records::Restore;
  using CreateSymlink = records::CreateSymlink;
  using SetContent = records::SetContent;
  using Branch = records::Branch;
  using DropBranch = records::DropBranch;
  using SetContentState = records::SetContentState;
  using Rename = records::Rename;
  using Unlink = records::Unlink;
  using SetXattr = records::SetXattr;
  using SetTimes = records::SetTimes;
  using SetMode = records::SetMode;

  // In declaration order: the index is the kind's number.
  using Op = std::variant<CreateFolder, CreateFile, Restore, CreateSymlink, SetContent, Branch, DropBranch,
                          SetContentState, Rename, Unlink, SetXattr, SetTimes, SetMode>;
  Op v;

  static constexpr std::size_t kind_count = std::variant_size_v<Op>;
  // "create-folder", "create-file", ..., "set-mode", by kind number.
  static constexpr std::array<std::string_view, kind_count> kind_names = base::variant_labels<Op>;

  std::uint64_t at_ms() const {
    return std::visit([](const auto& r) { return r.at_ms; }, v);
  }
  std::size_t kind() const { return v.index(); }
  std::string_view kind_name() const { return base::label_of(v); }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v);
  }

  friend bool operator==(const WalRecord&, const WalRecord&) = default;
};

}  // namespace vorn::meta
