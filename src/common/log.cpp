/*
 * Keeps one registry for the whole process that maps each target name to a spdlog logger, and
 * gives every logger the same distributing sink, so a sink added or removed later reaches all
 * loggers at once. get creates loggers lazily under the registry's mutex. add_sink and remove_sink
 * change only the shared distributor, which has its own lock.
 */
#include "common/log.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace zarvo::log {
namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    return dist;
  }();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
  logger->set_level(spdlog::level::trace);  // no level filter
  logger->set_pattern("[%Y-%m-%dT%H:%M:%S%z][%l][%n] %v");
  // Flushing at every level writes each record out at once, so no record waits in a buffer.
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_pattern("[%Y-%m-%dT%H:%M:%S%z][%l][%n] %v");
  registry().sinks->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  registry().sinks->remove_sink(sink);
}

}  // namespace zarvo::log
