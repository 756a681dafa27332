/*
 * Slows, stalls or refuses store requests as a small settings file says, then passes them to the
 * store beneath. A request first goes through `before`, which takes one snapshot of the shape,
 * applies its refusals and waits, and books the bytes of an upload on a simulated pipe. A download
 * is booked after the inner store has answered, because its size is not known earlier. Requests
 * share the held shape, the instant the pipe is next free and the random state; the first two have
 * a lock each, the last is atomic.
 */
#include "shaped.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include <spdlog/spdlog.h>

#include "vorn/base/arith.h"
#include "vorn/base/text.h"
#include "vorn/base/try.h"
#include "vorn/base/utf8.h"
#include "vorn/codec/error.h"

namespace vorn::storage {

namespace {

using Duration = runtime::Clock::Duration;
using Instant = runtime::Clock::Instant;

// A settings number may carry a leading '+'.
std::optional<std::uint64_t> parse_u64(std::string_view w) {
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  return base::parse_u64(w);
}

// Text that is not a number to its last character counts as 0, so "5%" gives 0 while "+2.5" gives
// 2.5. The sign is taken off by hand because `from_chars` does not accept a leading '+'.
double parse_f64(std::string_view w) {
  bool negative = false;
  if (!w.empty() && (w.front() == '+' || w.front() == '-')) {
    negative = w.front() == '-';
    w.remove_prefix(1);
  }
  // A second sign is refused here, since `from_chars` takes a '-' itself and would read "+-5" as
  // -5.
  if (w.empty() || w.front() == '+' || w.front() == '-') return 0;
  double v = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc{} || end != w.data() + w.size()) return 0;
  return negative ? -v : v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Stops after `most` words and ignores the rest: with 2, "latency_ms 250 slow link" gives
// "latency_ms" and "250". The words are views into `line` and must not outlive its text.
std::vector<std::string_view> words(std::string_view line, std::size_t most) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size() && out.size() < most) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !is_space(line[j])) ++j;
    // White space at the end of the line leaves `j == i`, which must not become an empty word.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Saturating duration from a count of seconds, so that a huge transfer waits "for ever" rather
// than wrapping into the past.
Duration seconds_to_duration(double secs) {
  // A quarter of the tick range, in seconds, leaves room to add the result to an instant. With
  // nanosecond ticks that is about 2.3e9 s, some 73 years.
  constexpr double cap = static_cast<double>(std::numeric_limits<Duration::rep>::max() / 4) *
                         Duration::period::num / Duration::period::den;
  // Written as a negation so that NaN gives zero too; `secs <= 0` would let it through to the
  // cast.
  if (!(secs > 0)) return Duration::zero();
  if (secs >= cap) return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(cap));
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
}

Duration millis(std::uint64_t ms) {
  // Clamping comes before the signed cast and the change to finer ticks, so a huge setting becomes
  // a very long wait, not a negative or overflowing one.
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max() / 4 / 1'000'000);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, most)));
}

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  // An empty file gives an empty string, not none: inserting nothing sets the fail bit of `s`,
  // which is not looked at.
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

}  // namespace

std::string Shape::debug() const {
  return "Shape { latency_ms: " + std::to_string(latency_ms) + ", bandwidth_kbps: " + std::to_string(bandwidth_kbps) +
         ", loss_pct: " + codec::shortest_fixed_text(loss_pct) + ", stall_ms: " + std::to_string(stall_ms) +
         ", fail_pct: " + codec::shortest_fixed_text(fail_pct) + ", offline: " + (offline ? "true" : "false") + " }";
}

// Starts from the defaults, not from `Shape::none()`, so a file with just "loss_pct 5" stalls for
// 1000 ms. It also makes an empty file compare unequal to an unreadable one (`stall_ms` 1000
// against 0), though neither shapes anything.
Shape parse_shape(std::string_view text) {
  Shape s;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto w = words(line, 2);
    if (w.size() < 2) continue;
    const auto key = w[0], value = w[1];
    // A value that does not parse sets the key's default instead of keeping an earlier line's
    // value. In the same way "offline no" undoes an "offline yes" above it.
    if (key == "latency_ms") s.latency_ms = parse_u64(value).value_or(0);
    else if (key == "bandwidth_kbps") s.bandwidth_kbps = parse_u64(value).value_or(0);
    else if (key == "stall_ms") s.stall_ms = parse_u64(value).value_or(1000);
    else if (key == "loss_pct") s.loss_pct = parse_f64(value);
    else if (key == "fail_pct") s.fail_pct = parse_f64(value);
    else if (key == "offline") s.offline = value == "true" || value == "yes" || value == "1";
  }
  return s;
}

// `read_at_` starts one interval in the past so that the first `shape()` call reads the file at
// once. `clock_` must stay declared before `pipe_free_` and `read_at_`, whose initial values are
// taken from it.
ShapedStore::ShapedStore(SharedStore inner, std::filesystem::path file, std::shared_ptr<runtime::Clock> clock)
    : ForwardingStore(std::move(inner)),
      file_(std::move(file)),
      clock_(clock ? std::move(clock) : runtime::real_clock()),
      pipe_free_(clock_->now()),
      read_at_(clock_->now() - reread_every) {
  spdlog::info("network shaping enabled file={}", file_.string());
}

// The lock is held through the read, so callers arriving together cause one read and the others
// get its result. A file that is unreadable or not valid UTF-8 gives no shaping, and the attempt
// still counts as a read, so the next one waits the full interval.
Shape ShapedStore::shape() {
  std::lock_guard l(shape_lock_);
  const auto now = clock_->now();
  if (now - read_at_ < reread_every) return shape_;
  Shape fresh = Shape::none();
  if (auto text = read_file(file_); text && base::utf8::valid(*text)) fresh = parse_shape(*text);
  if (fresh != shape_) spdlog::info("network shape changed shape={}", fresh.debug());
  read_at_ = now;
  shape_ = fresh;
  return shape_;
}

// A xorshift step on the shared state, then a multiplication to mix the output. The state must not
// be 0, which the shifts would map to 0 again; the fixed seed is nonzero and makes a run's
// sequence repeatable for the same order of draws.
double ShapedStore::draw() {
  std::uint64_t x = random_.load();
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  random_.store(x);
  // Keeps the top 53 bits, which a double holds exactly, so the result lies in [0, 1). Scaled by
  // 100 it stays below 100, hence a setting of 100 hits every time.
  const std::uint64_t top = (x * 0x2545F4914F6CDD1Dull) >> 11;
  return static_cast<double>(top) / 9007199254740992.0;  // 2^53
}

// Refusals come before the waits, so a refused request takes no simulated time and books nothing
// on the pipe. Stall and latency add up: 1000 ms and 250 ms delay a request by 1250 ms. The
// snapshot is returned so that a download is charged by the same shape even if the file changes
// meanwhile.
Task<Shape> ShapedStore::before(model::ShardKey key, std::uint64_t bytes) {
  const Shape s = shape();
  if (s.offline) co_return std::unexpected(StorageError::config("network shaped offline; " + key.path() + " unreachable"));
  if (s.fail_pct > 0 && draw() * 100 < s.fail_pct)
    co_return std::unexpected(StorageError::config("network shaped failure for " + key.path()));
  if (s.loss_pct > 0 && draw() * 100 < s.loss_pct) co_await clock_->sleep(millis(s.stall_ms));
  if (s.latency_ms > 0) co_await clock_->sleep(millis(s.latency_ms));
  co_await pay_for(bytes, s);
  co_return s;
}

boost::asio::awaitable<void> ShapedStore::pay_for(std::uint64_t bytes, Shape shape) {
  if (bytes == 0 || shape.bandwidth_kbps == 0) co_return;
  // A kilobit is 1000 bits: 125,000 bytes at 1000 kbps take 1 s, and two such transfers booked
  // together end after 1 s and 2 s.
  const double secs = static_cast<double>(bytes) * 8.0 / (static_cast<double>(shape.bandwidth_kbps) * 1000.0);
  Instant done;
  {
    std::lock_guard l(pipe_lock_);
    // Idle time is not saved up: a pipe that fell free in the past starts the transfer now.
    const Instant start = std::max(clock_->now(), pipe_free_);
    pipe_free_ = base::saturating_add(start, seconds_to_duration(secs));
    done = pipe_free_;
  }
  co_await clock_->sleep_until(done);
}

// Pays before the inner store sees the bytes. Null `bytes` count as 0 and are still passed on.
Task<void> ShapedStore::put(model::ShardKey key, SharedBytes bytes) {
  VORN_CO_TRY(co_await before(key, bytes ? bytes->size() : 0));
  co_return co_await inner_->put(key, std::move(bytes));
}

Task<SharedBytes> ShapedStore::shaped_get(model::ShardKey key, bool origin) {
  VORN_CO_TRY(auto s, co_await before(key, 0));
  // (Two plain awaits: g++ 12 destroys the result of a co_await inside ?: twice.)
  Result<SharedBytes> r;
  if (origin) r = co_await inner_->get_origin(key);
  else r = co_await inner_->get(key);
  // A failed or null result has no size to charge and is returned without a further wait.
  if (r && *r) co_await pay_for((*r)->size(), s);
  co_return r;
}

Task<SharedBytes> ShapedStore::get(model::ShardKey key) { return shaped_get(key, false); }
Task<SharedBytes> ShapedStore::get_origin(model::ShardKey key) { return shaped_get(key, true); }

// With 0 bytes, `pay_for` returns at once, so this request meets refusals, stall and latency but
// does not queue behind transfers on the pipe.
Task<std::optional<std::uint64_t>> ShapedStore::head(model::ShardKey key) {
  VORN_CO_TRY(co_await before(key, 0));
  co_return co_await inner_->head(key);
}

Task<std::optional<std::uint64_t>> ShapedStore::head_origin(model::ShardKey key) {
  VORN_CO_TRY(co_await before(key, 0));
  co_return co_await inner_->head_origin(key);
}

Task<void> ShapedStore::delete_(model::ShardKey key) {
  VORN_CO_TRY(co_await before(key, 0));
  co_return co_await inner_->delete_(key);
}

}  // namespace vorn::storage
