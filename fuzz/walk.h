// Walks every item of a parsed tape through the generic readers, so fuzzing reaches the value
// rules (describe, identifiers, integers, texts) as well as the parsers.
#pragma once

#include "vorn/codec/record.h"

namespace vorn::fuzz {

inline void walk(codec::Val v, codec::Ctx ctx, int depth = 0) {
  using codec::Kind;
  (void)codec::describe(v, ctx);
  (void)codec::read_uint(v, ctx, 0xffffffffu, "u32");
  (void)codec::read_text(v, ctx);
  static constexpr std::string_view names[] = {"a", "kind", "size"};
  (void)codec::variant_index(v, ctx, names, 3);
  (void)codec::read_unit_enum(v, ctx, names, 3);
  (void)codec::read_tagged(v, ctx, "kind", names, 3, "internally tagged enum Fuzz");
  (void)codec::read_byte_seq(v, ctx);
  if (depth > 64) return;
  if (v.kind() == Kind::Tag) {
    walk(v.tagged(), ctx, depth + 1);
  } else if (v.kind() == Kind::Array) {
    codec::Val e = v.first();
    for (std::uint32_t i = 0; i < v.size(); ++i, e = e.after()) walk(e, ctx, depth + 1);
  } else if (v.kind() == Kind::Map) {
    codec::Val k = v.first();
    for (std::uint32_t i = 0; i < v.size(); ++i) {
      (void)codec::field_index(k, ctx, names, 3);
      walk(k.after(), ctx, depth + 1);
      k = k.after().after();
    }
  }
}

}  // namespace vorn::fuzz
