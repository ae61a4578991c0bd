#pragma once
// Test helpers over the headless backend: run an application on an event-loop thread of its own,
// invoke commands as a page would and await their answers, emit from a page, wait for the exit.
//
//   framework::Builder builder;
//   builder.manage(std::make_shared<Thing>());
//   vantrel::install_command_table(builder);
//   test_support::HeadlessApp app(std::move(builder));
//   auto r = app.invoke("get_key_value_command", {{"key", "x"}});
//   EXPECT_TRUE(r.ok);  EXPECT_EQ(r.value, "stored");
//   auto e = app.invoke("path_join_command", nlohmann::json::object());
//   EXPECT_EQ(e.error_text(), "invalid args `paths` for command ...");

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"
#include "framework/builder.hpp"
#include "framework/headless/headless_backend.hpp"
#include "headless/eventually.hpp"
#include "headless/hang_guard.hpp"

namespace vantrel::test_support {

using namespace std::chrono_literals;

// The answer to one invocation as the page sees it.
struct InvokeResult {
  bool answered = false;  // false: no answer within the wait
  bool ok = false;        // resolved (true) or rejected (false)
  nlohmann::ordered_json value;  // the answer, members in the order written
  std::string text;              // the answer's JSON text
  bool answered_when_delivered = false;  // the answer existed when the command handler returned
  std::uint64_t call_id = 0;

  // The answer as a string (argument errors, text errors, "not found"), or "" when it is not one.
  std::string error_text() const;
  // The `code` and `message` of a SerializableError answer, or "".
  std::string error_code() const;
  std::string error_message() const;
};

struct HeadlessOptions {
  // Created at start, in order. Default: one window "main".
  std::vector<framework::WindowSpec> windows;
  // The access check for plug-in commands. Default: every plug-in call allowed.
  framework::PluginAccessCheck access_check = framework::allow_all_plugin_calls();
  // How long waits for the start and for answers last at most.
  std::chrono::milliseconds timeout = kHangGuard;
};

class HeadlessApp {
 public:
  // Runs the builder's application on the headless backend, on a thread of its own (the
  // event-loop thread), and waits until its setup has returned (or the run has ended).
  explicit HeadlessApp(framework::Builder builder, HeadlessOptions options = {});
  // Ends the application (exit code 0) when it is still running and joins its thread.
  ~HeadlessApp();
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  // True when setup returned success and the loop is serving.
  bool ready() const noexcept { return ready_; }
  framework::AppHandle handle() const { return handle_; }
  framework::headless::HeadlessBackend& backend() { return *backend_; }
  std::chrono::milliseconds timeout() const noexcept { return options_.timeout; }

  // Invokes a command from the page of `window` and waits for its answer.
  InvokeResult invoke(std::string_view command, nlohmann::json payload = nlohmann::json::object(),
                      std::string_view window = "main", framework::Headers headers = {});
  InvokeResult invoke_raw(std::string_view command, std::vector<std::uint8_t> body, framework::Headers headers = {},
                          std::string_view window = "main");
  // Starts an invocation without waiting; `wait` collects its answer.
  std::uint64_t start_invoke(std::string_view command, nlohmann::json payload = nlohmann::json::object(),
                             std::string_view window = "main", framework::Headers headers = {});
  InvokeResult wait(std::uint64_t call_id);
  InvokeResult wait(std::uint64_t call_id, std::chrono::milliseconds timeout);

  // A page emits an event (to every window and the native listeners) or to one window.
  InvokeResult page_emit(std::string_view window, std::string_view event, nlohmann::json payload = nullptr);
  InvokeResult page_emit_to(std::string_view window, std::string_view target, std::string_view event,
                            nlohmann::json payload = nullptr);

  // Waits until the application has ended; its exit code, or none on time-out or when the run
  // failed.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = kHangGuard);
  // The run's result once it has ended (the setup hook's error, say).
  const std::optional<Result<int>>& run_result() const noexcept { return run_result_; }

 private:
  HeadlessOptions options_;
  framework::AppHandle handle_;
  std::shared_ptr<framework::headless::HeadlessBackend> backend_;
  std::thread thread_;
  std::optional<Result<int>> run_result_;
  bool ready_ = false;
};

}  // namespace vantrel::test_support
