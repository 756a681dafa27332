// `EngineError`: the one error type of the engine. Every engine operation that can fail returns
// it; the front ends turn it into their own codes (POSIX names, NTSTATUS) and show its text as
// the user-facing message. Errors of the layers below (chunk store, reader, upload, metadata
// store, sync client) are carried whole, so their texts show through unchanged.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <variant>

#include "vorn/sync/error.h"
#include "vorn/meta/ids.h"
#include "vorn/meta/store_error.h"
#include "vorn/meta/tree.h"
#include "vorn/storage/error.h"
#include "vorn/storage/reader.h"
#include "vorn/storage/upload.h"

namespace vorn::engine {

// The reader's and the upload's own errors, carried whole.
using ReadError = storage::ReadError;
using UploadError = storage::UploadError;

struct [[nodiscard]] EngineError {
  // Variants in declaration order; names are shown debug-quoted, node ids as they display.
  struct NotFound {  // "no such node {}"
    meta::NodeId id;
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  struct NoEntry {  // "no entry {name} in {dir}"
    meta::NodeId dir;
    std::string name;
    friend bool operator==(const NoEntry&, const NoEntry&) = default;
  };
  struct NotADirectory {
    meta::NodeId id;
    friend bool operator==(const NotADirectory&, const NotADirectory&) = default;
  };
  struct IsADirectory {
    meta::NodeId id;
    friend bool operator==(const IsADirectory&, const IsADirectory&) = default;
  };
  struct Exists {  // "{name} already exists in {dir}"
    meta::NodeId dir;
    std::string name;
    friend bool operator==(const Exists&, const Exists&) = default;
  };
  struct NotEmpty {
    meta::NodeId id;
    friend bool operator==(const NotEmpty&, const NotEmpty&) = default;
  };
  struct Invalid {
    std::string text;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  struct Permission {
    std::string text;
    friend bool operator==(const Permission&, const Permission&) = default;
  };
  struct NotReadable {
    meta::NodeId id;
    friend bool operator==(const NotReadable&, const NotReadable&) = default;
  };
  struct NoLongerStored {
    meta::NodeId id;
    friend bool operator==(const NoLongerStored&, const NoLongerStored&) = default;
  };
  struct IsASymlink {
    meta::NodeId id;
    friend bool operator==(const IsASymlink&, const IsASymlink&) = default;
  };
  struct Unsupported {
    std::string text;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  // The four below show their text alone.
  struct CrossDevice {
    std::string text;
    friend bool operator==(const CrossDevice&, const CrossDevice&) = default;
  };
  struct ReadOnly {
    std::string text;
    friend bool operator==(const ReadOnly&, const ReadOnly&) = default;
  };
  struct NoSpace {
    std::string text;
    friend bool operator==(const NoSpace&, const NoSpace&) = default;
  };
  struct MetaStalled {
    std::string text;
    friend bool operator==(const MetaStalled&, const MetaStalled&) = default;
  };
  struct KeysPending {
    friend bool operator==(const KeysPending&, const KeysPending&) = default;
  };
  struct NoAttr {
    meta::NodeId id;
    std::string name;
    friend bool operator==(const NoAttr&, const NoAttr&) = default;
  };
  struct AttrExists {
    meta::NodeId id;
    std::string name;
    friend bool operator==(const AttrExists&, const AttrExists&) = default;
  };
  struct Io {  // "this Mac's disk: {}"
    std::error_code error;
    std::string message;  // an I/O failure of another kind (a local database) in its own words
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Storage {
    storage::StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  struct Read {
    ReadError error;
    friend bool operator==(const Read&, const Read&) = default;
  };
  struct Upload {
    UploadError error;
    friend bool operator==(const Upload&, const Upload&) = default;
  };
  struct Meta {
    meta::StoreError error;
    friend bool operator==(const Meta&, const Meta&) = default;
  };
  struct Sync {
    sync::SyncError error;
    friend bool operator==(const Sync&, const Sync&) = default;
  };

  std::variant<NotFound, NoEntry, NotADirectory, IsADirectory, Exists, NotEmpty, Invalid, Permission, NotReadable,
               NoLongerStored, IsASymlink, Unsupported, CrossDevice, ReadOnly, NoSpace, MetaStalled, KeysPending,
               NoAttr, AttrExists, Io, Storage, Read, Upload, Meta, Sync>
      v;

  // A refusal by the tree's rules, mapped onto the engine's own kinds; the kinds without an engine
  // counterpart stay the metadata store's tree refusal, whose text is the tree's own.
  static EngineError from(const meta::TreeError& e);
  // A store error of the tree kind is mapped as `from`; any other stays `Meta` unchanged.
  static EngineError from_store(meta::StoreError e);
  static EngineError not_found(meta::NodeId id) { return {NotFound{id}}; }
  static EngineError permission(std::string text) { return {Permission{std::move(text)}}; }
  static EngineError io(std::error_code e) { return {Io{e, {}}}; }
  static EngineError io_errno(int code) { return {Io{std::error_code(code, std::system_category()), {}}}; }
  static EngineError io_other(std::string message) { return {Io{{}, std::move(message)}}; }

  std::string text() const;
  // The error's source: the I/O error itself, or what the wrapped error's cause says.
  std::optional<std::string> source() const;
  // Whether trying the same write again is pointless (the finalize path parks on this).
  bool is_permanent() const;

  friend bool operator==(const EngineError&, const EngineError&) = default;
};

template <class T>
using EngineResult = std::expected<T, EngineError>;

}  // namespace vorn::engine
