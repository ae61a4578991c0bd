// The two video commands through the program's command table, as the page calls them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_clients/http_client.hpp"
#include "app_state/app_state.hpp"
#include "auth/token_manager.hpp"
#include "commands/command_table.hpp"
#include "fake_server.hpp"
#include "framework/builder.hpp"
#include "headless/headless_app.hpp"
#include "platform/testing/memory_keychain.hpp"
#include "video_test_support.hpp"

namespace vantrel::video::testing {
namespace {

// Commands are invoked by name with JSON arguments on a headless application, and both the reply
// and the traffic at a fake server are checked. The fixture builds the application state and a
// signed-in token manager, registers the command table and points the state at that server. Each
// test gets its own folder, server and application, so request counts start afresh.
class VideoCommands : public ::testing::Test {
 protected:
  static framework::Builder builder(const std::string& server_url) {
    framework::Builder b;
    auto state = std::make_shared<app_state::AppState>(
        std::make_shared<api_clients::HttpClient>(api_clients::HttpClientSettings::app_state()));
    state->set_server_url(server_url);
    auto tokens = std::make_shared<auth::TokenManager>(std::make_shared<platform::testing::MemoryKeychain>());
    // The token is set before any command runs and expires an hour from now, so it stays valid
    // throughout the test.
    runtime::block_on(tokens->set(fake_server::make_jwt(fake_server::unix_now() + 3600))).value();
    b.manage(state);
    b.manage(tokens);
    // EXPECT is needed here because a fatal ASSERT returns void and cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(install_command_table(b).has_value());
    return b;
  }

  test_support::TempFolder dir;
  fake_server::FakeServer server;
  // Members are built in order of declaration, so the server must stay above the application,
  // which needs its address. Destruction runs in reverse and ends the application first.
  test_support::HeadlessApp app{builder(server.base_url())};
};

TEST_F(VideoCommands, RemuxAnswersNullOrAText) {
  ASSERT_TRUE(Recordings::get().ok);
  const fs::path clip = dir.path() / "clip.webm";
  // The recordings are shared by the tests of a run, so the command gets a copy that it may
  // change.
  fs::copy_file(Recordings::get().webm, clip);
  auto ok = app.invoke("remux_video_command", {{"path", clip.string()}});
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(ok.text, "null");
  auto missing = app.invoke("remux_video_command", {{"path", (dir.path() / "gone.webm").string()}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error_text(), "Video file does not exist: " + (dir.path() / "gone.webm").string());
}

TEST_F(VideoCommands, AnalysisDecodesItsArgumentsAndAnswersTheServersObject) {
  ASSERT_TRUE(Recordings::get().ok);
  nlohmann::json args = {{"videoPath", Recordings::get().webm.string()}, {"prompt", "Describe"}, {"durationMs", 10000},
                         {"framerate", 10}, {"model", nullptr}, {"temperature", 1}, {"systemPrompt", nullptr}};
  auto ok = app.invoke("vantrel_analyze_video_command", args);
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(ok.value["analysis"], "A short screen recording.");
  auto sent = server.requests("/api/llm/video/analyze");
  ASSERT_EQ(sent.size(), 1u);
  // The index ties this check to the order in which the form parts are sent.
  EXPECT_EQ(sent[0].parts[2].content, "1");  // temperature 1, shortest form

  // A fraction and a negative number both fail while the arguments are decoded, and the error
  // names the argument.
  for (const nlohmann::json& framerate : {nlohmann::json(5.5), nlohmann::json(-1)}) {
    args["framerate"] = framerate;
    auto refused = app.invoke("vantrel_analyze_video_command", args);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error_text().find("invalid args `framerate`"), std::string::npos) << refused.text;
  }
  // Restoring a valid frame rate leaves the blank prompt as the only reason for refusal.
  args["framerate"] = 10;
  args["prompt"] = " ";
  auto blank = app.invoke("vantrel_analyze_video_command", args);
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.error_text(), "Invalid argument: prompt is required");
  // The count is still one, so none of the three refused calls reached the server.
  EXPECT_EQ(server.request_count("/api/llm/video/analyze"), 1u);
}

}  // namespace
}  // namespace vantrel::video::testing
