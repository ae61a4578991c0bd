#include "db_utils/settings_repository.hpp"

#include <chrono>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

namespace vantrel::db_utils {
namespace {

// Statement failures carry the driver's text under the operation's own message; an acquire
// failure reads the same way.
template <typename T>
Result<T> with_message(Result<T> r, std::string_view prefix) {
  if (!r && r.error().kind() == ErrorKind::SqlError)
    return fail(AppError::DatabaseError(std::string(prefix) + r.error().message()));
  return r;
}

// A column read as text: NULL gives the empty text; a value of another storage class fails with
// the driver kind.
Result<std::string> column_text(SQLite::Statement& q, int index) {
  auto col = q.getColumn(index);
  if (col.isNull()) return std::string();
  if (!col.isText()) return fail(AppError::SqlError("mismatched column type: expected TEXT"));
  return col.getString();
}

// Empties the write-ahead log and cuts it back at once, so that the folder keeps one copy of a
// large value. It never waits: with a reader still at work the checkpoint is partial, and the
// log is cut to its size limit when the next write starts it anew.
void checkpoint_without_waiting(SQLite::Database& db) {
  sqlite3* handle = db.getHandle();
  int waits_ms = 0;
  {
    SQLite::Statement q(db, "PRAGMA busy_timeout");
    if (q.executeStep()) waits_ms = q.getColumn(0).getInt();
  }
  sqlite3_busy_timeout(handle, 0);
  (void)sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(handle, waits_ms);
}

// The index of each row's key and updated_at. A read of updated_at names it: SQLite would pick the
// key's unique index, which leads to the row, and in a row that holds a value of megabytes the
// column after it lies at the end of the value's chain of pages.
constexpr std::string_view kUpdatedAtIndex = "idx_key_value_store_key_updated_at";
constexpr const char* kUpdatedAtFromIndex =
    "SELECT updated_at FROM key_value_store INDEXED BY idx_key_value_store_key_updated_at WHERE key = $1";
constexpr const char* kUpdatedAtFromRow = "SELECT updated_at FROM key_value_store WHERE key = $1";

bool has_updated_at_index(SQLite::Database& db) {
  SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = $1");
  q.bind(1, std::string(kUpdatedAtIndex));
  return q.executeStep();
}

// The read of updated_at: from the index, unless the file lacks it (an older one, or one that
// could not take it), which SQLite tells as it prepares the statement.
SQLite::Statement updated_at_read(SQLite::Database& db) {
  try {
    return SQLite::Statement(db, kUpdatedAtFromIndex);
  } catch (const SQLite::Exception&) {
    return SQLite::Statement(db, kUpdatedAtFromRow);
  }
}

}  // namespace

std::int64_t unix_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

runtime::Task<Result<std::optional<std::string>>> SettingsRepository::get_value(std::string key) const {
  // A value that can't be read as text is the driver kind, not a fetch failure.
  auto read_error = std::make_shared<std::optional<AppError>>();
  auto work0 = [=](SQLite::Database& db) -> Result<std::optional<std::string>> {
    SQLite::Statement q(db, "SELECT value FROM key_value_store WHERE key = $1");
    q.bind(1, key);
    if (!q.executeStep()) return std::optional<std::string>();
    auto text = column_text(q, 0);
    if (!text) {
      *read_error = text.error();
      return fail(text.error());
    }
    return std::optional<std::string>(std::move(*text));
  };
  auto r = co_await pool_->with_connection(std::move(work0));
  if (*read_error) co_return fail(**read_error);
  co_return with_message(std::move(r), "Failed to fetch setting: ");
}

runtime::Task<Result<std::optional<std::int64_t>>> SettingsRepository::get_updated_at(std::string key) const {
  auto work = [key = std::move(key)](SQLite::Database& db) -> Result<std::optional<std::int64_t>> {
    SQLite::Statement q = updated_at_read(db);
    q.bind(1, key);
    if (!q.executeStep()) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(q.getColumn(0).getInt64());
  };
  auto r = co_await pool_->with_connection(std::move(work));
  co_return with_message(std::move(r), "Failed to fetch setting: ");
}

runtime::Task<Status> SettingsRepository::ensure_updated_at_index() const {
  auto work = [](SQLite::Database& db) -> Status {
    if (has_updated_at_index(db)) return {};
    db.exec("CREATE INDEX IF NOT EXISTS " + std::string(kUpdatedAtIndex) + " ON key_value_store(key, updated_at)");
    return {};
  };
  auto r = co_await pool_->with_connection(std::move(work));
  co_return with_message(std::move(r), "Failed to index settings: ");
}

runtime::Task<Status> SettingsRepository::set_value(std::string key, std::string value) const {
  std::int64_t now = unix_millis_now();
  // The value moves into the work and SQLite reads it in place: a multi-megabyte value is not
  // copied on its way to the file.
  auto work1 = [key = std::move(key), value = std::move(value), now](SQLite::Database& db) -> Status {
    SQLite::Statement q(db,
                        "INSERT INTO key_value_store (key, value, updated_at)\n"
                        "  VALUES ($1, $2, $3)\n"
                        "  ON CONFLICT (key) DO UPDATE SET\n"
                        "    value = excluded.value,\n"
                        "    updated_at = excluded.updated_at");
    q.bind(1, key);
    q.bindNoCopy(2, value);
    q.bind(3, static_cast<std::int64_t>(now));
    q.exec();
    if (value.size() >= kCheckpointAfterBytes) checkpoint_without_waiting(db);
    return {};
  };
  auto r = co_await pool_->with_connection(std::move(work1));
  co_return with_message(std::move(r), "Failed to set value: ");
}

runtime::Task<Status> SettingsRepository::delete_value(std::string key) const {
  auto work2 = [=](SQLite::Database& db) -> Status {
    SQLite::Statement q(db, "DELETE FROM key_value_store WHERE key = $1");
    q.bind(1, key);
    q.exec();
    return {};
  };
  auto r = co_await pool_->with_connection(std::move(work2));
  co_return with_message(std::move(r), "Failed to delete value: ");
}

runtime::Task<Result<std::optional<bool>>> SettingsRepository::get_bool_setting(std::string key) const {
  auto read_error = std::make_shared<std::optional<AppError>>();
  auto work3 = [=](SQLite::Database& db) -> Result<std::optional<bool>> {
    SQLite::Statement q(db, "SELECT value FROM app_settings WHERE key = $1");
    q.bind(1, key);
    if (!q.executeStep()) return std::optional<bool>();
    auto text = column_text(q, 0);
    if (!text) {
      *read_error = text.error();
      return fail(text.error());
    }
    if (*text == "true") return std::optional<bool>(true);
    if (*text == "false") return std::optional<bool>(false);
    return std::optional<bool>();
  };
  auto r = co_await pool_->with_connection(std::move(work3));
  if (*read_error) co_return fail(**read_error);
  co_return with_message(std::move(r), "Failed to fetch app setting: ");
}

runtime::Task<Result<std::optional<ProjectSystemPrompt>>> SettingsRepository::get_project_system_prompt(
    std::string project_hash, std::string task_type) const {
  auto read_error = std::make_shared<std::optional<AppError>>();
  auto work4 = [=](SQLite::Database& db) -> Result<std::optional<ProjectSystemPrompt>> {
    SQLite::Statement q(db, "SELECT * FROM project_system_prompts WHERE project_hash = $1 AND task_type = $2");
    q.bind(1, project_hash);
    q.bind(2, task_type);
    if (!q.executeStep()) return std::optional<ProjectSystemPrompt>();
    auto bad = [&](const char* what) {
      *read_error = AppError::SqlError(std::string("mismatched type for column ") + what);
      return fail(**read_error);
    };
    ProjectSystemPrompt p;
    auto text = [&](const char* name, std::string& out) {
      auto col = q.getColumn(name);
      if (!col.isText()) return false;
      out = col.getString();
      return true;
    };
    auto integer = [&](const char* name, std::int64_t& out) {
      auto col = q.getColumn(name);
      if (!col.isInteger()) return false;
      out = col.getInt64();
      return true;
    };
    std::int64_t custom = 0;
    if (!text("project_hash", p.project_hash)) return bad("project_hash");
    if (!text("task_type", p.task_type)) return bad("task_type");
    if (!text("system_prompt", p.system_prompt)) return bad("system_prompt");
    if (!integer("is_custom", custom)) return bad("is_custom");
    if (!integer("created_at", p.created_at)) return bad("created_at");
    if (!integer("updated_at", p.updated_at)) return bad("updated_at");
    p.is_custom = custom == 1;
    return std::optional<ProjectSystemPrompt>(std::move(p));
  };
  auto r = co_await pool_->with_connection(std::move(work4));
  if (*read_error) co_return fail(**read_error);
  co_return with_message(std::move(r), "Failed to fetch project system prompt: ");
}

}  // namespace vantrel::db_utils
