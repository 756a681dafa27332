// The device token, write-transaction keys and write states.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "vorn/base/try.h"
#include "vorn/codec/record.h"
#include "vorn/codec/uuid.h"

namespace vorn::model {

// Every device token begins with these nine characters; a text without them is no device token.
// The account-service test fixture reads this line to mint its tokens.
inline constexpr std::string_view device_token_prefix = "vorn-dev-";

// The one device token of the process: copies share one text, and a replacement through any copy
// is seen through all. The text is a secret: it has no text or debug form, and is never logged;
// a replaced or released text is wiped from memory.
//
// Readers share the lock only for the copy they take; `set` waits for the readers present and
// swaps the text whole, so a reader sees the old text or the new one, never a mix. Neither
// operation fails.
class DeviceToken {
 public:
  // A new token holding `text` unchanged (it may be empty), shared with no other token.
  static DeviceToken from(std::string text);
  // A copy of the current text, taken under the read lock.
  std::string get() const;
  // Replaces the text for every copy of this token. Takes any owned or borrowed text (a string
  // moved in is kept without a copy; a view or a C string is copied once).
  template <class Text>
    requires std::constructible_from<std::string, Text&&>
  void set(Text&& text) const {
    replace(std::string(std::forward<Text>(text)));
  }

 private:
  void replace(std::string text) const;
  struct Shared {
    explicit Shared(std::string t) : text(std::move(t)) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared();
    mutable std::shared_mutex lock;  // guards text
    std::string text;
  };
  explicit DeviceToken(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

// Names one write transaction: a random version-4 UUID, encoded like the identifiers.
struct TxnKey {
  codec::Uuid id;
  // A fresh random key; aborts when the operating system has no entropy to give.
  static TxnKey make();
  std::string text() const { return id.text(); }
  friend bool operator==(const TxnKey&, const TxnKey&) = default;
  friend auto operator<=>(const TxnKey&, const TxnKey&) = default;
};

// How far the content of a recorded file version has come, in the order a version moves through.
enum class WriteState : std::uint8_t { RecordDurable, ContentDurable, ContentFailed };
// "record-durable", "content-durable", "content-failed"
std::string_view name_of(WriteState s);

inline constexpr codec::UnitEnum<WriteState, 3> write_state_names{{"record-durable", "content-durable", "content-failed"}};

}  // namespace vorn::model

namespace vorn::codec {
template <>
struct Codec<model::TxnKey> {
  static void write(CborWriter& w, const model::TxnKey& k) { Codec<Uuid>::write(w, k.id); }
  static void write(JsonWriter& w, const model::TxnKey& k) { Codec<Uuid>::write(w, k.id); }
  [[nodiscard]] static Result<model::TxnKey> read(Val v, Ctx ctx) {
    VORN_TRY(auto r, Codec<Uuid>::read(v, ctx));
    return model::TxnKey{r};
  }
};
template <>
struct Codec<model::WriteState> : UnitEnumCodec<model::WriteState, model::write_state_names> {};
}  // namespace vorn::codec
