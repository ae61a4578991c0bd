/*
 * Brings the database from the version stored in key_value_store to the running one by executing
 * the scripts that migration rules name. run_migrations holds a lock row around run_locked, which
 * compares the two versions, has get_applicable_migrations select and order the rules, and passes
 * each to execute_migration. Rules come from a JSON file or, failing that, from the built-in list.
 * After scripts have run, the stored version moves on only if no required rule failed and the
 * quick check passed; otherwise the next run starts from the same version, and marker rows keep
 * finished scripts from running twice.
 */
#include "db_utils/migration_system.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <SQLiteCpp/Statement.h>

#include "db_utils/migration_utils.hpp"
#include "db_utils/settings_repository.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace vantrel::db_utils {
namespace {

namespace json = runtime::json;

const log::Logger* logger() { return log::get("app::db_utils::migration_system"); }

// The row's value is the Unix time in seconds at which the lock was taken, as text; run_migrations
// works out its age from that.
constexpr std::string_view kLockKey = "migrations_in_progress";
constexpr std::string_view kAppVersionKey = "app_version";
constexpr std::string_view kRulesFile = "migrations/migration_rules.json";
constexpr const char* kSql1 =
    "DELETE FROM key_value_store WHERE key = ?";
// A rule skipped because its column exists can come by again at a later version change, so OR
// IGNORE lets an existing marker stand.
constexpr const char* kSql2 =
    "INSERT OR IGNORE INTO key_value_store (key, value, updated_at) VALUES (?, 'true', strftime('%s', 'now'))";
constexpr const char* kSql3 =
    "INSERT OR REPLACE INTO key_value_store (key, value, updated_at) VALUES ('app_version', ?, strftime('%s', 'now'))";
constexpr const char* kSql4 =
    "INSERT INTO key_value_store (key, value, updated_at) VALUES (?, 'true', strftime('%s', 'now'))";
constexpr const char* kSql5 =
    "INSERT OR REPLACE INTO key_value_store (key, value, updated_at) VALUES (?, ?, strftime('%s','now'))";

// ---- reading rules ----

Result<RunIfAbsentColumn> read_column_condition(const json::Value& v, std::string_view path) {
  RunIfAbsentColumn c;
  // The short form is positional, table before column: ["sessions", "task_history_version"].
  if (v.is_array()) {
    if (v.size() != 2)
      return fail(AppError::JsonError("invalid length " + std::to_string(v.size()) +
                                      ", expected struct RunIfAbsentColumn with 2 elements"));
    auto table = json::read_as<std::string>(v[0], "RunIfAbsentColumn");
    if (!table) return fail(table.error());
    auto column = json::read_as<std::string>(v[1], "RunIfAbsentColumn");
    if (!column) return fail(column.error());
    c.table = std::move(*table);
    c.column = std::move(*column);
    return c;
  }
  json::ObjectReader r(v, "RunIfAbsentColumn", path);
  r.required("table", c.table).required("column", c.column);
  return std::move(r).finish(std::move(c));
}

// Gives the condition a from_json, so that ObjectReader::optional can read it as a field in either
// the object or the positional form.
struct ConditionField {
  static Result<ConditionField> from_json(const json::Value& v, std::string_view path) {
    auto c = read_column_condition(v, path);
    if (!c) return fail(c.error());
    return ConditionField{std::move(*c)};
  }
  RunIfAbsentColumn value;
};

// Reads a rule from an object or from a positional array in the order id, file, from, to,
// description, required, priority, condition.
Result<MigrationRule> read_rule(const json::Value& v, std::string_view path) {
  MigrationRule rule;
  if (v.is_array()) {
    const std::size_t n = v.size();
    if (n > 8)
      return fail(AppError::JsonError("invalid length " + std::to_string(n) +
                                      ", expected struct MigrationRule with 8 elements"));
    // The first five elements must be there, though the description may be null. The last three
    // may be left off from the end and then keep the defaults of MigrationRule, so 5 to 8 elements
    // are accepted.
    if (n < 5)
      return fail(AppError::JsonError("invalid length " + std::to_string(n) +
                                      ", expected struct MigrationRule with 8 elements"));
    auto text = [&](std::size_t i, std::string& out) -> Status {
      auto r = json::read_as<std::string>(v[i], "MigrationRule");
      if (!r) return fail(r.error());
      out = std::move(*r);
      return {};
    };
    if (auto s = text(0, rule.id); !s) return fail(s.error());
    if (auto s = text(1, rule.migration_file); !s) return fail(s.error());
    if (auto s = text(2, rule.from_version); !s) return fail(s.error());
    if (auto s = text(3, rule.to_version); !s) return fail(s.error());
    auto description = json::read_as<std::optional<std::string>>(v[4], "MigrationRule");
    if (!description) return fail(description.error());
    rule.description = std::move(*description);
    if (n > 5) {
      auto required = json::read_as<bool>(v[5], "MigrationRule");
      if (!required) return fail(required.error());
      rule.required = *required;
    }
    if (n > 6) {
      auto priority = json::read_as<std::int32_t>(v[6], "MigrationRule");
      if (!priority) return fail(priority.error());
      rule.priority = *priority;
    }
    // A null in the last place means the same as leaving it off: the rule has no column condition.
    if (n > 7 && !v[7].is_null()) {
      auto c = read_column_condition(v[7], path);
      if (!c) return fail(c.error());
      rule.run_if_absent_column = std::move(*c);
    }
    return rule;
  }
  json::ObjectReader r(v, "MigrationRule", path);
  if (!r.ok()) return fail(*r.error());
  // "path" is another name of "migration_file"; both at once is a key given twice.
  if (r.find("migration_file") && r.find("path")) return fail(AppError::JsonError("duplicate field `migration_file`"));
  r.required("id", rule.id);
  if (r.find("path"))
    r.required("path", rule.migration_file);
  else
    r.required("migration_file", rule.migration_file);
  std::optional<ConditionField> condition;
  // Here both version patterns may be missing and fall back to default_version, whereas the
  // positional form has to spell them out.
  r.defaulted("from_version", rule.from_version, std::string(default_version))
      .defaulted("to_version", rule.to_version, std::string(default_version))
      .optional("description", rule.description)
      .defaulted("required", rule.required, false)
      .defaulted("priority", rule.priority, 0)
      .optional("run_if_absent_column", condition);
  if (condition) rule.run_if_absent_column = std::move(condition->value);
  return std::move(r).finish(std::move(rule));
}

// The whole text as {"migrations": [...]} (or [[...]]), every rule valid.
std::optional<std::vector<MigrationRule>> read_config_strict(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return std::nullopt;
  const json::Value* list = nullptr;
  if (v->is_object()) {
    auto it = v->find("migrations");
    if (it == v->end()) return std::nullopt;
    list = &*it;
  } else if (v->is_array() && v->size() == 1) {
    // The positional form of the whole file is an outer array whose single element is the list of
    // rules.
    list = &(*v)[0];
  } else {
    return std::nullopt;
  }
  if (!list->is_array()) return std::nullopt;
  std::vector<MigrationRule> rules;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto rule = read_rule((*list)[i], "migrations[" + std::to_string(i) + "]");
    // One bad rule rejects the whole text; parse_rules then decides which of the others can be
    // saved.
    if (!rule) return std::nullopt;
    rules.push_back(std::move(*rule));
  }
  return rules;
}

// Accepts a complete decimal number only. from_chars takes no leading plus sign, so one is removed
// first; "12x" fails because parsing stops before the end, and a number too large for 64 bits
// fails through ec.
bool parse_i64(std::string_view s, std::int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// ---- small statements ----

runtime::Task<Result<std::optional<std::optional<std::string>>>> select_value(DbPoolPtr pool, std::string key) {
  // Outer optional: a row exists; inner: its value (NULL gives none).
  auto work0 = [=](SQLite::Database& db) -> Result<std::optional<std::optional<std::string>>> {
        SQLite::Statement q(db, "SELECT value FROM key_value_store WHERE key = ?");
        q.bind(1, key);
        // Three answers are kept apart: no row, a row holding NULL, and a row with text.
        // execute_migration asks only whether the row exists, while the lock check also needs its
        // text.
        if (!q.executeStep()) return std::optional<std::optional<std::string>>();
        auto col = q.getColumn(0);
        if (col.isNull()) return std::optional<std::optional<std::string>>(std::optional<std::string>());
        return std::optional<std::optional<std::string>>(std::optional<std::string>(col.getString()));
      };
  co_return co_await pool->with_connection(
      std::move(work0));
}

// Runs one statement with up to two text parameters (an empty list of extra params binds none).
runtime::Task<Status> exec_with_text(DbPoolPtr pool, const char* sql_text, std::string first,
                                     std::optional<std::string> second = std::nullopt) {
  // The SQL is captured as a bare pointer, so sql_text must outlive the work; the kSql constants
  // do. The parameters are copied.
  auto work1 = [=](SQLite::Database& db) -> Status {
    SQLite::Statement q(db, sql_text);
    q.bind(1, first);
    if (second) q.bind(2, *second);
    q.exec();
    return {};
  };
  co_return co_await pool->with_connection(std::move(work1));
}

std::string describe_rule(const MigrationRule& rule) { return rule.description.value_or("No description"); }

runtime::Task<Result<std::string>> read_rule_script(ResourceLocator resources, std::string migration_file) {
  // Owns copies: the caller may stop waiting while the read still runs.
  auto work2 = [resources, migration_file]() -> Result<std::string> {
    std::filesystem::path rel(migration_file);
    // The resource directory wins over the working directory, the same order in which the rules
    // file is looked up.
    std::optional<std::filesystem::path> found = resources.in_resource_dir(rel);
    if (!found) found = resources.in_working_dir(rel);
    if (!found) {
      logger()->warn("Migration file not found: {}", migration_file);
      return fail(AppError::FileSystemError("Migration file not found: " + migration_file));
    }
    auto text = read_text_file(*found);
    if (!text) return fail(AppError::FileSystemError(text.error().message()));
    return text;
  };
  co_return co_await detail::run_blocking(std::move(work2));
}

runtime::Task<Status> run_locked(DbPoolPtr pool, ResourceLocator resources, std::string current_text);

// Takes the pool by value, so the spawned task keeps it alive after the guard and the run that
// started it are gone.
runtime::Task<void> release_lock_detached(DbPoolPtr pool) {
  (void)co_await exec_with_text(pool, kSql1, std::string(kLockKey));
}

// Removes the lock row if the run is abandoned before it could do so itself.
struct LockGuard {
  DbPoolPtr pool;
  bool armed = true;
  ~LockGuard() {
    // A destructor cannot wait for a task, so the delete is spawned to run by itself. Whatever
    // spawning throws is swallowed, because an exception leaving a destructor would end the
    // program.
    if (!armed || !pool) return;
    try {
      runtime::spawn(release_lock_detached(pool), "migration-lock-release");
    } catch (...) {
    }
  }
};

runtime::Task<Status> run_checked(DbPoolPtr pool, ResourceLocator resources, std::string current_text) {
  // Turns an exception into an ordinary failure, so that run_migrations goes on to its awaited
  // lock release instead of leaving that to the guard.
  try {
    co_return co_await run_locked(pool, std::move(resources), std::move(current_text));
  } catch (const std::exception& e) {
    co_return fail(AppError::DatabaseError(std::string("Migration run failed: ") + e.what()));
  }
}

}  // namespace

// For the id "billing_v2" the key is "migration_billing_v2_applied". Changing an id therefore
// makes its script count as not yet applied.
std::string applied_marker_key(std::string_view id) { return "migration_" + std::string(id) + "_applied"; }

// Used when no rules file could be loaded. The two patterns are tested against the stored and the
// running version in turn: going from 1.0.0 to 1.1.0, add_error_logs matches both "<1.1.0" and
// ">=1.1.0", while from 1.1.0 onwards its first pattern no longer fits. The two sessions rules
// take any stored version and rely on their column condition instead.
std::vector<MigrationRule> MigrationSystem::builtin_rules() {
  return {
      MigrationRule{"add_error_logs", "migrations/features/add_error_logs.sql", "<1.1.0", ">=1.1.0",
                    "Add error logging table and indexes", false, 10, std::nullopt},
      MigrationRule{"billing_v2", "migrations/features/billing_v2.sql", "1.*", "2.*", "Upgrade billing system to v2",
                    true, 20, std::nullopt},
      MigrationRule{"history_state_v1", "migrations/features/history_state_v1.sql", "*", ">=1.0.0",
                    "Add history state tracking with current index and metadata", true, 30,
                    RunIfAbsentColumn{"sessions", "task_history_current_index"}},
      MigrationRule{"add_history_versions", "migrations/features/add_history_versions.sql", "*", ">=1.0.0",
                    "Add version tracking columns for history synchronization", true, 31,
                    RunIfAbsentColumn{"sessions", "task_history_version"}},
      MigrationRule{"performance_indexes", "migrations/optimizations/indexes.sql", "*", ">=1.2.0",
                    "Add performance indexes", false, 100, std::nullopt},
  };
}

// Tries the strict reading first, then keeps whichever rules of an object's "migrations" list can
// be read and logs the rest. A strictly valid empty list is returned as an empty set, which means
// no migrations; none means the text is unusable and the caller should try its next source.
std::optional<std::vector<MigrationRule>> MigrationSystem::parse_rules(std::string_view text) {
  if (auto rules = read_config_strict(text)) return rules;
  logger()->warn("Failed to parse migration_rules.json, attempting per-item load");
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("migrations");
  if (it == v->end() || !it->is_array() || it->empty()) return std::nullopt;
  std::vector<MigrationRule> rules;
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto rule = read_rule((*it)[i], "migrations[" + std::to_string(i) + "]");
    if (!rule) {
      logger()->warn("Failed to parse migration rule at index {}: {}", i, rule.error().message());
      continue;
    }
    rules.push_back(std::move(*rule));
  }
  if (rules.empty()) return std::nullopt;
  logger()->info("Loaded {} migrations via per-item parsing", rules.size());
  return rules;
}

// A source that is missing, unreadable or without a usable rule is passed over for the next one,
// so loading always ends with a list and never with an error.
std::vector<MigrationRule> MigrationSystem::load_migration_rules(const ResourceLocator& resources) {
  if (auto path = resources.in_resource_dir(kRulesFile)) {
    if (auto text = read_text_file(*path)) {
      if (auto rules = parse_rules(*text)) {
        logger()->info("Loaded migration rules from resource directory");
        return std::move(*rules);
      }
    }
  }
  if (resources.use_working_directory) {
    if (auto text = read_text_file(std::filesystem::path(kRulesFile))) {
      if (auto rules = parse_rules(*text)) {
        logger()->info("Loaded migration rules from local file");
        return std::move(*rules);
      }
    }
  }
  return builtin_rules();
}

bool MigrationSystem::version_matches(std::string_view pattern, const Version& version) {
  // The requirement parser has the first word; the branches below serve only patterns that it
  // refuses.
  if (auto req = VersionReq::parse(pattern)) return req->matches(version);
  if (pattern == "*" || pattern == "any") return true;
  // Trims the text after the operator, so ">= 1.2.0" works like ">=1.2.0". A bound that is empty
  // or no version matches nothing.
  auto compare = [&](std::string_view rest, auto op) {
    std::size_t b = rest.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string_view::npos) return false;
    std::size_t e = rest.find_last_not_of(" \t\n\r\f\v");
    auto bound = Version::parse(rest.substr(b, e - b + 1));
    return bound && op(version, *bound);
  };
  // The two-character operators have to be tested first, or "<=1.2.0" would be taken for "<" with
  // the bound "=1.2.0".
  if (pattern.starts_with("<=")) return compare(pattern.substr(2), [](auto& a, auto& b) { return a <= b; });
  if (pattern.starts_with(">=")) return compare(pattern.substr(2), [](auto& a, auto& b) { return a >= b; });
  if (pattern.starts_with("<")) return compare(pattern.substr(1), [](auto& a, auto& b) { return a < b; });
  if (pattern.starts_with(">")) return compare(pattern.substr(1), [](auto& a, auto& b) { return a > b; });
  if (pattern.find('x') != std::string_view::npos || pattern.find('*') != std::string_view::npos) {
    std::string p(pattern);
    std::replace(p.begin(), p.end(), 'x', '*');
    // Dropping the wildcard parts leaves a tilde requirement: "1.2.x" becomes "1.2.*", then "1.2",
    // and is parsed as "~1.2".
    for (std::size_t at; (at = p.find(".*")) != std::string::npos;) p.erase(at, 2);
    auto req = VersionReq::parse("~" + p);
    return req && req->matches(version);
  }
  if (pattern.find("..") != std::string_view::npos) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
      std::size_t at = pattern.find("..", start);
      if (at == std::string_view::npos) {
        parts.push_back(pattern.substr(start));
        break;
      }
      parts.push_back(pattern.substr(start, at - start));
      start = at + 2;
    }
    // Exactly one ".." is allowed. The lower bound is included and the upper one is not:
    // "1.0.0..2.0.0" takes 1.0.0 and 1.9.9 but refuses 2.0.0.
    if (parts.size() != 2) return false;
    auto low = Version::parse(parts[0]);
    auto high = Version::parse(parts[1]);
    return low && high && *low <= version && version < *high;
  }
  auto exact = Version::parse(pattern);
  return exact && *exact == version;
}

runtime::Task<Result<std::vector<MigrationRule>>> MigrationSystem::get_applicable_migrations(
    DbPoolPtr pool, ResourceLocator resources, std::string stored, std::string current) {
  // The files are read through run_blocking, and the closure holds its own copy of resources for
  // that.
  auto work3 = [resources] { return load_migration_rules(resources); };
  auto rules = co_await detail::run_blocking(std::move(work3));
  auto stored_v = Version::parse(stored);
  if (!stored_v) co_return fail(stored_v.error());
  auto current_v = Version::parse(current);
  if (!current_v) co_return fail(current_v.error());

  std::vector<MigrationRule> kept;
  for (auto& rule : rules) {
    // A rule has to fit both ends of the step: from_version is tested against the stored version,
    // to_version against the running one.
    if (!version_matches(rule.from_version, *stored_v) || !version_matches(rule.to_version, *current_v)) continue;
    if (rule.run_if_absent_column) {
      const auto& cond = *rule.run_if_absent_column;
      auto present = co_await has_column(pool, cond.table, cond.column);
      if (!present) co_return fail(present.error());
      // The column shows that the change is already in the database, so the rule is marked as
      // applied without running its script. Failing to write the marker is ignored, since the
      // column gives the same answer next time.
      if (*present) {
        logger()->info("Migration '{}' skipped: column {}.{} already exists", rule.id, cond.table, cond.column);
        (void)co_await exec_with_text(pool, kSql2, applied_marker_key(rule.id));
        continue;
      }
    }
    kept.push_back(std::move(rule));
  }
  // Lower numbers run first, and the stable sort keeps rules of equal priority in the order in
  // which they were listed.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.priority < b.priority; });
  std::vector<MigrationRule> selected;
  // Runs after the sort, so of several rules with one id the one with the lowest priority number
  // stays: given 20 and 5, the rule with 5 is kept.
  std::unordered_set<std::string> seen;
  for (auto& rule : kept)
    if (seen.insert(rule.id).second) selected.push_back(std::move(rule));

  logger()->info("Found {} applicable migrations", selected.size());
  for (const auto& rule : selected) logger()->info("  - {} (priority: {}): {}", rule.id, rule.priority, describe_rule(rule));
  co_return selected;
}

runtime::Task<Result<std::optional<std::string>>> MigrationSystem::get_stored_version(DbPoolPtr pool) {
  auto row = co_await select_value(pool, std::string(kAppVersionKey));
  if (!row) co_return fail(row.error());
  // No row and a row holding NULL both come out as none, and run_locked treats either as a
  // database without a version.
  if (!*row) co_return std::optional<std::string>();
  co_return **row;
}

runtime::Task<Status> MigrationSystem::set_stored_version(DbPoolPtr pool, std::string version) {
  co_return co_await exec_with_text(pool, kSql3, std::move(version));
}

runtime::Task<Status> MigrationSystem::execute_migration(DbPoolPtr pool, ResourceLocator resources, MigrationRule rule) {
  const std::string marker = applied_marker_key(rule.id);
  auto existing = co_await select_value(pool, marker);
  if (!existing) co_return fail(existing.error());
  // The row's existence alone counts, whatever value it holds.
  if (*existing) {
    logger()->info("Migration '{}' already applied, skipping", rule.id);
    co_return Status{};
  }
  logger()->info("Applying migration '{}': {}", rule.id, describe_rule(rule));

  auto script = co_await read_rule_script(resources, rule.migration_file);
  if (!script) co_return fail(script.error());

  auto applied = co_await execute_script_in_transaction(pool, *script);
  // The log row is written by a separate statement after the script has failed. Its own result is
  // ignored, so the caller receives the migration's error and not one about logging.
  if (!applied) {
    std::string message = "Migration '" + rule.id + "' failed: " + applied.error().display();
    std::string context = "migration_id: " + rule.id;
    std::string stack = utf8_preview(*script, 200);
    // The insert leaves out level, which then takes the table's default 'ERROR'. The stack column
    // holds the start of the script, cut by utf8_preview with a limit of 200.
    auto work4 = [=](SQLite::Database& db) -> Status {
      SQLite::Statement q(db,
                          "INSERT INTO error_logs (timestamp, error_type, message, context, stack)\n"
                          "  VALUES (strftime('%s', 'now'), 'migration_error', ?, ?, ?)");
      q.bind(1, message);
      q.bind(2, context);
      q.bind(3, stack);
      q.exec();
      return {};
    };
    (void)co_await pool->with_connection(std::move(work4));
    co_return fail(AppError::DatabaseError(std::move(message)));
  }

  // Written only after the script has succeeded, so a marker never stands for a script that
  // failed.
  auto marked = co_await exec_with_text(pool, kSql4, marker);
  if (!marked) co_return fail(marked.error());

  // Updates the rule's row and inserts one only if none was changed, both within one write
  // transaction. The result is ignored because the marker in key_value_store, not this table,
  // decides whether a script runs again.
  auto work5 = [=](SQLite::Database& db) -> Status {
    SQLite::Statement update(db, "UPDATE migrations SET applied_at = strftime('%s','now') WHERE name = ?");
    update.bind(1, rule.id);
    if (update.exec() == 0) {
      SQLite::Statement insert(db, "INSERT INTO migrations (name, applied_at) VALUES (?, strftime('%s','now'))");
      insert.bind(1, rule.id);
      insert.exec();
    }
    return {};
  };
  (void)co_await pool->write_transaction(std::move(work5));
  logger()->info("Successfully applied migration '{}'", rule.id);
  co_return Status{};
}

namespace {

runtime::Task<Status> run_locked(DbPoolPtr pool, ResourceLocator resources, std::string current_text) {
  auto stored = co_await MigrationSystem::get_stored_version(pool);
  if (!stored) co_return fail(stored.error());

  auto current = Version::parse(current_text);
  // An unreadable running version ends the run as a success and leaves the database as it was,
  // stored version included.
  if (!current) {
    logger()->warn("Failed to parse current version '{}': {}", current_text, current.error().message());
    co_return Status{};
  }
  // Without a stored version there is no starting point for choosing rules, so the running version
  // is recorded and no script runs.
  if (!*stored) {
    logger()->info("No stored version found. Setting current version: {}", current_text);
    co_return co_await MigrationSystem::set_stored_version(pool, current_text);
  }
  const std::string stored_text = **stored;
  auto stored_v = Version::parse(stored_text);
  // A stored text that is no version is handled likewise: it is overwritten with the running
  // version and no rule is tried.
  if (!stored_v) {
    logger()->warn("Failed to parse stored version '{}': {}", stored_text, stored_v.error().message());
    co_return co_await MigrationSystem::set_stored_version(pool, current_text);
  }
  // Refuses an older program on a newer database before anything is changed: stored 2.0.0 with
  // program 1.9.0 fails here.
  if (*stored_v > *current) {
    co_return fail(AppError::DatabaseError("Database downgrade detected: database version " + stored_text +
                                           " is newer than app version " + current_text +
                                           ". Please upgrade the app or reset the database."));
  }
  // The usual start ends here, without loading rules or checking the database.
  if (*stored_v == *current) {
    logger()->info("App version unchanged: {}", current_text);
    co_return Status{};
  }
  logger()->info("Version change detected: {} -> {}", stored_v->to_string(), current->to_string());
  auto rules = co_await MigrationSystem::get_applicable_migrations(pool, resources, stored_text, current_text);
  if (!rules) co_return fail(rules.error());
  if (rules->empty()) {
    logger()->info("No migrations needed for version change");
    co_return co_await MigrationSystem::set_stored_version(pool, current_text);
  }
  for (const auto& rule : *rules) {
    auto r = co_await MigrationSystem::execute_migration(pool, resources, rule);
    if (r) continue;
    // A failed required rule stops the loop with the stored version unchanged, so the next run
    // tries it again. After a failed optional rule the version still moves on, and that rule gets
    // another chance only at a later version change, when its from_version is tested against the
    // newer stored version.
    if (rule.required) {
      logger()->error("Required migration '{}' failed: {}", rule.id, r.error().display());
      co_return r;
    }
    logger()->warn("Optional migration '{}' failed: {}", rule.id, r.error().display());
  }

  // The first row is enough, because a sound database answers with the single row "ok". No row
  // gives an empty string, which fails the comparison below too.
  auto work6 = [](SQLite::Database& db) -> Result<std::string> {
    SQLite::Statement q(db, "PRAGMA quick_check");
    if (!q.executeStep()) return std::string();
    return q.getColumn(0).getString();
  };
  auto check = co_await pool->with_connection(std::move(work6));
  if (!check) co_return fail(check.error());
  if (*check != "ok") co_return fail(AppError::DatabaseError("Database quick check failed: " + *check));

  auto work7 = [](SQLite::Database& db) -> Result<std::vector<std::string>> {
    SQLite::Statement q(db, "PRAGMA foreign_key_check");
    std::vector<std::string> tables;
    while (q.executeStep()) tables.push_back(q.getColumn(0).getString());
    return tables;
  };
  auto violations = co_await pool->with_connection(std::move(work7));
  if (!violations) co_return fail(violations.error());
  if (!violations->empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < violations->size(); ++i) list += (i ? ", \"" : "\"") + (*violations)[i] + "\"";
    list += "]";
    logger()->warn("Foreign key violations detected after migration: {}", list);
  }
  co_return co_await MigrationSystem::set_stored_version(pool, current_text);
}

}  // namespace

runtime::Task<Status> MigrationSystem::run_migrations(DbPoolPtr pool, ResourceLocator resources, std::string current) {
  // 1. A lock younger than 120 s (or dated in the future) refuses the run; a stale, unreadable
  //    or missing one lets it go on.
  auto lock = co_await select_value(pool, std::string(kLockKey));
  // Goes on to the age test only if the query worked, the row exists and its value is not NULL.
  if (lock && *lock && **lock) {
    std::int64_t taken = 0;
    if (parse_i64(***lock, taken)) {
      std::int64_t age = unix_seconds_now() - taken;
      // With a lock taken at 1000, a run at 1119 has age 119 and is refused, while one at 1120 may
      // take over. A time in the future gives a negative age and is refused as well.
      if (age <= 119) co_return fail(AppError::DatabaseError("Migrations already in progress"));
    }
  }
  // 2. Take the lock.
  auto locked = co_await exec_with_text(pool, kSql5, std::string(kLockKey), std::to_string(unix_seconds_now()));
  if (!locked) co_return fail(locked.error());
  // Created only once the lock row is written, so a run that was refused or could not write it
  // never deletes the row of another. It stays armed until the awaited delete below succeeds; if
  // that delete fails, the destructor tries once more in the background.
  LockGuard guard{pool};

  auto result = co_await run_checked(pool, std::move(resources), std::move(current));

  // The lock goes before the caller sees the result, so a failed start does not block the next.
  auto released = co_await exec_with_text(pool, kSql1, std::string(kLockKey));
  if (released)
    guard.armed = false;
  else
    logger()->warn("Failed to release the migration lock: {}", released.error().message());
  co_return result;
}

}  // namespace vantrel::db_utils
