/*
 * Gives the engine's errors their shared behaviour: lower-level failures are converted into
 * `EngineError` variants on the way in, and callers then ask a variant for its message, its
 * underlying cause and whether it is permanent. Each answer is worked out from the alternative
 * held in `v`, with no other state. The `text()` visitors have no catch-all, so a new alternative
 * does not compile until it is given wording, whereas `is_permanent()` quietly answers false for
 * one it does not name.
 */
#include "vorn/engine/error.h"

#include "vorn/base/overloaded.h"
#include "vorn/base/quote.h"

namespace vorn::engine {

std::string ReadError::text() const {
  return std::visit(Overloaded{[](const Storage& s) { return s.error.text(); }, [](const Other& o) { return o.text; }},
                    v);
}

// Null when the read failed for a reason other than storage, so callers must check it. The pointer
// is borrowed from `v` and must not outlive this object.
const storage::StorageError* ReadError::storage_error() const {
  const auto* s = std::get_if<Storage>(&v);
  return s ? &s->error : nullptr;
}

// Tree errors with a filesystem-style counterpart are translated; for instance `NotAFile` becomes
// `IsADirectory`, which reads as "<id> is a directory". Whatever is not listed falls to the last
// lambda, which keeps the whole error inside `Meta` so no detail is lost.
EngineError EngineError::from(const meta::TreeError& e) {
  using T = meta::TreeError;
  return std::visit(
      Overloaded{
          [](const T::NotFound& x) { return EngineError{NotFound{x.id}}; },
          [](const T::NotAFolder& x) { return EngineError{NotADirectory{x.id}}; },
          [](const T::NotAFile& x) { return EngineError{IsADirectory{x.id}}; },
          [](const T::NameTaken& x) { return EngineError{Exists{x.parent, x.name}}; },
          [](const T::InvalidName& x) { return EngineError{Invalid{"name " + base::debug_quoted(x.name)}}; },
          [](const T::NotEmpty& x) { return EngineError{NotEmpty{x.id}}; },
          [](const T::IsRoot&) { return EngineError{Invalid{"the root cannot be changed"}}; },
          [](const T::WouldCreateCycle&) { return EngineError{Invalid{"a directory cannot be moved into itself"}}; },
          [](const T::NoXattr& x) { return EngineError{NoAttr{x.node, x.name}}; },
          [](const T::InvalidXattr& x) {
            return EngineError{Invalid{"extended attribute " + base::debug_quoted(x.name) + ": " + x.why}};
          },
          [&](const auto&) { return EngineError{Meta{meta::StoreError{meta::StoreError::Tree{e}}}}; },
      },
      e.v);
}

// Unwraps a tree error first, so the same tree failure gives the same variant whether it came
// directly or through the store. Only the other path moves `e`, because `t` was obtained from it.
EngineError EngineError::from_store(meta::StoreError e) {
  if (const meta::TreeError* t = e.tree_error()) return from(*t);
  return {Meta{std::move(e)}};
}

std::string EngineError::text() const {
  auto quoted = [](const std::string& s) { return base::debug_quoted(s); };
  return std::visit(
      Overloaded{
          [](const NotFound& e) { return "no such node " + e.id.text(); },
          [&](const NoEntry& e) { return "no entry " + quoted(e.name) + " in " + e.dir.text(); },
          [](const NotADirectory& e) { return e.id.text() + " is not a directory"; },
          [](const IsADirectory& e) { return e.id.text() + " is a directory"; },
          [&](const Exists& e) { return quoted(e.name) + " already exists in " + e.dir.text(); },
          [](const NotEmpty& e) { return "directory " + e.id.text() + " is not empty"; },
          [](const Invalid& e) { return "invalid argument: " + e.text; },
          [](const Permission& e) { return "not permitted: " + e.text; },
          [](const NotReadable& e) {
            return "content of " + e.id.text() + " is not available: its bytes never became durable";
          },
          [](const NoLongerStored& e) {
            return "that version of " + e.id.text() + " is no longer stored: its bytes are missing";
          },
          [](const IsASymlink& e) { return e.id.text() + " is a symbolic link"; },
          [](const Unsupported& e) { return "unsupported: " + e.text; },
          [](const CrossDevice& e) { return e.text; },
          [](const ReadOnly& e) { return e.text; },
          [](const NoSpace& e) { return e.text; },
          [](const MetaStalled& e) { return e.text; },
          [](const KeysPending&) {
            return std::string(
                "this drive's keys have not reached this Mac yet; the change is kept here until they do");
          },
          [&](const NoAttr& e) { return e.id.text() + " has no extended attribute " + quoted(e.name); },
          [&](const AttrExists& e) { return e.id.text() + " already has an extended attribute " + quoted(e.name); },
          [](const Io& e) { return "this Mac's disk: " + (e.message.empty() ? e.error.message() : e.message); },
          [](const Storage& e) { return e.error.text(); },
          [](const Read& e) { return e.error.text(); },
          [](const Upload& e) { return e.error.text(); },
          [](const Meta& e) { return e.error.text(); },
          [](const Sync& e) { return e.error.text(); },
      },
      v);
}

std::optional<std::string> EngineError::source() const {
  // An explicit message wins over the error code. `Io{{}, "x"}` carries an empty code, so the
  // cause is "x", while `text()` gives "this Mac's disk: x".
  if (const auto* io = std::get_if<Io>(&v)) return io->message.empty() ? io->error.message() : io->message;
  if (const auto* s = std::get_if<Storage>(&v)) {
    // Goes one level below the storage error, whose own text `text()` already shows.
    if (const auto* c = s->error.cause()) return c->text();
    return std::nullopt;
  }
  if (const auto* r = std::get_if<Read>(&v)) {
    if (const auto* s = r->error.storage_error(); s && s->cause()) return s->cause()->text();
    return std::nullopt;
  }
  if (const auto* m = std::get_if<Meta>(&v)) return m->error.cause();
  return std::nullopt;
}

// False means only that permanence is not established: `NotFound`, for example, answers false.
// Storage, read and upload failures defer to the error they wrap.
bool EngineError::is_permanent() const {
  return std::visit(Overloaded{
                        [](const MetaStalled&) { return true; },
                        [](const Storage& e) { return e.error.is_permanent(); },
                        [](const Read& e) {
                          const auto* s = e.error.storage_error();
                          return s != nullptr && s->is_permanent();
                        },
                        [](const Upload& e) { return e.error.is_permanent(); },
                        [](const auto&) { return false; },
                    },
                    v);
}

}  // namespace vorn::engine
