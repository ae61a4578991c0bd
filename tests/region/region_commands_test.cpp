/*
 * Checks the region and reveal commands through the command layer, as a caller by name would see
 * them. One test looks up the rows of the command table; the others invoke commands in a headless
 * application and compare the serialized answer or the error. That application is put together
 * from a shared state, region settings that point at one fake server, and an opener that records
 * paths instead of showing them. A test first sets the server's replies, then invokes, then looks
 * at the answer, the server's log or the opener's record.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>
#include <memory>
#include <string>

#include "app_state/app_state.hpp"
#include "commands/command_dispatch.hpp"
#include "fake_server.hpp"
#include "local_commands/settings_pane_opener.hpp"
#include "region_test_support.hpp"

using namespace vantrel;
using fake_server::FakeServer;
using fake_server::Reply;
using Json = nlohmann::json;

namespace {

TEST(RegionCommandRows, InTheTableWithTheirModeAndErrorForm) {
  auto table = build_command_table();
  ASSERT_TRUE(table) << table.error().display();
  using commands::ErrorForm;
  struct Row {
    const char* name;
    ErrorForm errors;
  } expected[] = {
      {"detect_user_region_command", ErrorForm::text},
      {"get_available_regions_command", ErrorForm::none},
      {"get_selected_server_url_command", ErrorForm::serializable},
      {"set_selected_server_url_command", ErrorForm::serializable},
      {"reveal_file_in_explorer_command", ErrorForm::serializable},
  };
  for (const auto& e : expected) {
    const commands::CommandRow* row = (*table)->find(e.name);
    // Stops the test at a missing row, since the next lines read through the pointer.
    ASSERT_NE(row, nullptr) << e.name;
    EXPECT_EQ(row->mode, commands::Mode::async) << e.name;
    EXPECT_EQ(row->errors, e.errors) << e.name;
  }
}

// The region commands in a headless application, their sources on one fake server.
class RegionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("vantrel-reveal-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    start(true);
  }
  void TearDown() override {
    // The application goes first, so that nothing in it still uses the directory when it is
    // removed.
    host.reset();
    std::filesystem::remove_all(dir);
  }
  // Can be called again within a test to replace the application. The old one is destroyed before
  // the new one is built; the assignment alone would have both alive for a while.
  void start(bool with_state) {
    host.reset();
    host = std::make_unique<region_test::CommandHost>([&](framework::Builder& b) {
      if (with_state) b.manage(state);
      b.manage(std::make_shared<region::RegionSettings>(
          region_test::settings_for(server.base_url(), server.base_url(), server.base_url() + "/us", server.base_url() + "/eu")));
      // Registered under its interface type, while the fixture keeps the recording type to read
      // the paths and to set a failure.
      b.manage(std::static_pointer_cast<local_commands::SettingsPaneOpener>(opener));
    });
  }

  FakeServer server{FakeServer::Options{.standard_routes = false}};
  std::shared_ptr<app_state::AppState> state = std::make_shared<app_state::AppState>(nullptr);
  std::shared_ptr<local_commands::RecordingSettingsPaneOpener> opener =
      std::make_shared<local_commands::RecordingSettingsPaneOpener>();
  std::filesystem::path dir;
  std::unique_ptr<region_test::CommandHost> host;
};

TEST_F(RegionCommands, DetectAnswersAnObjectOrAText) {
  server.set_fixed("GET", "/api/geo", Reply::json(200, "{}").with_header("X-User-Country", "MX"));
  auto r = host->invoke("detect_user_region_command");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, R"({"country":"MX","region":"us"})");
  // No country from either source, the trace page failing: the text itself is the rejection.
  server.set_fixed("GET", "/api/geo", Reply::json(200, "{}"));
  // The connection closes after 3 of the 7 bytes, before the country has arrived. That must be
  // reported as a read failure, not as an unknown country.
  server.set_fixed("GET", "/cdn-cgi/trace", Reply::text(200, "loc=GB\n").closing_after(3));
  auto failed = host->invoke("detect_user_region_command");
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.error_text().starts_with("Failed to read Cloudflare trace: ")) << failed.text;
}

TEST_F(RegionCommands, AvailableRegionsFromTheCurrentServerOrBuiltIn) {
  // The trailing slash must not end up in the request path: the reply below is set for exactly
  // /config/regions.
  state->set_server_url(server.base_url() + "/");
  server.set_fixed("GET", "/config/regions", Reply::json(200, R"([{"url":"https://x.example","label":"X","n":1}])"));
  auto r = host->invoke("get_available_regions_command");
  EXPECT_TRUE(r.ok);
  // Entries are reduced to label and url; the extra field n is dropped.
  EXPECT_EQ(r.text, R"([{"label":"X","url":"https://x.example"}])");
  server.set_fixed("GET", "/config/regions", Reply::json(500, "{}"));
  r = host->invoke("get_available_regions_command");
  EXPECT_TRUE(r.ok);
  // The current server fails, and no list is set up under /us or /eu either, so the answer is the
  // built-in pair. The command itself still succeeds.
  EXPECT_EQ(r.value, Json::array({{{"label", "US (Default)"}, {"url", server.base_url() + "/us"}},
                                     {{"label", "EU"}, {"url", server.base_url() + "/eu"}}}));
  // The built-in servers were asked at their own bases.
  EXPECT_EQ(server.request_count("/us/config/regions"), 1u);
  EXPECT_EQ(server.request_count("/eu/config/regions"), 1u);
}

TEST_F(RegionCommands, ServerCommandsNeedTheApplicationState) {
  // Replaces the application from SetUp with one that has no AppState. The commands must then fail
  // with an error naming appState.
  start(false);
  for (const char* name : {"get_available_regions_command", "get_selected_server_url_command"}) {
    auto r = host->invoke(name);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error_text().find("appState"), std::string::npos) << r.text;
  }
}

TEST_F(RegionCommands, RevealChecksThePathFirst) {
  std::filesystem::path file = dir / "clip.mp4";
  std::ofstream(file) << "x";
  // The link itself exists but its target does not, so the check has to follow links to report it
  // as missing.
  std::filesystem::create_symlink(dir / "gone", dir / "broken");
  EXPECT_EQ(host->invoke("reveal_file_in_explorer_command", {{"filePath", file.string()}}).text, "null");
  EXPECT_EQ(host->invoke("reveal_file_in_explorer_command", {{"filePath", dir.string()}}).text, "null");
  EXPECT_EQ(opener->revealed(), (std::vector<std::string>{file.string(), dir.string()}));
  // An empty path is treated like a missing file.
  for (auto missing : {dir / "none.mp4", dir / "broken", std::filesystem::path()}) {
    auto r = host->invoke("reveal_file_in_explorer_command", {{"filePath", missing.string()}});
    EXPECT_EQ(r.error_code(), "FILE_SYSTEM_ERROR") << missing;
    EXPECT_EQ(r.error_message(), "File system error: File does not exist") << missing;
  }
  opener->fail_with("No such file or directory");
  auto r = host->invoke("reveal_file_in_explorer_command", {{"filePath", file.string()}});
  EXPECT_EQ(r.error_message(), "File system error: Failed to reveal file in Finder: No such file or directory");
  // Still the two from the start: the missing paths were stopped before the opener, and the failed
  // call was not recorded.
  EXPECT_EQ(opener->revealed().size(), 2u);
  EXPECT_FALSE(host->invoke("reveal_file_in_explorer_command").value.is_object());  // a missing argument: a text
}

}  // namespace
