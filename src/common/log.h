// One logging facility for the whole program: spdlog loggers named by target, all writing to
// one shared set of sinks (standard output from the start; start-up adds the log file).
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace zarvo::log {

inline constexpr std::string_view kLib = "zarvo_backup_lib";
inline constexpr std::string_view kConfig = "zarvo_backup_lib::config";
inline constexpr std::string_view kScheduler = "zarvo_backup_lib::scheduler";

// The logger of a target; created on first use with the shared sinks. Thread-safe.
std::shared_ptr<spdlog::logger> get(std::string_view target);

inline std::shared_ptr<spdlog::logger> lib() { return get(kLib); }
inline std::shared_ptr<spdlog::logger> config() { return get(kConfig); }
inline std::shared_ptr<spdlog::logger> scheduler() { return get(kScheduler); }

// Adds a sink to every present and future logger (the log file, or a test's capture sink).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace zarvo::log
