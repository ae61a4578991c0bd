#pragma once
// A headless application for the dictation suites: folders of its own (TMPDIR, the data folder
// and so the recording folder; each host stands for a run of the program), AppState, a
// TokenManager with a fresh token, a real ServerProxyClient for the fake server in its slot, an
// optional settings database, the command table, the dictation's start-up (activity listener,
// recording folder) and a record of the events that the native side emits
// ("native_dictation_event", "vantrel:tray-state").

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api_clients/client_slots.hpp"
#include "app_state/app_state.hpp"
#include "auth/token_manager.hpp"
#include "commands/command_table.hpp"
#include "db_utils/pool.hpp"
#include "db_utils/settings_repository.hpp"
#include "dictation/dictation.hpp"
#include "dictation/shortcut_runtime_state.hpp"
#include "fake_server.hpp"
#include "fake_tools.hpp"
#include "headless/headless_app.hpp"
#include "headless/key_value_db.hpp"
#include "headless/own_connection.hpp"
#include "platform/testing/memory_keychain.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::dictation_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Answers wait long enough for a start that waits for the real FFmpeg on a busy machine.
inline test_support::HeadlessOptions busy_machine_options() {
  test_support::HeadlessOptions options;
  options.timeout = 60s;
  return options;
}

struct HostOptions {
  bool fill_slot = true;
  bool with_database = false;
  std::optional<dictation::DictationConfig> config;
  bool delivery = true;  // something delivers the transcripts (the page's provider listens)
  std::optional<std::filesystem::path> data_home;  // the next run of the host with this XDG_DATA_HOME
  std::function<void(framework::Builder&)> more;  // further state objects
};

struct RecordedEvent {
  std::string name;
  std::string payload;  // JSON text as sent
};

class DictationHost {
 public:
  explicit DictationHost(HostOptions options = {}) : folders(options.data_home) {
    dictation::reset_shortcut_state_for_tests();
    dictation::reset_recording_folders_for_tests();
    tokens = std::make_shared<auth::TokenManager>(std::make_shared<platform::testing::MemoryKeychain>());
    runtime::block_on(tokens->set(fake_server::make_jwt(fake_server::unix_now() + 3600)));
    app_state = std::make_shared<app_state::AppState>(
        std::make_shared<api_clients::HttpClient>(api_clients::HttpClientSettings::app_state()));
    app_state->set_server_url(server.base_url());
    if (options.with_database) open_database();

    framework::Builder builder;
    builder.manage(app_state);
    builder.manage(tokens);
    builder.manage(slot);
    if (options.config) builder.manage(std::make_shared<dictation::DictationConfig>(*options.config));
    if (options.more) options.more(builder);
    if (pool) {
      builder.manage(pool);
      builder.manage(std::make_shared<db_utils::SettingsRepository>(pool));
    }
    EXPECT_TRUE(install_command_table(builder));
    app = std::make_unique<test_support::HeadlessApp>(std::move(builder), busy_machine_options());
    EXPECT_TRUE(app->ready());
    for (const char* name : {"native_dictation_event", "vantrel:tray-state"}) {
      app->handle().listen(name, [this, name](const framework::Event& e) {
        std::lock_guard guard(mutex_);
        events_.push_back({name, e.payload});
      });
    }
    dictation::install(app->handle());
    // The page's dictation provider, which delivers the transcripts, stands by.
    dictation::set_transcript_delivery(options.delivery);
    if (options.fill_slot) fill_slot();
  }

  ~DictationHost() {
    // Leaves the process-wide dictation idle for the next test.
    (void)test_support::eventually([] { return dictation::dictation_queue().pending() == 0; });
    if (dictation::current_dictation_state() == dictation::DictationRuntime::Recording)
      runtime::block_on(dictation::finalize_native_dictation_internal(app->handle()));
    app.reset();
    pool.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  void fill_slot() {
    auth::RefreshContext ctx;
    ctx.tokens = tokens;
    ctx.http = app_state->client();
    auto state = app_state;
    ctx.server_url = [state] { return state->get_server_url(); };
    runtime::block_on(
        slot->replace(std::make_shared<api_clients::ServerProxyClient>(server.base_url(), ctx)));
  }

  framework::AppHandle handle() const { return app->handle(); }

  std::vector<RecordedEvent> events() const {
    std::lock_guard guard(mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard guard(mutex_);
    events_.clear();
  }
  // Events in the compact form "tray:idle", "started", "error:<message>", ...
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      auto v = Json::parse(e.payload);
      if (e.name == "vantrel:tray-state")
        out.push_back("tray:" + v["state"].get<std::string>());
      else
        out.push_back(v["eventType"].get<std::string>());
    }
    return out;
  }
  // The last "native_dictation_event" of that type.
  std::optional<Json> last_event(std::string_view type) const {
    auto all = events();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->name != "native_dictation_event") continue;
      auto v = Json::parse(it->payload);
      if (v["eventType"] == type) return v;
    }
    return std::nullopt;
  }
  bool wait_for_event(std::string_view type, std::chrono::milliseconds timeout = test_support::kHangGuard) const {
    return test_support::eventually([&] { return last_event(type).has_value(); }, timeout);
  }

  void set_setting(const std::string& key, const std::string& value) {
    test_support::write_key_value(db_path, key, value);  // waits for the program's writes
  }

  HostFolders folders;  // first made, last removed
  fake_server::FakeServer server;
  std::shared_ptr<auth::TokenManager> tokens;
  std::shared_ptr<app_state::AppState> app_state;
  std::shared_ptr<api_clients::ServerProxyClientSlot> slot =
      std::make_shared<api_clients::ServerProxyClientSlot>();
  std::filesystem::path dir;
  std::filesystem::path db_path;
  db_utils::DbPoolPtr pool;
  std::unique_ptr<test_support::HeadlessApp> app;

 private:
  void open_database() {
    test_support::KeyValueDb db;
    test_support::open_key_value_db("vantrel-dictation-db-", db);
    dir = db.dir;
    db_path = db.db_path;
    pool = db.pool;
  }

  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// The fake FFmpeg (and FFprobe) of fake_tools.hpp.
struct FakeTools {
  test_support::TempFolder tmp;
  std::filesystem::path script = write_script(tmp / "ffmpeg", kFakeFfmpeg);
  ScopedEnv ffmpeg{"VANTREL_FFMPEG_PATH", script.string()};
  ScopedEnv ffprobe{"VANTREL_FFPROBE_PATH", script.string()};
};

// The configuration with the given candidates.
inline dictation::DictationConfig with_candidates(std::vector<dictation::MicrophoneCaptureCandidate> candidates) {
  dictation::DictationConfig config;
  config.candidates = std::move(candidates);
  return config;
}

// The wall clock and the steady clock, each fixed at an instant and moved by the test: `advance`
// lets time pass (both move), `step_wall` sets the wall clock as a user or a time service would
// (only it moves).
struct FixedClock {
  std::chrono::system_clock::time_point at = std::chrono::system_clock::now();
  std::int64_t steady = 5'000'000;
  FixedClock() { apply(); }
  ~FixedClock() {
    runtime::set_system_now_override(std::nullopt);
    dictation::set_steady_ms_override(std::nullopt);
  }
  void advance(std::chrono::milliseconds d) {
    at += d;
    steady += d.count();
    apply();
  }
  void step_wall(std::chrono::milliseconds d) {
    at += d;
    apply();
  }
  std::int64_t ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  }

 private:
  void apply() const {
    runtime::set_system_now_override(at);
    dictation::set_steady_ms_override(steady);
  }
};

// The multipart part of that name in a recorded request, or none.
inline std::optional<fake_server::RecordedPart> part(const fake_server::RecordedRequest& r,
                                                     std::string_view name) {
  for (const auto& p : r.parts)
    if (p.name == name) return p;
  return std::nullopt;
}

}  // namespace vantrel::dictation_test
