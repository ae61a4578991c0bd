#pragma once
// Levelled logging with one named logger per target ("app::<folder>::<file>"), writing to stderr.
// A thin facade over spdlog so that its headers stay out of the files that log.
// The filter comes from SPDLOG_LEVEL ("warn,app::jobs::dispatcher=debug"); with none set only
// errors are written.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace vantrel::log {

enum class Level { trace, debug, info, warn, error, critical, off };

class Logger {
 public:
  explicit Logger(void* impl) : impl_(impl) {}

  bool enabled(Level level) const noexcept;
  void write(Level level, std::string_view message) const;

  template <typename... A>
  void log(Level level, fmt::format_string<A...> f, A&&... args) const {
    if (enabled(level)) write(level, fmt::format(f, std::forward<A>(args)...));
  }
  template <typename... A>
  void trace(fmt::format_string<A...> f, A&&... args) const { log(Level::trace, f, std::forward<A>(args)...); }
  template <typename... A>
  void debug(fmt::format_string<A...> f, A&&... args) const { log(Level::debug, f, std::forward<A>(args)...); }
  template <typename... A>
  void info(fmt::format_string<A...> f, A&&... args) const { log(Level::info, f, std::forward<A>(args)...); }
  template <typename... A>
  void warn(fmt::format_string<A...> f, A&&... args) const { log(Level::warn, f, std::forward<A>(args)...); }
  template <typename... A>
  void error(fmt::format_string<A...> f, A&&... args) const { log(Level::error, f, std::forward<A>(args)...); }

 private:
  void* impl_;  // spdlog::logger*, owned by spdlog's registry for the life of the process
};

// The logger of a target, created on first use. The pointer stays valid until exit.
const Logger* get(std::string_view target);

// Reads SPDLOG_LEVEL again (after a .env file was loaded); applies to existing loggers too.
void init_from_env();

// The filter syntax: comma-separated entries, each "level" (the default for every target),
// "target=level" (targets starting with `target`; the longest match wins) or a bare "target" (all
// levels for it). Levels: trace, debug, info, warn, error, critical, off, in any case. Entries with
// an unknown level are left out. With a filter, targets no entry matches write nothing; without
// one (unset or empty) every target writes errors only.
std::vector<std::pair<std::string, Level>> parse_filter(std::string_view filter);

}  // namespace vantrel::log
