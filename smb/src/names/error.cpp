/*
 * Maps engine errors to the smaller set that SMB clients are told about. Cases with a direct
 * counterpart lose their detail; the rest become Io, which keeps an error code and the engine's
 * text. A full disk is recognised both as its own case and inside a plain I/O error.
 */
#include "vorn/smb/error.h"

#include <cerrno>

#include "vorn/base/overloaded.h"

namespace vorn::smb::wire {

namespace {

using engine::EngineError;
using smb_server::SmbError;

// Also true for an exceeded quota, so clients see DiskFull in both cases.
bool disk_full(const std::error_code& code) {
  if (code == std::errc::no_space_on_device) return true;
  // EDQUOT is no portable condition: compare the number within the categories errno lives in.
  const bool errno_kind = code.category() == std::system_category() || code.category() == std::generic_category();
  return errno_kind && code.value() == EDQUOT;
}

SmbError io_of(const EngineError& e, std::error_code code) {
  // An empty code means success, so it is replaced before it goes into an error.
  if (!code) code = std::make_error_code(std::errc::io_error);
  return SmbError{SmbError::Io{code, e.text()}};
}

}  // namespace

// Overload resolution prefers the exact lambdas to the generic one at the end. An alternative
// added to EngineError therefore compiles without a case here and is reported as Io with a generic
// code.
SmbError smb(const EngineError& e) {
  return std::visit(
      Overloaded{
          [](const EngineError::NotFound&) { return SmbError{SmbError::NotFound{}}; },
          [](const EngineError::NoEntry&) { return SmbError{SmbError::NotFound{}}; },
          [](const EngineError::NoAttr&) { return SmbError{SmbError::NotFound{}}; },
          [](const EngineError::NotADirectory&) { return SmbError{SmbError::NotADirectory{}}; },
          [](const EngineError::IsADirectory&) { return SmbError{SmbError::IsADirectory{}}; },
          [](const EngineError::IsASymlink&) { return SmbError{SmbError::IsADirectory{}}; },
          [](const EngineError::Exists&) { return SmbError{SmbError::Exists{}}; },
          [](const EngineError::AttrExists&) { return SmbError{SmbError::Exists{}}; },
          [](const EngineError::NotEmpty&) { return SmbError{SmbError::NotEmpty{}}; },
          [](const EngineError::Invalid&) { return SmbError{SmbError::InvalidName{}}; },
          [](const EngineError::Permission&) { return SmbError{SmbError::AccessDenied{}}; },
          [](const EngineError::Unsupported&) { return SmbError{SmbError::NotSupported{}}; },
          [](const EngineError::CrossDevice&) { return SmbError{SmbError::NotSupported{}}; },
          [](const EngineError::ReadOnly&) { return SmbError{SmbError::WriteProtected{}}; },
          [](const EngineError::NoSpace&) { return SmbError{SmbError::DiskFull{}}; },
          [&](const EngineError::Io& io) {
            return disk_full(io.error) ? SmbError{SmbError::DiskFull{}} : io_of(e, io.error);
          },
          [&](const auto&) { return io_of(e, {}); },
      },
      e.v);
}

}  // namespace vorn::smb::wire
