// Following the drive's root .gitignore: its identity is checked once a second by the flusher,
// and a change rebuilds the local-only rules in a task of their own.
#include <spdlog/spdlog.h>

#include "engine/state.h"
#include "vorn/base/utf8.h"
#include "vorn/engine/engine.h"

namespace vorn::engine {

namespace asio = boost::asio;

namespace {
// A root .gitignore of exactly this many bytes is still read; one byte more and its rules are left
// out.
constexpr std::uint64_t gitignore_limit = 1048576;
}

std::optional<LocalOnlyStats> Engine::local_only_stats() const {
  if (!s_->local_only_) return std::nullopt;
  return s_->local_only_->stats();
}

// The node, size and change time together stand for the content, so a change is noticed without
// reading the file. A folder of that name counts as no file.
std::optional<GitignoreId> Engine::root_gitignore() {
  auto id = lookup(meta::NodeId::ROOT, ".gitignore");
  if (!id || !*id) return std::nullopt;
  auto a = getattr(**id);
  if (!a || a->kind != Kind::File) return std::nullopt;
  return GitignoreId{**id, a->size, a->modified_ms};
}

void Engine::tick_local_rules() {
  if (!s_->local_only_) return;
  const auto applied = s_->local_only_->applied();
  const auto current = root_gitignore();
  if (std::holds_alternative<LocalOnly::NoFile>(applied) && !current) return;
  if (const auto* was = std::get_if<GitignoreId>(&applied); was && current && *was == *current) return;
  // Unknown means the last read failed or nothing has been applied. The delay holds only for the
  // same file identity: an edited .gitignore is tried at the next tick.
  if (std::holds_alternative<LocalOnly::Unknown>(applied)) {
    if (s_->network_down_.load(std::memory_order_relaxed)) return;
    if (auto f = s_->local_only_->failure();
        f && current && f->id == *current && s_->clock_->now() - f->at < f->delay) {
      return;
    }
  }
  // The pass is taken before the flag is set; the other way round, the return on shutdown would
  // leave the flag set with no task to clear it.
  auto pass = s_->passes_.enter();
  if (!pass) return;                                         // shutting down
  if (s_->local_only_->refreshing().exchange(true)) return;  // one refresh at a time
  // The lambda captures nothing: its arguments live in the coroutine's frame, while captures would
  // die with the lambda object. The pass is held until the task ends.
  runtime::spawn(
      s_->executor_,
      [](std::weak_ptr<Engine> weak, runtime::Gate::Holder held) -> asio::awaitable<void> {
        const runtime::Gate::Holder inside = std::move(held);
        auto e = weak.lock();
        if (!e) co_return;
        co_await e->refresh_local_rules();
        e->s_->local_only_->refreshing().store(false);
      }(weak_from_this(), std::move(*pass)),
      "local rules");
}

asio::awaitable<void> Engine::refresh_local_rules() {
  if (!s_->local_only_) co_return;
  const auto started = s_->clock_->now();
  const auto current = root_gitignore();
  // A file over the limit drops the .gitignore's rules, yet its identity is recorded as applied
  // below, so it is not looked at again until it changes.
  if (!current || current->size > gitignore_limit) {
    s_->local_only_->set_root_gitignore(std::nullopt);
  } else {
    std::optional<std::string> error;
    std::string text;
    if (s_->local_only_->is_local(current->node)) {
      auto r = s_->local_only_->read(current->node, 0, current->size);
      if (r) text.assign(r->begin(), r->end());
      else error = r.error().text();
    } else {
      // The engine's own read: not one the statistics count.
      auto r = co_await s_->read_uncounted(current->node, 0, current->size);
      if (r) text.assign(r->data(), r->data() + r->size());
      else error = r.error().text();
    }
    if (error) {
      spdlog::debug("root .gitignore unread: rules kept, tried again error={}", *error);
      // Unknown makes `tick_local_rules` come back even though the file itself has not changed.
      s_->local_only_->set_applied(LocalOnly::Unknown{});
      auto last = s_->local_only_->failure();
      std::chrono::seconds delay{1};
      // Repeated failures on the same identity wait 1, 2, 4 and so on up to 256 seconds, then 300.
      // Another identity starts again at 1.
      if (last && last->id == *current) delay = std::min(last->delay * 2, std::chrono::seconds(300));
      s_->local_only_->set_failure(LocalOnly::Failure{*current, started, delay});
      co_return;
    }
    s_->local_only_->set_root_gitignore(base::utf8::lossy(text));
  }
  // The identity recorded is the one seen before the read, so an edit made during the read differs
  // at the next tick and is picked up.
  if (current) {
    s_->local_only_->set_applied(*current);
  } else {
    s_->local_only_->set_applied(LocalOnly::NoFile{});
  }
  s_->local_only_->set_failure(std::nullopt);
  spdlog::debug("local-only rules rules={}", s_->local_only_->rule_count());
}

}  // namespace vorn::engine
