// Nothing the page calls waits on the GTK loop, and neither does the start: a 10 ms GLib timer on
// the loop keeps ticking while a shortcut command waits for a held shortcut service (its X round
// trip), while the global-shortcut plug-in's commands wait for its X service (held by a handler
// of a pressed shortcut), and while a held start task keeps the page's calls waiting; the page
// meanwhile loads, and its calls run once the start has finished. Ticks are counted while the fake
// holds; no figure of time is asserted.

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "commands/command_dispatch.hpp"
#include "commands/shortcut_rows.hpp"
#include "desktop_harness.hpp"
#include "headless/eventually.hpp"
#include "plugins/global_shortcut.hpp"
#include "runtime/runtime.hpp"
#include "shortcuts/shortcut_service.hpp"

namespace vantrel::desktop_test {
namespace {

using nlohmann::json;

using test_support::eventually;

// A gate the test opens; whoever passes it first says so.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    entered_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_entered(std::chrono::milliseconds deadline = test_support::kHangGuard) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return entered_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  bool entered_ = false;
};

// The X11 service as the shortcut configuration sees it, each grab and ungrab passing the gate
// first (a slow X server).
class HeldShortcutService final : public shortcuts::ShortcutService {
 public:
  Gate gate;

  std::expected<void, std::string> register_shortcut(const std::string& id, Handler) override {
    gate.pass();
    std::lock_guard lock(mutex_);
    if (!registered_.insert(id).second) return std::unexpected("shortcut already registered: " + id);
    return {};
  }
  std::expected<void, std::string> unregister_shortcut(const std::string& id) override {
    gate.pass();
    std::lock_guard lock(mutex_);
    if (registered_.erase(id) == 0) return std::unexpected("shortcut not registered: " + id);
    return {};
  }
  std::set<std::string> registered() {
    std::lock_guard lock(mutex_);
    return registered_;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> registered_;
};

// A 10 ms timer on the default main context, which the GTK loop runs.
class Ticker {
 public:
  Ticker() : state_(std::make_shared<State>()) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, 10, &Ticker::tick, new std::shared_ptr<State>(state_),
                       [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
  }
  ~Ticker() { state_->stop = true; }
  long ticks() const { return state_->ticks.load(); }
  // Waits until the timer has ticked `n` more times than now; false only at the hang guard.
  bool ticks_on(long n) const {
    const long from = ticks();
    return eventually([&] { return ticks() >= from + n; });
  }

 private:
  struct State {
    std::atomic<long> ticks{0};
    std::atomic<bool> stop{false};
  };
  static gboolean tick(gpointer p) {
    auto& state = **static_cast<std::shared_ptr<State>*>(p);
    if (state.stop) return G_SOURCE_REMOVE;
    ++state.ticks;
    return G_SOURCE_CONTINUE;
  }
  std::shared_ptr<State> state_;
};

// The test page's calls go to the shortcut rows of the command table; "report_command" to the
// harness's reports.
void serve_shortcut_rows(Harness& h) {
  auto table = commands::CommandTable::build(commands::shortcut_command_rows());
  ASSERT_TRUE(table) << table.error().message();
  auto reports = h.reports;
  h.builder.invoke_handler([reports, table = *table](framework::Invocation&& inv) {
    if (inv.command == "report_command") {
      const json& args = inv.body.json();
      reports->add(args.value("name", ""), args.value("value", json()));
      inv.reply.resolve(nullptr);
      return true;
    }
    return table->dispatch(std::move(inv));
  });
}

// Sends a call from the page; its answer is reported under `name` as {ok, value}.
void call_from_page(Harness& h, const std::string& name, const std::string& command, const json& payload) {
  h.eval("main", "T.invoke(" + json(command).dump() + ", " + payload.dump() + ").then(v => T.report(" +
                     json(name).dump() + ", {ok: true, value: v}), e => T.report(" + json(name).dump() +
                     ", {ok: false, value: e}));");
}

TEST(EventLoop, ShortcutCommandsLeaveTheLoopRunningWhileTheXServerHoldsThem) {
  Harness h;
  auto service = std::make_shared<HeldShortcutService>();
  h.builder.manage(std::shared_ptr<shortcuts::ShortcutService>(service));
  serve_shortcut_rows(h);
  auto result = h.run([service](Harness& h) {
    struct OpenAtEnd {
      Gate& gate;
      ~OpenAtEnd() { gate.open(); }
    } open_at_end{service->gate};
    ASSERT_TRUE(h.reports->wait("loaded-main")) << "the test page never reported";
    Ticker ticker;

    struct Case {
      std::string command;
      json payload;
      json answer;
      bool waits_for_service = true;  // false: answered at once, the grab done in its turn
    };
    const Case cases[] = {
        // The voice shortcut waits for the dictation provider: only the video one is grabbed.
        {"configure_native_shortcuts_command",
         {{"videoShortcut", "Control+Alt+R"}, {"voiceShortcut", "Control+Alt+D"}},
         {{"video", {{"registered", true}, {"error", nullptr}}},
          {"voice",
           {{"registered", false}, {"error", "The dictation shortcut is registered once Vantrel is open and signed in."}}}}},
        // The provider announces itself: the voice shortcut is grabbed now (the flag is set and
        // answered at once).
        {"set_dictation_listening_command", {{"listening", true}}, nullptr, false},
        // Both go (two ungrabs).
        {"clear_native_shortcuts_command", json::object(), nullptr},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command);
      service->gate.close();
      call_from_page(h, c.command, c.command, c.payload);
      ASSERT_TRUE(service->gate.wait_entered()) << "the command never reached the shortcut service";
      EXPECT_TRUE(ticker.ticks_on(20)) << "the loop stood still while the shortcut service held the command";
      if (c.waits_for_service) {
        EXPECT_FALSE(h.reports->has(c.command)) << "answered before the service did its part";
      }
      service->gate.open();
      auto answer = h.reports->wait(c.command);
      ASSERT_TRUE(answer) << "no answer";
      EXPECT_EQ((*answer)["ok"], true) << answer->dump();
      EXPECT_EQ((*answer)["value"], c.answer) << answer->dump();
      if (!c.waits_for_service) {
        // Its grab has ended before the next case closes the gate again.
        EXPECT_TRUE(eventually([&] { return service->registered().contains("Control+Alt+D"); }))
            << "the voice shortcut was never grabbed";
      }
    }
    EXPECT_TRUE(service->registered().empty());
    call_from_page(h, "quiet", "set_dictation_listening_command", {{"listening", false}});
    EXPECT_TRUE(h.reports->wait("quiet"));
  });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, 0);
}

// The plug-in's service thread is held by the handler of a pressed shortcut. Each of its round
// trips waits at most a few seconds for that thread, and an unregistration of several shortcuts
// makes one round trip each: on the loop that would stand it still for longer than the ticks are
// waited for.
TEST(EventLoop, GlobalShortcutCommandsLeaveTheLoopRunningWhileTheirServiceIsHeld) {
  Harness h;
  auto plugin = std::make_shared<plugins::GlobalShortcutPlugin>();
  h.builder.plugin(plugin);
  serve_shortcut_rows(h);
  auto result = h.run([plugin](Harness& h) {
    auto service = plugin->service();
    ASSERT_TRUE(service) << "no X service";
    auto gate = std::make_shared<Gate>();
    gate->close();
    struct OpenAtEnd {
      Gate& gate;
      ~OpenAtEnd() { gate.open(); }
    } open_at_end{*gate};
    ASSERT_TRUE(service->register_shortcut("Super+Shift+J", [gate](const plugins::ShortcutEvent& e) {
      if (e.state == plugins::ShortcutState::pressed) gate->pass();
    }));
    ASSERT_TRUE(h.reports->wait("loaded-main")) << "the test page never reported";
    Ticker ticker;
    ASSERT_EQ(std::system("xdotool key --delay 50 super+shift+j"), 0);
    ASSERT_TRUE(gate->wait_entered()) << "the shortcut's handler never ran";

    json shortcuts = json::array();
    for (const char* id : {"Super+Shift+J", "Alt+F1", "Alt+F2", "Alt+F3", "Alt+F4", "Alt+F5", "Alt+F6"})
      shortcuts.push_back(id);
    call_from_page(h, "unregister", "plugin:global-shortcut|unregister", {{"shortcuts", shortcuts}});
    call_from_page(h, "is_registered", "plugin:global-shortcut|is_registered", {{"shortcut", "Super+Shift+J"}});
    EXPECT_TRUE(ticker.ticks_on(20)) << "the loop stood still while the plug-in waited for its service";
    gate->open();
    auto unregistered = h.reports->wait("unregister");
    ASSERT_TRUE(unregistered) << "no answer";
    EXPECT_EQ((*unregistered)["ok"], true) << unregistered->dump();
    auto registered = h.reports->wait("is_registered");
    ASSERT_TRUE(registered) << "no answer";
    EXPECT_EQ((*registered)["ok"], true) << registered->dump();
    EXPECT_TRUE(eventually([&] { return !service->is_registered("Super+Shift+J"); }));
  });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, 0);
}

TEST(EventLoop, TheStartTaskRunsWhileTheLoopServesThePageAndHoldsItsCalls) {
  Harness h;
  auto gate = std::make_shared<Gate>();
  gate->close();
  std::atomic<bool> finished_on_loop{false};
  framework::StartTask start;
  start.run = [gate](framework::AppHandle) -> runtime::Task<Status> {
    auto wait = [gate] { gate->pass(); };
    co_await runtime::blocking(std::move(wait));
    co_return Status{};
  };
  start.finish = [&finished_on_loop](const framework::AppHandle& app, Status outcome) {
    finished_on_loop = app.on_event_loop_thread();
    return outcome;
  };
  h.builder.start_task(std::move(start));
  auto result = h.run([gate](Harness& h) {
    struct OpenAtEnd {
      Gate& gate;
      ~OpenAtEnd() { gate.open(); }
    } open_at_end{*gate};
    ASSERT_TRUE(gate->wait_entered()) << "the start task never ran";
    Ticker ticker;
    EXPECT_TRUE(ticker.ticks_on(20)) << "the loop stood still while the start task ran";
    EXPECT_TRUE(eventually([&] {
      auto main = h.backend->snapshot("main");
      return main && main->loaded;
    })) << "the page did not load while the start task ran";
    // The page's calls wait for the start: its load handler's listen and report, and this one.
    h.eval("main", "T.report('during-start', 1);");
    EXPECT_TRUE(ticker.ticks_on(20));
    EXPECT_FALSE(h.reports->has("during-start"));
    EXPECT_FALSE(h.reports->has("loaded-main"));
    gate->open();
    EXPECT_TRUE(h.reports->wait("during-start"));
    EXPECT_TRUE(h.reports->wait("loaded-main"));
  });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, 0);
  EXPECT_TRUE(finished_on_loop);
}

}  // namespace
}  // namespace vantrel::desktop_test
