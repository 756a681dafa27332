// The server's log targets: one spdlog logger per target name ("smb_server::conn::reader"),
// all writing to one shared sink list so a test can listen to every event. Fields follow the
// message as "name=value".
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace vorn::smb_server::log {

// The logger of a target, made on first use at the current level.
spdlog::logger& target(std::string_view name);
// Adds or removes a sink on every target, present and future.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
// The level of every target, present and future.
void set_level(spdlog::level::level_enum level);

}  // namespace vorn::smb_server::log
