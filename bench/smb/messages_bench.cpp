// The message readers and writers every request goes through: a CREATE body read, a 64 KiB WRITE
// read (its data a view of the body, not a copy), the CREATE reply and the 64-byte header
// written into a buffer that keeps its capacity, as the server's own buffers do.
#include <benchmark/benchmark.h>

#include "proto/messages.h"

namespace {

using namespace vorn::smb_server;

Bytes create_body() {
  Bytes b(56, 0);
  b[0] = 57;
  b[44] = 120;  // NameOffset
  b[46] = 24;   // NameLength
  for (int i = 0; i < 24; ++i) b.push_back(i % 2 == 0 ? static_cast<std::uint8_t>('a' + i / 2) : 0);
  return b;
}

Bytes write_body(std::size_t data_bytes) {
  Bytes b(48, 0);
  b[0] = 49;
  b[2] = 112;  // DataOffset
  b[4] = static_cast<std::uint8_t>(data_bytes);
  b[5] = static_cast<std::uint8_t>(data_bytes >> 8);
  b[6] = static_cast<std::uint8_t>(data_bytes >> 16);
  b.resize(48 + data_bytes, 0x5a);
  return b;
}

void parse_create(benchmark::State& state) {
  const Bytes body = create_body();
  for (auto _ : state) {
    auto r = CreateRequest::parse(body);
    benchmark::DoNotOptimize(r);
  }
}

void parse_write_64k(benchmark::State& state) {
  const Bytes body = write_body(64 * 1024);
  for (auto _ : state) {
    auto r = WriteRequest::parse(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * 1024);
}

void write_create_response(benchmark::State& state) {
  CreateResponse resp;
  resp.file_id = {7, 9};
  resp.create_action = 1;
  Bytes out;
  out.reserve(256);
  for (auto _ : state) {
    out.clear();
    (void)resp.write_to(out);
    benchmark::DoNotOptimize(out.data());
  }
}

void write_header(benchmark::State& state) {
  Smb2Header h;
  h.command = Command::Read;
  h.message_id = 42;
  h.session_id = 0x1122334455667788;
  h.ids = SyncIds{0, 7};
  Bytes out;
  out.reserve(256);
  for (auto _ : state) {
    out.clear();
    h.write(out);
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(parse_create)->Name("smb/messages/parse/create");
BENCHMARK(parse_write_64k)->Name("smb/messages/parse/write_64KiB");
BENCHMARK(write_create_response)->Name("smb/messages/write/create_response");
BENCHMARK(write_header)->Name("smb/messages/write/header");
