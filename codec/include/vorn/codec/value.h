// A parsed document as a flat tape of items, shared by the CBOR and JSON readers.
//
// Both parsers turn their input into one `Tape`: items in document order (pre-order), each
// container followed by its children, each item knowing where its subtree ends, so a reader can
// look at a value, skip it in constant time, or walk a map's pairs without recursion. Texts and
// byte strings point into the caller's input when they are stored contiguously there, else into
// the tape's own arena (JSON strings, indefinite-length CBOR strings). The arena never grows past
// the size of the input, so those views stay valid for the tape's life.
//
// A tape is a plain value owned by one reader at a time; it holds views into the input, which
// must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::codec {

enum class Format : std::uint8_t { Cbor, Json };

enum class Kind : std::uint8_t {
  Uint,       // u: the value
  Nint,       // u: n, the value being -1 - n (CBOR major type 1; JSON negatives the same way)
  Float,      // f
  Bool,       // flag: the value
  Null,
  Undefined,  // CBOR only
  Simple,     // CBOR simple values other than the four above (refused by the parser)
  Text,       // p, size
  Bytes,      // p, size
  Array,      // size: element count
  Map,        // size: pair count
  Tag,        // u: tag number; the tagged item follows at index + 1
};

struct Item {
  Kind kind{};
  bool flag = false;       // Bool: the value; Array/Map/Text/Bytes: indefinite length in CBOR
  std::uint32_t size = 0;  // element or pair count, or string length in bytes
  std::uint32_t next = 0;  // index of the first item after this subtree
  union {
    std::uint64_t u;
    double f;
    const char* p;
  };
  Item() : u(0) {}
};

class Tape;

// A view of one item of a tape: cheap to copy, valid while the tape lives.
class Val {
 public:
  Val() = default;
  Val(const Tape* tape, std::uint32_t index) : tape_(tape), index_(index) {}

  const Item& item() const;
  Kind kind() const { return item().kind; }
  std::uint32_t index() const { return index_; }
  const Tape& tape() const { return *tape_; }
  Format format() const;

  bool is_null() const { return kind() == Kind::Null || kind() == Kind::Undefined; }
  std::uint64_t uint() const { return item().u; }
  double real() const { return item().f; }
  bool boolean() const { return item().flag; }
  std::string_view text() const { return {item().p, item().size}; }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(item().p), item().size};
  }
  std::uint32_t size() const { return item().size; }

  // The item a tag stands in front of.
  Val tagged() const { return {tape_, index_ + 1}; }
  // The item after this one's subtree (the next sibling, or the next pair's key).
  Val after() const { return {tape_, item().next}; }
  // The first element of an array, or the first key of a map.
  Val first() const { return {tape_, index_ + 1}; }

  // Elements of an array, in order.
  std::vector<Val> elements() const;

 private:
  const Tape* tape_ = nullptr;
  std::uint32_t index_ = 0;
};

class Tape {
 public:
  Tape() = default;
  Tape(const Tape&) = delete;
  Tape& operator=(const Tape&) = delete;
  // Every `Val` points at its tape, so a tape stays where it was made: a move would leave the
  // values read from it dangling.
  Tape(Tape&&) = delete;
  Tape& operator=(Tape&&) = delete;

  Format format() const { return format_; }
  bool empty() const { return items_.empty(); }
  Val root() const { return {this, 0}; }
  const Item& at(std::uint32_t i) const { return items_[i]; }
  std::size_t item_count() const { return items_.size(); }
  // The input the tape was parsed from (JSON error positions are counted in it).
  std::string_view input() const { return input_; }
  // How many bytes of the input the top-level item took.
  std::size_t consumed() const { return consumed_; }

 private:
  friend class TapeBuilder;
  Format format_ = Format::Cbor;
  std::vector<Item> items_;
  std::unique_ptr<char[]> arena_;
  std::size_t arena_used_ = 0;
  std::size_t arena_cap_ = 0;
  std::string_view input_;
  std::size_t consumed_ = 0;
};

inline const Item& Val::item() const { return tape_->at(index_); }
inline Format Val::format() const { return tape_->format(); }

// Builds a tape in pre-order; parsers call open/close around containers.
class TapeBuilder {
 public:
  TapeBuilder(Tape& tape, Format format, std::string_view input);
  // A scalar, tag or container head; returns its index.
  std::uint32_t push(const Item& item) {
    auto index = static_cast<std::uint32_t>(tape_.items_.size());
    tape_.items_.push_back(item);
    tape_.items_.back().next = index + 1;
    return index;
  }
  // A container (or tag) whose subtree just ended.
  void close(std::uint32_t index) { tape_.items_[index].next = count(); }
  void set_size(std::uint32_t index, std::uint32_t size) { tape_.items_[index].size = size; }
  // Copies bytes into the arena; the returned pointer stays valid for the tape's life.
  const char* keep(std::string_view bytes);
  char* reserve(std::size_t n);  // room in the arena for n bytes, filled by the caller
  void finish(std::size_t consumed);
  std::uint32_t count() const { return static_cast<std::uint32_t>(tape_.items_.size()); }

 private:
  Tape& tape_;
};

}  // namespace vorn::codec
