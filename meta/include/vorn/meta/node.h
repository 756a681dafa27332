// Nodes: the entries of a drive's namespace (folders, files, symlinks).
//
// A `Node` carries its identity, its place in the tree (parent and name), its kind with the kind's
// data, its times, its extended attributes, its optional permission bits and, for a file, the
// branches kept beside its current content. Nodes are plain values with no links to other nodes
// beyond the parent's id; the tree owns them and changes them only by applying checked records.
//
// The encoded form is CBOR only, as the elements of a tree snapshot's "nodes" array; reading
// checks the form, not names, limits or the shape of the tree.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn/base/labels.h"
#include "vorn/codec/record.h"
#include "vorn/meta/ids.h"
#include "vorn/meta/version.h"
#include "vorn/model/token.h"

namespace vorn::meta {

// Permission bits a node has while its `mode` is absent.
inline constexpr std::uint32_t default_file_mode = 0644;
inline constexpr std::uint32_t default_folder_mode = 0755;
inline constexpr std::uint32_t default_symlink_mode = 0777;
inline constexpr std::uint32_t default_root_mode = 0777;

// Extended attributes by name, ordered by the names' bytes (unsigned, a prefix before its
// extensions). Lookups take a string_view without building a string.
using Xattrs = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

// A file's current version with how far its write has got.
struct Content {
  FileVersion version;
  model::WriteState state = model::WriteState::RecordDurable;
  friend bool operator==(const Content&, const Content&) = default;
};

struct NodeKind {
  struct Folder {
    static constexpr std::string_view label = "folder";
    friend bool operator==(const Folder&, const Folder&) = default;
  };
  struct File {
    static constexpr std::string_view label = "file";
    std::optional<Content> content;  // absent for a file created empty until its first content
    friend bool operator==(const File&, const File&) = default;
  };
  struct Symlink {
    static constexpr std::string_view label = "symlink";
    std::string target;  // as stored
    friend bool operator==(const Symlink&, const Symlink&) = default;
  };
  std::variant<Folder, File, Symlink> v;

  static NodeKind folder() { return {Folder{}}; }
  static NodeKind file(std::optional<Content> content = std::nullopt) { return {File{std::move(content)}}; }
  static NodeKind symlink(std::string target) { return {Symlink{std::move(target)}}; }

  bool is_folder() const { return std::holds_alternative<Folder>(v); }
  bool is_file() const { return std::holds_alternative<File>(v); }
  bool is_symlink() const { return std::holds_alternative<Symlink>(v); }
  const File* as_file() const { return std::get_if<File>(&v); }
  File* as_file() { return std::get_if<File>(&v); }
  const Symlink* as_symlink() const { return std::get_if<Symlink>(&v); }
  // "folder", "file", "symlink": the tag value of the encoded form.
  std::string_view name() const;

  friend bool operator==(const NodeKind&, const NodeKind&) = default;
};

struct Node {
  NodeId id;
  std::optional<NodeId> parent;  // absent for the root and only for the root
  std::string name;              // empty for the root
  NodeKind kind;
  std::uint64_t created_ms = 0;
  std::uint64_t modified_ms = 0;
  Xattrs xattrs;
  std::optional<std::uint32_t> mode;  // set explicitly; the tree keeps only the low 12 bits
  std::vector<Branch> branches;       // files only, in the order the tree added them

  // Size in bytes: a file's content length (0 without content), a symlink's target in bytes, 0
  // for a folder. Constant time.
  std::uint64_t len() const;
  // The value stored under exactly `name` (case matters), borrowed from the node; none if unset.
  std::optional<std::span<const std::uint8_t>> xattr(std::string_view name) const;
  // The permission bits for when `mode` is absent: 0644 file, 0755 folder, 0777 symlink and root.
  std::uint32_t default_mode() const;
  // `mode` if set, else `default_mode`.
  std::uint32_t effective_mode() const { return mode ? *mode : default_mode(); }
  // The current content of a file, or none (no content, or not a file).
  const Content* content() const;

  friend bool operator==(const Node&, const Node&) = default;
};

}  // namespace vorn::meta

namespace vorn::codec {

// A node's CBOR form: a map of 6 to 9 entries in field order; "parent" always written (null for
// the root), "xattrs", "mode" and "branches" only when there is something to write. Extended
// attribute values are arrays of integers. The reader takes it strictly (tags in front of values
// skipped) and reads the kind leniently, as a record tagged by "kind" inside it.
template <>
struct Codec<meta::Node> {
  static void write(CborWriter& w, const meta::Node& n);
  [[nodiscard]] static Result<meta::Node> read(Val v, Ctx ctx);
};

// The kind map, "kind" first: {"kind":"folder"}, {"kind":"file","content":null|<content>},
// {"kind":"symlink","target":"..."}. Read as a record tagged by "kind" (map or array form).
template <>
struct Codec<meta::NodeKind> {
  static void write(CborWriter& w, const meta::NodeKind& k);
  [[nodiscard]] static Result<meta::NodeKind> read(Val v, Ctx ctx);
};

// {"version": <FileVersion>, "state": <WriteState>}; read leniently (also as [version, state]).
template <>
struct Codec<meta::Content> {
  static void write(CborWriter& w, const meta::Content& c);
  [[nodiscard]] static Result<meta::Content> read(Val v, Ctx ctx);
};

}  // namespace vorn::codec
