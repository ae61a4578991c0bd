// Events between the native side and the pages, on the headless host.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "headless/headless_app.hpp"

namespace vantrel::framework {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::HeadlessApp;
using test_support::HeadlessOptions;

// With a second window the tests can tell an event sent to every window from one sent to a single
// window.
HeadlessOptions two_windows() {
  HeadlessOptions options;
  WindowSpec main;
  main.label = "main";
  WindowSpec hud;
  hud.label = "hud";
  hud.url = "index.html#hud";
  options.windows = {main, hud};
  return options;
}

// Collects what a native listener hears.
struct Heard {
  // Guards events, since listeners add from a thread other than the test's, which reads meanwhile.
  std::mutex mutex;
  std::vector<Event> events;
  void add(const Event& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  }
  // Returns a copy made under the lock, so a caller can compare or index it while later events are
  // still being added.
  std::vector<Event> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// Joins name and payload into one string for comparing. The payload is already compact JSON text,
// so tick emitted with 0 becomes "tick=0".
std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name + "=" + e.payload);
  return out;
}

TEST(Events, NativeEmitReachesEveryWindowAndNativeListenersEmitToOnlyOneWindow) {
  HeadlessApp app(Builder(), two_windows());
  ASSERT_TRUE(app.ready());
  // The listeners hold the collector by shared_ptr. It is declared after app and so goes out of
  // scope first, but each listener's copy keeps it alive for a late delivery.
  auto heard = std::make_shared<Heard>();
  app.handle().listen("job:status-changed", [heard](const Event& e) { heard->add(e); });
  // Feeds the same collector, so an event delivered under the wrong name would push the count past
  // 1.
  app.handle().listen("unrelated", [heard](const Event& e) { heard->add(e); });

  ASSERT_TRUE(app.handle().emit("job:status-changed", nlohmann::json{{"jobId", 7}}));
  ASSERT_TRUE(app.handle().emit_to("hud", "vantrel:hud-sync", nlohmann::json{{"seconds", 3}}));

  ASSERT_TRUE(eventually([&] { return heard->snapshot().size() == 1; }));
  EXPECT_EQ(names(heard->snapshot()), std::vector<std::string>{R"(job:status-changed={"jobId":7})"});
  // An event emitted natively has an empty source window; one emitted by a page carries its
  // window's label.
  EXPECT_EQ(heard->snapshot()[0].source_window, "");
  EXPECT_EQ(names(app.backend().events_for("main")), std::vector<std::string>{R"(job:status-changed={"jobId":7})"});
  EXPECT_EQ(names(app.backend().events_for("hud")),
            (std::vector<std::string>{R"(job:status-changed={"jobId":7})", R"(vantrel:hud-sync={"seconds":3})"}));
  // The listener of the one-window event heard nothing of it.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(heard->snapshot().size(), 1u);
}

TEST(Events, PageEmitReachesNativeListenersAndEveryWindow) {
  HeadlessApp app(Builder(), two_windows());
  auto heard = std::make_shared<Heard>();
  app.handle().listen("vantrel:tray-state", [heard](const Event& e) { heard->add(e); });

  auto r = app.page_emit("hud", "vantrel:tray-state", {{"state", "video_recording"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
  ASSERT_TRUE(eventually([&] { return heard->snapshot().size() == 1; }));
  EXPECT_EQ(heard->snapshot()[0].payload, R"({"state":"video_recording"})");
  EXPECT_EQ(heard->snapshot()[0].source_window, "hud");
  // The emitting window, hud, gets its own event back as well.
  for (const char* label : {"main", "hud"}) {
    auto events = app.backend().events_for(label);
    ASSERT_EQ(events.size(), 1u) << label;
    EXPECT_EQ(events[0].name, "vantrel:tray-state");
  }
}

TEST(Events, PageEmitToReachesOneWindowOnly) {
  HeadlessApp app(Builder(), two_windows());
  auto heard = std::make_shared<Heard>();
  app.handle().listen("vantrel:hud-sync", [heard](const Event& e) { heard->add(e); });
  // The first label is the calling window, the second the target. The caller main receives
  // nothing, and neither does a native listener of the same name.
  auto r = app.page_emit_to("main", "hud", "vantrel:hud-sync", {{"elapsed", 12}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(app.backend().events_for("hud").size(), 1u);
  EXPECT_TRUE(app.backend().events_for("main").empty());
  // That nothing arrives cannot be polled for, so a short pause gives a stray delivery time to
  // show up.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(heard->snapshot().empty());

  // Malformed page emits are refused with a text and deliver nothing.
  EXPECT_FALSE(app.invoke("plugin:event|emit", {{"payload", 1}}).ok);
  // The call above has a payload but no event name; this one names an event but no window.
  EXPECT_FALSE(app.invoke("plugin:event|emit_to", {{"event", "x"}}).ok);
  EXPECT_EQ(app.backend().events_for("main").size(), 0u);
}

TEST(Events, DeliveryIsQueuedInOrderAndNeverBlocksTheEmitter) {
  HeadlessApp app(Builder(), two_windows());
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  auto heard = std::make_shared<Heard>();
  app.handle().listen("tick", [&, heard](const Event& e) {
    std::unique_lock lock(m);
    // The limit lets the listener return in the end even if release is never set.
    cv.wait_for(lock, 60s, [&] { return release; });
    heard->add(e);
  });
  for (int i = 0; i < 3; ++i) app.handle().emit("tick", i);
  EXPECT_TRUE(heard->snapshot().empty());  // the emits returned while the listener was held
  {
    // Set under the listener's mutex, so the change cannot fall between its check of release and
    // its sleep, where the notify would be lost. The flag stays true, so ticks 1 and 2 pass
    // without waiting.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return heard->snapshot().size() == 3; }));
  EXPECT_EQ(names(heard->snapshot()), (std::vector<std::string>{"tick=0", "tick=1", "tick=2"}));
}

TEST(Events, APayloadThatIsNotJsonTextFailsTheEmitAndReachesNoOne) {
  HeadlessApp app{Builder()};
  auto heard = std::make_shared<Heard>();
  app.handle().listen("bad", [heard](const Event& e) { heard->add(e); });
  // The bytes 0xFF and 0xFE never occur in UTF-8, so this string cannot be written as JSON text.
  // The failure comes back as the result of emit.
  auto st = app.handle().emit("bad", std::string("\xff\xfe"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::JsonError);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(heard->snapshot().empty());
  EXPECT_TRUE(app.backend().events_for("main").empty());
}

TEST(Events, UnlistenStopsDelivery) {
  HeadlessApp app{Builder()};
  auto heard = std::make_shared<Heard>();
  auto id = app.handle().listen("ping", [heard](const Event& e) { heard->add(e); });
  app.handle().emit("ping", 1);
  // Delivery is asynchronous: the first ping must have been heard before unlisten, or the final
  // count of 1 would depend on timing.
  ASSERT_TRUE(eventually([&] { return heard->snapshot().size() == 1; }));
  app.handle().unlisten(id);
  app.handle().emit("ping", 2);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(heard->snapshot().size(), 1u);
}

}  // namespace
}  // namespace vantrel::framework
