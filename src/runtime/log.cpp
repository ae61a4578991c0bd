/*
 * Gives each target one named spdlog logger, all writing to one stderr sink, and sets its level
 * from the filter in SPDLOG_LEVEL. The first lookup parses the filter into directives; each new
 * logger then takes the level of its best matching directive, and a reload works the levels out
 * again for the loggers that already exist. Directives and the logger map are shared state under
 * one mutex, while checking a level or writing a record goes straight to the spdlog logger without
 * that mutex.
 */
#include "runtime/log.hpp"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <vector>
#include <map>
#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace vantrel::log {
namespace {

using spdlog::level::level_enum;

// One entry of the filter: records whose target starts with `prefix` pass from `level` up; an
// empty prefix is the default for every target.
struct Directive {
  std::string prefix;
  level_enum level;
};

struct Registry {
  std::mutex mutex;
  bool initialised = false;
  std::vector<Directive> directives;
  // The sink has a lock of its own, so records from different loggers on different threads do not
  // mix within a line.
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  // Each entry keeps the spdlog logger alive beside the facade that holds only a bare pointer to
  // it. The transparent comparator lets a string_view be looked up without building a string.
  std::map<std::string, std::pair<std::shared_ptr<spdlog::logger>, std::unique_ptr<Logger>>, std::less<>> loggers;
};

Registry& registry() {
  static auto* r = new Registry();  // outlives every static that may log at exit
  return *r;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<level_enum> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return level_enum::trace;
  if (lower == "debug") return level_enum::debug;
  if (lower == "info") return level_enum::info;
  if (lower == "warn" || lower == "warning") return level_enum::warn;
  if (lower == "error" || lower == "err") return level_enum::err;
  if (lower == "critical") return level_enum::critical;
  if (lower == "off") return level_enum::off;
  return std::nullopt;
}

}  // namespace

// Level values are cast straight to and from spdlog's, so both enums must keep the same order.
std::vector<std::pair<std::string, Level>> parse_filter(std::string_view filter) {
  std::vector<std::pair<std::string, Level>> out;
  while (!filter.empty()) {
    auto comma = filter.find(',');
    std::string_view entry = trim(filter.substr(0, comma));
    // After the last entry the rest becomes empty, which ends the loop.
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      // "warn" sets the default; a bare target name enables everything for it.
      if (auto level = parse_level(entry))
        out.emplace_back(std::string(), static_cast<Level>(*level));
      else
        out.emplace_back(std::string(entry), Level::trace);
      continue;
    }
    // An entry such as "=debug" has an empty target and so sets the default.
    std::string_view target = trim(entry.substr(0, eq));
    if (auto level = parse_level(trim(entry.substr(eq + 1))))
      out.emplace_back(std::string(target), static_cast<Level>(*level));
    // An unknown level leaves the entry out.
  }
  return out;
}

namespace {

void apply_env_locked(Registry& r) {
  r.directives.clear();
  const char* filter = std::getenv("SPDLOG_LEVEL");
  std::string_view text = filter ? trim(filter) : std::string_view{};
  auto parsed = parse_filter(text);
  // A filter whose entries were all left out, such as "app=loud", also ends up here.
  if (parsed.empty()) {
    r.directives.push_back({std::string(), level_enum::err});  // no filter: errors only
  } else {
    for (auto& [prefix, level] : parsed) r.directives.push_back({std::move(prefix), static_cast<level_enum>(level)});
  }
  r.initialised = true;
}

// The level of the longest matching prefix (the later entry wins between equal ones); a target
// that no entry matches writes nothing.
level_enum level_for_locked(const Registry& r, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : r.directives) {
    // With "warn,app::jobs=debug", the target "app::jobs::x" matches prefixes of length 0 and 9,
    // so debug wins.
    if (target.starts_with(d.prefix) && (!best || d.prefix.size() >= best->prefix.size())) best = &d;
  }
  return best ? best->level : level_enum::off;
}

spdlog::logger* impl(void* p) { return static_cast<spdlog::logger*>(p); }

}  // namespace

bool Logger::enabled(Level level) const noexcept {
  return impl(impl_)->should_log(static_cast<spdlog::level::level_enum>(level));
}

void Logger::write(Level level, std::string_view message) const {
  // The message is passed as an argument, so braces in it are not read as a format.
  impl(impl_)->log(static_cast<spdlog::level::level_enum>(level), "{}", message);
}

const Logger* get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.initialised) apply_env_locked(r);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second.second.get();
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  // The Z is literal text, so the time type must stay UTC for the stamp to be true.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
  logger->set_level(level_for_locked(r, target));
  auto facade = std::make_unique<Logger>(logger.get());
  auto* out = facade.get();
  r.loggers.emplace(std::string(target), std::make_pair(std::move(logger), std::move(facade)));
  return out;
}

void init_from_env() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  apply_env_locked(r);
  for (auto& [name, entry] : r.loggers) entry.first->set_level(level_for_locked(r, name));
}

}  // namespace vantrel::log
