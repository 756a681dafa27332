// The device token, write-transaction keys and write states.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "vorn/codec/record.h"
#include "vorn/codec/uuid.h"

namespace vorn::model {

// The one device token of the process: copies share one text, and a replacement through any copy
// is seen through all. The text is a secret: it has no text or debug form, and is never logged.
class DeviceToken {
 public:
  static DeviceToken from(std::string text);
  std::string get() const;
  void set(std::string text) const;

 private:
  struct Shared {
    mutable std::shared_mutex lock;  // guards text
    std::string text;
  };
  explicit DeviceToken(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

// Names one write transaction: a random version-4 UUID.
struct TxnKey {
  codec::Uuid id;
  static TxnKey make();
  std::string text() const { return id.text(); }
  friend bool operator==(const TxnKey&, const TxnKey&) = default;
  friend auto operator<=>(const TxnKey&, const TxnKey&) = default;
};

enum class WriteState : std::uint8_t { RecordDurable, ContentDurable, ContentFailed };
std::string_view name_of(WriteState s);

}  // namespace vorn::model

namespace vorn::codec {
template <>
struct Codec<model::TxnKey> {
  static void write(CborWriter& w, const model::TxnKey& k) { Codec<Uuid>::write(w, k.id); }
  static void write(JsonWriter& w, const model::TxnKey& k) { Codec<Uuid>::write(w, k.id); }
  static Result<model::TxnKey> read(Val v, Ctx ctx) {
    auto r = Codec<Uuid>::read(v, ctx);
    if (!r) return std::unexpected(std::move(r.error()));
    return model::TxnKey{*r};
  }
};
template <>
struct Codec<model::WriteState> {
  static void write(CborWriter& w, model::WriteState s);
  static void write(JsonWriter& w, model::WriteState s);
  static Result<model::WriteState> read(Val v, Ctx ctx);
};
}  // namespace vorn::codec
