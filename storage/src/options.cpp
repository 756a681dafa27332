/*
 * Turns the blob options into an open store. Values already set win over the environment, which
 * `apply_environment` must therefore read before `open` runs. `open` then builds either a local
 * directory store or a server-issued bucket store with an edge store over it, and may wrap the
 * result in traffic shaping. One clock is handed to the server source, bucket, edge and shaping
 * layers, so a clock given in the context drives them all.
 */
#include "vorn/storage/options.h"

#include <cstdlib>

#include "shaped.h"
#include "vorn/base/check.h"
#include "vorn/base/overloaded.h"
#include "vorn/base/try.h"
#include "vorn/storage/credentials/device_token.h"
#include "vorn/storage/credentials/server.h"
#include "vorn/storage/edge.h"
#include "vorn/storage/s3_store.h"

namespace vorn::storage {

std::string_view name_of(Backend b) { return b == Backend::Local ? "local" : "server"; }

std::string_view help_of(Backend b) {
  return b == Backend::Local
             ? "Objects under `<data-dir>/blobs` (or `--blob-dir`); no network. Development and tests"
             : "The shipped path: `vorn-server` issues short-lived credentials and names the bucket itself";
}

// Matches exactly and by case: "local" parses, while "Local" or an empty string gives nullopt. The
// spellings must stay those `name_of` returns, or a printed name would no longer parse back.
std::optional<Backend> parse_backend(std::string_view value) {
  if (value == "local") return Backend::Local;
  if (value == "server") return Backend::Server;
  return std::nullopt;
}

std::string OpenError::text() const {
  return std::visit(Overloaded{[](const Config& c) { return c.text; }, [](const Storage& s) { return s.error.text(); }}, v);
}

// Null for a configuration error; otherwise whatever the storage error reports as its cause.
const ClientError* OpenError::cause() const {
  if (const auto* s = std::get_if<Storage>(&v)) return s->error.cause();
  return nullptr;
}

void BlobArgs::apply_environment(const std::function<std::optional<std::string>(const char*)>& getenv) {
  auto read = [&](const char* name) -> std::optional<std::string> {
    if (getenv) return getenv(name);
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  // Fills only an unset option. A variable that is set but empty still yields an empty string
  // here, which `open` rejects just like a missing value.
  if (!server_url) server_url = read("VORN_API_URL");
  if (!drive_id) drive_id = read("VORN_DRIVE_ID");
}

std::expected<model::DeviceToken, OpenError> BlobArgs::device_token(const OpenContext& ctx) const {
  // A token function in the context replaces the default lookup entirely: when it returns nothing,
  // the default is not tried.
  auto token = ctx.token ? ctx.token() : storage::device_token();
  if (!token) return std::unexpected(OpenError{OpenError::Config{std::string(needs_device_token)}});
  return *token;
}

std::expected<SharedStore, OpenError> BlobArgs::open(const std::filesystem::path& default_dir,
                                                     const OpenContext& ctx) const {
  auto config = [](std::string text) { return std::unexpected(OpenError{OpenError::Config{std::move(text)}}); };
  const auto clock = ctx.clock ? ctx.clock : runtime::real_clock();
  SharedStore store;
  if (backend == Backend::Server) {
    if (!server_url || server_url->empty()) return config(std::string(needs_server_url));
    if (!drive_id || drive_id->empty()) return config(std::string(needs_drive_id));
    VORN_TRY(auto token, device_token(ctx));
    if (auto ok = check_bearer_url(*server_url, "--server-url"); !ok) return config(ok.error().text());

    VORN_CHECK(static_cast<bool>(ctx.executor), "opening the server backend needs the runtime's executor");
    ServerSourceSettings source_settings;
    source_settings.ca_file = ctx.ca_file;
    source_settings.clock = clock;
    auto source = std::make_shared<ServerSource>(ctx.executor, *server_url, *drive_id, token, source_settings);
    S3Settings s3;
    s3.clock = clock;
    if (ctx.bucket_url) {
      // Copies the URL into the function, which therefore does not depend on `ctx` staying alive,
      // and gives the same answer for every location.
      s3.bucket_url = [url = *ctx.bucket_url](const Location&) -> std::expected<std::string, StorageError> {
        return url;
      };
    }
    auto bucket = S3Store::issued(source, s3);
    EdgeSettings edge;
    edge.clock = clock;
    edge.ca_file = ctx.ca_file;
    // The edge store shares the bucket store's credentials object, so the bucket has to be built
    // first.
    store = std::make_shared<EdgeStore>(ctx.executor, bucket, bucket->credentials(), edge);
  } else {
    auto local = S3Store::local_dir(blob_dir.value_or(default_dir), ctx.blocking, ctx.fs);
    if (!local) return std::unexpected(OpenError{OpenError::Storage{std::move(local.error())}});
    store = std::move(*local);
  }
  // Applied last, so that shaping covers either backend.
  if (net_shape) store = std::make_shared<ShapedStore>(std::move(store), *net_shape, clock);
  return store;
}

}  // namespace vorn::storage
