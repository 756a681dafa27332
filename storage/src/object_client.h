// The object-store client the S3 store speaks through: whole-object PUT, GET, HEAD and DELETE by
// object path, against an S3-compatible bucket or a local directory. Failures are `ClientError`s
// of distinct kinds; a bucket's other failed answers carry "status code: NNN" in their message.
//
// Clients are shared by reference counting and accept concurrent requests from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorn/model/seal.h"
#include "vorn/platform/fs.h"
#include "vorn/storage/error.h"
#include "vorn/storage/s3_store.h"
#include "sigv4.h"

namespace vorn::storage {

template <class T>
using ClientResult = boost::asio::awaitable<std::expected<T, ClientError>>;

class ObjectClient {
 public:
  virtual ~ObjectClient() = default;
  virtual ClientResult<void> put(std::string path, model::SharedBytes bytes) = 0;
  // The whole object; `NotFound` kind when absent.
  virtual ClientResult<model::SharedBytes> get(std::string path) = 0;
  // The object's size; `NotFound` kind when absent.
  virtual ClientResult<std::uint64_t> head(std::string path) = 0;
  // `NotFound` kind when absent (a bucket answers success either way).
  virtual ClientResult<void> delete_(std::string path) = 0;
};

using SharedClient = std::shared_ptr<ObjectClient>;

// A directory as an object store: the object at a path is the file at that relative path.
// A put writes a new sibling "<name>#<n>" (created exclusively, the first free n from 1), syncs it,
// renames it over the object's file and syncs the folder, so that once it succeeds the object
// survives a power loss and readers never see half of it. Opening removes the siblings that no
// put of this process is writing (what interrupted puts left). A get reads the file whole while
// hashing it (the bytes carry that digest) and refuses a file larger than any stored chunk
// before reading it. Blocking file calls run on `blocking`.
// Every change to the folder goes through `disk` (the system's own when null).
std::expected<SharedClient, ClientError> local_client(std::filesystem::path root,
                                                      boost::asio::any_io_executor blocking,
                                                      platform::SharedFs disk = nullptr);

// What an S3 client of one credentials set needs.
struct S3ClientConfig {
  std::string bucket_url;  // "https://host[:port]/bucket" (plain http only to loopback)
  std::string region;
  sigv4::Credentials credentials;
  std::chrono::milliseconds request_timeout{20'000};
  std::chrono::milliseconds connect_timeout{5'000};
  RetryPolicy retry;
  std::shared_ptr<runtime::Clock> clock;  // back-off sleeps and the signatures' time
  std::size_t max_object_bytes = 0;       // longest body a GET takes
  boost::asio::any_io_executor executor;  // the runtime's, where the HTTP client runs
};

std::expected<SharedClient, ClientError> s3_client(S3ClientConfig config);

}  // namespace vorn::storage
