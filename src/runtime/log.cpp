#include "runtime/log.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace vantrel::log {
namespace {

struct Registry {
  std::mutex mutex;
  bool initialised = false;
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

Registry& registry() {
  static auto* r = new Registry();  // outlives every static that may log at exit
  return *r;
}

void apply_env_locked(Registry& r) {
  const char* filter = std::getenv("SPDLOG_LEVEL");
  if (filter && *filter) {
    spdlog::set_level(spdlog::level::info);
    spdlog::cfg::load_env_levels();
  } else {
    spdlog::set_level(spdlog::level::err);
  }
  r.initialised = true;
}

spdlog::logger* impl(void* p) { return static_cast<spdlog::logger*>(p); }

}  // namespace

bool Logger::enabled(Level level) const noexcept {
  return impl(impl_)->should_log(static_cast<spdlog::level::level_enum>(level));
}

void Logger::write(Level level, std::string_view message) const {
  impl(impl_)->log(static_cast<spdlog::level::level_enum>(level), "{}", message);
}

const Logger* get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.initialised) apply_env_locked(r);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second.get();
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
  spdlog::initialize_logger(logger);  // takes the level configured for this name, else the default
  auto [it, _] = r.loggers.emplace(std::string(target), std::make_unique<Logger>(logger.get()));
  return it->second.get();
}

void init_from_env() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  apply_env_locked(r);
}

}  // namespace vantrel::log
