/*
 * Builds the table rows for remuxing a video and analyzing one. Both rows are asynchronous, report
 * errors as text and point straight at functions in video, with no adapting lambda between.
 */
#include "commands/video_rows.hpp"

#include "app_state/app_state.hpp"
#include "auth/token_manager.hpp"
#include "video/analysis_command.hpp"
#include "video/remux.hpp"

namespace vantrel::commands {

std::vector<CommandRow> video_command_rows() {
  using namespace rows;
  constexpr auto async = Mode::async;
  constexpr auto text = ErrorForm::text;
  // Arguments bind by position, so each list must follow its function's parameters; swapping
  // videoPath and prompt, both strings, would still compile.
  return {
      row<async, text>("remux_video_command", params(arg<std::string>("path")), &video::remux_video_command),
      row<async, text>("vantrel_analyze_video_command",
                       params(app_handle(), state<app_state::AppState>("appState"),
                              state<auth::TokenManager>("tokenManager"), arg<std::string>("videoPath"),
                              arg<std::string>("prompt"), arg<std::int64_t>("durationMs"),
                              arg<std::uint32_t>("framerate"), arg<std::optional<std::string>>("model"),
                              arg<std::optional<float>>("temperature"), arg<std::optional<std::string>>("systemPrompt")),
                       &video::vantrel_analyze_video_command),
  };
}

}  // namespace vantrel::commands
