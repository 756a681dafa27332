// The chunk store of the engine's peer tests: moto, which scripts/test starts on 127.0.0.1, at
// the address, keys and bucket its environment gives. None when moto is not running.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "vorn/storage/s3_store.h"

namespace vorn::engine::testing {

inline std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

class FixedSource final : public storage::CredentialSource {
 public:
  FixedSource(std::string key, std::string secret, std::string bucket, std::string prefix)
      : key_(std::move(key)), secret_(std::move(secret)), bucket_(std::move(bucket)), prefix_(std::move(prefix)) {}
  boost::asio::awaitable<std::expected<storage::Scoped, storage::StorageError>> fetch() override {
    storage::Scoped s;
    s.access_key_id = key_;
    s.secret_access_key = secret_;
    s.location = storage::Location{bucket_, prefix_, std::nullopt};
    co_return s;
  }
  std::string describe() const override { return "fixed test credentials"; }

 private:
  std::string key_, secret_, bucket_, prefix_;
};

// The store under `prefix` of the test bucket.
inline std::optional<storage::SharedStore> moto(const std::string& prefix) {
  auto url = env("VORN_TEST_MOTO_URL");
  if (!url) return std::nullopt;
  storage::S3Settings settings;
  settings.bucket_url = [u = *url](const storage::Location& l) -> std::expected<std::string, storage::StorageError> {
    return u + "/" + l.bucket;
  };
  return storage::S3Store::issued(
      std::make_shared<FixedSource>(env("VORN_TEST_MOTO_KEY_ID").value_or(""), env("VORN_TEST_MOTO_SECRET").value_or(""),
                                    env("VORN_TEST_MOTO_BUCKET").value_or("vorn-test"), prefix),
      settings);
}

}  // namespace vorn::engine::testing
