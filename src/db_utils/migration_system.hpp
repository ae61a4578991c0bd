#pragma once
// Version migrations: the rules (migrations/migration_rules.json, else the built-in ones), the
// version-pattern matcher, the selection of the rules for one version change, and the run that
// applies them under a lock row of key_value_store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_utils/pool.hpp"
#include "db_utils/resources.hpp"
#include "runtime/semver.hpp"
#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::db_utils {

using runtime::Version;
using runtime::VersionReq;

inline constexpr std::string_view default_version = "*";

struct RunIfAbsentColumn {
  std::string table;
  std::string column;
  friend bool operator==(const RunIfAbsentColumn&, const RunIfAbsentColumn&) = default;
};

struct MigrationRule {
  std::string id;
  std::string migration_file;  // relative to the resource directory
  std::string from_version = std::string(default_version);
  std::string to_version = std::string(default_version);
  std::optional<std::string> description;
  bool required = false;
  std::int32_t priority = 0;
  std::optional<RunIfAbsentColumn> run_if_absent_column;
  friend bool operator==(const MigrationRule&, const MigrationRule&) = default;
};

// The key of a rule's applied marker in key_value_store: "migration_{id}_applied".
std::string applied_marker_key(std::string_view id);

class MigrationSystem {
 public:
  // The five rules used when no rules file yields any.
  static std::vector<MigrationRule> builtin_rules();

  // The rules of one file's text: the whole text as {"migrations": [...]} (an empty array
  // included); else, with a warning, each element of a non-empty "migrations" array on its own,
  // leaving out (with a warning) those that fail. Nothing when no list results.
  static std::optional<std::vector<MigrationRule>> parse_rules(std::string_view text);

  // From the resource directory, then (development switch) the working directory, else the
  // built-in rules. Never fails. Reads files: call from blocking work or accept a short block.
  static std::vector<MigrationRule> load_migration_rules(const ResourceLocator& resources);

  // Whether a rule's version pattern accepts a version. Never fails; an unreadable pattern
  // matches nothing.
  static bool version_matches(std::string_view pattern, const Version& version);

  // The rules for the change stored -> current, in running order. Rules whose column condition
  // already holds are dropped and their applied marker is written.
  static runtime::Task<Result<std::vector<MigrationRule>>> get_applicable_migrations(
      DbPoolPtr pool, ResourceLocator resources, std::string stored, std::string current);

  // Brings the database from its stored version to `current`. The lock row
  // "migrations_in_progress" keeps overlapping runs apart and is removed before this returns.
  static runtime::Task<Status> run_migrations(DbPoolPtr pool, ResourceLocator resources, std::string current);

  static runtime::Task<Result<std::optional<std::string>>> get_stored_version(DbPoolPtr pool);
  static runtime::Task<Status> set_stored_version(DbPoolPtr pool, std::string version);

  // Runs one rule's script unless its marker exists; records marker and `migrations` row.
  static runtime::Task<Status> execute_migration(DbPoolPtr pool, ResourceLocator resources, MigrationRule rule);
};

}  // namespace vantrel::db_utils
