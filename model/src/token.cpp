#include "vorn/model/token.h"

#include <openssl/crypto.h>

#include <mutex>

namespace vorn::model {

namespace {

// Overwrites the whole buffer a secret may have touched, not only its current length.
void wipe(std::string& s) {
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

}  // namespace

DeviceToken::Shared::~Shared() { wipe(text); }

DeviceToken DeviceToken::from(std::string text) {
  return DeviceToken(std::make_shared<Shared>(std::move(text)));
}

std::string DeviceToken::get() const {
  std::shared_lock read(shared_->lock);
  return shared_->text;
}

void DeviceToken::replace(std::string text) const {
  {
    std::unique_lock write(shared_->lock);
    shared_->text.swap(text);
  }
  // `text` now holds the old token; wipe it outside the lock so readers are not kept waiting.
  wipe(text);
}

TxnKey TxnKey::make() { return TxnKey{codec::Uuid::random_v4()}; }

std::string_view name_of(WriteState s) { return write_state_names.name(s); }

}  // namespace vorn::model

