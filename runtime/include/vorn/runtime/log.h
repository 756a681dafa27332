// The process's log targets: one spdlog logger per target name ("smb_server::conn::reader",
// "runtime::listener"), all writing to one shared sink list at one level, so that a program sets
// up its logging once and a test can listen to every event. Fields follow the message as
// "name=value".
//
// Code that logs through spdlog's default logger (`spdlog::info(...)`) reaches the same sinks at
// the same level once the program has called `install_default`; new code names a target.
//
// Loggers are made on first use and live as long as the process; `target` may be kept in a
// function-local static. Every call is safe from any thread.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace vorn::runtime::log {

// The logger of a target, made on first use at the current level.
spdlog::logger& target(std::string_view name);
// Adds or removes a sink on every target, present and future.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
// The level of every target, present and future (and of the default logger once installed).
void set_level(spdlog::level::level_enum level);
// Makes spdlog's default logger the target "" over the shared sinks, for the code that logs
// through spdlog's free functions. For a program's `main`, before it starts its work.
void install_default();

}  // namespace vorn::runtime::log
