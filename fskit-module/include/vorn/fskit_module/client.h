// `DaemonClient`: the client side of the volume protocol, as the file-system module and the Finder
// extension use it. One instance per connection; several calls may be outstanding at once, and
// replies are matched to calls by their "seq".
//
// Threads: a reader thread owns the socket's receiving side and hands each reply to the call that
// waits for it; callers send under the write lock and wait on their own slot. `mutex_` guards the
// table of outstanding calls and the closed flag; `write_mutex_` the socket's sending side. No
// lock is held while waiting for a reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "vorn/platform/keychain.h"

namespace vorn::fskit_module {

// The client's own failures, each with the text callers log.
struct ClientError {
  enum class Kind : std::uint8_t { Connect, TimedOut, ProtocolError, Closed };
  Kind kind = Kind::Closed;
  std::string detail;  // connect: the reason; timedOut: the op; protocolError: the detail

  static ClientError connect(std::string reason) { return {Kind::Connect, std::move(reason)}; }
  static ClientError timed_out(std::string op) { return {Kind::TimedOut, std::move(op)}; }
  static ClientError protocol(std::string detail) { return {Kind::ProtocolError, std::move(detail)}; }
  static ClientError closed() { return {Kind::Closed, {}}; }

  // "could not connect to vorn-fskitd: …", "vorn-fskitd did not answer <op> in time",
  // "protocol error: …", "the connection to vorn-fskitd closed".
  std::string text() const;
  friend bool operator==(const ClientError&, const ClientError&) = default;
};

// The daemon's answer to a failed request.
struct RemoteError {
  std::string errno_name;  // "EIO" when the reply names none
  std::string message;
  std::string text() const { return errno_name + ": " + message; }
  friend bool operator==(const RemoteError&, const RemoteError&) = default;
};

struct CallError {
  std::variant<RemoteError, ClientError> v;
  std::string text() const;
  const RemoteError* remote() const { return std::get_if<RemoteError>(&v); }
  const ClientError* client() const { return std::get_if<ClientError>(&v); }
};

struct CallResult {
  std::string ok;  // the reply's "ok" value, as JSON
  std::vector<std::uint8_t> payload;
};

// An item's kind as the wire names it; a folder is "directory".
enum class WireKind : std::uint8_t { File, Directory, Symlink };
// The attributes of an item in a reply, as far as the clients read them.
struct WireAttr {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  WireKind kind = WireKind::File;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::uint64_t created_ms = 0;   // 0 when the record leaves the time out
  std::uint64_t modified_ms = 0;
  std::uint64_t alloc_size = 0;
  std::uint32_t subdirs = 0;
  // Reads the record from its JSON form.
  static std::expected<WireAttr, std::string> from_json(std::string_view json);
};

struct ClientOptions {
  // The Part's requestTimeout: how long one call waits for its reply.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // Where the channel key's keychain item is looked for.
  std::filesystem::path keychain_folder = platform::keychain::default_folder();
};

class DaemonClient {
  struct Private {};

 public:
  // Opens a TCP connection and starts reading replies.
  static std::expected<std::unique_ptr<DaemonClient>, ClientError> connect(const std::string& host, std::uint16_t port,
                                                                          ClientOptions options = {});
  DaemonClient(Private, int fd, ClientOptions options);
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;
  ~DaemonClient();

  void set_request_timeout(std::chrono::milliseconds t);
  std::chrono::milliseconds request_timeout() const;

  // The channel-key handshake: without a keychain item, nothing; otherwise authenticate, check the
  // daemon's proof, prove. A daemon that cannot prove the key fails it with protocolError.
  std::expected<void, CallError> authenticate();
  // One request: `fields` is a JSON object (its members go beside "op" and "seq").
  std::expected<CallResult, CallError> call(std::string_view op, std::string_view fields = "{}",
                                            std::span<const std::uint8_t> payload = {});
  // The same with a time-out of its own in place of the request time-out, for transfers that may
  // take far longer than a namespace call.
  std::expected<CallResult, CallError> call_within(std::chrono::milliseconds timeout, std::string_view op,
                                                   std::string_view fields = "{}",
                                                   std::span<const std::uint8_t> payload = {});
  // Closes the socket; every outstanding call fails with `closed`.
  void close_connection();

 private:
  struct Slot {
    bool done = false;
    std::expected<CallResult, CallError> result = std::unexpected(CallError{ClientError::closed()});
  };
  void read_loop();
  void fail_all(const ClientError& e);

  const int fd_;
  ClientOptions options_;
  mutable std::mutex mutex_;  // "client": guards slots_, next_seq_, closed_ and the timeout
  std::condition_variable answered_;
  std::map<std::uint64_t, std::shared_ptr<Slot>> slots_;
  std::uint64_t next_seq_ = 1;
  bool closed_ = false;
  std::mutex write_mutex_;  // "client write": the socket's sending side
  std::thread reader_;
};

}  // namespace vorn::fskit_module
