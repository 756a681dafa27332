// OpenSSL's "legacy" provider (MD4 for NT hashes, RC4 for NTLM key exchange) loaded beside the
// "default" one, once per process.
#pragma once

namespace vorn::smb_server {

// Loads both providers on the first call; later calls return at once. Safe from any thread.
// A provider that does not load stops the process: without it no user can sign in.
void load_legacy_provider();

}  // namespace vorn::smb_server
