// Byte helpers shared by the node-model tests: hex strings, and reading a value from CBOR the
// three ways the readers are called (strict, inside a buffered record, JSON).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/codec/record.h"
#include "vorn/testing/codec.h"
#include "vorn/meta/ids.h"

namespace vorn::meta::testing {

using codec::testing::outcome;
using codec::testing::read_buffered;
using codec::testing::read_json;
using codec::testing::read_strict;
using codec::testing::unhex;

inline std::string hex(const std::vector<std::uint8_t>& b) { return base::hex::encode(b); }

inline std::string hex_of_text(std::string_view s) {
  return hex(std::vector<std::uint8_t>(s.begin(), s.end()));
}

// A CBOR text string's bytes as hex, head included.
inline std::string cbor_text(std::string_view s) {
  std::vector<std::uint8_t> out;
  codec::CborWriter w(out);
  w.text(s);
  return hex(out);
}

template <class T>
std::vector<std::uint8_t> cbor_of(const T& v) {
  std::vector<std::uint8_t> out;
  codec::CborWriter w(out);
  codec::Codec<T>::write(w, v);
  return out;
}

template <class T>
std::string cbor_hex(const T& v) {
  return hex(cbor_of(v));
}

// Ids that sort by n: 10000000-0000-4000-8000-0000000000nn (nodes), 2... (versions), 3... (devices).
inline NodeId nid(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "10000000-0000-4000-8000-%012x", n);
  return *NodeId::parse(buf);
}
inline VersionId vid(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "20000000-0000-4000-8000-%012x", n);
  return *VersionId::parse(buf);
}
inline DeviceId dev(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "30000000-0000-4000-8000-%012x", n);
  return *DeviceId::parse(buf);
}

}  // namespace vorn::meta::testing
