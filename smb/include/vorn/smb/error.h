// The one table from the engine's errors to the share's: every engine failure leaves the share
// backend through `wire::smb`.
#pragma once

#include <expected>

#include "vorn/engine/error.h"
#include "vorn/smb_server/backend.h"

namespace vorn::smb::wire {

// `EngineError` to `SmbError`. I/O errors saying the disk is full or a quota is exceeded become
// `DiskFull`; every other I/O, storage, read, upload, metadata or sync failure becomes `Io` with
// the engine error's own text.
smb_server::SmbError smb(const engine::EngineError& e);

inline std::unexpected<smb_server::SmbError> refuse(const engine::EngineError& e) { return std::unexpected(smb(e)); }
inline std::unexpected<smb_server::SmbError> refuse(smb_server::SmbError e) { return std::unexpected(std::move(e)); }

}  // namespace vorn::smb::wire
