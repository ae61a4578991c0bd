/*
 * Builds the table rows for region detection, the server region list, the selected server and
 * revealing a file. Rows whose body already takes the row's arguments point straight at the
 * function in region. The others pass through helpers here, which look up optional registered
 * state in the app handle and fall back to a default when there is none.
 */
#include "commands/region_rows.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app_state/app_state.hpp"
#include "local_commands/settings_pane_opener.hpp"
#include "region/file_reveal.hpp"
#include "region/geo_detection.hpp"
#include "region/server_regions.hpp"
#include "region/server_selection.hpp"

namespace vantrel::commands {
namespace {

using app_state::AppState;
using framework::AppHandle;

// The registered addresses, or the build configuration's.
region::RegionSettings settings_of(const AppHandle& app) {
  // Looked up on each call and returned as a copy, so the caller holds no reference into the
  // registered settings.
  if (auto registered = app.try_state<region::RegionSettings>()) return *registered;
  return region::RegionSettings{};
}

// Yields a plain vector with no error side, which is why its row uses ErrorForm::none.
runtime::Task<std::vector<region::ServerRegionInfo>> available_regions(AppHandle app, std::shared_ptr<AppState> state) {
  auto fetch = region::fetch_available_regions(state->get_server_url(), settings_of(app));
  co_return co_await std::move(fetch);
}

runtime::Task<Status> reveal(AppHandle app, std::string path) {
  std::shared_ptr<local_commands::SettingsPaneOpener> opener = app.try_state<local_commands::SettingsPaneOpener>();
  // A registered opener takes precedence; the spawning one is made only when the lookup gives
  // none, so the reveal gets a non-null opener.
  if (!opener) opener = std::make_shared<local_commands::SpawnSettingsPaneOpener>();
  auto work = region::reveal_file_in_explorer(std::move(path), std::move(opener));
  co_return co_await std::move(work);
}

}  // namespace

std::vector<CommandRow> region_command_rows() {
  using namespace rows;
  return {
      row<Mode::async, ErrorForm::text>("detect_user_region_command", params(app_handle()),
                                        [](AppHandle app) { return region::detect_user_region(settings_of(app)); }),
      row<Mode::async, ErrorForm::none>("get_available_regions_command",
                                        params(app_handle(), state<AppState>("appState")), &available_regions),
      row<Mode::async, ErrorForm::serializable>("get_selected_server_url_command",
                                                params(app_handle(), state<AppState>("appState")),
                                                &region::get_selected_server_url),
      row<Mode::async, ErrorForm::serializable>(
          "set_selected_server_url_command", params(app_handle(), state<AppState>("appState"), arg<std::string>("url")),
          &region::select_server_url),
      row<Mode::async, ErrorForm::serializable>("reveal_file_in_explorer_command",
                                                params(app_handle(), arg<std::string>("filePath")), &reveal),
  };
}

}  // namespace vantrel::commands
