// The application on the headless host: setup, windows, tray, exit, plug-in routing and the
// invoke path's checks (the start task: start_task_test.cpp).

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app_state/program_ending.hpp"
#include "db_utils/settings_repository.hpp"
#include "local_commands/settings_commands.hpp"
#include "framework/plugin.hpp"
#include "headless/headless_app.hpp"
#include "runtime/runtime.hpp"
#include "start_gate.hpp"

namespace vantrel::framework {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::HeadlessApp;
using test_support::HeadlessOptions;

// Stand-alone state for manage() and try_state(); the value tells which instance was found.
struct Marker {
  int value = 0;
};

// Copies of a Reply share one answer: resolving the copy with 42 also marks the original as
// answered, so its later rejection returns false and the callback has run a single time.
TEST(Reply, AnswersOnceAndIgnoresTheSecondAnswer) {
  std::vector<std::string> sent;
  Reply reply([&](bool ok, const ReplyValue& v) { sent.push_back((ok ? "ok " : "err ") + v.dump()); });
  Reply copy = reply;
  EXPECT_FALSE(reply.answered());
  EXPECT_TRUE(copy.resolve(42));
  EXPECT_FALSE(reply.reject_text("late"));
  EXPECT_FALSE(copy.resolve(43));
  EXPECT_TRUE(reply.answered());
  EXPECT_EQ(sent, std::vector<std::string>{"ok 42"});
  EXPECT_FALSE(Reply().resolve(1));  // a reply that goes nowhere
}

// The last lookup lacks the final letter of a stored name, which shows that a mere prefix does not
// match.
TEST(Headers, NamesCompareWithoutCase) {
  Headers h{{"X-File-Path", "/a"}, {"content-type", "b"}};
  EXPECT_EQ(h.get("x-file-path"), "/a");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "b");
  EXPECT_FALSE(h.get("x-file-pat").has_value());
}

TEST(AppHost, SetupRunsOnceOnTheLoopThreadWithTheWindowsAndStateInPlace) {
  std::atomic<int> runs{0};
  // Atomics, because the setup hook writes them on the loop thread and the test thread reads them.
  std::atomic<bool> on_loop{false}, had_main{false}, had_state{false};
  Builder builder;
  // Managed before the run starts, so the hook can already find it by type.
  builder.manage(std::make_shared<Marker>(Marker{5}));
  builder.setup([&](const AppHandle& app) -> Status {
    ++runs;
    app.set_activation_policy(ActivationPolicy::regular);
    on_loop = app.on_event_loop_thread();
    had_main = app.get_window("main") != nullptr;
    had_state = app.try_state<Marker>() && app.try_state<Marker>()->value == 5;
    return {};
  });
  HeadlessApp app(std::move(builder));
  ASSERT_TRUE(app.ready());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(on_loop);
  EXPECT_TRUE(had_main);
  EXPECT_TRUE(had_state);
  // The test's own thread is not the loop's, which gives the check inside the hook its meaning.
  EXPECT_FALSE(app.handle().on_event_loop_thread());
  EXPECT_EQ(app.backend().activation_policy(), ActivationPolicy::regular);
}

// A failed setup leaves ready() false and no exit code. The error comes back as the result of the
// run: the first ASSERT checks that there is a result, the second that this result is a failure.
TEST(AppHost, ASetupErrorEndsTheRunWithIt) {
  Builder builder;
  builder.setup([](const AppHandle&) -> Status { return fail(AppError::FrameworkError("tray could not be built")); });
  HeadlessApp app(std::move(builder));
  EXPECT_FALSE(app.ready());
  EXPECT_FALSE(app.wait_for_exit().has_value());
  ASSERT_TRUE(app.run_result().has_value());
  ASSERT_FALSE(*app.run_result());
  EXPECT_EQ(app.run_result()->error().display(), "Framework error: tray could not be built");
}

// A plug-in that serves from its setup on (as the single-instance listener does) learns of a
// failed setup's end while the loop's thread still runs, before the backend ends the run.
TEST(AppHost, AFailedSetupTellsTheProgramsEndBeforeTheRunEnds) {
  class Failing final : public Plugin {
   public:
    // Picks the step that fails: true fails this plug-in's setup, false lets it pass so that the
    // setup hook fails instead.
    explicit Failing(bool fails) : fails_(fails) {}
    std::string_view name() const override { return "failing"; }
    Status setup(const AppHandle&) override {
      if (fails_) return fail(AppError::FrameworkError("no updater key"));
      return {};
    }
    bool invoke(std::string_view, Invocation&&, const PluginGrant&) override { return false; }

   private:
    bool fails_;
  };
  class Serving final : public Plugin {
   public:
    std::string_view name() const override { return "serving"; }
    Status setup(const AppHandle& app) override {
      // The state is used without a null check, so a ProgramEnding must be managed before this
      // plug-in is set up.
      app.try_state<app_state::ProgramEnding>()->on_begin([this, app] { told_on_loop = app.on_event_loop_thread(); });
      return {};
    }
    bool invoke(std::string_view, Invocation&&, const PluginGrant&) override { return false; }
    // Three outcomes in one value: -1 means the callback has not run, 0 that it ran off the loop
    // thread, 1 that it ran on it.
    std::atomic<int> told_on_loop{-1};
  };
  for (const bool plugin_fails : {true, false}) {
    SCOPED_TRACE(plugin_fails ? "a plug-in's setup fails" : "the setup hook fails");
    auto serving = std::make_shared<Serving>();
    Builder builder;
    builder.manage(std::make_shared<app_state::ProgramEnding>());
    // Registered ahead of the failing plug-in: the callback has to be in place by the time that
    // one's setup fails.
    builder.plugin(serving);
    builder.plugin(std::make_shared<Failing>(plugin_fails));
    builder.setup([](const AppHandle&) -> Status { return fail(AppError::FrameworkError("tray could not be built")); });
    HeadlessApp app(std::move(builder));
    EXPECT_FALSE(app.ready());
    app.wait_for_exit();
    ASSERT_TRUE(app.run_result());
    EXPECT_FALSE(*app.run_result());
    EXPECT_EQ(serving->told_on_loop.load(), 1);
  }
}

// Holds a command at a gate while the application ends beneath it. The order is what matters: the
// command reaches the gate, exit is requested, run() returns, and then the gate opens. A command
// that needs state must then answer with the shutdown message, while one that already has its
// answer still delivers it.
TEST(AppHost, ACommandThatFindsItsStateGoneAfterTheRunsEndAnswersThatTheApplicationIsShuttingDown) {
  struct Case {
    const char* name;
    bool needs_state;  // looks up the settings repository once let go (else answers a value)
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"the state is looked up after the end", true, false, R"("The application is shutting down")"},
      {"an answer that needs no state", false, true, R"("done")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared between the test, the handler and the command's task, since the task is still using
    // it after run() has returned.
    auto gate = std::make_shared<StartGate>();
    Builder builder;
    builder.manage(std::make_shared<Marker>(Marker{1}));
    builder.invoke_handler([gate, needs_state = c.needs_state](Invocation&& inv) {
      // An async command: its body runs on the runtime, and waits at the gate before it looks
      // up what it needs.
      runtime::spawn(
          [](std::shared_ptr<StartGate> gate, bool needs_state, AppHandle app, Reply reply) -> runtime::Task<void> {
            auto wait = [gate] { gate->pass(); };
            // Waiting at the gate blocks a thread, so it is handed to runtime::blocking and the
            // coroutine merely awaits the result.
            co_await runtime::blocking(std::move(wait));
            if (!needs_state) {
              reply.resolve("done");
              co_return;
            }
            // The lookup stands after the gate, so it takes place once the run is over and not
            // when the command was received.
            auto written = local_commands::set_key_value_command(app.try_state<db_utils::SettingsRepository>(), "k", "v");
            Status st = co_await std::move(written);
            if (st)
              reply.resolve(nullptr);
            else
              reply.reject(st.error().display());
          }(gate, needs_state, inv.app, inv.reply),
          "test-command");
      return true;
    });
    // Run directly instead of through HeadlessApp, so that the test can see the moment run()
    // returns and still hold the backend to read the reply.
    auto backend = std::make_shared<headless::HeadlessBackend>();
    std::atomic<bool> returned{false};
    std::thread thread([&, builder = std::move(builder)]() mutable {
      RunContext context;
      WindowSpec main;
      main.label = "main";
      context.windows.push_back(main);
      context.access_check = allow_all_plugin_calls();
      (void)builder.run(std::move(context), backend);
      returned = true;
    });
    ASSERT_TRUE(backend->wait_until_ready(test_support::kHangGuard));
    auto call = backend->invoke("main", "set_key_value_command", InvokeBody::from_json({{"key", "k"}, {"value", "v"}}));
    // Without this wait the exit could overtake the command, and the test would no longer cover
    // one that is already under way.
    ASSERT_TRUE(gate->wait_reached());
    backend->exit(0);
    // If this check fails, the test must still go on to open the gate and join: the task waits at
    // the gate, and destroying a joinable std::thread ends the process.
    EXPECT_TRUE(eventually([&] { return returned.load(); }, test_support::kHangGuard));  // the state is gone now
    gate->open();
    thread.join();
    auto answer = backend->wait_for_reply(call, test_support::kHangGuard);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->value, c.text);
  }
}

TEST(AppHost, HandleNeverWaitsForTheLoopThread) {
  // The setup hook blocks the loop thread on a runtime task that uses the handle.
  std::atomic<bool> finished{false};
  Builder builder;
  builder.setup([&](const AppHandle& app) -> Status {
    // The loop thread is stuck in block_on until the task finishes, so a handle call that waited
    // for the loop would hang here for good.
    runtime::block_on([](AppHandle app, std::atomic<bool>* done) -> runtime::Task<void> {
      auto main = app.get_window("main");
      if (main) {
        (void)main->hide();
        (void)main->is_visible();
      }
      (void)app.emit("during-setup", 1);
      app.manage(std::make_shared<Marker>(Marker{9}));
      // The posted function cannot run while the loop is blocked; what counts is that posting it
      // returns.
      app.run_on_event_loop([] {});
      *done = true;
      co_return;
    }(app, &finished));
    return {};
  });
  HeadlessApp app(std::move(builder));
  ASSERT_TRUE(app.ready());
  EXPECT_TRUE(finished);
  // The calls must have taken effect as well as returned: the window is hidden, the one event has
  // arrived and the managed Marker can be found.
  EXPECT_FALSE(app.backend().window_record("main")->visible);
  EXPECT_EQ(app.backend().events_for("main").size(), 1u);
  EXPECT_EQ(app.handle().try_state<Marker>()->value, 9);
}

TEST(AppHost, WindowsAreLookedUpByLabelAndShownHiddenFocused) {
  HeadlessOptions options;
  WindowSpec main;
  main.label = "main";
  main.title = "Vantrel";
  main.width = 1200;
  main.height = 800;
  options.windows = {main};
  HeadlessApp app(Builder(), options);
  auto window = app.handle().get_window("main");
  ASSERT_NE(window, nullptr);
  // Labels are matched with case, so "Main" does not find "main".
  EXPECT_EQ(app.handle().get_window("Main"), nullptr);
  EXPECT_EQ(window->is_visible().value(), true);
  ASSERT_TRUE(window->hide());
  EXPECT_EQ(window->is_visible().value(), false);
  ASSERT_TRUE(window->show());
  ASSERT_TRUE(window->set_focus());
  auto record = app.backend().window_record("main");
  EXPECT_TRUE(record->visible);
  EXPECT_TRUE(record->focused);
  EXPECT_EQ(record->title, "Vantrel");

  WindowSpec hud;
  hud.label = "hud";
  auto created = app.handle().create_window(hud);
  ASSERT_TRUE(created);
  EXPECT_FALSE(app.handle().create_window(hud));  // labels are unique
  // The refused second "hud" has left nothing behind: main and the first hud make two.
  EXPECT_EQ(app.handle().windows().size(), 2u);
}

TEST(AppHost, CloseRequestsCanBePreventedAndTheLastClosedWindowEndsTheApp) {
  std::mutex m;
  std::vector<std::string> seen;
  // Switched by the test thread between the two close requests, while the event handler reads it.
  std::atomic<bool> prevent{true};
  Builder builder;
  builder.on_window_event([&](const std::shared_ptr<Window>& window, WindowEvent& event) {
    std::lock_guard lock(m);
    if (event.kind() == WindowEventKind::close_requested) {
      seen.push_back("close " + window->label());
      if (prevent) {
        event.prevent_close();
        (void)window->hide();
      }
    } else if (event.kind() == WindowEventKind::destroyed) {
      seen.push_back("destroyed " + window->label());
    }
  });
  HeadlessApp app(std::move(builder));
  app.backend().request_close("main");
  // Lets the queued request be handled first; otherwise the record could still show the state
  // before it.
  ASSERT_TRUE(app.backend().drain(5s));
  auto record = app.backend().window_record("main");
  EXPECT_FALSE(record->closed);
  EXPECT_FALSE(record->visible);  // hidden to the tray instead
  // A hidden window still counts as open, so the application keeps running without a visible one.
  EXPECT_FALSE(app.backend().exit_code().has_value());

  prevent = false;
  app.backend().request_close("main");
  EXPECT_EQ(app.wait_for_exit(), 0);
  EXPECT_TRUE(app.backend().window_record("main")->closed);
  std::lock_guard lock(m);
  // The first request adds just "close main" because it was prevented. The second adds "close
  // main" and then "destroyed main", and with no window left the run ends with code 0.
  EXPECT_EQ(seen, (std::vector<std::string>{"close main", "close main", "destroyed main"}));
}

TEST(AppHost, TrayKeepsItsLabelsAndHandsMenuChoicesToItsHandlerOnTheLoop) {
  std::mutex m;
  std::vector<std::string> chosen;
  std::atomic<bool> handler_on_loop{false};
  Builder builder;
  builder.setup([&](const AppHandle& app) -> Status {
    TrayIconSpec wanted;
    wanted.id = "main";
    // 32 x 32 pixels at 4 bytes each (RGBA) make the 4096 bytes checked further down.
    wanted.icon = Image{32, 32, std::vector<std::uint8_t>(4096, 0)};
    wanted.icon_as_template = true;
    wanted.menu = {MenuEntry::item("tray-show-hide", "Show Window"), MenuEntry::separator(),
                 MenuEntry::item("tray-activity-status", "State: Idle", false), MenuEntry::item("tray-quit", "Quit")};
    // Runs for each chosen entry. The id arrives as a view, so it is copied into a string before
    // being kept for the test to read.
    wanted.on_menu_event = [&](const AppHandle& a, std::string_view id) {
      handler_on_loop = a.on_event_loop_thread();
      std::lock_guard lock(m);
      chosen.emplace_back(id);
      if (id == "tray-quit") a.exit(0);
    };
    auto tray = app.create_tray(std::move(wanted));
    if (!tray) return fail(tray.error());
    TrayIconSpec again;
    again.id = "main";
    // Success is the failure here: a second tray with the same id must be refused, and if it is
    // not, the hook returns an error and ready() turns false.
    if (app.create_tray(again)) return fail(AppError::InternalError("a second tray `main` was accepted"));
    return {};
  });
  HeadlessApp app(std::move(builder));
  ASSERT_TRUE(app.ready());
  auto tray = app.handle().tray_by_id("main");
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(tray->set_item_label("tray-activity-status", "State: Recording Voice"));
  // An unknown item id is reported as a failure instead of being ignored.
  EXPECT_FALSE(tray->set_item_label("no-such-item", "x"));
  EXPECT_EQ(tray->item_label("tray-activity-status"), "State: Recording Voice");
  auto record = app.backend().tray_record("main");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->icon_as_template);
  EXPECT_EQ(record->icon.rgba.size(), 4096u);
  ASSERT_EQ(record->menu.size(), 4u);
  // The separator takes up an index too: 0 is show/hide, 1 the separator, 2 the status line, 3
  // quit. The new label has reached the backend's menu, and the entry is still disabled as it was
  // created.
  EXPECT_EQ(record->menu[2].label, "State: Recording Voice");
  EXPECT_FALSE(record->menu[2].enabled);

  app.backend().click_tray_item("main", "tray-show-hide");
  // Clicked last because its handler ends the application.
  app.backend().click_tray_item("main", "tray-quit");
  EXPECT_EQ(app.wait_for_exit(), 0);
  EXPECT_TRUE(handler_on_loop);
  std::lock_guard lock(m);
  EXPECT_EQ(chosen, (std::vector<std::string>{"tray-show-hide", "tray-quit"}));
}

TEST(AppHost, ExitAndRestartAreRecorded) {
  {
    // The extra parentheses are needed: HeadlessApp app(Builder()) would declare a function
    // instead of an object.
    HeadlessApp app((Builder()));
    // The handle is passed as a parameter, which the coroutine keeps in its frame. A capture would
    // live in the lambda, and that is gone at the end of this statement while the task may still
    // be running.
    runtime::spawn([](AppHandle h) -> runtime::Task<void> {
      h.exit(3);
      co_return;
    }(app.handle()));
    EXPECT_EQ(app.wait_for_exit(), 3);
    EXPECT_FALSE(app.backend().restart_requested());
  }
  {
    HeadlessApp app((Builder()));
    // A restart is an ordinary exit with code 0 plus a flag, so the flag is what tells the two
    // apart.
    app.handle().restart();
    EXPECT_EQ(app.wait_for_exit(), 0);
    EXPECT_TRUE(app.backend().restart_requested());
  }
}

// A handler that returns false leaves the reply to the framework, which rejects with "Command ...
// not found". The count of 2 shows that the unknown command was offered to the handler first;
// without a handler the answer is the same.
TEST(AppHost, UnknownCommandsAreAnsweredByTheFramework) {
  std::atomic<int> calls{0};
  Builder builder;
  builder.invoke_handler([&](Invocation&& inv) {
    ++calls;
    if (inv.command != "known") return false;
    inv.reply.resolve("yes");
    return true;
  });
  HeadlessApp app(std::move(builder));
  EXPECT_EQ(app.invoke("known").text, R"("yes")");
  EXPECT_EQ(app.invoke("unknown").text, R"("Command unknown not found")");
  EXPECT_EQ(calls, 2);
  HeadlessApp bare((Builder()));
  EXPECT_EQ(bare.invoke("anything").text, R"("Command anything not found")");
}

// ---- the invoke path's checks ----

TEST(InvokeSafety, OnlyThisStartsKeyFromTheOwnOriginInATopFrameOfOwnWindowsIsAnswered) {
  // Stays at 0 through all the refused calls, which shows that they are stopped before the
  // handler.
  std::atomic<int> handled{0};
  Builder builder;
  builder.invoke_handler([&](Invocation&& inv) {
    ++handled;
    inv.reply.resolve(true);
    return true;
  });
  HeadlessApp app(std::move(builder));
  auto& host = app.backend();
  // The source that passes. Each bad one below is a copy with a single field changed, so a refusal
  // can be traced to that field.
  const InvokeSource good = host.page_source();
  ASSERT_EQ(good.invoke_key.size(), 64u);
  EXPECT_EQ(good.origin, "vantrel://localhost");

  struct BadCase {
    const char* what;
    InvokeSource source;
    std::string window;
  };
  InvokeSource wrong_key = good;
  // Changes one character and keeps the length: an 'a' becomes 'b' and anything else becomes 'a',
  // so the result differs whatever the key is.
  wrong_key.invoke_key[0] = wrong_key.invoke_key[0] == 'a' ? 'b' : 'a';
  InvokeSource no_key = good;
  no_key.invoke_key.clear();
  InvokeSource foreign = good;
  foreign.origin = "https://evil.example";
  InvokeSource lookalike = good;
  // Begins with the full good origin, so a check by prefix would let it through.
  lookalike.origin = "vantrel://localhost.evil";
  InvokeSource sub_frame = good;
  sub_frame.top_frame = false;
  const std::vector<BadCase> cases = {
      {"a wrong key", wrong_key, "main"},       {"no key", no_key, "main"},
      {"a foreign origin", foreign, "main"},    {"a look-alike origin", lookalike, "main"},
      {"a sub-frame", sub_frame, "main"},       {"a window that is not the app's", good, "stranger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Capturing starts before the call, since the log line is written while the call is being
    // handled.
    testing::internal::CaptureStderr();
    auto id = host.invoke_from(c.source, c.window, "secret_command", InvokeBody());
    // The missing reply means something only once the call has been processed; draining also
    // brings the log line out before the capture ends.
    ASSERT_TRUE(host.drain(5s));
    std::string err = testing::internal::GetCapturedStderr();
    // A refused caller gets no reply at all, not even an error. The log gets exactly one line,
    // which names the command.
    EXPECT_FALSE(host.call(id)->reply.has_value());
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("secret_command"), std::string::npos) << err;
    EXPECT_EQ(err.find(good.invoke_key), std::string::npos) << "the key must never be printed";
  }
  EXPECT_EQ(handled, 0);

  // The same command with the good source is answered, so the refusals above were due to the
  // source or window and not to the command.
  auto id = host.invoke_from(good, "main", "secret_command", InvokeBody());
  EXPECT_TRUE(host.wait_for_reply(id, test_support::kHangGuard).has_value());
  EXPECT_EQ(handled, 1);
}

// Both applications are alive at once in one process, so the key belongs to a start and not to the
// process.
TEST(InvokeSafety, EachStartGetsANewKey) {
  HeadlessApp first((Builder()));
  HeadlessApp second((Builder()));
  EXPECT_NE(first.backend().page_source().invoke_key, second.backend().page_source().invoke_key);
}

// ---- plug-ins ----

class RecordingPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "probe"; }
  Status setup(const AppHandle& app) override {
    // Records whether the main window already exists when plug-ins are set up.
    set_up = app.get_window("main") != nullptr;
    return {};
  }
  bool invoke(std::string_view command, Invocation&& inv, const PluginGrant& grant) override {
    // Returning false without touching the reply makes the framework answer that the command was
    // not found.
    if (command != "run") return false;
    // The test thread reads calls under the same mutex.
    std::lock_guard lock(mutex);
    calls.push_back(std::string(command) + " from " + inv.window_label + " scopes " + std::to_string(grant.scope_ids.size()));
    inv.reply.resolve("ran");
    return true;
  }
  std::atomic<bool> set_up{false};
  std::mutex mutex;
  std::vector<std::string> calls;
};

TEST(Plugins, PluginCommandsPassTheAccessCheckAndGoToTheirPlugin) {
  auto plugin = std::make_shared<RecordingPlugin>();
  std::atomic<int> app_handler_calls{0};
  Builder builder;
  builder.plugin(plugin);
  builder.invoke_handler([&](Invocation&&) {
    ++app_handler_calls;
    return false;
  });
  HeadlessOptions options;
  WindowSpec main;
  main.label = "main";
  WindowSpec hud;
  hud.label = "hud";
  options.windows = {main, hud};
  // Returning nullopt refuses the call, while an empty PluginGrant allows it without scopes.
  // "missing" is allowed although no such plug-in is registered, so its call gets past the check
  // and fails at the routing step.
  options.access_check = [](const PluginCall& call) -> std::optional<PluginGrant> {
    if (call.window_label != "main") return std::nullopt;
    if (call.command == "plugin:probe|run") return PluginGrant{{1, 3}};
    if (call.plugin == "probe" || call.plugin == "missing" || call.plugin == "event") return PluginGrant{};
    return std::nullopt;
  };
  HeadlessApp app(std::move(builder), options);
  ASSERT_TRUE(app.ready());
  EXPECT_TRUE(plugin->set_up);

  EXPECT_EQ(app.invoke("plugin:probe|run").text, R"("ran")");
  // The same command that main may run is refused for hud: the grant depends on the calling
  // window.
  EXPECT_EQ(app.invoke("plugin:probe|run", nlohmann::json::object(), "hud").text,
            R"("Command plugin:probe|run not allowed by ACL")");
  // "Not found" and "not allowed" tell the two steps apart. probe|other passes the check and is
  // declined by the plug-in, whereas os|platform is stopped by the check itself.
  EXPECT_EQ(app.invoke("plugin:probe|other").text, R"("Command plugin:probe|other not found")");
  EXPECT_EQ(app.invoke("plugin:missing|run").text, R"("Command plugin:missing|run not found")");
  EXPECT_EQ(app.invoke("plugin:os|platform").text, R"("Command plugin:os|platform not allowed by ACL")");
  // With no "|" there is no plug-in command to split off, and the answer is "not found".
  EXPECT_EQ(app.invoke("plugin:probe").text, R"("Command plugin:probe not found")");
  // Commands with the "plugin:" prefix do not fall back to the application's handler, even when
  // the plug-in declines them.
  EXPECT_EQ(app_handler_calls, 0);
  std::lock_guard lock(plugin->mutex);
  // The 2 is the number of scope ids in the grant {1, 3}, not an id. Calls that were refused or
  // declined left no entry.
  EXPECT_EQ(plugin->calls, std::vector<std::string>{"run from main scopes 2"});
}

TEST(Plugins, WithoutAnAccessCheckEveryPluginCallIsRefused) {
  HeadlessOptions options;
  // A missing check means that plug-in calls are denied, not that they are let through.
  options.access_check = nullptr;
  HeadlessApp app(Builder(), options);
  EXPECT_EQ(app.invoke("plugin:event|emit", {{"event", "x"}}).text, R"("Command plugin:event|emit not allowed by ACL")");
}

// Plug-ins are set up before the application's setup hook, so an error from one ends the run and
// the hook is not reached.
TEST(Plugins, APluginSetupErrorFailsTheRun) {
  class Broken final : public Plugin {
   public:
    std::string_view name() const override { return "broken"; }
    Status setup(const AppHandle&) override { return fail(AppError::FrameworkError("no updater key")); }
    bool invoke(std::string_view, Invocation&&, const PluginGrant&) override { return false; }
  };
  std::atomic<bool> setup_ran{false};
  Builder builder;
  builder.plugin(std::make_shared<Broken>());
  builder.setup([&](const AppHandle&) -> Status {
    setup_ran = true;
    return {};
  });
  HeadlessApp app(std::move(builder));
  EXPECT_FALSE(app.ready());
  // Waits for the end of the run, so that the result read next is there.
  app.wait_for_exit();
  ASSERT_TRUE(app.run_result());
  EXPECT_FALSE(*app.run_result());
  EXPECT_FALSE(setup_ran);
}

}  // namespace
}  // namespace vantrel::framework
