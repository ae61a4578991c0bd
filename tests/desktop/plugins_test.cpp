// The HTTP plug-in's fetch scope with the program's own context, and the tray's reading of the
// activity events.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "context/context.hpp"
#include "fake_server.hpp"
#include "framework/invocation.hpp"
#include "plugins/http_fetch.hpp"
#include "tray/tray_controller.hpp"
#include "vantrel/build_config.hpp"
#include "headless/hang_guard.hpp"

namespace vantrel::plugins {
namespace {

using nlohmann::json;

// `answered` tells a reply that refused from no reply at all; `ok` is false in both, so the tests
// look at `answered` first where the difference matters.
struct Answer {
  bool answered = false;
  bool ok = false;
  json value;
};

// Sends one command as the page of `window` would and returns a copy of the answer as it stands
// when `invoke` comes back. It does not wait and takes no lock, so it suits only commands that
// reply before `invoke` returns; `call_and_wait` is for the others. The reply shares ownership of
// `answer`, so it never writes to a local that is gone.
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
    // Through text and back, so that the tests compare plain JSON whatever form the reply value
    // had.
    answer->value = json::parse(v.dump());
  });
  // `invoke` returns true for a refused command as well; the refusal itself arrives through the
  // reply as `ok == false`.
  EXPECT_TRUE(plugin.invoke(command, std::move(inv), {}));
  return *answer;
}

TEST(HttpFetch, TheWindowsScopeDecidesWhatMayBeFetched) {
  auto app = std::make_shared<const context::ApplicationContext>(context::inner({}));
  auto plugin = std::make_shared<HttpFetchPlugin>(app);
  // The query and the fragment are there on purpose: the scope has to let the host through with
  // both present.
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
      // `rfind(prefix, 0) == 0` is true only when the text begins with the prefix; what follows it
      // is left open.
      EXPECT_EQ(a.value.get<std::string>().rfind("url not allowed on the configured scope: ", 0), 0u);
    }
  }
  auto ftp = call(*plugin, "fetch", "main", {{"clientConfig", {{"url", "ftp://x/"}}}});
  EXPECT_EQ(ftp.value, "scheme ftp not supported");

  // A data URL is answered locally.
  auto rid = call(*plugin, "fetch", "main", {{"clientConfig", {{"url", "data:text/plain;base64,aGk="}}}});
  ASSERT_TRUE(rid.ok) << rid.value.dump();
  // Two ids are in play: `fetch` answers with the request's, `fetch_send` takes it and answers
  // with the response's, and only the latter goes to `fetch_read_body`.
  auto sent = call(*plugin, "fetch_send", "main", {{"rid", rid.value}});
  ASSERT_TRUE(sent.ok) << sent.value.dump();
  EXPECT_EQ(sent.value["status"], 200);
  auto body = call(*plugin, "fetch_read_body", "main", {{"rid", sent.value["rid"]}});
  // A char becomes a number in JSON, so this expects the body as the byte values [104, 105].
  EXPECT_EQ(body.value, json::array({'h', 'i'}));
}

// Waits for an answer that comes from a task (fetch_send).
Answer call_and_wait(HttpFetchPlugin& plugin, std::string_view command, json args) {
  // Held by the reply as well as by the waiting test, so that a reply arriving after the wait has
  // given up still finds its mutex and its answer alive.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    Answer a;
  };
  auto shared = std::make_shared<Shared>();
  framework::Invocation inv;
  inv.command = "plugin:http|" + std::string(command);
  inv.body = framework::InvokeBody::from_json(std::move(args));
  inv.window_label = "main";
  inv.webview_label = "main";
  inv.source.origin = "vantrel://localhost";
  inv.reply = framework::Reply([shared](bool ok, const framework::ReplyValue& v) {
    std::lock_guard lock(shared->m);
    // All three fields change under the lock, so the waiter never sees `answered` set beside an
    // old value.
    shared->a = {true, ok, json::parse(v.dump())};
    shared->cv.notify_all();
  });
  EXPECT_TRUE(plugin.invoke(command, std::move(inv), {}));
  std::unique_lock lock(shared->m);
  // The predicate also catches a reply that came before the wait began. After a hang the answer
  // goes back with `answered` and `ok` false, and the caller's ASSERT fails instead of the suite
  // standing still.
  shared->cv.wait_for(lock, test_support::kHangGuard, [&] { return shared->a.answered; });
  return shared->a;
}

TEST(HttpFetch, DataUrlsInAnyCaseAreAnsweredLocallyAndEveryMethodIsChecked) {
  auto app = std::make_shared<const context::ApplicationContext>(context::inner({}));
  auto plugin = std::make_shared<HttpFetchPlugin>(app);
  struct Case {
    std::string url, method;
    std::optional<std::string> body;  // nullopt: the fetch is refused
    std::string refusal = "";
  } cases[] = {
      {"DATA:text/plain,hi", "GET", "hi"},
      {"Data:text/plain;base64,aGk=", "get", "hi"},
      {"data:,50%25%zz", "POST", "50%%zz"},
      {"DATA:text/plain,hi", "BREW", std::nullopt, "method BREW not supported"},
      {"data:text/plain,hi", "BREW", std::nullopt, "method BREW not supported"},
  };
  // Each accepted case runs the whole way from `fetch` to the body. In "data:,50%25%zz" the "%25"
  // becomes "%", while "%zz" is no hex pair and stays as written, which gives "50%%zz".
  for (const auto& c : cases) {
    auto rid = call(*plugin, "fetch", "main", {{"clientConfig", {{"method", c.method}, {"url", c.url}}}});
    ASSERT_TRUE(rid.answered) << c.url;
    if (!c.body) {
      EXPECT_FALSE(rid.ok) << c.url << " " << c.method;
      EXPECT_EQ(rid.value, c.refusal) << c.url;
      continue;
    }
    ASSERT_TRUE(rid.ok) << c.url << " " << rid.value.dump();
    auto sent = call_and_wait(*plugin, "fetch_send", {{"rid", rid.value}});
    ASSERT_TRUE(sent.ok) << c.url << " " << sent.value.dump();
    EXPECT_EQ(sent.value["status"], 200) << c.url;
    auto body = call(*plugin, "fetch_read_body", "main", {{"rid", sent.value["rid"]}});
    ASSERT_TRUE(body.ok);
    std::string text;
    for (const auto& b : body.value) text.push_back(static_cast<char>(b.get<int>()));
    EXPECT_EQ(text, *c.body) << c.url;
  }
  // A method that is a JSON number is refused, even though the data URL would need no network.
  auto typed = call(*plugin, "fetch", "main", {{"clientConfig", {{"method", 5}, {"url", "data:,x"}}}});
  EXPECT_FALSE(typed.ok);
}

TEST(HttpFetch, WhatGoesOutIsTheCheckedUrlAndNumericHostsAreRefused) {
  fake_server::FakeServer server;
  const std::string port = std::to_string(server.port());
  // Any http host is allowed, but nothing under /secret on 127.0.0.1.
  auto ctx = context::inner({});
  // `at(1)` must be the scope that governs `fetch` for "main", since every call below is made from
  // that window; `at` throws if the entry is not there. With every http host allowed, the deny
  // entry alone guards /secret, and it names the host only as 127.0.0.1.
  ctx.access.command_scopes.at(1).allow.push_back(context::Value("http://*:*"));
  ctx.access.command_scopes.at(1).deny.push_back(context::Value("http://127.0.0.1:*/secret*"));
  auto app = std::make_shared<const context::ApplicationContext>(std::move(ctx));
  auto plugin = std::make_shared<HttpFetchPlugin>(app);

  // Numbers that resolvers read as 127.0.0.1 but the scope would read as other hosts.
  for (std::string host : {"2130706433", "0x7f000001", "0x7f.1", "127.1", "0177.0.0.1", "127.0.0.01", "127.0.0.256",
                           "[::ffff:127.0.0.1]", "[::ffff:7f00:1]"}) {
    // 2130706433 is 127 × 16777216 + 1, the same address as 127.0.0.1. Compared as text it matches
    // the allow entry but not the deny entry, so the form of the host itself has to be refused.
    std::string url = "http://" + host + ":" + port + "/secret";
    auto a = call(*plugin, "fetch", "main", {{"clientConfig", {{"url", url}}}});
    ASSERT_TRUE(a.answered) << url;
    EXPECT_FALSE(a.ok) << url << " was let through";
    // A fetch let through answers with an id, and `get<std::string>` would throw on a value that
    // is no string; the check above has already recorded that failure.
    if (a.value.is_string()) {
      EXPECT_TRUE(a.value.get<std::string>().starts_with("url not allowed on the configured scope: ")) << a.value;
    }
  }
  // A name that begins like an address, which the URL parser reads only in part, is refused; a
  // name with numeric labels before its last one is a name.
  for (std::string url : {std::string("http://127.0.0.1.example.org/"), "http://127.0.0.1.example.org:" + port + "/secret",
                           "http://127.0.0.1.:" + port + "/secret", "http://1.2.3.4.5:" + port + "/secret"}) {
    auto partial = call(*plugin, "fetch", "main", {{"clientConfig", {{"url", url}}}});
    EXPECT_FALSE(partial.ok) << url;
    EXPECT_EQ(partial.value, "invalid URL `" + url + "`: its host could not be read whole");
  }
  // The other side of the rule: a name whose last label is not numeric, and addresses in their
  // usual form, still pass. No `fetch_send` follows, so these hosts need not exist.
  for (std::string url : {"http://10.0.example.org/", "http://[::1]:9/", "http://192.168.0.1/"}) {
    auto fine = call(*plugin, "fetch", "main", {{"clientConfig", {{"url", url}}}});
    EXPECT_TRUE(fine.ok) << url << " " << fine.value.dump();
  }

  // What goes out is the URL as checked, written again: lower-case scheme, no fragment.
  server.enqueue("GET", "/open", fake_server::Reply::text(200, "opened"));
  auto rid = call(*plugin, "fetch", "main", {{"clientConfig", {{"url", "HTTP://127.0.0.1:" + port + "/open?q=1#part"}}}});
  ASSERT_TRUE(rid.ok) << rid.value.dump();
  auto sent = call_and_wait(*plugin, "fetch_send", {{"rid", rid.value}});
  ASSERT_TRUE(sent.ok) << sent.value.dump();
  EXPECT_EQ(sent.value["status"], 200);
  EXPECT_EQ(sent.value["url"], "http://127.0.0.1:" + port + "/open?q=1");
  auto seen = server.requests("/open");
  // Stops here if nothing arrived, because `seen[0]` is read next.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "q=1");

  // A redirect to a numeric form of the denied place is refused before it is followed.
  server.enqueue("GET", "/hop",
                 fake_server::Reply::empty(302).with_header("Location", "http://2130706433:" + port + "/secret"));
  // /hop is not under /secret, so the first request is allowed and only the redirect's target can
  // be refused.
  auto hop = call(*plugin, "fetch", "main", {{"clientConfig", {{"url", "http://127.0.0.1:" + port + "/hop"}}}});
  ASSERT_TRUE(hop.ok);
  auto followed = call_and_wait(*plugin, "fetch_send", {{"rid", hop.value}});
  // `ok` is false after a hang too; this makes sure that the plug-in really answered with a
  // refusal.
  ASSERT_TRUE(followed.answered);
  EXPECT_FALSE(followed.ok) << followed.value.dump();
  EXPECT_TRUE(server.requests("/secret").empty());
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
  // The payload goes through both steps: its state text is taken out, then matched to an activity.
  // Bare text, a JSON string, a one-element array and an object with "state" all work, in any case
  // and with spaces around. A repeated "state" key gives idle even when both values agree, where a
  // plain nlohmann parse would keep the last one.
  for (const auto& c : cases)
    EXPECT_EQ(tray::parse_activity_state(tray::state_text_of_payload(c.payload)), c.activity) << c.payload;
  EXPECT_EQ(tray::status_text(TrayActivity::transcribing_voice), "State: Transcribing Voice");
  // 32 × 32 pixels of 4 bytes each.
  EXPECT_EQ(tray::activity_image(TrayActivity::idle).rgba.size(), 4096u);
}

// The WCAG contrast of the icon's pixel, drawn over a panel of one grey, against that panel.
double contrast_over(const framework::Image& img, int x, int y, double panel) {
  // Four bytes a pixel, row by row: x 16, y 1 starts at byte (32 + 16) × 4 = 192. Nothing checks x
  // and y, so the caller must stay inside the image.
  const std::uint8_t* p = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
  auto linear = [](double c) {
    c /= 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  // Blends the pixel with the panel by its alpha, on the 0 to 255 values and before they are made
  // linear. A fully transparent pixel comes out as the panel itself, with a contrast of 1.
  double a = p[3] / 255.0;
  auto drawn = [&](int i) { return p[i] * a + panel * (1 - a); };
  double lum = 0.2126 * linear(drawn(0)) + 0.7152 * linear(drawn(1)) + 0.0722 * linear(drawn(2));
  // The three weights add up to 1, so a grey's luminance is just its linear value.
  double bg = linear(panel);
  // The lighter one goes on top, so the ratio is at least 1 whichever of the two it is.
  return (std::max(lum, bg) + 0.05) / (std::min(lum, bg) + 0.05);
}

TEST(Tray, IconOutlinesReadOnDarkAndLightPanels) {
  using tray::TrayActivity;
  // From the icon's edge inwards, short of the inner mark: along the four sides at the middle and
  // along the diagonals from the corners. Each path must cross the outline visibly.
  struct Path {
    const char* name;
    int x0, y0, dx, dy, steps;
  } paths[] = {{"left", 0, 16, 1, 0, 9},  {"right", 31, 16, -1, 0, 9}, {"top", 16, 0, 0, 1, 9},
               {"bottom", 16, 31, 0, -1, 9}, {"top left", 0, 0, 1, 1, 10}, {"bottom right", 31, 31, -1, -1, 10}};
  struct Panel {
    const char* name;
    double grey;
  } panels[] = {{"dark", 24}, {"mid-dark", 60}, {"mid", 128}, {"light", 242}};
  for (auto activity : {TrayActivity::idle, TrayActivity::recording_screen, TrayActivity::recording_voice,
                        TrayActivity::transcribing_voice}) {
    const auto& img = tray::activity_image(activity);
    // The paths' coordinates are made for 32 × 32; another size would make them miss the outline
    // or read outside the pixels.
    ASSERT_EQ(img.width, 32u);
    ASSERT_EQ(img.height, 32u);
    for (const auto& panel : panels) {
      for (const auto& path : paths) {
        // The strongest pixel of the path counts. No single opaque colour reaches 3 on all four
        // panels: grey 128 needs one very light or very dark, but white on grey 242 gives about
        // 1.1 and black on grey 24 about 1.2. The outline therefore needs both a light and a dark
        // tone along each path.
        double best = 1;
        for (int i = 0; i < path.steps; ++i)
          best = std::max(best, contrast_over(img, path.x0 + i * path.dx, path.y0 + i * path.dy, panel.grey));
        EXPECT_GE(best, 3.0) << "activity " << static_cast<int>(activity) << " on a " << panel.name << " panel, "
                             << path.name << " side";
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::plugins
