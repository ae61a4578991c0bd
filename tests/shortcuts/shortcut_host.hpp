#pragma once
// A headless application for the shortcut suites: folders of its own (TMPDIR, the data folder
// with the recording folder), a recording global-shortcut service, a
// recording dictation control, a clock the test moves, a scripted modifier source with a trust
// answer the test chooses, a recording settings-pane opener, the command table, and a record of
// the shortcut events the native side emits.

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../dictation/fake_tools.hpp"
#include "commands/command_table.hpp"
#include "db_utils/pool.hpp"
#include "db_utils/settings_repository.hpp"
#include "dictation/microphone.hpp"
#include "dictation/shortcut_runtime_state.hpp"
#include "local_commands/settings_pane_opener.hpp"
#include "headless/headless_app.hpp"
#include "headless/key_value_db.hpp"
#include "headless/own_connection.hpp"
#include "runtime/runtime.hpp"
#include "shortcuts/modifier_source.hpp"
#include "shortcuts/native_modifier_shortcuts.hpp"
#include "shortcuts/shortcut_handlers.hpp"
#include "shortcuts/shortcut_ids.hpp"
#include "shortcuts/shortcut_service.hpp"
#include "headless/scoped_env.hpp"
#include "headless/hang_guard.hpp"

namespace vantrel::shortcuts_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using shortcuts::KeyState;

// Accepts every id that names a key (refuses modifier-only ones the way the X11 service does),
// keeps the handlers, and logs every call. `hold()` makes registrations wait for `open()`.
class RecordingShortcutService final : public shortcuts::ShortcutService {
 public:
  std::expected<void, std::string> register_shortcut(const std::string& id, Handler handler) override {
    {
      std::unique_lock lock(mutex_);
      if (runtime::on_runtime_thread()) ++calls_on_runtime_workers;
      log_.push_back("register " + id);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      if (refused_.contains(id)) return std::unexpected("refused by the service: " + id);
      if (!accept_modifier_only && shortcuts::is_modifier_only_shortcut(id))
        return std::unexpected("the shortcut names no key: " + id);
      if (handlers_.contains(id)) return std::unexpected("shortcut already registered: " + id);
      handlers_[id] = std::move(handler);
    }
    return {};
  }
  // Refuses the ids marked invalid, as the X11 service refuses a text it cannot parse.
  std::expected<void, std::string> validate(const std::string& id) override {
    std::lock_guard lock(mutex_);
    if (invalid_.contains(id)) return std::unexpected("unknown key in shortcut " + id);
    return {};
  }
  void mark_invalid(std::string id) {
    std::lock_guard lock(mutex_);
    invalid_.insert(std::move(id));
  }
  std::expected<void, std::string> unregister_shortcut(const std::string& id) override {
    std::lock_guard lock(mutex_);
    if (runtime::on_runtime_thread()) ++calls_on_runtime_workers;
    log_.push_back("unregister " + id);
    if (handlers_.erase(id) == 0) return std::unexpected("shortcut not registered: " + id);
    return {};
  }

  // Delivers a key event to the handler of `id` on the calling thread; false when none is
  // registered.
  bool send(const std::string& id, KeyState state) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      auto it = handlers_.find(id);
      if (it == handlers_.end()) return false;
      handler = it->second;
    }
    handler(state);
    return true;
  }
  std::set<std::string> registered() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> out;
    for (const auto& [id, h] : handlers_) out.insert(id);
    return out;
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }
  void refuse(std::string id) {
    std::lock_guard lock(mutex_);
    refused_.insert(std::move(id));
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
    entered_ = false;
  }
  bool wait_entered(std::chrono::milliseconds timeout = test_support::kHangGuard) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

  std::atomic<bool> accept_modifier_only{false};
  std::atomic<int> calls_on_runtime_workers{0};  // X round trips would tie up a runtime worker

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::string> log_;
  std::set<std::string> refused_;
  std::set<std::string> invalid_;
  bool held_ = false;
  bool entered_ = false;
};

class RecordingDictationControl final : public shortcuts::DictationControl {
 public:
  dictation::DictationRuntime state() override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // A start makes it record, a finalize makes it idle, as the dictation would.
  void start() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("start");
    state_ = dictation::DictationRuntime::Recording;
  }
  void finalize() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("finalize");
    state_ = dictation::DictationRuntime::Idle;
  }
  void set_state(dictation::DictationRuntime s) {
    std::lock_guard lock(mutex_);
    state_ = s;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  dictation::DictationRuntime state_ = dictation::DictationRuntime::Idle;
  std::vector<std::string> calls_;
};

// A modifier source the test drives: `deliver` calls the listener as the source's thread would.
struct ScriptedSources {
  struct Source final : shortcuts::ModifierSource {
    explicit Source(ScriptedSources* owner) : owner(owner) {}
    std::expected<void, std::string> start(Callbacks c) override {
      std::unique_lock lock(owner->mutex);
      ++owner->starts;
      owner->start_entered = true;
      owner->changed.notify_all();
      owner->changed.wait(lock, [&] { return !owner->starts_held; });  // a display that does not answer
      if (owner->throw_next_start) {
        owner->throw_next_start = false;
        throw std::runtime_error("the display went away");
      }
      if (owner->fail_next_start) {
        owner->fail_next_start = false;
        return std::unexpected(std::string("Native modifier shortcut listener failed to start (scripted)."));
      }
      owner->callbacks = std::move(c);
      return {};
    }
    void stop() override {}
    ScriptedSources* owner;
  };

  void deliver(std::uint64_t flags) {
    shortcuts::ModifierSource::Callbacks c;
    {
      std::lock_guard lock(mutex);
      c = callbacks;
    }
    ASSERT_TRUE(c.on_flags) << "the listener was never started";
    c.on_flags(flags);
  }
  void end() {
    shortcuts::ModifierSource::Callbacks c;
    {
      std::lock_guard lock(mutex);
      c = callbacks;
    }
    if (c.on_end) c.on_end();
  }
  int start_count() {
    std::lock_guard lock(mutex);
    return starts;
  }
  // Starts wait for `release()`.
  void hold_starts() {
    std::lock_guard lock(mutex);
    starts_held = true;
    start_entered = false;
  }
  bool wait_start_entered(std::chrono::milliseconds timeout = test_support::kHangGuard) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return start_entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    starts_held = false;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool starts_held = false;
  bool start_entered = false;
  shortcuts::ModifierSource::Callbacks callbacks;
  int starts = 0;
  bool fail_next_start = false;
  bool throw_next_start = false;
};

// Answers wait long enough for a start that waits for the real FFmpeg on a busy machine.
inline test_support::HeadlessOptions busy_machine_options() {
  test_support::HeadlessOptions options;
  options.timeout = 60s;
  return options;
}

struct HostOptions {
  bool scripted_source = true;  // false: the platform's own source (XInput2)
  bool trusted = true;
  bool recording_dictation = true;  // false: the real dictation queue
  bool with_database = false;
  bool delivery = true;  // the page's dictation provider listens
  std::function<void(framework::Builder&)> more;  // further state objects
};

class ShortcutHost {
 public:
  explicit ShortcutHost(HostOptions options = {}) {
    dictation::reset_shortcut_state_for_tests();
    dictation::reset_recording_folders_for_tests();
    dictation::set_transcript_delivery(options.delivery);
    shortcuts::native_modifier_shortcuts().reset_for_tests();
    if (options.with_database) open_database();

    framework::Builder builder;
    builder.manage(std::shared_ptr<shortcuts::ShortcutService>(service));
    if (options.recording_dictation) builder.manage(std::shared_ptr<shortcuts::DictationControl>(dictation));
    auto clock = std::make_shared<shortcuts::ShortcutClock>();
    clock->now_ms = [this] { return now.load(); };
    builder.manage(clock);
    auto platform = std::make_shared<shortcuts::ModifierPlatform>();
    if (options.scripted_source) {
      platform->make_source = [this] { return std::make_unique<ScriptedSources::Source>(&sources); };
    }
    bool trusted = options.trusted;
    platform->accessibility_trusted = [this, trusted] { return trusted && trust.load(); };
    builder.manage(platform);
    builder.manage(std::shared_ptr<local_commands::SettingsPaneOpener>(opener));
    if (pool) {
      builder.manage(pool);
      builder.manage(std::make_shared<db_utils::SettingsRepository>(pool));
    }
    if (options.more) options.more(builder);
    EXPECT_TRUE(install_command_table(builder));
    app = std::make_unique<test_support::HeadlessApp>(std::move(builder), busy_machine_options());
    EXPECT_TRUE(app->ready());
    for (const char* name : {"native_modifier_shortcut_event", "native_shortcut_action_event"}) {
      app->handle().listen(name, [this, name](const framework::Event& e) {
        std::lock_guard guard(mutex_);
        events_.push_back(std::string(name) + " " + e.payload);
      });
    }
  }

  ~ShortcutHost() {
    service->open();
    sources.release();
    shortcuts::native_modifier_shortcuts().reset_for_tests();
    app.reset();
    pool.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  framework::AppHandle handle() const { return app->handle(); }

  test_support::InvokeResult configure(const std::string& video, const std::string& voice,
                                       std::optional<bool> request = std::nullopt) {
    Json args{{"videoShortcut", video}, {"voiceShortcut", voice}};
    if (request) args["requestAccessibilityPermission"] = *request;
    return app->invoke("configure_native_shortcuts_command", args);
  }

  std::vector<std::string> events() const {
    std::lock_guard guard(mutex_);
    return events_;
  }
  // Waits until `count` events were recorded (the framework delivers them on its own thread).
  std::vector<std::string> events_after(std::size_t count, std::chrono::milliseconds settle = 100ms) const {
    (void)test_support::eventually([&] { return events().size() >= count; });
    std::this_thread::sleep_for(settle);  // and no more than that
    return events();
  }
  void clear_events() {
    std::lock_guard guard(mutex_);
    events_.clear();
  }

  void set_setting(const std::string& key, const std::string& value) {
    test_support::write_key_value(db_path, key, value);  // waits for the program's writes
  }

  dictation::ShortcutRuntimeState state() const {
    dictation::ShortcutRuntimeState copy;
    EXPECT_TRUE(dictation::with_shortcut_state([&](dictation::ShortcutRuntimeState& s) { copy = s; }));
    return copy;
  }

  dictation_test::HostFolders folders;  // first made, last removed
  std::shared_ptr<RecordingShortcutService> service = std::make_shared<RecordingShortcutService>();
  std::shared_ptr<RecordingDictationControl> dictation = std::make_shared<RecordingDictationControl>();
  std::shared_ptr<local_commands::RecordingSettingsPaneOpener> opener =
      std::make_shared<local_commands::RecordingSettingsPaneOpener>();
  ScriptedSources sources;
  std::atomic<std::int64_t> now{1'000'000};
  std::atomic<bool> trust{true};
  std::filesystem::path dir, db_path;
  db_utils::DbPoolPtr pool;
  std::unique_ptr<test_support::HeadlessApp> app;

 private:
  void open_database() {
    test_support::KeyValueDb db;
    test_support::open_key_value_db("vantrel-shortcuts-db-", db);
    dir = db.dir;
    db_path = db.db_path;
    pool = db.pool;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

using vantrel::test_support::ScopedEnv;

}  // namespace vantrel::shortcuts_test
