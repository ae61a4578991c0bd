// Every end of the event loop is told to the running instance before the loop stops serving: a
// start made once the loop has ended (an exit or restart asked by the page, the last window
// closed, a failed start, the loop ended while the start's `then` still runs; on the GTK backend
// too) is told that the program is ending, waits for it and becomes the running program; it is
// never taken by a program that no longer runs. A start's `then` that fails leaves the program running: a later
// start hands over to it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state/program_ending.hpp"
#include "desktop_harness.hpp"
#include "framework/builder.hpp"
#include "framework/headless/headless_backend.hpp"
#include "headless/gate.hpp"
#include "headless/temp_dir.hpp"
#include "plugins/basic_plugins.hpp"
#include "hand_overs.hpp"
#include "plugins/single_instance.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using HandOver = SingleInstance::HandOver;
using test_support::Gate;

// Deadlines that only guard against a hang (the machine may be busy many times over).
constexpr auto kHang = 120s;

struct Options {
  Status run_outcome;           // what the start's `run` comes to
  Status then_outcome;          // what its `then` comes to
  bool then_waits = false;      // `then` waits at the test's gate
};

// The program as the entry point assembles it, on the headless backend: the instance taken, its
// end's notice registered, the single-instance and process plug-ins, a start task; after the loop
// the entry point's own end (its clean-up, which the test holds at a gate, then the notice and
// the instance's close).
class Program {
 public:
  Program(const std::string& id, const fs::path& folder, Options options) {
    auto acquired = SingleInstance::acquire(id, {"vantrel"}, "/", places_in(folder));
    if (!acquired || acquired->first != SingleInstance::Role::primary) {
      ADD_FAILURE() << "the first start is not the primary";
      return;
    }
    instance_ = acquired->second;
    auto ending = std::make_shared<app_state::ProgramEnding>();
    ending->on_begin([instance = instance_] { instance->refuse_hand_overs(); });
    framework::Builder builder;
    builder.manage(ending);
    builder.plugin(std::make_shared<SingleInstancePlugin>(
        instance_, [this](const framework::AppHandle&, std::vector<std::string> args, std::string) {
          std::lock_guard lock(m_);
          handed_.push_back(args);
          changed_.notify_all();
        }));
    builder.plugin(std::make_shared<ProcessPlugin>());
    framework::StartTask task;
    task.run = [outcome = options.run_outcome](framework::AppHandle) -> runtime::Task<Status> { co_return outcome; };
    task.then = [this, options](framework::AppHandle) -> runtime::Task<Status> {
      if (options.then_waits) {
        auto wait = [this] { then_gate.pass(); };
        co_await runtime::blocking(std::move(wait));
      }
      co_return options.then_outcome;
    };
    builder.start_task(std::move(task));
    thread_ = std::thread([this, builder = std::move(builder), ending]() mutable {
      framework::RunContext context;
      framework::WindowSpec main;
      main.label = "main";
      context.windows.push_back(main);
      context.access_check = framework::allow_all_plugin_calls();
      auto result = builder.run(std::move(context), backend);
      {
        std::lock_guard lock(m_);
        result_.emplace(std::move(result));
        changed_.notify_all();
      }
      after_loop.pass();
      ending->begin();
      instance_->stop();
    });
  }
  ~Program() {
    then_gate.open();
    after_loop.open();
    backend->exit(0);
    if (thread_.joinable()) thread_.join();
    if (instance_) instance_->stop();
  }
  bool handed_over(const std::vector<std::string>& args) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, kHang, [&] { return std::find(handed_.begin(), handed_.end(), args) != handed_.end(); });
  }
  // The run's outcome, once builder.run has returned.
  std::optional<Result<int>> result() {
    std::unique_lock lock(m_);
    changed_.wait_for(lock, kHang, [&] { return result_.has_value(); });
    return result_;
  }

  std::shared_ptr<framework::headless::HeadlessBackend> backend = std::make_shared<framework::headless::HeadlessBackend>();
  Gate then_gate;   // `then` waits here when asked to
  Gate after_loop;  // the entry point's clean-up after the loop

 private:
  std::shared_ptr<SingleInstance> instance_;
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<std::vector<std::string>> handed_;
  std::optional<Result<int>> result_;
  std::thread thread_;
};

const char* said(std::optional<HandOver> outcome) {
  if (!outcome) return "nothing";
  switch (*outcome) {
    case HandOver::handed_over: return "taken";
    case HandOver::nobody: return "nobody answered";
    case HandOver::ending: return "ending";
    case HandOver::unanswered: return "no answer";
  }
  return "?";
}

const char* role(SingleInstance::Role r) { return r == SingleInstance::Role::primary ? "primary" : "handed over"; }

TEST(LoopEnd, AStartMadeOnceTheLoopHasEndedWaitsAndBecomesTheRunningProgram) {
  struct Case {
    const char* name;
    Options options;
    std::function<void(Program&)> end;
    bool ends_with_error;
  };
  auto invoke = [](const char* command) {
    return [command](Program& p) { p.backend->invoke("main", command, framework::InvokeBody::from_json({{"code", 0}})); };
  };
  const Case cases[] = {
      {"the page asks to exit", {}, invoke("plugin:process|exit"), false},
      {"the page asks for a restart", {}, invoke("plugin:process|restart"), false},
      {"the last window is closed", {}, [](Program& p) { p.backend->request_close("main"); }, false},
      {"the start fails", {fail(AppError::DatabaseError("no database")), {}, false}, [](Program&) {}, true},
      {"the last window is closed while the start's then still runs", {{}, {}, true},
       [](Program& p) {
         ASSERT_TRUE(p.then_gate.wait_reached());
         p.backend->request_close("main");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vantrel::test_support::TempFolder folder;
    const std::string id = test_identifier("loop-end");
    HandOvers hand_overs;
    Program program(id, folder.path(), c.options);
    if (!c.options.run_outcome) {
      ASSERT_TRUE(program.backend->wait_until_ended(kHang));
    } else if (!c.options.then_waits) {
      ASSERT_TRUE(program.backend->wait_until_ready(kHang));
    }
    c.end(program);
    ASSERT_TRUE(program.backend->wait_until_ended(kHang));

    // The loop has ended; the program is still at its end (its start's `then`, the entry point's
    // clean-up). A start now is told so and waits.
    Start later(id, places_in(folder.path()));
    EXPECT_STREQ(said(hand_overs.first()), "ending");
    program.then_gate.open();
    auto result = program.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(static_cast<bool>(*result), !c.ends_with_error);
    program.after_loop.open();
    auto got = later.outcome();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_STREQ(role(got->first), "primary");
    if (got->second) got->second->stop();
  }
}

TEST(LoopEnd, OnTheDesktopAStartMadeAfterAFailedStartWaitsAndBecomesTheRunningProgram) {
  vantrel::test_support::TempFolder folder;
  const std::string id = test_identifier("desktop-failed-start");
  auto acquired = SingleInstance::acquire(id, {"vantrel"}, "/", places_in(folder.path()));
  ASSERT_TRUE(acquired && acquired->first == SingleInstance::Role::primary);
  auto instance = acquired->second;
  struct CloseAtEnd {
    std::shared_ptr<SingleInstance> instance;
    ~CloseAtEnd() { instance->stop(); }
  } close_at_end{instance};
  auto ending = std::make_shared<app_state::ProgramEnding>();
  ending->on_begin([instance] { instance->refuse_hand_overs(); });
  desktop_test::Harness h;
  h.builder.manage(ending);
  h.builder.plugin(std::make_shared<SingleInstancePlugin>(instance, nullptr));
  framework::StartTask task;
  task.run = [](framework::AppHandle) -> runtime::Task<Status> { co_return fail(AppError::DatabaseError("no database")); };
  h.builder.start_task(std::move(task));
  // On this thread, as the entry point runs it; the failed start ends the GTK loop.
  auto result = h.builder.run(framework::RunContext{}, h.backend);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Database error: no database");

  // The entry point's clean-up after the loop has not told anything yet.
  HandOvers hand_overs;
  Start later(id, places_in(folder.path()));
  EXPECT_STREQ(said(hand_overs.first()), "ending");
  ending->begin();
  instance->stop();
  auto got = later.outcome();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_STREQ(role(got->first), "primary");
  if (got->second) got->second->stop();
}

TEST(LoopEnd, AFailedThenLeavesTheProgramRunningAndALaterStartHandsOverToIt) {
  vantrel::test_support::TempFolder folder;
  const std::string id = test_identifier("failed-then");
  Program program(id, folder.path(), {{}, fail(AppError::FrameworkError("no tray")), false});
  ASSERT_TRUE(program.backend->wait_until_ready(kHang));
  auto got = SingleInstance::acquire(id, {"vantrel", "--later"}, "/", places_in(folder.path()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_STREQ(role(got->first), "handed over");
  EXPECT_TRUE(program.handed_over({"vantrel", "--later"}));
  EXPECT_FALSE(program.backend->wait_until_ended(0ms));
  program.backend->request_close("main");
  auto result = program.result();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, 0);
}

}  // namespace
}  // namespace vantrel::plugins
