/*
 * Builds the kv layer's errors and puts them into words. An error holds one alternative of a
 * variant, and the functions here branch on it to write a message, hand out SQLite's code, or
 * decide whether the failure means damaged data.
 */
#include "vorn/kv/error.h"

#include <cstring>
#include <string>

#include "vorn/base/overloaded.h"

namespace vorn::kv {

Error Error::io(std::string op, const std::filesystem::path& path, int err) {
  return {Io{std::move(op), path.string(), std::strerror(err)}};
}

std::string Error::text() const {
  return std::visit(
      Overloaded{
          [](const Sqlite& e) { return e.during + ": " + e.message + " (code " + std::to_string(e.code) + ")"; },
          [](const Io& e) { return e.op + " " + e.path + ": " + e.message; },
          [](const WrongType& e) { return "table " + e.table + ": stored " + e.column + " has the wrong type"; },
          [](const KeyOutOfRange& e) { return "table " + e.table + ": key " + std::to_string(e.key) + " is above 2^63-1"; },
          [](const Damaged& e) {
            std::string s = "integrity check failed";
            if (!e.problems.empty()) s += ": " + e.problems.front();
            // Three problems give the first one's text followed by "(and 2 more)".
            if (e.problems.size() > 1) s += " (and " + std::to_string(e.problems.size() - 1) + " more)";
            return s;
          },
      },
      v);
}

int Error::sqlite_code() const {
  if (auto* s = std::get_if<Sqlite>(&v)) return s->code;
  return 0;
}

bool Error::is_damage() const {
  constexpr int corrupt = 11, notadb = 26;
  // Extended SQLite codes keep the primary code in their low byte: 267 & 0xff is 11, so it counts
  // as corrupt.
  if (auto* s = std::get_if<Sqlite>(&v)) return (s->code & 0xff) == corrupt || (s->code & 0xff) == notadb;
  return std::holds_alternative<WrongType>(v) || std::holds_alternative<Damaged>(v);
}

}  // namespace vorn::kv
