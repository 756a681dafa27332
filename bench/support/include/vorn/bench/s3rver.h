// A chunk store over the s3rver the test script starts, with s3rver's fixed keys, under one
// prefix of its bucket. For benchmarks that link the storage room.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "vorn/bench/support.h"
#include "vorn/storage/s3_store.h"

namespace vorn::bench {

class S3rverSource final : public storage::CredentialSource {
 public:
  explicit S3rverSource(std::string prefix) : prefix_(std::move(prefix)) {}
  boost::asio::awaitable<std::expected<storage::Scoped, storage::StorageError>> fetch() override {
    storage::Scoped s;
    s.access_key_id = "S3RVER";
    s.secret_access_key = "S3RVER";
    s.location = storage::Location{s3rver_bucket(), prefix_, std::nullopt};
    co_return s;
  }
  std::string describe() const override { return "s3rver's fixed credentials"; }

 private:
  std::string prefix_;
};

inline storage::SharedStore s3rver_store(const std::string& url, const std::string& prefix) {
  storage::S3Settings s;
  s.bucket_url = [url](const storage::Location& l) -> std::expected<std::string, storage::StorageError> {
    return url + "/" + l.bucket;
  };
  return storage::S3Store::issued(std::make_shared<S3rverSource>(prefix), s);
}

}  // namespace vorn::bench
