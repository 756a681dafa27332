#include "proto/providers.h"

#include <openssl/provider.h>

#include "vorn/base/check.h"

namespace vorn::smb_server {

namespace {

// Loading a provider by hand replaces the implicit default one, so "default" is loaded too.
// Both are unloaded at exit, before OpenSSL's own clean-up runs.
struct Providers {
  OSSL_PROVIDER* default_provider = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
  Providers() {
    default_provider = OSSL_PROVIDER_load(nullptr, "default");
    VORN_CHECK(default_provider != nullptr, "OpenSSL default provider loads");
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    VORN_CHECK(legacy != nullptr, "OpenSSL legacy provider (MD4 and RC4 for NTLM) loads");
  }
  ~Providers() {
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(default_provider);
  }
  Providers(const Providers&) = delete;
  Providers& operator=(const Providers&) = delete;
};

}  // namespace

void load_legacy_provider() { static Providers providers; }

}  // namespace vorn::smb_server
