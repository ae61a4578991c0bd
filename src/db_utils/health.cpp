#include "db_utils/health.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include "runtime/log.hpp"

namespace vantrel::db_utils {
namespace {

namespace fs = std::filesystem;

const log::Logger* logger() { return log::get("app::db_utils::health"); }

bool malformed(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string errmsg(sqlite3* db, int rc) {
  const char* m = db ? sqlite3_errmsg(db) : nullptr;
  return m && *m ? std::string(m) : std::string(sqlite3_errstr(rc));
}

// The quick check on one connection. A report other than "ok" is damage; so is an error that
// says the file is malformed; any other error means the check did not run.
HealthCheck quick_check_on(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    HealthCheck out{malformed(rc) ? HealthState::damaged : HealthState::unavailable, errmsg(db, rc)};
    sqlite3_finalize(stmt);
    return out;
  }
  std::string report;
  bool first = true;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    if (!first) report += '\n';
    report += text ? reinterpret_cast<const char*>(text) : "";
    first = false;
  }
  HealthCheck out;
  if (rc != SQLITE_DONE) {
    out = {malformed(rc) ? HealthState::damaged : HealthState::unavailable, errmsg(db, rc)};
  } else if (first) {
    out = {HealthState::unavailable, "quick check returned no row"};
  } else {
    out = {report == "ok" ? HealthState::healthy : HealthState::damaged, report};
  }
  sqlite3_finalize(stmt);
  return out;
}

struct Connection {
  sqlite3* db = nullptr;
  ~Connection() {
    if (db) sqlite3_close_v2(db);
  }
};

// Copies src's main database into dest's in one step, waiting out locks for a few seconds.
int run_backup(sqlite3* dest, sqlite3* src) {
  sqlite3_backup* b = sqlite3_backup_init(dest, "main", src, "main");
  if (!b) return sqlite3_errcode(dest);
  int rc;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    rc = sqlite3_backup_step(b, -1);
    if (rc == SQLITE_OK) continue;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    break;
  }
  int finished = sqlite3_backup_finish(b);
  if (rc == SQLITE_DONE) return finished;
  return rc;
}

}  // namespace

runtime::Task<HealthCheck> run_quick_check(DbPoolPtr pool) {
  auto work = [](SQLite::Database& db) -> Result<HealthCheck> { return quick_check_on(db.getHandle()); };
  auto r = co_await pool->with_connection(std::move(work));
  if (!r) co_return HealthCheck{HealthState::unavailable, r.error().display()};
  co_return std::move(*r);
}

runtime::Task<bool> check_database_health(DbPoolPtr pool) {
  auto check = co_await run_quick_check(std::move(pool));
  co_return check.state == HealthState::healthy;
}

runtime::Task<Status> verify_database_file(fs::path path) {
  auto work = [path]() -> Status {
    Connection c;
    int rc = sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK)
      return fail(AppError::DatabaseError("Failed to connect to backup for verification: " + errmsg(c.db, rc)));
    HealthCheck check = quick_check_on(c.db);
    if (check.state == HealthState::healthy) return {};
    return fail(AppError::DatabaseError("Backup integrity check failed: " + check.detail));
  };
  co_return co_await runtime::blocking(std::move(work));
}

runtime::Task<Status> backup_live_database(DbPoolPtr pool, fs::path dest) {
  auto work = [dest](SQLite::Database& live) -> Status {
    auto failed = [](std::string text) { return fail(AppError::DatabaseError("Failed to back up database: " + text)); };
    const fs::path partial = dest.string() + ".partial";
    std::error_code ec;
    fs::remove(partial, ec);
    {
      Connection out;
      int rc = sqlite3_open_v2(partial.c_str(), &out.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
      if (rc != SQLITE_OK) return failed(errmsg(out.db, rc));
      rc = run_backup(out.db, live.getHandle());
      if (rc != SQLITE_OK) {
        std::string text = errmsg(out.db, rc);
        sqlite3_close_v2(out.db);
        out.db = nullptr;
        fs::remove(partial, ec);
        return failed(text);
      }
      // The copy is a single self-contained file: no WAL beside it.
      rc = sqlite3_exec(out.db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) logger()->warn("Could not switch a backup copy to rollback journal: {}", errmsg(out.db, rc));
    }
    fs::rename(partial, dest, ec);
    if (ec) {
      fs::remove(partial, ec);
      return failed(ec.message());
    }
    return {};
  };
  co_return co_await pool->with_connection(std::move(work));
}

runtime::Task<Status> restore_into_live_database(DbPoolPtr pool, fs::path source) {
  auto work = [source](SQLite::Database& live) -> Status {
    auto failed = [](std::string text) { return fail(AppError::DatabaseError("Failed to restore database: " + text)); };
    Connection in;
    int rc = sqlite3_open_v2(source.c_str(), &in.db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) return failed(errmsg(in.db, rc));
    rc = run_backup(live.getHandle(), in.db);
    if (rc != SQLITE_OK) return failed(errmsg(live.getHandle(), rc));
    return {};
  };
  co_return co_await pool->with_connection(std::move(work));
}

}  // namespace vantrel::db_utils
