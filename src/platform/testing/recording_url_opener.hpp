#pragma once
// A UrlOpener for tests: records every URL and opens nothing; can be told to refuse.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.hpp"

namespace vantrel::platform::testing {

class RecordingUrlOpener final : public UrlOpener {
 public:
  Status open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    urls_.emplace_back(url);
    if (refusal_) return fail(AppError::IoError(*refusal_));
    return {};
  }
  // Every later call records the URL and fails with this text (none: succeed again).
  void refuse_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(text);
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
  std::optional<std::string> refusal_;
};

}  // namespace vantrel::platform::testing
