// The stored page state (`state_v1`) with 0, 1,000, 10,000 and 30,000 transcripts and recordings, as the
// page writes it, on its way through the program, each beside its baseline in the same run:
//
// - set_key_value_command / get_key_value_command of the value through the program's command
//   table, as the page makes the call: the message text that the page's relay posts (the
//   invocation written by the page, then wrapped by the relay) read by the framework, the
//   invocation handed to the headless backend's loop thread, the row run on the runtime with the
//   write or read on a real SQLite file (the program's schema and pragmas), the reply written as
//   the text the page receives. Baseline: the same upsert or select of the same text with the
//   SQLite C API on a connection of its own to the same file.
// - the dictation start's voice preferences: what a start takes (kept from the page's last write),
//   the first read of a store nothing has written yet (the settings read of the value and the
//   check of it), and the check of the value that follows each of the page's writes (off the UI
//   loop), each against the same with the empty history.
// - the read of the row's updated_at that every read and write of the state makes, against the
//   same read with the empty history.
// - the head of the state read in parts, as a page loaded again reads it (the row split already,
//   by the read before), against the same read with the empty history.
//
// Prints, per size, the median over rounds:
//   measure <name> <vantrel> <baseline> <ratio>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "commands/command_table.hpp"
#include "db_utils/embedded_schema.hpp"
#include "db_utils/pool.hpp"
#include "db_utils/settings_repository.hpp"
#include "db_utils/stored_state_document.hpp"
#include "db_utils/stored_voice_preferences.hpp"
#include "dictation/dictation.hpp"
#include "framework/builder.hpp"
#include "headless/headless_app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/page_message.hpp"
#include "history_seed.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;
namespace rj = runtime::json;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One answer awaited by the calling thread: the reply's text as the page receives it.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> reply;
  void put(std::string text) {
    std::lock_guard lock(mutex);
    reply = std::move(text);
    cv.notify_one();
  }
  std::string take() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return reply.has_value(); });
    auto out = std::move(*reply);
    reply.reset();
    return out;
  }
};

// The text that the page's relay posts for one invocation: the page's message, then the relay's
// envelope around it (both written by JSON.stringify).
std::string page_message_text(const std::string& invoke_key, std::int64_t id, const std::string& command,
                              const rj::OrderedValue& payload) {
  rj::OrderedValue message = rj::OrderedValue::object();
  message["kind"] = "invoke";
  message["id"] = id;
  message["key"] = invoke_key;
  message["cmd"] = command;
  message["payload"] = payload;
  rj::OrderedValue envelope = rj::OrderedValue::object();
  envelope["origin"] = std::string(framework::headless::kHeadlessOrigin);
  envelope["top"] = true;
  envelope["text"] = rj::to_text(message);
  return rj::to_text(envelope);
}

// The raw SQLite baseline: its own connection to the same file, the same pragmas.
class RawSqlite {
 public:
  explicit RawSqlite(const std::filesystem::path& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db_, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000;",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO key_value_store (key, value, updated_at) VALUES ($1, $2, $3) "
                       "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                       -1, &upsert_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT value FROM key_value_store WHERE key = $1", -1, &select_, nullptr);
  }
  ~RawSqlite() {
    sqlite3_finalize(upsert_);
    sqlite3_finalize(select_);
    sqlite3_close(db_);
  }
  bool write(const std::string& key, const std::string& value) {
    sqlite3_bind_text(upsert_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(upsert_, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    sqlite3_bind_int64(upsert_, 3, db_utils::unix_millis_now());
    const bool ok = sqlite3_step(upsert_) == SQLITE_DONE;
    sqlite3_reset(upsert_);
    return ok;
  }
  std::optional<std::string> read(const std::string& key) {
    sqlite3_bind_text(select_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    std::optional<std::string> out;
    if (sqlite3_step(select_) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select_, 0));
      out.emplace(text, static_cast<std::size_t>(sqlite3_column_bytes(select_, 0)));
    }
    sqlite3_reset(select_);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));

  const auto dir = std::filesystem::temp_directory_path() / ("vantrel-state-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto db_path = dir / "appdata.db";
  {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(std::string(db_utils::embedded_schema()));
  }
  db_utils::PoolOptions options;
  options.path = db_path;
  auto pool = runtime::block_on(db_utils::DbPool::open(options));
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().display().c_str());
    return 1;
  }
  auto settings = std::make_shared<db_utils::SettingsRepository>(*pool);
  // As the program's start makes it.
  if (auto indexed = runtime::block_on(settings->ensure_updated_at_index()); !indexed) {
    std::fprintf(stderr, "%s\n", indexed.error().display().c_str());
    return 1;
  }

  framework::Builder builder;
  builder.manage(settings);
  if (auto installed = install_command_table(builder); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().display().c_str());
    return 1;
  }
  auto app = std::make_unique<test_support::HeadlessApp>(std::move(builder));
  if (!app->ready()) {
    std::fprintf(stderr, "the headless application did not start\n");
    return 1;
  }
  auto* backend = &app->backend();
  const std::string invoke_key = backend->page_source().invoke_key;

  std::atomic<int> wrong{0};
  Waiter waiter;
  std::int64_t next_id = 1;
  // One call as the page makes it: the relay's text read by the framework, the invocation handed
  // to the loop thread, the reply's text back. (The same id for every round of a size: the page's
  // ids differ, which changes nothing here.)
  auto page_call = [&](const std::string& text) {
    auto message = framework::read_page_message(text);
    if (!message) {
      ++wrong;
      return std::string();
    }
    // The reply's text is written where the answer arrives, as the desktop bridge writes it.
    const std::int64_t id = message->id;
    backend->invoke_from(message->source, "main", message->command, std::move(message->body), {},
                         [&, id](const framework::headless::ReplyRecord& r) {
                           if (!r.ok) ++wrong;
                           waiter.put(framework::reply_message_text(id, r.ok, r.value));
                         });
    return waiter.take();
  };

  RawSqlite raw(db_path);
  const std::string key = "state_v1";
  const std::string raw_key = "state_v1_raw";
  std::optional<double> empty_preferences_ms, empty_start_ms, empty_check_ms, empty_stamp_ms, empty_head_ms;
  for (std::size_t items : {0, 1000, 10000, 30000}) {
    const std::string value = bench::seeded_state_text({items, items});
    rj::OrderedValue set_payload = rj::OrderedValue::object();
    set_payload["key"] = key;
    set_payload["value"] = value;
    rj::OrderedValue get_payload = rj::OrderedValue::object();
    get_payload["key"] = key;
    // Written as the page writes them, before the clock starts (the page's own work).
    const std::string set_text = page_message_text(invoke_key, next_id++, "set_key_value_command", set_payload);
    const std::string get_text = page_message_text(invoke_key, next_id++, "get_key_value_command", get_payload);
    const std::string expected_reply = framework::reply_message_text(0, true, rj::to_text(rj::OrderedValue(value)));

    std::vector<double> set_ms, raw_set_ms, get_ms, raw_get_ms, prefs_ms, start_ms, check_ms, stamp_ms, head_ms;
    for (int r = 0; r < rounds + 1; ++r) {  // the first round warms up and is not counted
      auto t = Clock::now();
      page_call(set_text);
      const double set = ms_since(t);

      t = Clock::now();
      if (!raw.write(raw_key, value)) ++wrong;
      const double raw_set = ms_since(t);

      t = Clock::now();
      const std::string reply = page_call(get_text);
      const double get = ms_since(t);
      // The reply carries the stored text, escaped once (ids aside).
      if (reply.size() + 2 < expected_reply.size() || reply.size() > expected_reply.size() + 24) ++wrong;

      t = Clock::now();
      auto raw_value = raw.read(raw_key);
      const double raw_get = ms_since(t);
      if (!raw_value || *raw_value != value) ++wrong;

      t = Clock::now();
      auto stored = runtime::block_on(dictation::read_stored_voice_preferences(*settings));
      const double prefs = ms_since(t);
      if (!stored || stored->language_code != "en") ++wrong;

      t = Clock::now();
      auto kept = runtime::block_on(db_utils::stored_voice_preferences(*settings));
      const double start = ms_since(t);
      if (!kept || kept->language_code != "en") ++wrong;

      t = Clock::now();
      db_utils::remember_stored_setting(*settings, key, value);
      const double check = ms_since(t);

      t = Clock::now();
      auto stamp = runtime::block_on(settings->get_updated_at(key));
      const double stamp_read = ms_since(t);
      if (!stamp || !*stamp) ++wrong;

      // The first read in parts splits the row; the one timed is the next page's.
      auto split = runtime::block_on(db_utils::read_state_head(*settings, "split-" + std::to_string(r), 100));
      if (!split || !*split) ++wrong;
      t = Clock::now();
      auto head = runtime::block_on(db_utils::read_state_head(*settings, "head-" + std::to_string(r), 100));
      const double head_read = ms_since(t);
      if (!head || !*head) ++wrong;

      if (r == 0) continue;
      set_ms.push_back(set);
      raw_set_ms.push_back(raw_set);
      get_ms.push_back(get);
      raw_get_ms.push_back(raw_get);
      prefs_ms.push_back(prefs);
      start_ms.push_back(start);
      check_ms.push_back(check);
      stamp_ms.push_back(stamp_read);
      head_ms.push_back(head_read);
    }
    const double set = median(set_ms), raw_set = median(raw_set_ms);
    const double get = median(get_ms), raw_get = median(raw_get_ms);
    const double prefs = median(prefs_ms), start = median(start_ms), check = median(check_ms);
    const double stamp = median(stamp_ms), head_read = median(head_ms);
    if (!empty_preferences_ms) empty_preferences_ms = prefs;
    if (!empty_start_ms) empty_start_ms = start;
    if (!empty_check_ms) empty_check_ms = check;
    if (!empty_stamp_ms) empty_stamp_ms = stamp;
    if (!empty_head_ms) empty_head_ms = head_read;
    std::printf("state_value: %zu transcripts + %zu recordings, %zu bytes\n", items, items, value.size());
    std::printf("measure set_key_value_%zu_items_ms %.2f %.2f %.2f\n", items, set, raw_set, set / raw_set);
    std::printf("measure get_key_value_%zu_items_ms %.2f %.2f %.2f\n", items, get, raw_get, get / raw_get);
    std::printf("measure round_trip_key_value_%zu_items_ms %.2f %.2f %.2f\n", items, set + get, raw_set + raw_get,
                (set + get) / (raw_set + raw_get));
    std::printf("measure dictation_preferences_first_read_%zu_items_ms %.3f %.3f %.2f\n", items, prefs,
                *empty_preferences_ms, prefs / *empty_preferences_ms);
    std::printf("measure dictation_preferences_at_start_%zu_items_ms %.4f %.4f %.2f\n", items, start,
                *empty_start_ms, *empty_start_ms > 0 ? start / *empty_start_ms : 0.0);
    std::printf("measure state_write_preferences_check_%zu_items_ms %.3f %.3f %.2f\n", items, check,
                *empty_check_ms, *empty_check_ms > 0 ? check / *empty_check_ms : 0.0);
    std::printf("measure updated_at_read_%zu_items_ms %.3f %.3f %.2f\n", items, stamp, *empty_stamp_ms,
                *empty_stamp_ms > 0 ? stamp / *empty_stamp_ms : 0.0);
    std::printf("measure state_head_read_%zu_items_ms %.3f %.3f %.2f\n", items, head_read, *empty_head_ms,
                *empty_head_ms > 0 ? head_read / *empty_head_ms : 0.0);
    std::fflush(stdout);
  }

  app.reset();
  std::filesystem::remove_all(dir);
  if (!runtime::shutdown(runtime::kShutdownBound)) {
    std::fprintf(stderr, "a runtime thread was still busy at the shutdown's bound\n");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (wrong.load() != 0) {
    std::fprintf(stderr, "%d answers were wrong\n", wrong.load());
    return 1;
  }
  return 0;
}
