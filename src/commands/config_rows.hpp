#pragma once
// Command-table rows of the runtime AI configuration commands: the providers with their models,
// the task defaults, and a fresh fetch of the whole configuration.

#include <map>
#include <string>
#include <vector>

#include "commands/command_rows.hpp"
#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "models/runtime_ai_config.hpp"
#include "runtime/task.hpp"

namespace vantrel::commands {

runtime::Task<Result<std::vector<models::ProviderWithModels>>> get_providers_with_models(framework::AppHandle app);
runtime::Task<Result<models::RuntimeAIConfig>> fetch_runtime_ai_config(framework::AppHandle app);
runtime::Task<Result<std::map<std::string, models::TaskSpecificModelConfig>>> get_default_task_configurations(
    framework::AppHandle app);

std::vector<CommandRow> config_command_rows();

}  // namespace vantrel::commands
