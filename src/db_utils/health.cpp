/*
 * Checks SQLite files for damage and copies whole databases through SQLite's C API. Work on the
 * live database borrows the raw handle of a pooled connection, while checks of a file open a
 * private one. malformed() splits error codes into damage and mere unavailability, and that split
 * decides whether a safety copy or a restore may turn from the online backup to handling the plain
 * file. New files are written under a temporary name and renamed when complete, and a file is
 * swapped under the live path only while the pool is drained.
 */
#include "db_utils/health.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include "runtime/log.hpp"

namespace vantrel::db_utils {
namespace {

namespace fs = std::filesystem;

const log::Logger* logger() { return log::get("app::db_utils::health"); }

// Extended result codes keep the primary code in their low byte: SQLITE_CORRUPT_VTAB is 267, and
// 267 & 0xff gives 11, which is SQLITE_CORRUPT.
bool malformed(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// A failed open can leave no handle at all, and then the generic text for rc is used. The message
// is copied because SQLite may overwrite its buffer at the next call on the connection.
std::string errmsg(sqlite3* db, int rc) {
  const char* m = db ? sqlite3_errmsg(db) : nullptr;
  return m && *m ? std::string(m) : std::string(sqlite3_errstr(rc));
}

// The quick check on one connection. A report other than "ok" is damage; so is an error that
// says the file is malformed; any other error means the check did not run.
HealthCheck quick_check_on(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr);
  // A malformed file can fail here already, while the schema is read and before there is any
  // report. Finalizing the null statement is harmless.
  if (rc != SQLITE_OK) {
    HealthCheck out{malformed(rc) ? HealthState::damaged : HealthState::unavailable, errmsg(db, rc)};
    sqlite3_finalize(stmt);
    return out;
  }
  // Damage is reported as one row per problem. The rows are joined with newlines, so only a single
  // row "ok" compares equal to "ok" below.
  std::string report;
  bool first = true;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    if (!first) report += '\n';
    report += text ? reinterpret_cast<const char*>(text) : "";
    first = false;
  }
  HealthCheck out;
  // An error in the middle of the run outweighs the rows gathered so far, since a report cut short
  // is no verdict.
  if (rc != SQLITE_DONE) {
    out = {malformed(rc) ? HealthState::damaged : HealthState::unavailable, errmsg(db, rc)};
  } else if (first) {
    // An empty answer proves nothing about the file, so it must not pass as healthy.
    out = {HealthState::unavailable, "quick check returned no row"};
  } else {
    out = {report == "ok" ? HealthState::healthy : HealthState::damaged, report};
  }
  sqlite3_finalize(stmt);
  return out;
}

// Closes the handle on each way out, also after a failed sqlite3_open_v2, which usually still
// returns a handle that has to be closed.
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
  // The deadline covers all the retries together; with 20 ms between them, a lock is tried again
  // up to about 250 times.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    // -1 copies all remaining pages in one call, so the source stays read-locked throughout and
    // the copy is a single snapshot.
    rc = sqlite3_backup_step(b, -1);
    if (rc == SQLITE_OK) continue;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    break;
  }
  // Has to run on success and failure alike to release the backup. It does not report a step that
  // ended in BUSY or LOCKED, so its code counts only after SQLITE_DONE and the step's own rc is
  // returned otherwise.
  int finished = sqlite3_backup_finish(b);
  if (rc == SQLITE_DONE) return finished;
  return rc;
}

// Carries SQLite's code out of the pooled work as a plain value, so the caller can still put it
// through malformed() and choose a fallback.
struct CopyOutcome {
  int rc = SQLITE_OK;
  std::string text;
  bool live_unreadable = false;  // the live file is malformed or not a database
};

// Call it straight after the failed system call, before another one changes errno. In a return
// statement it is evaluated before the Fd destructors close anything.
std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A byte copy that is on disk when it returns (the file synced, not yet its folder).
std::error_code copy_synced(const fs::path& from, const fs::path& to) {
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return errno_code();
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return errno_code();
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (out.fd < 0) return errno_code();
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code();
    }
    if (n == 0) break;
    // write may take less than it was given: if 40000 of 65536 bytes go out, the next round writes
    // the other 25536 from offset 40000.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.fd, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno_code();
      }
      done += w;
    }
  }
  if (::fsync(out.fd) != 0) return errno_code();
  int fd = out.fd;
  // Fd gives up the descriptor first, so it is not closed twice. The explicit close is checked
  // because some file systems report a late write error only there.
  out.fd = -1;
  if (::close(fd) != 0) return errno_code();
  return {};
}

// A rename or removal survives a power loss only once its folder is synced. A bare file name has
// an empty parent path, which stands for the working directory.
std::error_code sync_directory(const fs::path& dir) {
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return errno_code();
  if (::fsync(d.fd) != 0) return errno_code();
  return {};
}

runtime::Task<Result<CopyOutcome>> backup_live(DbPoolPtr pool, fs::path dest);

}  // namespace

runtime::Task<HealthCheck> run_quick_check(DbPoolPtr pool) {
  auto work = [](SQLite::Database& db) -> Result<HealthCheck> { return quick_check_on(db.getHandle()); };
  auto r = co_await pool->with_connection(std::move(work));
  // A failure of the pool says nothing about the file, so it must not be reported as damage.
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
    // Only a healthy result passes: a backup whose check could not run is refused just like a
    // damaged one.
    if (check.state == HealthState::healthy) return {};
    return fail(AppError::DatabaseError("Backup integrity check failed: " + check.detail));
  };
  co_return co_await runtime::blocking(std::move(work));
}

namespace {

runtime::Task<Result<CopyOutcome>> backup_live(DbPoolPtr pool, fs::path dest) {
  auto work = [dest](SQLite::Database& live) -> Result<CopyOutcome> {
    // Lies beside dest, so the rename stays within one file system and dest never shows a
    // half-written copy. A leftover from an interrupted run is removed first, or SQLite would open
    // it as an existing database.
    const fs::path partial = dest.string() + ".partial";
    std::error_code ec;
    fs::remove(partial, ec);
    {
      // The inner scope closes this connection before the file is renamed.
      Connection out;
      int rc = sqlite3_open_v2(partial.c_str(), &out.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
      if (rc != SQLITE_OK) return CopyOutcome{rc, errmsg(out.db, rc), false};
      rc = run_backup(out.db, live.getHandle());
      if (rc != SQLITE_OK) {
        // The error of a failed step is the source's when the live file cannot be read.
        std::string text = malformed(sqlite3_errcode(live.getHandle())) ? errmsg(live.getHandle(), rc) : errmsg(out.db, rc);
        // Closed by hand so that the file can be removed at once; the null handle then keeps the
        // destructor from closing it again.
        sqlite3_close_v2(out.db);
        out.db = nullptr;
        fs::remove(partial, ec);
        return CopyOutcome{rc, text, false};
      }
      // The copy is a single self-contained file: no WAL beside it.
      rc = sqlite3_exec(out.db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) logger()->warn("Could not switch a backup copy to rollback journal: {}", errmsg(out.db, rc));
    }
    fs::rename(partial, dest, ec);
    if (ec) {
      fs::remove(partial, ec);
      return CopyOutcome{SQLITE_IOERR, ec.message(), false};
    }
    return CopyOutcome{};
  };
  co_return co_await pool->with_connection(std::move(work));
}

}  // namespace

runtime::Task<Status> backup_live_database(DbPoolPtr pool, fs::path dest) {
  auto copied = co_await backup_live(std::move(pool), std::move(dest));
  if (!copied) co_return fail(AppError::DatabaseError("Failed to back up database: " + copied.error().message()));
  if (copied->rc != SQLITE_OK) co_return fail(AppError::DatabaseError("Failed to back up database: " + copied->text));
  co_return Status{};
}

runtime::Task<Status> safety_copy_live_database(DbPoolPtr pool, fs::path dest) {
  // Read before pool is moved from; it is needed later for the byte copy.
  const fs::path live = pool->path();
  auto copied = co_await backup_live(std::move(pool), dest);
  if (!copied) co_return fail(AppError::DatabaseError("Failed to back up database: " + copied.error().message()));
  if (copied->rc == SQLITE_OK) co_return Status{};
  // A lock or a full disk ends here; only a file that SQLite cannot read goes on to the byte copy.
  if (!malformed(copied->rc))
    co_return fail(AppError::DatabaseError("Failed to back up database: " + copied->text));
  logger()->warn("SQLite cannot read {} ({}); keeping a byte copy of the file instead", live.string(), copied->text);
  auto work = [live, dest]() -> Status {
    if (auto r = copy_database_bytes(live, dest); !r)
      return fail(AppError::DatabaseError("Failed to back up database: " + r.error().message()));
    return {};
  };
  co_return co_await runtime::blocking(std::move(work));
}

runtime::Task<Status> restore_into_live_database(DbPoolPtr pool, fs::path source) {
  auto work = [source](SQLite::Database& live) -> Result<CopyOutcome> {
    Connection in;
    int rc = sqlite3_open_v2(source.c_str(), &in.db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) return CopyOutcome{rc, errmsg(in.db, rc), false};
    rc = run_backup(live.getHandle(), in.db);
    if (rc != SQLITE_OK) return CopyOutcome{rc, errmsg(live.getHandle(), rc), malformed(rc)};
    return CopyOutcome{};
  };
  auto online = co_await pool->with_connection(std::move(work));
  if (!online) co_return fail(AppError::DatabaseError("Failed to restore database: " + online.error().message()));
  if (online->rc == SQLITE_OK) co_return Status{};
  if (!online->live_unreadable) co_return fail(AppError::DatabaseError("Failed to restore database: " + online->text));

  // SQLite cannot read the live file: replace the file, with every connection closed.
  logger()->warn("Online restore into {} failed ({}); replacing the database file", pool->path().string(),
                 online->text);
  auto drained = co_await pool->drain(std::chrono::milliseconds(30'000));
  // A failed drain ends the restore with the database file untouched.
  if (!drained) co_return fail(AppError::DatabaseError("Failed to restore database: " + drained.error().message()));
  const fs::path live = pool->path();
  auto replace = [source, live]() -> Status { return replace_database_file(source, live); };
  auto replaced = co_await runtime::blocking(std::move(replace));
  // The drain ends here: waiting acquires open fresh connections on the restored file.
  co_return replaced;
}

runtime::Task<HealthCheck> probe_database_file(fs::path path) {
  auto work = [path]() -> HealthCheck {
    Connection c;
    int rc = sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) return {malformed(rc) ? HealthState::damaged : HealthState::unavailable, errmsg(c.db, rc)};
    // Waits up to 5 s for another connection's lock before the probe gives up as unavailable.
    sqlite3_busy_timeout(c.db, 5000);
    sqlite3_stmt* stmt = nullptr;
    // Opening alone does not read the file. Counting the schema rows forces SQLite through the
    // header and the schema, which is far cheaper than a quick check but leaves the other pages
    // unread.
    rc = sqlite3_prepare_v2(c.db, "SELECT count(*) FROM sqlite_master", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    HealthCheck out;
    if (rc == SQLITE_ROW || rc == SQLITE_DONE)
      out = {HealthState::healthy, "ok"};
    else
      out = {malformed(rc) ? HealthState::damaged : HealthState::unavailable, errmsg(c.db, rc)};
    sqlite3_finalize(stmt);
    return out;
  };
  co_return co_await runtime::blocking(std::move(work));
}

Status copy_database_bytes(const fs::path& source, const fs::path& dest) {
  if (auto ec = copy_synced(source, dest)) return fail(AppError::from_io(ec));
  std::error_code ec;
  // Commits not yet moved into the main file live only in the WAL. SQLite finds it by name, so the
  // copy has to be called dest plus "-wal".
  const fs::path wal = source.string() + "-wal";
  if (fs::exists(wal, ec)) {
    if (auto e = copy_synced(wal, dest.string() + "-wal")) return fail(AppError::from_io(e));
  }
  return {};
}

Status replace_database_file(const fs::path& source, const fs::path& db_file) {
  auto failed = [](const std::string& text) { return fail(AppError::DatabaseError("Failed to restore database: " + text)); };
  const fs::path partial = db_file.string() + ".restore-partial";
  std::error_code ec;
  fs::remove(partial, ec);
  if (auto e = copy_synced(source, partial)) {
    fs::remove(partial, ec);
    return failed(e.message());
  }
  struct stat st{};
  // copy_synced creates files with mode 0644 at most, so the mode of the replaced file is carried
  // over. With no old file the new one keeps the mode it was created with.
  if (::stat(db_file.c_str(), &st) == 0) (void)::chmod(partial.c_str(), st.st_mode & 07777);
  // Until this rename db_file is untouched, so each earlier failure leaves the old database in
  // place.
  fs::rename(partial, db_file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return failed(ec.message());
  }
  // Removing a file that does not exist is no error, so a database without side files passes.
  for (const char* side : {"-wal", "-shm"}) {
    fs::remove(db_file.string() + side, ec);
    if (ec) return failed(ec.message());
  }
  // Comes last so that one sync covers both the rename and the removals.
  if (auto e = sync_directory(db_file.parent_path())) return failed(e.message());
  logger()->info("Replaced database file {} with {}", db_file.string(), source.string());
  return {};
}

}  // namespace vantrel::db_utils
