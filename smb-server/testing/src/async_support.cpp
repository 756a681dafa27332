/*
 * Collects log events for tests through a spdlog sink that appends each one to a list and wakes
 * waiting threads. Searches, counts and waits take the same mutex as the append, so logging and
 * test threads can overlap.
 */
#include "vorn/smb_server/testing/async_support.h"

#include <algorithm>
#include <condition_variable>

namespace vorn::smb_server::testing {

struct CapturedEvents::Sink : spdlog::sinks::base_sink<std::mutex> {
  mutable std::mutex events_mutex;  // guards `lines`
  mutable std::condition_variable changed;
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message's name and payload are views into the logger's buffer, so the text is copied
    // before the call ends.
    std::string line(msg.logger_name.data(), msg.logger_name.size());
    line += ": ";
    line.append(msg.payload.data(), msg.payload.size());
    {
      std::lock_guard lock(events_mutex);
      lines.push_back(std::move(line));
    }
    changed.notify_all();
  }
  void flush_() override {}
};

CapturedEvents::CapturedEvents() : sink_(std::make_shared<Sink>()) {
  log::set_level(spdlog::level::debug);
  log::add_sink(sink_);
}

CapturedEvents::~CapturedEvents() {
  log::remove_sink(sink_);
  log::set_level(spdlog::level::info);
}

std::vector<std::string> CapturedEvents::events() const {
  std::lock_guard lock(sink_->events_mutex);
  return sink_->lines;
}

bool CapturedEvents::contains(std::string_view text) const {
  std::lock_guard lock(sink_->events_mutex);
  for (const auto& l : sink_->lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::size_t CapturedEvents::count(std::string_view text) const {
  std::lock_guard lock(sink_->events_mutex);
  return static_cast<std::size_t>(std::count_if(sink_->lines.begin(), sink_->lines.end(), [&](const auto& l) {
    return l.find(text) != std::string::npos;
  }));
}

void CapturedEvents::wait_for(std::string_view text, std::size_t times) const {
  std::unique_lock lock(sink_->events_mutex);
  // The count restarts from the first line on each wake-up, so events logged before the wait began
  // count too. There is no time limit: too few matching events block the caller for good.
  sink_->changed.wait(lock, [&] {
    std::size_t seen = 0;
    for (const auto& l : sink_->lines) {
      if (l.find(text) != std::string::npos) ++seen;
    }
    return seen >= times;
  });
}

}  // namespace vorn::smb_server::testing
