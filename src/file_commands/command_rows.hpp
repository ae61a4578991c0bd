#pragma once
// The command-table rows of the file, settings, path and log commands: argument decoding by
// camelCase key, inline (sync) or task (async) execution, and the reply in the command's error
// form (SerializableError object or plain text).

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "db_utils/error_log_repository.hpp"
#include "file_commands/settings_commands.hpp"
#include "file_commands/settings_pane_opener.hpp"
#include "framework/invocation.hpp"

namespace vantrel::file_commands {

// What the bodies need beyond their arguments; each lookup may answer null while the service is
// not registered yet.
struct FileCommandContext {
  std::function<SettingsRepositoryPtr()> settings;
  std::function<db_utils::ErrorLogRepositoryPtr()> error_log;
  OnboardingFlag onboarding;
  std::shared_ptr<SettingsPaneOpener> opener;
};

// The 27 command names these rows serve.
const std::vector<std::string_view>& file_command_names();

// Handles the invocation when its name is one of file_command_names() and returns true (the
// answer goes through its reply, now or from a task); false otherwise, without answering.
bool handle_file_command(framework::Invocation&& invocation, const FileCommandContext& context);

}  // namespace vantrel::file_commands
