// The HTTP plug-in's fetch scope with the program's own context, and the tray's reading of the
// activity events.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "context/context.hpp"
#include "framework/invocation.hpp"
#include "plugins/http_fetch.hpp"
#include "tray/tray_controller.hpp"
#include "vantrel/build_config.hpp"

namespace vantrel::plugins {
namespace {

using nlohmann::json;

struct Answer {
  bool answered = false;
  bool ok = false;
  json value;
};

Answer call(HttpFetchPlugin& plugin, std::string_view command, std::string window, json args) {
  auto answer = std::make_shared<Answer>();
  framework::Invocation inv;
  inv.command = "plugin:http|" + std::string(command);
  inv.body = framework::InvokeBody::from_json(std::move(args));
  inv.window_label = window;
  inv.webview_label = window;
  inv.source.origin = "vantrel://localhost";
  inv.reply = framework::Reply([answer](bool ok, const framework::ReplyValue& v) {
    answer->answered = true;
    answer->ok = ok;
    answer->value = json::parse(v.dump());
  });
  EXPECT_TRUE(plugin.invoke(command, std::move(inv), {}));
  return *answer;
}

TEST(HttpFetch, TheWindowsScopeDecidesWhatMayBeFetched) {
  auto app = std::make_shared<const context::ApplicationContext>(context::inner({}));
  auto plugin = std::make_shared<HttpFetchPlugin>(app);
  std::string eu = "https://" + std::string(build_config::kApiEuHost) + "/v1/models?x=1#f";
  std::string us = "https://" + std::string(build_config::kApiUsHost) + "/";
  struct Case {
    std::string window, url;
    bool allowed;
  } cases[] = {
      {"main", eu, true},
      {"main", us, true},
      {"main", "http://" + std::string(build_config::kApiEuHost) + "/v1", false},
      {"main", "https://example.org/", false},
      {"overlay", eu, false},  // its grant names no scope
  };
  for (const auto& c : cases) {
    auto a = call(*plugin, "fetch", c.window, {{"clientConfig", {{"method", "GET"}, {"url", c.url}}}});
    ASSERT_TRUE(a.answered) << c.url;
    EXPECT_EQ(a.ok, c.allowed) << c.window << " " << c.url << " " << a.value.dump();
    if (!c.allowed) {
      EXPECT_EQ(a.value.get<std::string>().rfind("url not allowed on the configured scope: ", 0), 0u);
    }
  }
  auto ftp = call(*plugin, "fetch", "main", {{"clientConfig", {{"url", "ftp://x/"}}}});
  EXPECT_EQ(ftp.value, "scheme ftp not supported");

  // A data URL is answered locally.
  auto rid = call(*plugin, "fetch", "main", {{"clientConfig", {{"url", "data:text/plain;base64,aGk="}}}});
  ASSERT_TRUE(rid.ok) << rid.value.dump();
  auto sent = call(*plugin, "fetch_send", "main", {{"rid", rid.value}});
  ASSERT_TRUE(sent.ok) << sent.value.dump();
  EXPECT_EQ(sent.value["status"], 200);
  auto body = call(*plugin, "fetch_read_body", "main", {{"rid", sent.value["rid"]}});
  EXPECT_EQ(body.value, json::array({'h', 'i'}));
}

TEST(Tray, ActivityEventsAreReadLeniently) {
  using tray::TrayActivity;
  struct Case {
    std::string payload;
    TrayActivity activity;
  } cases[] = {
      {R"({"state":"  VOICE_Recording "})", TrayActivity::recording_voice},
      {R"("video_recording")", TrayActivity::recording_screen},
      {"voice_processing", TrayActivity::transcribing_voice},
      {R"(["voice_processing"])", TrayActivity::transcribing_voice},
      {"{}", TrayActivity::idle},
      {R"({"state":null})", TrayActivity::idle},
      {R"({"state":"voice_recording","state":"voice_recording"})", TrayActivity::idle},
      {"idle", TrayActivity::idle},
      {"dancing", TrayActivity::idle},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tray::parse_activity_state(tray::state_text_of_payload(c.payload)), c.activity) << c.payload;
  EXPECT_EQ(tray::status_text(TrayActivity::transcribing_voice), "State: Transcribing Voice");
  EXPECT_EQ(tray::activity_image(TrayActivity::idle).rgba.size(), 4096u);
}

}  // namespace
}  // namespace vantrel::plugins
