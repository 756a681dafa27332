#include "vorn/smb_server/testing/async_support.h"

#include <condition_variable>

namespace vorn::smb_server::testing {

struct CapturedEvents::Sink : spdlog::sinks::base_sink<std::mutex> {
  mutable std::mutex events_mutex;  // guards `lines`
  mutable std::condition_variable changed;
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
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

void CapturedEvents::wait_for(std::string_view text) const {
  std::unique_lock lock(sink_->events_mutex);
  sink_->changed.wait(lock, [&] {
    for (const auto& l : sink_->lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

}  // namespace vorn::smb_server::testing
