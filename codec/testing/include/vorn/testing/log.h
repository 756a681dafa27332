// Captures what the process logs while a test runs, so a test can look for events and make sure no
// secret reached a log line.
//
// By default the capture is the default logger while it lives (the one put back when it ends), at
// `level` and above. A room with its own loggers leaves `as_default` off and attaches `sink()` to
// them instead. Lines are kept whole in the order they were written; every call is thread-safe, so
// a test may read while runtime threads still log.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::testing {

struct LogCaptureOptions {
  // The capturing logger's level (as_default only); trace keeps debug lines too, where a test makes
  // sure no secret hides.
  spdlog::level::level_enum level = spdlog::level::info;
  // One line's form: by default the level's name and the message ("warning cache is full ...").
  std::string pattern = "%l %v";
  // Whether the capture stands in for the default logger while it lives.
  bool as_default = true;
};

class CapturedLog {
 public:
  CapturedLog() : CapturedLog(LogCaptureOptions{}) {}
  explicit CapturedLog(spdlog::level::level_enum level) : CapturedLog(LogCaptureOptions{.level = level}) {}
  explicit CapturedLog(const LogCaptureOptions& options) : sink_(std::make_shared<Sink>()) {
    // The sink keeps every line it is given; the loggers' levels decide what reaches it, so a test
    // may still raise or lower them with spdlog::set_level while it captures.
    sink_->set_pattern(options.pattern);
    if (options.as_default) {
      previous_ = spdlog::default_logger();
      auto logger = std::make_shared<spdlog::logger>("test", sink_);
      logger->set_level(options.level);
      spdlog::set_default_logger(std::move(logger));
    }
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  ~CapturedLog() {
    if (previous_) spdlog::set_default_logger(previous_);
  }

  // To attach to loggers other than the default one.
  std::shared_ptr<spdlog::sinks::sink> sink() const { return sink_; }

  // Every line kept so far, without line ends.
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  // Every line kept so far, each ending in '\n'.
  std::string text() const {
    std::lock_guard lock(sink_->lines_mutex);
    return joined(0);
  }
  // What was written since the last take.
  std::string take() {
    std::lock_guard lock(sink_->lines_mutex);
    std::string out = joined(taken_);
    taken_ = sink_->lines.size();
    return out;
  }
  // How many times `needle` occurs in the text.
  std::size_t count(std::string_view needle) const {
    const std::string all = text();
    std::size_t n = 0;
    for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }
  bool contains(std::string_view needle) const {
    std::lock_guard lock(sink_->lines_mutex);
    return holds(needle);
  }
  // Blocks until a line holds `needle`.
  void wait_for(std::string_view needle) const {
    std::unique_lock lock(sink_->lines_mutex);
    sink_->changed.wait(lock, [&] { return holds(needle); });
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mutex;  // guards `lines`
    mutable std::condition_variable changed;
    std::vector<std::string> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      std::string line(formatted.data(), formatted.size());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      {
        std::lock_guard lock(lines_mutex);
        lines.push_back(std::move(line));
      }
      changed.notify_all();
    }
    void flush_() override {}
  };

  // Under the lines mutex.
  std::string joined(std::size_t from) const {
    std::string out;
    for (std::size_t i = from; i < sink_->lines.size(); ++i) {
      out += sink_->lines[i];
      out += '\n';
    }
    return out;
  }
  bool holds(std::string_view needle) const {
    for (const auto& l : sink_->lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
  std::size_t taken_ = 0;
};

}  // namespace vorn::testing
