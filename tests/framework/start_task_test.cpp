// The start task on the headless host: run while the loop serves, calls and closes held until it
// has finished, its failures, its `then` behind the held calls, and the run's end waiting for it.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/plugin.hpp"
#include "headless/headless_app.hpp"
#include "runtime/runtime.hpp"
#include "start_gate.hpp"

namespace vantrel::framework {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// The application on a headless backend of the test's own (HeadlessApp waits for the start).
struct StartRun {
  // Shared by the test, which plays the page and the user through it, and by the thread that runs
  // the application.
  std::shared_ptr<headless::HeadlessBackend> backend = std::make_shared<headless::HeadlessBackend>();
  // Written by the run's thread when run returns. Read it only after joining that thread; until
  // then it may be empty or in the middle of being written.
  std::optional<Result<int>> result;
  std::thread thread;
  // Starts the run on its own thread at once, with one window, main. The builder and the context
  // are moved into the thread's lambda, which is mutable because run takes the context by move.
  explicit StartRun(Builder builder) {
    RunContext context;
    WindowSpec main;
    main.label = "main";
    context.windows.push_back(main);
    context.access_check = allow_all_plugin_calls();
    thread = std::thread([this, builder = std::move(builder), context = std::move(context)]() mutable {
      result = builder.run(std::move(context), backend);
    });
  }
  // Asks for the exit before joining, so a test that left early on a failed ASSERT does not wait
  // for a loop nobody ends. A test that has joined already leaves nothing to join.
  ~StartRun() {
    backend->exit(0);
    if (thread.joinable()) thread.join();
  }
  // Tells that the loop has handed the call over, not that it was answered: a held call is
  // delivered and still has no reply.
  bool delivered(std::uint64_t id) {
    return eventually([&] {
      auto call = backend->call(id);
      return call && call->delivered;
    });
  }
};

// Builds a start task that stops at the gate and then ends with the given outcome. The flag is
// stored before the gate is reached, so it can be read once wait_reached has returned, and it must
// outlive the run.
StartTask gated_start(std::shared_ptr<StartGate> gate, Status outcome, std::atomic<bool>* run_on_loop) {
  StartTask task;
  // The captures live in this closure, not in the coroutine's frame. The task's run must therefore
  // stay alive until the coroutine has finished, as outcome is read after the wait.
  task.run = [gate, outcome, run_on_loop](AppHandle app) -> runtime::Task<Status> {
    *run_on_loop = app.on_event_loop_thread();
    auto wait = [gate] { gate->pass(); };
    // The wait at the gate blocks a thread, so it goes through runtime::blocking and the coroutine
    // awaits it.
    co_await runtime::blocking(std::move(wait));
    co_return outcome;
  };
  return task;
}

TEST(StartTask, TheStartTaskRunsWhileTheLoopServesAndHoldsCallsAndClosesUntilItHasFinished) {
  auto gate = std::make_shared<StartGate>();
  // Both flags start as the opposite of what is expected, so a run or finish that was never called
  // fails the checks.
  std::atomic<bool> run_on_loop{true}, finish_on_loop{false};
  std::mutex mutex;
  std::vector<std::string> seen;  // commands handled and close requests heard, in order
  Builder builder;
  StartTask task = gated_start(gate, Status{}, &run_on_loop);
  // Receives the outcome of run and returns the one that counts for the start. Here it passes it
  // on unchanged and notes its place in the order.
  task.finish = [&](const AppHandle& app, Status outcome) {
    finish_on_loop = app.on_event_loop_thread();
    std::lock_guard lock(mutex);
    seen.push_back("finish");
    return outcome;
  };
  builder.start_task(std::move(task));
  builder.invoke_handler([&](Invocation&& inv) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(inv.command);
    }
    inv.reply.resolve(nullptr);
    return true;
  });
  builder.on_window_event([&](const std::shared_ptr<Window>&, WindowEvent& event) {
    if (event.kind() != WindowEventKind::close_requested) return;
    std::lock_guard lock(mutex);
    seen.push_back("close requested");
  });
  StartRun run(std::move(builder));
  ASSERT_TRUE(gate->wait_reached());
  EXPECT_FALSE(run_on_loop);

  // The loop delivers the page's calls and the user's close meanwhile; they wait.
  auto first = run.backend->invoke("main", "first_command", InvokeBody());
  // The framework answers this call itself, so it never shows up in seen, yet it is held like the
  // application's commands.
  auto emitted = run.backend->invoke("main", "plugin:event|emit", InvokeBody::from_json({{"event", "x"}}));
  auto second = run.backend->invoke("main", "second_command", InvokeBody());
  run.backend->request_close("main");
  EXPECT_TRUE(run.delivered(first));
  EXPECT_TRUE(run.delivered(second));
  // Lets the loop work off what is queued first; otherwise the checks below that nothing was
  // answered or closed could pass merely because nothing had been processed yet.
  EXPECT_TRUE(run.backend->drain(10s));
  // A wait of 0 ms just asks for the present state.
  EXPECT_FALSE(run.backend->wait_until_ready(0ms));
  EXPECT_FALSE(run.backend->call(first)->reply);
  EXPECT_FALSE(run.backend->call(emitted)->reply);
  EXPECT_FALSE(run.backend->window_record("main")->closed);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(seen.empty());
  }

  gate->open();
  // The held close may end the run right after the start, so an ended run is accepted in place of
  // a ready one.
  EXPECT_TRUE(run.backend->wait_until_ready(test_support::kHangGuard) || run.backend->wait_until_ended(test_support::kHangGuard));
  EXPECT_TRUE(run.backend->wait_for_reply(first, test_support::kHangGuard));
  EXPECT_TRUE(run.backend->wait_for_reply(emitted, test_support::kHangGuard));
  EXPECT_TRUE(run.backend->wait_for_reply(second, test_support::kHangGuard));
  // The close request is made again: nothing prevents it, the last window goes, the run ends.
  ASSERT_TRUE(run.backend->wait_until_ended(test_support::kHangGuard));
  run.thread.join();
  // The optional says that run returned, the Result inside it that it succeeded; the exit code is
  // one level further in.
  ASSERT_TRUE(run.result && *run.result);
  EXPECT_EQ(**run.result, 0);
  EXPECT_TRUE(finish_on_loop);
  std::lock_guard lock(mutex);
  // The finish comes first, then the held commands in the order they were made, and the close
  // request last.
  EXPECT_EQ(seen, (std::vector<std::string>{"finish", "first_command", "second_command", "close requested"}));
}

TEST(StartTask, AFailedStartEndsTheRunWithItsErrorAndItsHeldCallsAreNeverAnswered) {
  struct Case {
    const char* name;
    Status outcome;
    bool with_finish;
    std::string error;
  };
  // The first case fails in run itself and has no finish. In the second, run succeeds and finish
  // turns that success into an error, which becomes the run's result.
  const Case cases[] = {
      {"the task fails", fail(AppError::DatabaseError("no database")), false, "Database error: no database"},
      {"finish refuses the task's success", Status{}, true, "Initialization error: no tray"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<StartGate>();
    std::atomic<bool> run_on_loop{false};
    std::atomic<int> handled{0};
    Builder builder;
    StartTask task = gated_start(gate, c.outcome, &run_on_loop);
    if (c.with_finish)
      task.finish = [](const AppHandle&, Status) -> Status { return fail(AppError::InitializationError("no tray")); };
    builder.start_task(std::move(task));
    builder.invoke_handler([&](Invocation&& inv) {
      ++handled;
      inv.reply.resolve(nullptr);
      return true;
    });
    StartRun run(std::move(builder));
    ASSERT_TRUE(gate->wait_reached());
    auto held = run.backend->invoke("main", "any_command", InvokeBody());
    // The call must be with the host before the gate opens, or it would not be a held call when
    // the start fails.
    EXPECT_TRUE(run.delivered(held));
    gate->open();
    ASSERT_TRUE(run.backend->wait_until_ended(test_support::kHangGuard));
    run.thread.join();
    ASSERT_TRUE(run.result);
    ASSERT_FALSE(*run.result);
    EXPECT_EQ(run.result->error().display(), c.error);
    EXPECT_FALSE(run.backend->wait_until_ready(0ms));
    EXPECT_FALSE(run.backend->call(held)->reply);
    EXPECT_EQ(handled, 0);
  }
}

// A start task whose `run` and `then` each wait at a gate of their own.
StartTask two_part_start(std::shared_ptr<StartGate> run_gate, std::shared_ptr<StartGate> then_gate, Status then_outcome) {
  StartTask task;
  task.run = [run_gate](AppHandle) -> runtime::Task<Status> {
    auto wait = [run_gate] { run_gate->pass(); };
    co_await runtime::blocking(std::move(wait));
    co_return Status{};
  };
  // Reaching the second gate shows that run has ended and then has begun. Its outcome is the only
  // thing the two cases vary.
  task.then = [then_gate, then_outcome](AppHandle) -> runtime::Task<Status> {
    auto wait = [then_gate] { then_gate->pass(); };
    co_await runtime::blocking(std::move(wait));
    co_return then_outcome;
  };
  return task;
}

TEST(StartTask, TheHeldCallsRunOnceTheStartsRunHasEndedWhileItsThenGoesOnBehindThemAndAFailedThenEndsNothing) {
  struct Case {
    const char* name;
    Status then_outcome;
  };
  // A `then` that fails comes after the pages' calls have been answered: the run goes on.
  const Case cases[] = {
      {"then succeeds", Status{}},
      {"then fails", fail(AppError::FrameworkError("no tray"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run_gate = std::make_shared<StartGate>(), then_gate = std::make_shared<StartGate>();
    Builder builder;
    builder.start_task(two_part_start(run_gate, then_gate, c.then_outcome));
    builder.invoke_handler([](Invocation&& inv) {
      inv.reply.resolve(inv.command);
      return true;
    });
    StartRun run(std::move(builder));
    // Declared after run and so destroyed before it: both gates are open by the time StartRun's
    // destructor joins the thread.
    struct OpenAtEnd {  // a failed check must not leave the start waiting
      std::shared_ptr<StartGate> a, b;
      ~OpenAtEnd() {
        a->open();
        b->open();
      }
    } open_at_end{run_gate, then_gate};
    ASSERT_TRUE(run_gate->wait_reached());
    auto held = run.backend->invoke("main", "held_command", InvokeBody());
    EXPECT_TRUE(run.delivered(held));
    EXPECT_FALSE(run.backend->call(held)->reply);

    run_gate->open();
    // Answered while `then` still waits; the start has not finished yet.
    ASSERT_TRUE(then_gate->wait_reached());
    auto answer = run.backend->wait_for_reply(held, test_support::kHangGuard);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_FALSE(run.backend->wait_until_ready(0ms));
    // A call made while then is still waiting is answered straight away; only run holds calls
    // back.
    auto later = run.backend->invoke("main", "later_command", InvokeBody());
    EXPECT_TRUE(run.backend->wait_for_reply(later, test_support::kHangGuard));

    then_gate->open();
    // The start counts as finished once then has ended, with a failure too.
    EXPECT_TRUE(run.backend->wait_until_ready(test_support::kHangGuard));
    auto after = run.backend->invoke("main", "after_command", InvokeBody());
    EXPECT_TRUE(run.backend->wait_for_reply(after, test_support::kHangGuard));
    // No exit code yet: the failed then has not ended the run. The close below does, with code 0
    // in both cases.
    EXPECT_FALSE(run.backend->exit_code().has_value());
    run.backend->request_close("main");
    ASSERT_TRUE(run.backend->wait_until_ended(test_support::kHangGuard));
    run.thread.join();
    ASSERT_TRUE(run.result && *run.result);
    EXPECT_EQ(**run.result, 0);
  }
}

TEST(StartTask, TheRunsEndWaitsForAHungStartOnlyUpToItsBound) {
  auto gate = std::make_shared<StartGate>();
  std::atomic<bool> run_on_loop{false};
  Builder builder;
  StartTask task = gated_start(gate, Status{}, &run_on_loop);
  // Kept short so the test ends soon; the expected error text quotes this value.
  task.end_wait_bound = 200ms;
  builder.start_task(std::move(task));
  std::atomic<bool> returned{false};
  auto backend = std::make_shared<headless::HeadlessBackend>();
  std::optional<Result<int>> result;
  std::thread thread([&, builder = std::move(builder)]() mutable {
    RunContext context;
    WindowSpec main;
    main.label = "main";
    context.windows.push_back(main);
    result = builder.run(std::move(context), backend);
    // Set after result, so the test can poll for the return while the gate is shut and leave
    // result alone until the join.
    returned = true;
  });
  ASSERT_TRUE(gate->wait_reached());
  backend->exit(0);  // the start never ends while the gate is shut
  // Kept in a variable and asserted only after the join: leaving the test here would destroy a
  // joinable std::thread, which terminates the program.
  const bool ended = eventually([&] { return returned.load(); }, test_support::kHangGuard);
  gate->open();
  thread.join();
  ASSERT_TRUE(ended) << "the run's end waited for the hung start";
  ASSERT_TRUE(result);
  // The exit asked for code 0, but a start left behind makes the run's result an error.
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(),
            "Framework error: the start did not end within 200 ms of the event loop's end; the run ends without it");
}

}  // namespace
}  // namespace vantrel::framework
