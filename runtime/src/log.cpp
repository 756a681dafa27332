#include "vorn/runtime/log.h"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace vorn::runtime::log {

namespace {

struct Registry {
  std::mutex mutex;  // guards `loggers` and `level`
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = [] {
    auto d = std::make_shared<spdlog::sinks::dist_sink_mt>();
    d->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    return d;
  }();
  spdlog::level::level_enum level = spdlog::level::info;

  // Called with `mutex` held.
  std::shared_ptr<spdlog::logger>& find_or_make(std::string_view name) {
    auto it = loggers.find(name);
    if (it == loggers.end()) {
      auto logger = std::make_shared<spdlog::logger>(std::string(name), sinks);
      logger->set_level(level);
      it = loggers.emplace(std::string(name), std::move(logger)).first;
    }
    return it->second;
  }
};

// Never destroyed: objects with static storage (a benchmark's shared server, a test's fixture)
// log while they stop at exit, and a registry torn down before them would leave their loggers
// calling into destroyed sinks.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

spdlog::logger& target(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return *r.find_or_make(name);
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().sinks->add_sink(std::move(sink)); }

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  registry().sinks->remove_sink(sink);
}

void set_level(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = level;
  for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

void install_default() {
  auto& r = registry();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(r.mutex);
    logger = r.find_or_make("");
  }
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace vorn::runtime::log
