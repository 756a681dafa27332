/*
 * Keeps the process's device token in one atomic pointer, which is set at most once and then stays
 * until the cell is destroyed, so readers need no lock. A given token wins over the environment
 * variable, and replace works only after a successful give.
 */
#include "vorn/storage/credentials/device_token.h"

#include <cstdlib>
#include <string_view>

#include "vorn/base/utf8.h"

namespace vorn::storage {

namespace detail {

DeviceTokenCell::~DeviceTokenCell() { delete held_.load(); }

bool DeviceTokenCell::give(std::string token) {
  auto fresh = new model::DeviceToken(model::DeviceToken::from(std::move(token)));
  const model::DeviceToken* expected = nullptr;
  // Swaps only from null, so of several racing callers one wins and the rest get false. The
  // release half lets a reader that loads the pointer see a fully built token.
  if (held_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;  // wipes the dropped text
  return false;
}

std::optional<model::DeviceToken> DeviceTokenCell::get(const char* env_name) const {
  std::optional<model::DeviceToken> out;
  if (const auto* held = held_.load(std::memory_order_acquire)) {
    out = *held;
  } else {
    const char* env = std::getenv(env_name);
    if (env == nullptr || !base::utf8::valid(env)) return std::nullopt;
    out = model::DeviceToken::from(env);
  }
  // A given token that is empty ends here as none, without a look at the environment.
  if (out->get().empty()) return std::nullopt;
  return out;
}

bool DeviceTokenCell::replace(std::string token) {
  const auto* held = held_.load(std::memory_order_acquire);
  if (held == nullptr) return false;
  held->set(std::move(token));
  return true;
}

}  // namespace detail

namespace {
// Never destroyed: holders may read the token until the process ends.
detail::DeviceTokenCell& process_cell() {
  static auto* cell = new detail::DeviceTokenCell();
  return *cell;
}
}  // namespace

bool give_device_token(std::string token) { return process_cell().give(std::move(token)); }
std::optional<model::DeviceToken> device_token() { return process_cell().get(); }
bool replace_device_token(std::string token) { return process_cell().replace(std::move(token)); }

}  // namespace vorn::storage
