// The sync server's wire records: the push body the client writes (`Push`) and the six answers
// it reads (`Accepted`, `Refused`, `wire::Head`, `Page` with its `GlobalRecord`s, `Moved`),
// with the format's sizes and endpoint words.
//
// Every reader follows one set of rules: keys match exactly; unknown keys are skipped whatever
// they hold; a key given twice fails ("duplicate field `{}`"); a missing required field fails
// ("missing field `{}`"); an optional field may be absent or null; a defaulted one may be absent
// but not null; a record may also come as an array of its values in field order; only white space
// may follow the record ("trailing characters"); 128 nested levels are refused. A failure's text
// ends with " at line {} column {}". Writers write compact JSON, fields in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn/codec/record.h"
#include "vorn/meta/ids.h"
#include "vorn/meta/wal.h"

namespace vorn::sync {

namespace wire {

// The longest push body ever sent (a longer one is parked instead).
inline constexpr std::uint64_t max_push_bytes = 67'108'864;
// The longest answer read: a page holds at most `page_limit` records, none of which can be longer
// than the longest push that carried it, plus its envelope; every other answer is small.
inline constexpr std::uint64_t max_record_bytes = max_push_bytes + 4096;
inline constexpr std::uint64_t max_small_answer_bytes = 64 * 1024;
constexpr std::uint64_t max_page_bytes(std::uint32_t page_limit) {
  return static_cast<std::uint64_t>(page_limit) * max_record_bytes + max_small_answer_bytes;
}

inline constexpr std::string_view endpoint_records = "records";
inline constexpr std::string_view endpoint_head = "head";
inline constexpr std::string_view endpoint_wait = "wait";

// Feature words of a head answer.
inline constexpr std::string_view feature_wait = "wait";
inline constexpr std::string_view feature_branch = "branch";
inline constexpr std::string_view feature_symlink = "symlink";

}  // namespace wire

struct Push {
  std::uint64_t local_seq = 0;
  meta::WalRecord record;
  friend bool operator==(const Push&, const Push&) = default;
};

struct Accepted {
  std::uint64_t gseq = 0;
  bool duplicate = false;  // the server had passed this number and did not take it as new
  friend bool operator==(const Accepted&, const Accepted&) = default;
};

// Why the server refuses a record, read from any string: a code the client does not know is
// `Unknown`, never a failure.
struct RefusalCode {
  struct StorageFull {
    friend bool operator==(const StorageFull&, const StorageFull&) = default;
  };
  struct ViewOnly {
    friend bool operator==(const ViewOnly&, const ViewOnly&) = default;
  };
  struct Unknown {
    std::string code;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<StorageFull, ViewOnly, Unknown> v;

  static RefusalCode of(std::string_view code);
  bool is_storage_full() const { return std::holds_alternative<StorageFull>(v); }
  // The string the server sent.
  std::string text() const;
  // "StorageFull", "ViewOnly", "Unknown(\"...\")".
  std::string debug() const;
  friend bool operator==(const RefusalCode&, const RefusalCode&) = default;
};

struct Refused {
  std::uint64_t head = 0;
  std::string reason;
  std::optional<RefusalCode> code;
  friend bool operator==(const Refused&, const Refused&) = default;
};

namespace wire {
struct Head {
  std::uint64_t gseq = 0;
  std::vector<std::string> features;
  std::optional<meta::DeviceId> device;
  std::optional<std::string> device_name;
  std::optional<std::uint64_t> last_local;
  std::optional<std::string> incarnation;
  std::optional<std::uint64_t> trusted_through;

  // Whether the word is a whole element of "features".
  bool has(std::string_view feature) const;
  friend bool operator==(const Head&, const Head&) = default;
};
}  // namespace wire

struct Page {
  std::vector<meta::GlobalRecord> records;
  std::uint64_t head = 0;
  std::optional<std::string> incarnation;
  friend bool operator==(const Page&, const Page&) = default;
};

struct Moved {
  std::uint64_t head = 0;
  friend bool operator==(const Moved&, const Moved&) = default;
};

namespace wire {

// The push body: {"local_seq":n,"record":{...}}, compact.
std::string push_body(std::uint64_t local_seq, const meta::WalRecord& record);

// One answer body read as its record.
template <class T>
[[nodiscard]] codec::Result<T> read(std::string_view body) {
  return codec::from_json<T>(body);
}

}  // namespace wire
}  // namespace vorn::sync

namespace vorn::codec {

#define VORN_SYNC_WIRE_CODEC(T)                          \
  template <>                                            \
  struct Codec<T> {                                      \
    static void write(CborWriter& w, const T& v);        \
    static void write(JsonWriter& w, const T& v);        \
    [[nodiscard]] static Result<T> read(Val v, Ctx ctx); \
  };
VORN_SYNC_WIRE_CODEC(sync::Push)
VORN_SYNC_WIRE_CODEC(sync::Accepted)
VORN_SYNC_WIRE_CODEC(sync::RefusalCode)
VORN_SYNC_WIRE_CODEC(sync::Refused)
VORN_SYNC_WIRE_CODEC(sync::wire::Head)
VORN_SYNC_WIRE_CODEC(sync::Page)
VORN_SYNC_WIRE_CODEC(sync::Moved)
#undef VORN_SYNC_WIRE_CODEC

}  // namespace vorn::codec
