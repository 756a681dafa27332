// The error of the typed-table layer: what SQLite or the file system said, and where.
//
// Every failure of `vorn::kv` is one of these; rooms above turn it into their own error at their
// boundary (the metadata store's "database: {}" carries `text()`). Nothing here is fatal: a
// damaged file, a full disk or a lost power supply all come back as an `Error`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::kv {

struct [[nodiscard]] Error {
  // SQLite refused: `code` is its extended result code (SQLITE_BUSY = 5, SQLITE_CORRUPT = 11,
  // SQLITE_NOTADB = 26, SQLITE_IOERR_* = 10 | n << 8 ...), `message` its own text, `during` what
  // this layer was doing ("opening /x/meta.db", "put into wal", "commit").
  struct Sqlite {
    int code = 0;
    std::string message;
    std::string during;
    friend bool operator==(const Sqlite&, const Sqlite&) = default;
  };
  // A file operation outside SQLite failed (moving a database aside, reading its first bytes).
  struct Io {
    std::string op;    // "rename", "open", "read", "remove"
    std::string path;
    std::string message;  // strerror text
    friend bool operator==(const Io&, const Io&) = default;
  };
  // A stored cell does not have the type its table declares (a file edited or damaged by hand).
  struct WrongType {
    std::string table;
    std::string column;  // "key" or "value"
    friend bool operator==(const WrongType&, const WrongType&) = default;
  };
  // A u64 key above 2^63 - 1: SQLite's integer keys are signed, so such a key cannot be stored in
  // order. Refused before anything is written.
  struct KeyOutOfRange {
    std::string table;
    std::uint64_t key = 0;
    friend bool operator==(const KeyOutOfRange&, const KeyOutOfRange&) = default;
  };
  // The integrity check found damage that rebuilding the indexes did not mend; `problems` are
  // SQLite's own lines, at most the first 100.
  struct Damaged {
    std::vector<std::string> problems;
    friend bool operator==(const Damaged&, const Damaged&) = default;
  };
  std::variant<Sqlite, Io, WrongType, KeyOutOfRange, Damaged> v;

  static Error sqlite(int code, std::string message, std::string during) {
    return {Sqlite{code, std::move(message), std::move(during)}};
  }
  // `err` is the errno; the message is its strerror text.
  static Error io(std::string op, const std::filesystem::path& path, int err);
  static Error wrong_type(std::string table, std::string column) {
    return {WrongType{std::move(table), std::move(column)}};
  }
  static Error key_out_of_range(std::string table, std::uint64_t key) { return {KeyOutOfRange{std::move(table), key}}; }
  static Error damaged(std::vector<std::string> problems) { return {Damaged{std::move(problems)}}; }

  // One line, e.g. "commit: disk I/O error (code 778)", "rename /x/meta.db: No such file or
  // directory", "table wal: stored value has the wrong type", "table wal: key 9223372036854775808
  // is above 2^63-1", "integrity check failed: <first problem> (and 3 more)".
  std::string text() const;
  // SQLite's extended result code, or 0 for errors that did not come from SQLite.
  int sqlite_code() const;
  // True for damage found in the file (SQLITE_CORRUPT, SQLITE_NOTADB, WrongType, Damaged).
  bool is_damage() const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace vorn::kv
