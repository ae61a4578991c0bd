#pragma once
// The headless backend: an event loop on the thread that runs the application, windows and a tray
// kept as records, and every event, reply and exit recorded. Tests and `--headless` runs use it;
// its page side invokes commands exactly as a web view would (with this start's invoke key, the
// application's origin and the top-level frame).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/backend.hpp"

namespace vantrel::framework::headless {

inline constexpr std::string_view kHeadlessOrigin = "vantrel://localhost";

struct WindowRecord {
  std::string label;
  std::string url;
  std::string title;
  bool visible = true;
  bool focused = false;
  bool closed = false;
  std::vector<Event> events;  // every event delivered to the window's page, in order
};

struct ReplyRecord {
  std::uint64_t call_id = 0;
  std::string window;
  std::string command;
  bool ok = false;
  std::string value;  // the JSON text of the answer
};

struct CallRecord {
  std::uint64_t id = 0;
  std::string window;
  std::string command;
  bool delivered = false;                // the framework has been handed the invocation
  bool answered_when_delivered = false;  // the answer existed when the handler returned
  std::optional<ReplyRecord> reply;
};

struct TrayRecord {
  std::string id;
  Image icon;
  bool icon_as_template = false;
  std::vector<MenuEntry> menu;  // labels as they are now
};

class HeadlessBackend final : public Backend, public std::enable_shared_from_this<HeadlessBackend> {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;

  // ---- Backend ----
  Result<int> run(const RunContext& context, BackendHost& host) override;
  std::string app_origin() const override { return std::string(kHeadlessOrigin); }
  void post(std::function<void()> fn) override;
  bool on_loop_thread() const override;
  void deliver_event(const Event& event, std::optional<std::string_view> window_label) override;
  std::shared_ptr<Window> window(std::string_view label) const override;
  std::vector<std::shared_ptr<Window>> windows() const override;
  Result<std::shared_ptr<Window>> create_window(WindowSpec wanted) override;
  Result<std::shared_ptr<TrayIcon>> create_tray(TrayIconSpec wanted) override;
  std::shared_ptr<TrayIcon> tray(std::string_view id) const override;
  void set_activation_policy(ActivationPolicy policy) override;
  void exit(int code) override;
  void restart() override;

  // ---- the page side ----
  using ReplyCallback = std::function<void(const ReplyRecord& reply)>;
  // Invokes a command from the page of `window`, as the web view would. Delivered on the loop
  // thread; returns the call's id at once.
  std::uint64_t invoke(std::string window, std::string command, InvokeBody body, Headers headers = {},
                       ReplyCallback on_reply = {});
  // The same with a source of the caller's choosing (a wrong key, a foreign origin, a sub-frame).
  std::uint64_t invoke_from(InvokeSource source, std::string window, std::string command, InvokeBody body,
                            Headers headers = {}, ReplyCallback on_reply = {});
  // The values a page of this start carries. Valid once the run has begun.
  InvokeSource page_source() const;

  // ---- the user ----
  // The user asks to close a window (the close button).
  void request_close(std::string label);
  // The user chooses a tray menu item.
  void click_tray_item(std::string tray_id, std::string item_id);

  // ---- records ----
  // Waits until the start has finished (true) or the run has ended or the time is up (false).
  bool wait_until_ready(std::chrono::milliseconds timeout) const;
  // Waits until the loop has ended.
  bool wait_until_ended(std::chrono::milliseconds timeout) const;
  // Waits for a call's answer (and for the handler that got it to have returned).
  std::optional<ReplyRecord> wait_for_reply(std::uint64_t call_id, std::chrono::milliseconds timeout) const;
  std::optional<CallRecord> call(std::uint64_t call_id) const;
  // Waits until the loop has run everything queued before this call.
  bool drain(std::chrono::milliseconds timeout);

  std::vector<WindowRecord> window_records() const;
  std::optional<WindowRecord> window_record(std::string_view label) const;
  std::vector<Event> events_for(std::string_view label) const;
  std::vector<ReplyRecord> replies() const;
  std::optional<TrayRecord> tray_record(std::string_view id) const;
  std::optional<ActivationPolicy> activation_policy() const;
  std::optional<int> exit_code() const;
  bool restart_requested() const;

 private:
  class HeadlessWindow;
  class HeadlessTray;
  friend class HeadlessWindow;
  friend class HeadlessTray;

  struct WindowState {
    WindowRecord record;
    std::shared_ptr<HeadlessWindow> handle;
  };

  std::uint64_t queue_invocation(std::optional<InvokeSource> source, std::string window, std::string command,
                                 InvokeBody body, Headers headers, ReplyCallback on_reply);
  void close_on_loop(const std::string& label, bool ask_hooks);
  Result<std::shared_ptr<Window>> add_window(WindowSpec wanted);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // the records changed (the waits of the page side)
  std::condition_variable loop_wake_;        // work for the loop, or its exit
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool ready_ = false;  // the start has finished
  std::optional<AppError> start_error_;
  bool ended_ = false;
  std::optional<int> exit_code_;
  bool restart_ = false;
  std::optional<ActivationPolicy> activation_policy_;
  std::thread::id loop_thread_;
  BackendHost* host_ = nullptr;

  std::vector<WindowState> windows_;  // in creation order, closed ones kept as records
  std::vector<std::shared_ptr<HeadlessTray>> trays_;
  std::uint64_t next_call_ = 1;
  std::map<std::uint64_t, CallRecord> calls_;
  std::vector<ReplyRecord> replies_;
};

}  // namespace vantrel::framework::headless
