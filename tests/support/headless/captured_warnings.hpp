#pragma once
// What the loggers write at warning level and above while it lives (their standard error); or
// from a lower level given to it ("info"), to see that a handled case is logged as no warning.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "headless/scoped_env.hpp"
#include "runtime/log.hpp"

namespace vantrel::test_support {

class CapturedWarnings {
 public:
  explicit CapturedWarnings(const char* level = "warn") : level_(std::in_place, "SPDLOG_LEVEL", level) {
    log::init_from_env();
    ::testing::internal::CaptureStderr();
  }
  ~CapturedWarnings() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
    level_.reset();
    log::init_from_env();
  }
  CapturedWarnings(const CapturedWarnings&) = delete;
  CapturedWarnings& operator=(const CapturedWarnings&) = delete;
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  std::optional<ScopedEnv> level_;
  bool taken_ = false;
};

}  // namespace vantrel::test_support
