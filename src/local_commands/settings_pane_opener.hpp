#pragma once
// Opening a system settings pane and revealing a file in the file manager. The program reaches
// the desktop through this interface; tests use the recorder.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace vantrel::local_commands {

class SettingsPaneOpener {
 public:
  virtual ~SettingsPaneOpener() = default;
  // Starts the tool that opens `target` and does not wait for it. Err: the system's error text.
  virtual std::expected<void, std::string> open_settings_pane(std::string_view target) = 0;
  // Shows the file (or folder) selected in its folder. May block while the desktop answers.
  virtual std::expected<void, std::string> reveal_path(std::string_view path) = 0;
};

// Starts `program target` (argument vector, looked up on PATH), standard streams to /dev/null;
// the child is reaped in the background. reveal_path asks the desktop's file manager to show the
// file selected in its folder (platform::show_items_in_file_manager); when none answers, it
// starts `program folder` for the folder that holds the path.
class SpawnSettingsPaneOpener final : public SettingsPaneOpener {
 public:
  explicit SpawnSettingsPaneOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  std::expected<void, std::string> open_settings_pane(std::string_view target) override;
  std::expected<void, std::string> reveal_path(std::string_view path) override;

 private:
  std::string program_;
};

// Records what would have been opened; `fail_with` makes every call fail with that text.
class RecordingSettingsPaneOpener final : public SettingsPaneOpener {
 public:
  std::expected<void, std::string> open_settings_pane(std::string_view target) override;
  std::expected<void, std::string> reveal_path(std::string_view path) override;
  std::vector<std::string> opened() const;
  std::vector<std::string> revealed() const;
  void fail_with(std::string text);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_, revealed_;
  std::string failure_;
};

}  // namespace vantrel::local_commands
